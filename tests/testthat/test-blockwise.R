# Fits block by block: data on disk, workers of every backend, lost workers.

block_fit <- function(d, BPPARAM = NULL, ...)
  rivulet(d$X, d$V, k = d$k, centers = d$centers, sigma2 = d$sigma2, verbose = FALSE,
          BPPARAM = BPPARAM, blocks = list(rows = 1e4, ...))

test_that("a fit from HDF5 is the same on every backend and number of workers, and is the in-memory fit", {
  skip_without_blocks()
  d <- block_fixture()
  mem <- rivulet(d$x, d$v, k = d$k, centers = d$centers, sigma2 = d$sigma2, verbose = FALSE)
  serial <- block_fit(d)
  expect_s3_class(serial, "rivulet")
  # The variances on disk are described from the scan, as in memory (the
  # missing elements of x among them), not by reading them again.
  described <- function(f) grep("^Measurement variances", capture.output(print(f)), value = TRUE)
  expect_identical(described(serial), described(mem))
  expect_equal(serial$blocks$count, 10L)
  for (bp in list(BiocParallel::SerialParam(), BiocParallel::MulticoreParam(2),
                  BiocParallel::SnowParam(2))) {
    f <- block_fit(d, bp)
    expect_identical(fit_parts(f), fit_parts(serial), label = class(bp)[1])
  }
  # Workers of several engine threads each; forked workers run one (their
  # threads would wait for ever once this session has run a team).
  threaded <- function(bp) rivulet(d$X, d$V, k = d$k, centers = d$centers,
                                   sigma2 = d$sigma2, verbose = FALSE, threads = 3L,
                                   BPPARAM = bp, blocks = list(rows = 1e4))
  expect_identical(fit_parts(threaded(BiocParallel::SnowParam(2))), fit_parts(serial))
  expect_warning(forked <- threaded(BiocParallel::MulticoreParam(2)), "one\\s+thread each")
  expect_identical(fit_parts(forked), fit_parts(serial))
  # Held in this session rather than read again at every sweep: the same fit.
  expect_false(serial$blocks$kept)
  expect_identical(fit_parts(block_fit(d, keep = TRUE)), fit_parts(serial))
  expect_equal(serial$loglik, mem$loglik, tolerance = 1e-10)
  expect_equal(serial$centers, mem$centers, tolerance = 1e-10)
  expect_equal(serial$sigma2, mem$sigma2, tolerance = 1e-10)
  expect_equal(serial$membership, unname(mem$membership), tolerance = 1e-10,
               ignore_attr = TRUE)
  expect_identical(unname(serial$cluster), unname(mem$cluster))
  expect_identical(serial$passes, mem$passes)
  # In blocks of the engine's own grid (512 rows) the sums are added as the
  # engine adds them: the fit is the in-memory fit bit for bit (complete
  # data; here held in memory and sent to the workers block by block).
  x0 <- d$x[1:20000, ]
  x0[is.na(x0)] <- 0
  v0 <- d$v[1:20000, ]
  # A block whose variances are all equal is a block of the fit's kind.
  v0[1:1024, ] <- 0.25
  one <- rivulet(x0, v0, k = d$k, centers = d$centers, sigma2 = d$sigma2, verbose = FALSE)
  blk <- rivulet(x0, v0, k = d$k, centers = d$centers, sigma2 = d$sigma2, verbose = FALSE,
                 BPPARAM = BiocParallel::SerialParam(), blocks = list(rows = 512))
  expect_identical(fit_parts(blk), fit_parts(one))
  # predict() on the data on disk gives the fit's memberships.
  pr <- predict(serial, d$X, d$V, blocks = list(rows = 1e4))
  expect_equal(pr$membership, serial$membership, tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(pr$loglik, serial$loglik, tolerance = 1e-12)
})

test_that("the memberships of a fit go to an HDF5 dataset, and predict() reads blocks as in memory", {
  skip_without_blocks()
  d <- block_fixture()
  f <- tempfile(fileext = ".h5")
  on.exit(unlink(f))
  held <- block_fit(d)
  out <- block_fit(d, membership = list(file = f, name = "fit/z"))
  expect_true(methods::is(out$membership, "DelayedArray"))
  expect_identical(as.matrix(out$membership), held$membership)
  expect_identical(out$cluster, held$cluster)
  # The methods that give a column per cluster read the file's memberships
  # as they read those in memory.
  expect_identical(as.data.frame(out), as.data.frame(held))
  expect_error(generics::augment(out, data = d$x), "augment\\(\\) would hold")
  expect_error(residuals(out), "residuals\\(\\) would hold")
  expect_error(block_fit(d, membership = list(file = f, name = "fit/z")), "already exists")
  # A file that cannot be made, or is not HDF5, is refused before the fit.
  expect_error(block_fit(d, membership = file.path(tempfile(), "m.h5")),
               "'blocks\\$membership' names a file in .* does not exist")
  text <- tempfile()
  writeLines("not HDF5", text)
  expect_error(block_fit(d, membership = text), "not an HDF5 file")
  # predict() on an in-memory fit with the new data on disk, rows 1..2e4.
  small <- rivulet(d$x[1:2000, ], d$v[1:2000, ], k = 3, centers = d$centers, verbose = FALSE)
  X2 <- d$X[1:20000, ]
  V2 <- d$V[1:20000, ]
  a <- predict(small, X2, V2, blocks = list(rows = 3000, membership = list(file = f, name = "p")))
  b <- predict(small, d$x[1:20000, ], d$v[1:20000, ])
  expect_identical(as.matrix(a$membership), b$membership)
  expect_identical(unname(a$cluster), unname(b$cluster))
  expect_equal(a$loglik, b$loglik, tolerance = 1e-12)
})

test_that("block-wise input is checked block by block and bad arguments are refused", {
  skip_without_blocks()
  d <- block_fixture()
  bad <- d$v[1:3000, ]
  bad[2500, 2] <- -1
  Vb <- HDF5Array::writeHDF5Array(bad, tempfile(fileext = ".h5"), "v")
  expect_error(rivulet(d$X[1:3000, ], Vb, k = 2, verbose = FALSE, blocks = list(rows = 1000)),
               "must not be negative.*rows 2001 to 3000")
  expect_error(rivulet(d$X, d$V, k = 2, blocks = list(rows = 0)), "blocks\\$rows")
  expect_error(rivulet(d$X, d$V, k = 2, blocks = list(row = 10)), "entries.*\\(not 'row'\\)")
  expect_error(rivulet(d$X, d$V[, 1:3], k = 2), "shape of the data")
  expect_error(rivulet(d$X, d$V, k = 2, start = rep(1:2, length.out = 1e5)), "centers")
  expect_error(rivulet(d$x[1:100, ], d$v[1:100, ], k = 2, BPPARAM = "two"), "BPPARAM")
  expect_error(rivulet_select(d$X, d$V, k = 2:3, BPPARAM = "two"), "^'BPPARAM' must be")
  # A degenerate fit says so once (not also of its start rows' fit).
  said <- 0
  withCallingHandlers(rivulet(HDF5Array::writeHDF5Array(noisy_profiles$x[1:120, ]),
                              noisy_profiles$var[1:120, ], k = 60, verbose = FALSE),
                      rivulet_degenerate = function(w) {
                        said <<- said + 1
                        invokeRestart("muffleWarning")
                      })
  expect_identical(said, 1)
  # A file gone since the matrix was made is named as the argument.
  gone <- tempfile(fileext = ".h5")
  Xg <- HDF5Array::writeHDF5Array(d$x[1:100, ], gone, "x")
  unlink(gone)
  expect_error(rivulet(Xg, d$v[1:100, ], k = 2, verbose = FALSE),
               "'x' \\(dataset '/?x' of .*\\) cannot be read")
  blank <- d$x[1:500, ]
  blank[, 3] <- NA
  expect_error(rivulet(HDF5Array::writeHDF5Array(blank, tempfile(fileext = ".h5"), "x"),
                       d$v[1:500, ], k = 2, verbose = FALSE), "column 3")
})

test_that("a lost worker stops the fit naming its blocks; with retry its blocks move and the fit is the same", {
  skip_without_blocks()
  skip_on_os("windows")
  d <- block_fixture()
  ref <- block_fit(d)
  kill_during_fit <- function(retry, membership = NULL) {
    bp <- BiocParallel::SnowParam(2)
    BiocParallel::bpstart(bp)
    on.exit(suppressWarnings(try(BiocParallel::bpstop(bp), silent = TRUE)))
    pids <- unique(unlist(BiocParallel::bplapply(1:4, function(i) {
      Sys.sleep(0.3)
      Sys.getpid()
    }, BPPARAM = bp)))
    killed <- FALSE
    op <- options(rivulet.progress_interval = 0)
    on.exit(options(op), add = TRUE)
    withCallingHandlers(
      rivulet(d$X, d$V, k = d$k, centers = d$centers, sigma2 = d$sigma2, BPPARAM = bp,
              blocks = list(rows = 1e4, retry = retry, membership = membership)),
      message = function(m) {
        if (!killed && grepl("pass 1,", conditionMessage(m))) {
          tools::pskill(pids[2])
          Sys.sleep(0.5)
          killed <<- TRUE
        }
        invokeRestart("muffleMessage")
      })
  }
  # The memberships' file is not made (nor half written) by a fit that failed.
  f <- tempfile(fileext = ".h5")
  expect_error(kill_during_fit(FALSE, membership = f),
               "worker [12] of 2 was lost during the fit .*blocks [0-9]+-[0-9]+ \\(rows [0-9]+ to [0-9]+\\).*nothing of it is kept")
  expect_false(file.exists(f))
  again <- kill_during_fit(TRUE)
  expect_identical(fit_parts(again), fit_parts(ref))
  expect_identical(again$blocks$workers, 1L)
})

test_that("workers the caller started are left as they were, after a fit and after a failed one", {
  skip_without_blocks()
  d <- block_fixture()
  ref <- block_fit(d)
  bad <- d$v[1:3000, ]
  bad[500, 2] <- -1
  Vb <- HDF5Array::writeHDF5Array(bad, tempfile(fileext = ".h5"), "v")
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(lib) .libPaths(c(lib, .libPaths())),
                        dirname(find.package("rivulet")))
  for (bp in list(BiocParallel::MulticoreParam(2), BiocParallel::SnowParam(2), cl)) {
    if (!inherits(bp, "cluster")) BiocParallel::bpstart(bp)
    run <- function(f) if (inherits(bp, "cluster")) parallel::parLapply(bp, 1:4, f)
                       else BiocParallel::bplapply(1:4, f, BPPARAM = bp)
    # The first worker's block fails; the second's answer is still owed.
    expect_error(rivulet(d$X[1:3000, ], Vb, k = 2, verbose = FALSE, BPPARAM = bp,
                         blocks = list(rows = 1000)), "must not be negative.*rows 1 to 1000")
    expect_identical(run(function(i) i^2), as.list((1:4)^2))
    expect_identical(fit_parts(block_fit(d, bp)), fit_parts(ref))
    expect_identical(run(function(i) -i), as.list(-(1:4)))
    if (!inherits(bp, "cluster")) BiocParallel::bpstop(bp)
  }
})

