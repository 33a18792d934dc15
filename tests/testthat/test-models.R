# The cluster models against an independent plain-R version of each
# (helper-model-oracle.R) and, at var = 0, against mclust's models of the
# same name: the same log-likelihood at the same parameters, and the same
# maximum from the same start.

models <- c("EII", "VII", "EEI", "VVI", "EEE", "VVV")
d <- shaped_clusters(240, 1)
z0 <- diag(3)[d$cluster, ]
set.seed(5)
v <- matrix(rexp(240 * 3, 8), 240, 3)
v[sample(720, 40)] <- Inf
x_na <- d$x
x_na[v == Inf] <- NA
# mclust's functions of one model (mstepVVV, estepVVV, meVVV, ...).
mc <- function(what, m) getExportedValue("mclust", paste0(what, m))
fe <- function(x, var, st, m, maxit = 0L)
  rivulet:::fit_engine(x, var, 3, st$centers, st$sigma2, st$mixweight, tol = 0, del0 = 1e-4,
                       maxit = maxit, model = m)

test_that("every model's log-likelihood at given parameters is the plain-R one and mclust's", {
  for (m in models) {
    st <- rivulet:::weighted_start(d$x, 0, z0, m)
    sig <- oracle_sigma(m, st$sigma2, 3, 3)
    expect_equal(fe(d$x, 0, st, m)$loglik,
                 oracle_loglik(d$x, matrix(0, 240, 3), st$centers, sig, st$mixweight),
                 tolerance = 1e-12, info = m)
    expect_equal(fe(x_na, v, st, m)$loglik,
                 oracle_loglik(d$x, v, st$centers, sig, st$mixweight), tolerance = 1e-12, info = m)
    skip_if_not_installed("mclust")
    par <- mc("mstep", m)(d$x, z0)$parameters
    info <- rivulet:::model_info(m, 3, 3)
    s <- if (info$family == "full") as.vector(par$variance$sigma[, , unique(info$param[, 1])])
         else {
           dv <- t(apply(par$variance$sigma, 3, diag))
           out <- numeric(info$nvar)
           out[info$param] <- dv
           out
         }
    ours <- fe(d$x, 0, list(centers = t(par$mean), sigma2 = s, mixweight = par$pro), m)
    expect_equal(ours$loglik, mc("estep", m)(d$x, parameters = par)$loglik, tolerance = 1e-12, info = m)
  }
})

test_that("every model reaches the maximum of the plain-R EM and of mclust from the same start", {
  for (m in models) {
    fit <- rivulet(d$x, 0, k = 3, start = d$cluster, model = m, tol = 1e-13, verbose = FALSE)
    expect_identical(fit$model, m)
    st <- rivulet:::weighted_start(d$x, 0, z0, m)
    o <- oracle_em(d$x, matrix(0, 240, 3), m, st$centers, oracle_sigma(m, st$sigma2, 3, 3),
                   st$mixweight, tol = 1e-13)
    expect_equal(fit$loglik, o$loglik, tolerance = 1e-9, info = m)
    expect_equal(unname(fit$centers), o$mu, tolerance = 1e-5, info = m)
    expect_equal(unname(fit$covariance[, , 2]), o$Sigma[[2]], tolerance = 1e-5, info = m)
    expect_equal(attr(logLik(fit), "df"), rivulet:::model_info(m, 3, 3)$df)
    if (requireNamespace("mclust", quietly = TRUE)) {
      me <- mc("me", m)(d$x, z0, control = mclust::emControl(tol = c(1e-13, 1e-10)))
      expect_equal(fit$loglik, me$loglik, tolerance = 1e-9, info = m)
      expect_equal(attr(logLik(fit), "df"), mclust::nMclustParams(m, 3, 3), info = m)
    }
  }
})

