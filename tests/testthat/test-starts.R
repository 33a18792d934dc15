# Start values: methods, user starts, missing elements, the k-means fallback
# and the marks of degenerate fits.

keys <- c("cluster", "centers", "sigma2", "membership", "loglik", "score", "passes")

test_that("only k-means' own failures fall back; other errors reach the caller", {
  try_kmeans <- rivulet:::try_kmeans
  # Two distinct rows cannot make three clusters: k-means itself fails.
  expect_null(try_kmeans(matrix(c(1, 1, 2, 2, 1, 2), ncol = 1), 3L, 1L))
  # An error raised inside k-means that is not its own (here from the
  # coercion of its data, as a memory error or a time limit would be) is
  # signalled again, condition and all.
  registerS3method("as.matrix", "rivulet_boom", function(x, ...)
    stop(structure(class = c("boom_error", "error", "condition"),
                   list(message = "cannot allocate the memory", call = NULL))))
  boom <- structure(list(), class = "rivulet_boom")
  expect_error(try_kmeans(boom, 2L, 1L), class = "boom_error")
})

test_that("init = \"hclust\" is reproducible without set.seed and draws no random numbers", {
  set.seed(12)
  x <- rbind(matrix(rnorm(6000 * 2), ncol = 2), matrix(rnorm(1000 * 2, 10), ncol = 2))
  seed <- .Random.seed
  a <- rivulet(x, 0.01, k = 2, init = "hclust", verbose = FALSE)
  expect_identical(.Random.seed, seed)
  set.seed(99)
  b <- rivulet(x, 0.01, k = 2, init = "hclust", verbose = FALSE)
  expect_identical(a[keys], b[keys])
  expect_identical(a$start_scores$method, "hclust")
  expect_equal(rivulet:::ari(a$cluster, rep(1:2, c(6000, 1000))), 1)
})

test_that("every start is scored, and the kept one is the best sound one", {
  d <- noisy_profiles
  for (init in c("kmeans", "screen")) {
    set.seed(5)
    fit <- rivulet(d$x, d$var, k = 4, nstart = 4, init = init, verbose = FALSE)
    sc <- fit$start_scores
    expect_identical(nrow(sc), 4L, info = init)
    expect_identical(sum(sc$kept), 1L, info = init)
    sound <- sc[!sc$degenerate, ]
    expect_identical(sc$start[sc$kept], sound$start[which.max(sound$loglik)], info = init)
    # The row of the kept start is that of the fit returned.
    expect_equal(fit$loglik, sc$loglik[sc$kept], info = init)
    expect_identical(fit$passes, sc$passes[sc$kept], info = init)
    expect_true(fit$converged, info = init)
  }
  # The screen starts from the agglomerative tree and k-means.
  expect_identical(sc$method, c("hclust", rep("kmeans", 3)))

  # A screen whose short fits do not converge drops the worse half of the
  # starts after the first round (3 passes), then the worse of the two
  # left after the second (6 more); the last goes on to convergence.
  set.seed(5)
  fs <- rivulet:::fit_starts(d$x, d$var, 4L, init = "screen", nstart = 4L, tol = 0,
                             del0 = 1e-4, rule = "loglik", maxit = 40L, screen_passes = 3L)
  sc <- fs$start_scores
  expect_identical(sort(sc$passes)[1:3], c(3L, 3L, 9L))
  expect_gt(fs$best$passes, 9L)
  expect_identical(sc$passes[sc$kept], fs$best$passes)
  expect_length(fs$best$loglik_trace, fs$best$passes)
  # The passes of a start that goes on are those of one uninterrupted fit.
  tr <- fs$best$loglik_trace
  expect_true(all(diff(tr) >= -1e-9 * abs(tr[-1])))

  # With large data only one membership matrix is held at a time, and the
  # best fit's are made again from its parameters: the same fit, bit for
  # bit, whichever start is kept.
  for (init in c("screen", "kmeans")) {
    both <- lapply(c(FALSE, TRUE), function(large) {
      set.seed(5)
      rivulet:::fit_starts(d$x, d$var, 4L, init = init, nstart = 4L, tol = 1e-6,
                           del0 = 1e-4, rule = "loglik", maxit = 40L, screen_passes = 3L,
                           large = large)
    })
    expect_identical(both[[1]], both[[2]], info = init)
  }
})

test_that("beyond the start rows the screening runs on them and its best fit on all rows", {
  d <- sim(3, "het", n = c(1500, 1000, 700), p = 3, sep = 2)
  set.seed(8)
  fit <- rivulet(d$x, d$v, k = 3, verbose = FALSE)
  sc <- fit$start_scores
  # Five starts screened on 2000 rows; the one kept was fitted on all 3200.
  expect_identical(sc$rows[sc$kept], 3200L)
  expect_identical(sc$rows[!sc$kept], rep(2000L, 4))
  expect_identical(fit$passes, sc$passes[sc$kept])
  expect_equal(fit$loglik, sc$loglik[sc$kept])
  expect_true(fit$converged)
  # As good as the best of five complete fits on all rows.
  set.seed(8)
  full <- rivulet(d$x, d$v, k = 3, init = "kmeans", verbose = FALSE)
  expect_gt(fit$loglik, full$loglik - 1e-6 * abs(full$loglik))
  expect_gte(rivulet:::ari(fit$cluster, d$truth), rivulet:::ari(full$cluster, d$truth))
})