test_that("rivulet_select() fits data on disk block by block", {
  skip_without_blocks()
  d <- block_fixture()
  set.seed(5)
  sel <- rivulet_select(d$X[1:4000, ], d$V[1:4000, ], k = 2:3, verbose = FALSE,
                        blocks = list(rows = 1000))
  expect_s3_class(sel, "rivulet_select")
  expect_true(all(is.finite(sel$table$BIC)))
  expect_identical(sel$fits[["3"]]$blocks$count, 4L)
  expect_error(rivulet_select(d$X, d$V, k = 2:3, blocks = list(membership = tempfile())),
               "one per k")
})

test_that("a block-wise fit records what produced it, as an in-memory fit does", {
  skip_without_blocks()
  set.seed(4)
  x <- matrix(rnorm(3000), 1000, 3) + rep(c(0, 3), length.out = 1000)
  f <- rivulet(x, 0.05, k = 2, BPPARAM = BiocParallel::SerialParam(), verbose = FALSE)
  m <- rivulet(x, 0.05, k = 2, verbose = FALSE)
  for (nm in c("n", "p", "k", "df", "model", "version")) expect_identical(f[[nm]], m[[nm]], info = nm)
  # Its starts are reported as they end.
  said <- character()
  withCallingHandlers(rivulet(x, 0.05, k = 2, BPPARAM = BiocParallel::SerialParam()),
                      message = function(m) {
                        said <<- c(said, conditionMessage(m))
                        invokeRestart("muffleMessage")
                      })
  expect_match(said, "start rows, k = 2, start 1 of 5 \\(hclust\\): converged", all = FALSE)
})