test_that("with measurement errors and missing elements every model reaches the plain-R maximum", {
  for (m in models) {
    fit <- rivulet(x_na, v, k = 3, start = d$cluster, model = m, tol = 1e-12, verbose = FALSE)
    st <- rivulet:::weighted_start(x_na, v, z0, m)
    o <- oracle_em(d$x, v, m, st$centers, oracle_sigma(m, st$sigma2, 3, 3), st$mixweight,
                   tol = 1e-11, maxit = 3000L)
    expect_equal(fit$loglik, o$loglik, tolerance = 1e-7, info = m)
    expect_gte(fit$loglik, o$loglik - 1e-7 * abs(o$loglik))
    # predict() gives the fit's memberships again.
    q <- predict(fit, x_na, v)
    expect_lt(max(abs(q$membership - fit$membership)), 1e-12)
    expect_equal(q$loglik, fit$loglik, tolerance = 1e-12)
  }
})

test_that("rivulet_select() compares models by k and chooses the lowest BIC", {
  set.seed(3)
  s <- rivulet_select(d$x, 0, k = 2:4, model = c("VII", "VVV", "EEI"), verbose = FALSE)
  expect_identical(s$criterion, "BIC")
  expect_identical(unique(s$table$model), c("VII", "VVV", "EEI"))
  i <- which.min(s$table$BIC)
  expect_identical(c(s$model, s$k), c(s$table$model[i], s$table$k[i]))
  expect_identical(s$best$model, s$model)
  expect_equal(s$table$df, vapply(seq_len(nrow(s$table)), function(r)
    rivulet:::model_info(s$table$model[r], s$table$k[r], 3)$df, numeric(1)))
  # The generating shapes (correlated, unequal) win at the generating k.
  expect_identical(c(s$model, s$k), c("VVV", "3"))
  out <- capture.output(print(s))
  expect_true(any(grepl("Chosen: model VVV, k = 3", out)))
  pdf(NULL)
  expect_silent(plot(s))
  dev.off()
  expect_error(rivulet_select(d$x, 0, k = 2, model = "XYZ"), "'model'.*'XYZ'")
  expect_error(rivulet(d$x, 0, k = 2, model = "VVV", rule = "objective"), "'rule'")
})

test_that("the full models' fits do not depend on the threads and come back through the blocks", {
  big <- shaped_clusters(24000, 2)
  vb <- matrix(rexp(24000 * 3, 8), 24000, 3)
  vb[seq(7, 72000, by = 97)] <- Inf
  xb <- big$x
  xb[vb == Inf] <- NA
  for (m in c("VVV", "EEE")) {
    st <- rivulet:::weighted_start(xb, vb, diag(3)[big$cluster, ], m)
    a <- rivulet:::fit_engine(xb, vb, 3, st$centers, st$sigma2, NULL, tol = 1e-10, del0 = 1e-4,
                              maxit = 8L, threads = 1L, model = m)
    b <- rivulet:::fit_engine(xb, vb, 3, st$centers, st$sigma2, NULL, tol = 1e-10, del0 = 1e-4,
                              maxit = 8L, threads = 4L, model = m)
    expect_gt(b$threads, 1L)
    blocks <- rivulet:::fit_blocks(xb, vb, 3, st$centers, st$sigma2, NULL, tol = 1e-10,
                                   del0 = 1e-4, maxit = 8L, model = m)
    for (nm in setdiff(names(a), "threads")) {
      expect_identical(b[[nm]], a[[nm]], info = paste(m, nm))
      expect_identical(blocks[[nm]], a[[nm]], info = paste(m, nm))
    }
  }
})