test_that("a partition or a membership matrix can be the start", {
  d <- noisy_profiles
  w <- outer(as.integer(d$truth), 1:4, `==`) + 0
  a <- rivulet(d$x, d$var, start = d$truth, verbose = FALSE)
  b <- rivulet(d$x, d$var, start = w, verbose = FALSE)
  c <- rivulet(d$x, d$var, start = letters[d$truth], verbose = FALSE)
  expect_identical(nrow(a$centers), 4L)
  expect_identical(a[keys], b[keys])
  expect_identical(a[keys], c[keys])
  expect_identical(a$start_scores$method, "start")
  expect_gt(rivulet:::ari(a$cluster, d$truth), 0.9)
  # Soft memberships give the weighted start: centres are the weighted means.
  st <- rivulet:::weighted_start(d$x, d$var, 0.5 * w + 0.125)
  expect_equal(st$centers[2, ], unname(colSums((0.5 * w[, 2] + 0.125) * d$x)) /
                 sum(0.5 * w[, 2] + 0.125))
  expect_equal(st$mixweight, colMeans(0.5 * w + 0.125))

  x <- d$x[1:20, ]
  cases <- list(
    list(list(start = 1:3), "'start'.*partition"),
    list(list(start = c(1:19, NA)), "'start'.*without NA"),
    list(list(start = rep(1:2, 10), k = 3), "'start'.*2 distinct labels, but k is 3"),
    list(list(start = matrix(1, 20, 2), k = 3), "'start'.*2 columns"),
    list(list(start = cbind(1, c(-1, rep(1, 19)))), "'start'.*non-negative"),
    list(list(start = cbind(c(0, rep(1, 19)), c(0, rep(1, 19)))), "'start'.*row 1"),
    list(list(start = cbind(1, rep(0, 20))), "'start'.*cluster 2 no rows"),
    list(list(start = rep(1:2, 10), centers = x[1:2, ]), "'start'.*'centers'"),
    list(list(start = stats::hclust(stats::dist(x[1:5, ])), k = 2), "'start'.*one leaf per row"),
    list(list(start = stats::hclust(stats::dist(x))), "'k'.*missing"),
    list(list(init = "random", k = 2), "'init'.*one of"))
  for (case in cases)
    expect_error(do.call(rivulet, c(list(x, verbose = FALSE), case[[1]])), case[[2]],
                 info = deparse(case[[1]]))
})

test_that("start values of complete data are R's element-wise sums to the bit", {
  # The compiled sums of the weighted start against the same sums written
  # with colSums() and sum() over n x p matrices.
  d <- noisy_profiles
  set.seed(2)
  w <- matrix(runif(nrow(d$x) * 4), ncol = 4)
  w <- w / rowSums(w)
  ones <- matrix(1, nrow(d$x), ncol(d$x))
  for (v in list(0, 0.05, d$var)) {
    st <- rivulet:::weighted_start(d$x, v, w)
    vm <- v * ones
    for (j in 1:4) {
      wo <- w[, j] * ones
      cj <- colSums(wo * d$x) / colSums(wo)
      s2 <- (sum(wo * (d$x - rep(cj, each = nrow(d$x)))^2) - sum(wo * vm)) / sum(wo)
      expect_identical(st$centers[j, ], unname(cj))
      expect_identical(st$sigma2[j], max(s2, rivulet:::sigma2_floor))
    }
    centers <- st$centers + 0.1
    ss <- t(vapply(1:4, function(j) colSums(w[, j] * (d$x - rep(centers[j, ], each = nrow(d$x)))^2),
                   numeric(ncol(d$x))))
    expect_identical(rivulet:::start_sums(d$x, w, centers, v)$cols, unname(ss))
  }
})