test_that("every model's block-wise fit is its in-memory fit, on any number of workers", {
  skip_without_blocks()
  set.seed(3)
  n <- 3000
  p <- 3
  cen <- rbind(c(0, 0, 0), c(3, -2, 1), c(-2, 2, 3))
  v <- matrix(rexp(n * p, 1 / 0.3), n, p)
  x <- cen[sample(3, n, TRUE), ] + matrix(rnorm(n * p), n, p) * sqrt(0.5 + v)
  # Missing elements in the first two blocks only: every block takes the
  # kernels of missing elements, as the engine's fit of all rows does.
  x[sample(600, 20)] <- NA
  fit <- function(model, ...) {
    s2 <- if (rivulet:::model_info(model, 3, p)$family == "diagonal")
      rep(0.8, rivulet:::model_info(model, 3, p)$nvar)
    # (The start covariances of the full models come from a random sample
    # of the rows.)
    set.seed(1)
    rivulet(x, v, k = 3, centers = cen + 0.3, sigma2 = s2, model = model, verbose = FALSE, ...)
  }
  blocks <- function(model, rows, bp = BiocParallel::SerialParam())
    fit(model, BPPARAM = bp, blocks = list(rows = rows))
  for (model in rivulet:::model_names()) {
    mem <- fit(model)
    # In the engine's own 512-row blocks the sums are added as the engine
    # adds them.
    b <- blocks(model, 512)
    expect_identical(fit_parts(b), fit_parts(mem), label = model)
    for (nm in c("covariance", "variance", "model", "df", "degeneracy"))
      expect_identical(b[[nm]], mem[[nm]], label = paste(model, nm))
    # In larger blocks they are added in another order.
    l <- blocks(model, 1024)
    expect_equal(l$loglik, mem$loglik, tolerance = 1e-10, label = model)
    expect_equal(l$centers, mem$centers, tolerance = 1e-10, label = model)
    expect_equal(l$covariance, mem$covariance, tolerance = 1e-10, label = model)
    expect_identical(l$cluster, mem$cluster, label = model)
    if (model %in% c("VVI", "VVV"))
      expect_identical(fit_parts(blocks(model, 1024, BiocParallel::SnowParam(2))),
                       fit_parts(l), label = paste(model, "on two workers"))
  }
  # Per-row error covariance matrices are fitted in memory only.
  expect_error(rivulet(x, array(0.1, c(n, p, p)), k = 3, model = "VVV",
                       BPPARAM = BiocParallel::SerialParam()), "error covariance matrix per row")
  expect_error(fit("EEE", sigma2 = 1, BPPARAM = BiocParallel::SerialParam()), "sigma2")
})