test_that("the full models take one error covariance matrix per row", {
  # Diagonal matrices are the variances themselves, bit for bit.
  vc <- array(0, c(240, 3, 3))
  for (a in 1:3) vc[, a, a] <- v[, a]
  for (m in c("EEE", "VVV")) {
    a <- rivulet(x_na, v, k = 3, start = d$cluster, model = m, verbose = FALSE)
    b <- rivulet(x_na, vc, k = 3, start = d$cluster, model = m, verbose = FALSE)
    for (f in c("centers", "covariance", "membership", "loglik")) expect_identical(b[[f]], a[[f]])
    expect_identical(predict(b)$membership, b$membership)
  }
  # Centred replicate means: their error covariance is C D C', singular,
  # and the fit's log-likelihood is the plain-R one at its parameters.
  set.seed(8)
  samples <- d$x[, rep(1:3, each = 3)] + matrix(rnorm(240 * 9, sd = 0.3), 240, 9)
  samples[3, 1:3] <- NA
  r <- replicate_summary(samples, rep(c("a", "b", "c"), each = 3), moderate = FALSE,
                         pool = FALSE, center = TRUE)
  i <- 5
  cm <- diag(3) - 1 / 3
  expect_equal(r$covariance[i, , ], cm %*% diag(r$var[i, ]) %*% cm, ignore_attr = TRUE)
  expect_equal(unname(rowSums(r$x[i, , drop = FALSE])), 0)
  expect_identical(unname(r$covariance[3, 1, ]), c(Inf, 0, 0))
  c2 <- diag(2) - 1 / 2
  expect_equal(r$covariance[3, 2:3, 2:3], c2 %*% diag(r$var[3, 2:3]) %*% c2,
               ignore_attr = TRUE, tolerance = 1e-12)
  # Centred means lie in a plane, which the covariances follow down to the
  # floor, where the error covariance has no variance either: degenerate.
  expect_warning(fit <- rivulet(r$x, r$covariance, k = 3, model = "VVV", nstart = 2,
                                verbose = FALSE), "degenerate.*eigenvalue.*plane")
  expect_length(fit$degeneracy$floor, 3)
  expect_equal(fit$loglik, oracle_loglik(replace(r$x, is.na(r$x), 0), r$covariance,
                                         unname(fit$centers),
                                         lapply(1:3, function(j) unname(fit$covariance[, , j])),
                                         fit$mixweight), tolerance = 1e-10)
  # In the coordinates of the plane the fit is sound.
  q <- qr.Q(qr(cbind(1, diag(3))))[, 2:3]
  sq <- array(0, c(240, 2, 2))
  for (i in 1:240) sq[i, , ] <- crossprod(q, r$covariance[i, , ] %*% q)
  sq[, 1, 2] <- sq[, 2, 1]
  ok <- !is.na(rowSums(r$x))
  plane <- rivulet(r$x[ok, ] %*% q, sq[ok, , ], k = 3, model = "VVV", nstart = 2,
                   verbose = FALSE)
  expect_false(plane$degenerate)
  expect_error(rivulet(r$x, r$covariance, k = 3, model = "VVI"), "'var'.*full models")
  bad <- r$covariance
  bad[1, 1, 2] <- bad[1, 1, 2] + 1
  expect_error(rivulet(r$x, bad, k = 3, model = "VVV"), "'var'.*symmetric")
  # An indefinite one is refused, naming its row (a singular one, as the
  # centred means' above, is not).
  s3 <- array(0, c(30, 3, 3))
  for (a in 1:3) s3[, a, a] <- 0.1
  s3[4, 1, 2] <- s3[4, 2, 1] <- 0.3
  expect_error(rivulet(r$x[1:30, ], s3, k = 2, model = "VVV", verbose = FALSE),
               "row 4 is not positive semi-definite")
})

test_that("print, summary, logLik, BIC and the plots work for every model", {
  pdf(NULL)
  on.exit(dev.off())
  for (m in models) {
    set.seed(1)
    fit <- rivulet(x_na, v, k = 3, model = m, nstart = 2, verbose = FALSE)
    expect_identical(dim(fit$covariance), c(3L, 3L, 3L))
    expect_output(print(fit), paste0("Model: ", m))
    out <- capture.output(print(summary(fit)))
    expect_identical(any(grepl("Cluster covariances", out)), !m %in% c("EII", "VII"), info = m)
    expect_equal(BIC(fit), -2 * fit$loglik + log(240) * rivulet:::model_info(m, 3, 3)$df)
    for (type in c("profiles", "classification", "membership")) plot(fit, type = type)
  }
  # EEI's covariances are one diagonal matrix; VVV's are symmetric.
  eei <- rivulet(d$x, 0, k = 3, start = d$cluster, model = "EEI", verbose = FALSE)
  expect_identical(eei$covariance[, , 1], eei$covariance[, , 3])
  expect_equal(unname(eei$covariance[1, 2, 1]), 0)
})