test_that("missing elements take no part in the start values", {
  d <- noisy_profiles
  x <- d$x
  v <- matrix(0.01, nrow(x), ncol(x))
  set.seed(1)
  miss <- matrix(runif(length(x)) < 0.1, nrow(x))
  v[miss] <- Inf
  # The start values do not depend on the values at missing elements.
  starts <- lapply(list(NA, 1e6), function(value) {
    xm <- replace(x, miss, value)
    r <- rivulet:::start_rows_of(xm, v, seq_len(nrow(x)))
    tree <- rivulet:::start_tree(xm, v)
    p <- rivulet:::tree_partition(tree, xm, v, r$x, unique(r$x), 4L)
    list(r$x, p, rivulet:::start_sigma2(r$x, r$var, p$centers, p$cluster, r$miss),
         rivulet:::weighted_start(xm, v, outer(as.integer(d$truth), 1:4, `==`) + 0))
  })
  expect_identical(starts[[1]], starts[[2]])
  expect_false(anyNA(unlist(starts[[1]])))
  expect_true(all(is.finite(unlist(starts[[1]]))))
  # End to end, with every start method: the fit does not see the values at
  # missing elements either.
  for (init in c("hclust", "screen")) {
    fits <- lapply(list(NA, 1e6), function(value) {
      set.seed(3)
      rivulet(replace(x, miss, value), v, k = 4, init = init, nstart = 3,
              verbose = FALSE)[c("cluster", "centers", "sigma2", "loglik", "start_scores")]
    })
    expect_identical(fits[[1]], fits[[2]], info = init)
  }
  # A start variance parameter leaves the missing elements out.
  obs <- !miss & as.integer(d$truth) == 1
  c1 <- starts[[1]][[4]]$centers[1, ]
  expect_equal(starts[[1]][[4]]$sigma2[1],
               mean((x - rep(c1, each = nrow(x)))[obs]^2) - 0.01)
})

test_that("fits with clusters on the variance bound or (near-)empty are flagged", {
  deg <- rivulet:::degeneracy
  z <- cbind(c(1, 1, 1, 0, 0), c(0, 0, 0, 1, 1), c(0, 0, 0, 0, 1e-3))
  z <- z / rowSums(z)
  fit <- list(membership = z, sigma2 = c(0.5, 1e-5, 0.2))
  # Cluster 2 sits on the bound with no measurement variance: flagged; with
  # measurement variances well above the bound it is a sound fit.  Cluster 3
  # is near-empty.
  expect_identical(deg(fit, 0)[c("floor", "empty")], list(floor = 2L, empty = 3L))
  expect_identical(deg(fit, 0.01)[c("floor", "empty")], list(floor = integer(0), empty = 3L))
  # Missing elements (variance Inf) do not count as measured with a large
  # variance: rows 4 and 5 have one observed element, measured exactly.
  v <- matrix(0.01, 5, 20)
  v[4:5, 1] <- 0
  v[4:5, -1] <- Inf
  expect_identical(deg(fit, v)$floor, 2L)
  fit$membership <- z[, 1:2] / rowSums(z[, 1:2])
  fit$sigma2 <- fit$sigma2[1:2]
  expect_identical(deg(fit, 0.01)$note, "")

  # End to end: 50 clusters on 500 rows, ten of them single rows.
  set.seed(2)
  x <- matrix(rnorm(1000), 500)
  start <- c(1:10, rep(11:50, length.out = 490))
  warned <- NULL
  f <- withCallingHandlers(rivulet(x, 0, start = start, maxit = 2, verbose = FALSE),
                           rivulet_degenerate = function(w) {
                             warned <<- conditionMessage(w)
                             invokeRestart("muffleWarning")
                           }, warning = function(w) invokeRestart("muffleWarning"))
  expect_match(warned, "k = 50 is degenerate: .*(lower bound|empty cluster)")
  expect_true(f$degenerate)
  # The single rows either keep their variance parameter on the bound or
  # lose their rows.
  expect_setequal(c(f$degeneracy$floor, f$degeneracy$empty), 1:10)
})

test_that("the starts run as futures on workers give the fit made in this session", {
  skip_if_not_installed("future.apply")
  if (nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")) && !identical(Sys.getenv("NOT_CRAN"), "true"))
    skip("worker processes are not started under R CMD check")
  set.seed(3)
  n <- 2500
  cen <- rbind(c(0, 0, 0), c(3, -2, 1), c(-2, 2, 3))
  v <- matrix(rexp(n * 3, 1 / 0.3), n, 3)
  x <- cen[sample(3, n, TRUE), ] + matrix(rnorm(n * 3), n, 3) * sqrt(0.5 + v)
  d <- noisy_profiles
  cases <- list(
    list(x = d$x, v = d$var, model = "VII", init = "screen"),  # screened on all rows
    list(x = x, v = v, model = "VVV", init = "screen"),        # on start rows, full model
    list(x = d$x, v = d$var, model = "EEI", init = "kmeans"))  # one round of complete fits
  fit <- function(cs, jobs) {
    set.seed(11)
    f <- rivulet(cs$x, cs$v, k = 3, model = cs$model, init = cs$init, nstart = 4,
                 verbose = FALSE, start_jobs = jobs)
    f$call <- NULL
    # The session's random numbers go on as after the fit in this session.
    list(fit = f, after = stats::runif(1))
  }
  here <- lapply(cases, fit, jobs = FALSE)
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  for (i in seq_along(cases))
    expect_identical(fit(cases[[i]], TRUE), here[[i]], label = cases[[i]]$model)
  expect_error(rivulet(d$x, d$var, k = 2, start_jobs = NA), "start_jobs")
})