test_that("the degeneracy of a full model's block-wise fit is the model table's test", {
  skip_without_blocks()
  # Cluster 2 is flat along (1, -1, 0) in x but measured with error there:
  # its covariance has eigenvalues on the floor, while the error variances
  # along them keep it sound (the mean precision of its rows' elements
  # alone would call it degenerate).
  set.seed(5)
  n <- 1500
  cl <- rep(1:2, length.out = n)
  cen <- rbind(c(0, 0, 0), c(4, 4, 4))
  x <- cen[cl, ] + matrix(rnorm(n * 3), n, 3)
  x[cl == 2, 2] <- x[cl == 2, 1]
  v <- matrix(0.3, n, 3)
  v[cl == 2, ] <- rep(c(1, 1, 0), each = sum(cl == 2))
  for (model in c("VVV", "EEE")) {
    mem <- suppressWarnings(rivulet(x, v, k = 2, centers = cen, model = model, verbose = FALSE))
    blk <- suppressWarnings(rivulet(x, v, k = 2, centers = cen, model = model, verbose = FALSE,
                                    BPPARAM = BiocParallel::SerialParam(),
                                    blocks = list(rows = 1024)))
    if (model == "VVV") expect_lt(min(eigen(mem$covariance[, , 2])$values), 2e-5)
    expect_identical(blk$degeneracy, mem$degeneracy, label = model)
  }
})