test_that("error covariance matrices pass through selection, prediction and summaries", {
  set.seed(3)
  n <- 120
  x <- matrix(rnorm(n * 3), n, 3) + rep(c(0, 3), length.out = n)
  v <- matrix(rexp(n * 3, 10), n, 3)
  arr <- array(0, c(n, 3, 3))
  for (i in seq_len(n)) arr[i, , ] <- diag(v[i, ])
  # rivulet_select() takes the array that rivulet() takes.
  s <- rivulet_select(x, arr, k = 1:2, model = "VVV", nstart = 1, verbose = FALSE)
  expect_identical(s$best$model, "VVV")
  expect_error(rivulet_select(x, arr, k = 1:2, model = "VVV", criterion = "cv"),
               "takes the variances as a matrix")
  # NA in x is a missing element, as with a matrix of variances.
  xn <- x
  xn[1, 1] <- NA
  fa <- rivulet(xn, arr, k = 2, model = "VVV", nstart = 1, verbose = FALSE)
  vn <- v
  vn[1, 1] <- Inf
  fm <- rivulet(xn, vn, k = 2, model = "VVV", nstart = 1, verbose = FALSE)
  expect_equal(fa$loglik, fm$loglik, tolerance = 1e-10)
  # Per-row densities of a fit with an array are a vector adding to its loglik.
  ld <- logLik(fa, per_row = TRUE)
  expect_true(is.numeric(ld) && length(ld) == n)
  expect_equal(sum(ld), fa$loglik, tolerance = 1e-10)
  # The other models refuse the matrices.
  expect_error(rivulet(x, arr, k = 2, model = "VVI"), "serves the full models")
  # A centred replicate summary: the full models take its covariances, the
  # others their diagonals (the exact variances of the centred means).
  g <- matrix(rnorm(40 * 12), 40)
  rc <- replicate_summary(g, rep(1:4, each = 3), center = TRUE, moderate = FALSE)
  f1 <- suppressWarnings(rivulet(rc, k = 1, model = "VVV", nstart = 1, maxit = 5,
                                 verbose = FALSE))
  expect_equal(unname(f1$error_covariance[2, , ]), unname(rc$covariance[2, , ]))
  f2 <- rivulet(rc, k = 1, nstart = 1, verbose = FALSE)
  expect_equal(unname(f2$var[, 2]), unname(rc$covariance[, 2, 2]))
})

test_that("tidy() of a selection over models marks the one chosen fit", {
  skip_if_not_installed("generics")
  set.seed(1)
  d <- noisy_profiles
  s <- rivulet_select(d$x, d$var, k = 3:4, model = c("VII", "VVI"), nstart = 1,
                      verbose = FALSE)
  td <- generics::tidy(s)
  expect_identical(sum(td$chosen), 1L)
  expect_identical(td$model[td$chosen], s$model)
})

test_that("a full model fits at least as well as its diagonal counterpart from the same starts", {
  # Overlapping clusters with large errors, where the deconvolution EM from
  # the starts' partitions used to stop below the nested diagonal model.
  set.seed(6)
  x <- rbind(matrix(rnorm(200, 0, 0.5), 100), matrix(rnorm(200, 2, 0.5), 100))
  v <- matrix(runif(400, 0.01, 0.5), 200)
  st <- rep(1:2, each = 100)
  for (pair in list(c("EEI", "EEE"), c("VVI", "VVV"))) {
    d <- rivulet(x, v, start = st, model = pair[1], verbose = FALSE)
    f <- rivulet(x, v, start = st, model = pair[2], verbose = FALSE, maxit = 5000)
    expect_gte(f$loglik, d$loglik - 1e-8)
    expect_true(f$converged)
  }
})