test_that("plots of a fit of data on disk read evenly spaced rows only, and logLik() per row reads blocks", {
  skip_without_blocks()
  d <- block_fixture()
  fit <- block_fit(d)
  op <- options(rivulet.plot_rows = 700)
  on.exit(options(op), add = TRUE)
  # The view the plots draw: those rows of the data, variances, memberships.
  view <- rivulet:::plot_sample(fit, fit$data, NULL)
  rows <- rivulet:::even_rows(1e5, 700)
  expect_identical(unname(view$data), d$x[rows, ])
  v <- d$v[rows, ]
  v[is.na(d$x[rows, ])] <- Inf
  expect_identical(view$var, v)
  expect_identical(view$membership, unname(fit$membership[rows, ]), ignore_attr = TRUE)
  expect_identical(view$drawn$sizes, tabulate(fit$cluster, 3))
  # No read of more rows than that, for any plot.
  seen <- new.env()
  seen$rows <- integer()
  suppressMessages(trace(rivulet:::matrix_rows,
    bquote(assign("rows", c(get("rows", .(seen)), length(rows)), envir = .(seen))),
    print = FALSE, where = asNamespace("rivulet")))
  on.exit(suppressMessages(untrace(rivulet:::matrix_rows, where = asNamespace("rivulet"))),
          add = TRUE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (type in c("profiles", "classification", "membership", "heatmap", "density"))
    expect_identical(plot(fit, type = type), fit, label = type)
  expect_true(length(seen$rows) > 0 && max(seen$rows) <= 700)
  seen$rows <- integer()
  # The rows' log densities, block by block.
  ld <- logLik(fit, per_row = TRUE)
  expect_equal(ld, predict(fit, d$x, d$v, type = "density", log = TRUE), tolerance = 1e-12,
               ignore_attr = TRUE)
  expect_true(length(seen$rows) > 0 && max(seen$rows) <= 1e4)
})

test_that("clusters and uncertainties on disk are those held in memory, and every method reads them or refuses", {
  skip_without_blocks()
  d <- block_fixture()
  f <- tempfile(fileext = ".h5")
  on.exit(unlink(f), add = TRUE)
  X <- HDF5Array::writeHDF5Array(d$x[1:3000, ], f, "x", chunkdim = c(500, 4))
  V <- HDF5Array::writeHDF5Array(d$v[1:3000, ], f, "var", chunkdim = c(500, 4))
  small <- function(...) rivulet(X, V, k = 3, centers = d$centers, sigma2 = d$sigma2,
                                 verbose = FALSE, blocks = list(rows = 400, ...))
  held <- small()
  disk <- small(membership = list(file = f, name = "fit/membership"), per_row = "file")
  expect_true(methods::is(disk$cluster, "HDF5Array") && methods::is(disk$uncertainty, "HDF5Array"))
  expect_identical(as.vector(disk$cluster), unname(held$cluster))
  expect_identical(as.vector(disk$uncertainty), unname(held$uncertainty))
  expect_identical(as.matrix(disk$membership), held$membership)
  same <- setdiff(names(held), c("cluster", "uncertainty", "membership", "call"))
  expect_identical(unclass(disk)[same], unclass(held)[same])
  # Methods give what they give for the fit held in memory.
  expect_identical(capture.output(print(disk)), capture.output(print(held)))
  sd <- summary(disk)
  sh <- summary(held)
  expect_identical(sd$clusters$size, sh$clusters$size)
  expect_equal(sd$clusters$certainty, sh$clusters$certainty, tolerance = 1e-14)
  expect_identical(sd$uncertain, sh$uncertain)
  expect_identical(generics::tidy(disk), generics::tidy(held))
  expect_equal(generics::glance(disk), generics::glance(held), tolerance = 1e-14)
  expect_identical(as.data.frame(disk), as.data.frame(held))
  expect_identical(BIC(disk), BIC(held))
  expect_identical(predict(disk)$cluster, predict(held)$cluster)
  expect_identical(logLik(disk, per_row = TRUE), logLik(held, per_row = TRUE))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (type in c("profiles", "classification", "membership", "heatmap", "density"))
    expect_identical(plot(disk, type = type), disk, label = type)
  # Methods that would hold a value of every row refuse, saying why.
  expect_error(fitted(disk), "clusters and uncertainties on disk")
  expect_error(residuals(held), "its data on disk")
  expect_error(generics::augment(disk), "every one of the 3000 rows.*newdata")
  expect_identical(nrow(generics::augment(disk, newdata = d$x[1:5, ], newvar = d$v[1:5, ])), 5L)
  # Bad requests cost no fit; a failed fit leaves none of its datasets.
  expect_error(small(per_row = "file"), "membership")
  expect_error(small(per_row = "disk"), "per_row")
  expect_error(small(membership = list(file = f, name = "fit/z"), per_row = "file"),
               "'fit/cluster' that already exists")
  expect_error(small(membership = list(file = f, name = "b/cluster"), per_row = "file"),
               "name the memberships otherwise")
  expect_error(predict(held, X, V, blocks = list(membership = tempfile(), per_row = "file")),
               "predict")
  seen <- new.env()
  seen$calls <- 0
  suppressMessages(trace(rivulet:::block_final, bquote({
    assign("calls", get("calls", .(seen)) + 1, envir = .(seen))
    if (get("calls", .(seen)) == 3) stop("disk full")
  }), print = FALSE, where = asNamespace("rivulet")))
  on.exit(suppressMessages(untrace(rivulet:::block_final, where = asNamespace("rivulet"))),
          add = TRUE)
  expect_error(small(membership = list(file = f, name = "gone/membership"), per_row = "file"),
               "disk full")
  expect_false(any(grepl("^gone/.", rivulet:::hdf5_names(f))))
})
