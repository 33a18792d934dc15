# The compiled clustering routines: rivulet_c (the fixed seven-argument
# interface), rivulet_fit_c (the same fit with a choice of stopping rule) and
# the internal check of the variance subproblem's objective and gradient.

run_c <- function(x, v, k, centres, sigma, tol = 1e-2, del0 = 1e-6) {
  .Call(rivulet:::rivulet_c, x, v, k, centres, sigma, tol, del0)
}
quiet_c <- function(...) {
  utils::capture.output(r <- run_c(...))
  r
}
run_fit_c <- function(x, v, k, centres, sigma, tol = 1e-2, del0 = 1e-6,
                  rule = 0L, maxit = 10000L, verbose = FALSE) {
  .Call(rivulet:::rivulet_fit_c, x, v, k, centres, sigma, tol, del0, rule,
        maxit, verbose)
}
# Objective, gradient and centres of the subproblem at s for the given
# memberships z (n x k), mixing weights w, centres mu and variances s2.
vp_eval <- function(x, v, z, w, mu, s2, s) {
  r <- .Call(rivulet:::rivulet_vp_eval_c, x, v, z, w, mu, s2, s)
  names(r) <- c("f", "grad", "centres", "mu", "sigma2", "ffuerr")
  r
}

test_that("rivulet_c returns five unnamed results and reports each pass", {
  d <- sim(1, "het")
  out <- utils::capture.output(
    r <- run_c(d$x, d$v, d$k, d$centres, d$sigma))
  f <- run_fit_c(d$x, d$v, d$k, d$centres, d$sigma)

  expect_type(r, "list")
  expect_length(r, 5)
  expect_null(names(r))
  expect_type(r[[1]], "integer")
  expect_true(all(r[[1]] %in% 1:3))
  expect_identical(dim(r[[2]]), c(3L, 4L))
  expect_length(r[[3]], 3)
  expect_identical(dim(r[[4]]), c(90L, 3L))
  expect_length(r[[5]], 1)
  expect_equal(rowSums(r[[4]]), rep(1, 90))
  expect_true(all(r[[3]] >= 1e-5))

  expect_identical(paste0(paste(out, collapse = "\n"), "\n"),
                   paste0("Clustering is performing ", strrep(".", f$passes),
                          "\nDone.\n"))
  # The objective rule of rivulet_fit_c is rivulet_c's loop.
  expect_identical(unname(f[1:5]), r)

  expect_identical(utils::capture.output(
    s <- run_fit_c(d$x, d$v, d$k, d$centres, d$sigma)), character(0))
  verbose <- utils::capture.output(
    s <- run_fit_c(d$x, d$v, d$k, d$centres, d$sigma, verbose = TRUE))
  expect_identical(verbose, out)
})

test_that("inputs are coerced and the caller's objects stay as they were", {
  d <- sim(2, "const")
  xi <- matrix(as.integer(round(d$x * 10)), nrow(d$x))
  ci <- matrix(as.integer(round(d$centres * 10)), 3)
  vi <- matrix(5L, nrow(d$x), 4)
  args <- list(xi, vi, 3, ci, c(1, 1, 1), 1e-2, 1e-6)
  snapshot <- unserialize(serialize(args, NULL))
  r_int <- do.call(quiet_c, args)
  expect_identical(args, snapshot)

  dbl <- list(xi + 0, vi + 0, 3L, ci + 0, c(1, 1, 1), 1e-2, 1e-6)
  snapshot <- unserialize(serialize(dbl, NULL))
  r_dbl <- do.call(quiet_c, dbl)
  # Real inputs are read in place and must not be written.
  expect_identical(dbl, snapshot)
  expect_identical(r_int, r_dbl)
  expect_identical(dim(r_int[[2]]), c(3L, 4L))
})

test_that("one cluster gives the closed-form fit", {
  d <- sim(3, "zero", n = 40)
  n <- 40
  p <- 4
  r <- quiet_c(d$x, d$v, 1, d$centres, 1)
  ss <- sum(sweep(d$x, 2, colMeans(d$x))^2)
  s2 <- ss / (n * p)
  expect_identical(r[[1]], rep(1L, n))
  expect_identical(r[[4]], matrix(1, n, 1))
  expect_equal(r[[3]], s2, tolerance = 1e-6)
  expect_equal(drop(r[[2]]), colMeans(d$x), tolerance = 1e-6)
  fx <- 0.5 * n * p * (log(2 * pi * s2) + 1)
  expect_equal(r[[5]], 2 * fx + log(n) * (p + 1), tolerance = 1e-8)
})

test_that("two identical start clusters share every row equally", {
  d <- sim(4, "het", n = c(25, 25))
  same <- rbind(colMeans(d$x), colMeans(d$x))
  first <- run_fit_c(d$x, d$v, 2, same, c(0.7, 0.7), maxit = 1L)
  expect_identical(first$membership, matrix(0.5, 50, 2))
  expect_identical(first$cluster, rep(1L, 50))
  expect_identical(first$passes, 1L)
})

test_that("the first membership step is reproduced bit for bit", {
  # Terms summed column by column, exponentiated as they are, normalised by
  # their mean times their number; with 7 clusters that normaliser differs
  # from the plain sum in the last bit for some rows.  (Subtracting the
  # largest term first changes the last bits of most rows.)
  first_members <- function(x, v, mu, s2) {
    K <- length(s2)
    z <- matrix(0, nrow(x), K)
    odd <- 0
    for (i in seq_len(nrow(x))) {
      t <- numeric(K)
      for (j in 1:K) {
        tj <- log(1 / K)
        for (k in seq_len(ncol(x))) {
          h <- v[i, k] + s2[j]
          d <- x[i, k] - mu[j, k]
          tj <- tj - 0.5 * (log(h) + d * d / h)
        }
        t[j] <- tj
      }
      e <- exp(t)
      s <- 0
      for (j in 1:K) s <- s + e[j]
      odd <- odd + ((s / K) * K != s)
      z[i, ] <- e / ((s / K) * K)
    }
    list(z = z, odd = odd)
  }
  for (K in c(2, 7)) {
    set.seed(11)
    n <- 210
    x <- matrix(rnorm(n * 3, 0, 2), n, 3)
    v <- matrix(rexp(n * 3, 2), n, 3)
    mu <- matrix(rnorm(K * 3, 0, 2), K, 3)
    s2 <- runif(K, 0.5, 2)
    f <- run_fit_c(x, v, K, mu, s2, maxit = 1L)
    e <- first_members(x, v, mu, s2)
    if (K == 7) expect_gt(e$odd, 0)
    expect_identical(f$membership, e$z, info = K)
  }
})

test_that("the score is twice the final objective plus the parameter penalty", {
  for (vt in c("zero", "het")) {
    d <- sim(5, vt)
    r <- quiet_c(d$x, d$v, d$k, d$centres, d$sigma)
    z <- r[[4]]
    # The final objective: the subproblem of the last pass at its solution.
    e <- vp_eval(d$x, d$v, z, colMeans(z), r[[2]], r[[3]], r[[3]])
    expect_equal(r[[5]], 2 * e$f + log(90) * (3 * (4 + 2) - 1),
                 tolerance = 1e-10, info = vt)
  }
})

test_that("objective and gradient of one cluster without measurement error", {
  d <- sim(6, "zero", n = 35)
  n <- 35
  p <- 4
  ss <- sum(sweep(d$x, 2, colMeans(d$x))^2)
  mu <- matrix(7, 1, p)
  for (s in c(1e-5, 0.3, 1, 4.5, 100)) {
    e <- vp_eval(d$x, d$v, matrix(1, n, 1), 0.7, mu, 2, s)
    expect_equal(e$f, 0.5 * n * p * log(2 * pi * s) + 0.5 * ss / s -
                   n * log(0.7), tolerance = 1e-12, info = s)
    expect_equal(e$grad, 0.5 * n * p / s - 0.5 * ss / s^2,
                 tolerance = 1e-10, info = s)
    expect_equal(drop(e$centres), colMeans(d$x), tolerance = 1e-12)
    # Only solchk writes the module's centres and variances.
    expect_identical(e$mu, mu)
    expect_identical(e$sigma2, 2)
    expect_identical(e$ffuerr, 0L)
  }
})

test_that("centres are precision-weighted means and the gradient is the derivative", {
  d <- sim(7, "het", n = c(20, 20))
  set.seed(70)
  z <- matrix(runif(80), 40)
  z <- z / rowSums(z)
  w <- colMeans(z)
  mu <- d$centres
  s <- c(0.4, 1.3)

  e <- vp_eval(d$x, d$v, cbind(rep(1, 40), 0), c(1, 0), mu, s, s)
  h <- s[1] + d$v
  expect_equal(e$centres[1, ], colSums(d$x / h) / colSums(1 / h),
               tolerance = 1e-12)

  e <- vp_eval(d$x, d$v, z, w, mu, s, s)
  for (j in 1:2) {
    step <- 1e-5 * s[j]
    up <- s
    dn <- s
    up[j] <- s[j] + step
    dn[j] <- s[j] - step
    num <- (vp_eval(d$x, d$v, z, w, mu, s, up)$f -
              vp_eval(d$x, d$v, z, w, mu, s, dn)$f) / (2 * step)
    expect_equal(e$grad[j], num, tolerance = 1e-6, info = j)
  }
})

test_that("empty clusters and rows far from every centre stay defined", {
  d <- sim(8, "het", n = c(20, 20))
  # Subproblem: cluster 2 has no members.
  e <- vp_eval(d$x, d$v, cbind(rep(1, 40), 0), c(1, 0), d$centres,
               c(1, 1), c(0.5, 2))
  expect_true(is.finite(e$f))
  expect_identical(e$grad[2], 0)
  expect_identical(e$centres[2, ], d$centres[2, ])

  # Fit: cluster 2 starts so far away that no row belongs to it.
  far <- rbind(d$centres[1, ], rep(1e6, 4))
  r <- quiet_c(d$x, d$v, 2, far, c(1, 1))
  expect_false(anyNA(unlist(r)))
  expect_identical(r[[1]], rep(1L, 40))
  expect_identical(r[[2]][2, ], rep(1e6, 4))
  expect_identical(r[[4]][, 2], rep(0, 40))

  # A row whose every cluster term underflows still gets memberships.
  x <- rbind(d$x, rep(1e4, 4))
  v <- rbind(d$v, rep(0.01, 4))
  r <- quiet_c(x, v, 2, d$centres, c(0.1, 0.1))
  expect_false(anyNA(unlist(r)))
  expect_equal(rowSums(r[[4]]), rep(1, 41))
})

test_that("rivulet_c follows an independent EM pass for pass", {
  cases <- list(list(seed = 1, vtype = "zero"),
                list(seed = 1, vtype = "const"),
                list(seed = 1, vtype = "het"),
                list(seed = 3, vtype = "het"))
  for (cs in cases) {
    d <- sim(cs$seed, cs$vtype)
    o <- em_oracle(d$x, d$v, d$k, d$centres, d$sigma, tol = 1e-2)
    label <- paste(cs$vtype, cs$seed)
    # The fixture must not put a stopping decision next to its threshold.
    expect_gt(o$margin, 1e-3)
    expect_gt(o$passes, 2)
    f <- run_fit_c(d$x, d$v, d$k, d$centres, d$sigma, tol = 1e-2)
    expect_identical(f$passes, as.integer(o$passes), label = label)
    expect_equal(f$sigma2, o$sigma2, tolerance = 1e-6, label = label)
    expect_equal(f$centers, o$centers, tolerance = 1e-6, label = label)
    expect_equal(f$membership, o$membership, tolerance = 1e-6, label = label)
    expect_equal(f$score, o$score, tolerance = 1e-6, label = label)
    expect_identical(f$cluster, o$cluster, label = label)
    expect_equal(f$loglik_trace, o$loglik_trace, tolerance = 1e-6,
                 label = label)
  }
})

test_that("a threshold beyond the 32-bit range is clamped", {
  d <- sim(9, "zero")
  # The first pass always continues (the previous value is 1e18); then a
  # threshold of 2^31 - 1 ends the loop.
  for (tol in c(1e12, 1e300)) {
    f <- run_fit_c(d$x, d$v, d$k, d$centres, d$sigma, tol = tol)
    expect_identical(f$passes, 2L, info = tol)
    expect_true(f$converged)
  }
})

test_that("bad arguments raise an error that names the argument", {
  d <- sim(10, "het", n = c(10, 10))
  good <- list(data = d$x, var = d$v, k = 2, centres = d$centres[1:2, ],
               sigma = c(1, 1), tol = 1e-2, del0 = 1e-6)
  with_na <- function(m, value) {
    m[3] <- value
    m
  }
  cases <- list(
    list("data", data = as.vector(d$x)),
    list("data", data = as.data.frame(d$x)),
    list("data", data = array(0, c(2, 5, 8))),
    list("data", data = matrix(0, 0, 4), var = matrix(0, 0, 4)),
    list("data", data = matrix(0, 20, 0), var = matrix(0, 20, 0)),
    list("data", data = with_na(d$x, NA)),
    list("data", data = with_na(d$x, NaN)),
    list("data", data = with_na(d$x, Inf)),
    list("var", var = d$v[-1]),
    list("var", var = with_na(d$v, NA)),
    list("var", var = with_na(d$v, -Inf)),
    list("var", var = with_na(d$v, -0.1)),
    list("k", k = 0),
    list("k", k = NA),
    list("k", k = integer(0)),
    list("centres", centres = d$centres[1, ]),
    list("centres", centres = with_na(d$centres[1:2, ], NA)),
    list("sigma", sigma = 1),
    list("sigma", sigma = c(1, Inf)),
    list("sigma", sigma = c(1, -1)),
    list("sigma", var = matrix(0, 20, 4), sigma = c(1, 0)),
    list("sigma", var = matrix(0.5, 20, 4), sigma = c(1, -0.5)),
    list("tol", tol = numeric(0)),
    list("tol", tol = NA),
    list("del0", del0 = numeric(0)),
    list("del0", del0 = -1),
    list("del0", del0 = NaN)
  )
  for (cs in cases) {
    args <- utils::modifyList(good, cs[-1])
    printed <- utils::capture.output(
      expect_error(do.call(run_c, unname(args)), paste0("^", cs[[1]], ": "),
                   info = paste(cs[[1]], deparse(names(cs)[-1]))))
    expect_identical(printed, character(0))
    expect_error(do.call(run_fit_c, unname(args)), paste0("^", cs[[1]], ": "))
  }

  g <- unname(good)
  expect_error(do.call(run_fit_c, c(g, rule = 2L)), "^rule: ")
  expect_error(do.call(run_fit_c, c(g, rule = 1L, maxit = 0L)), "^maxit: ")
  expect_error(do.call(run_fit_c, c(g, rule = 0L, maxit = NA)), "^maxit: ")
  expect_error(do.call(run_fit_c, c(g, rule = 0L, maxit = 5L, verbose = NA)),
               "^verbose: ")
  bad_tol <- g
  bad_tol[[6]] <- -1
  expect_error(do.call(run_fit_c, c(bad_tol, rule = 1L)), "^tol: ")
})

test_that("the log-likelihood rule climbs to the maximum that the objective rule misses", {
  d <- sim(2, "zero", sep = 1.5)
  o <- em_oracle(d$x, d$v, d$k, d$centres, d$sigma, tol = 1e-12,
                 rule = "loglik", maxit = 3000L)
  expect_true(o$converged)

  f0 <- run_fit_c(d$x, d$v, d$k, d$centres, d$sigma, tol = 0)
  f1 <- run_fit_c(d$x, d$v, d$k, d$centres, d$sigma, tol = 1e-10, rule = 1L,
              maxit = 3000L)
  expect_true(f1$converged)
  expect_length(f1$loglik_trace, f1$passes)
  expect_identical(f1$loglik, f1$loglik_trace[f1$passes])
  expect_true(all(diff(f1$loglik_trace) >= -1e-9 * abs(f1$loglik)))
  expect_equal(f1$loglik, o$loglik, tolerance = 1e-8)
  expect_equal(f1$centers, o$centers, tolerance = 1e-3)
  expect_equal(f1$sigma2, o$sigma2, tolerance = 1e-3)
  # The objective rule stops well short of the maximum.
  expect_lt(f0$loglik, o$loglik - 1e-2)

  capped <- run_fit_c(d$x, d$v, d$k, d$centres, d$sigma, tol = 1e-10,
                  rule = 1L, maxit = 3L)
  expect_identical(capped$passes, 3L)
  expect_false(capped$converged)
  expect_identical(capped$loglik_trace, f1$loglik_trace[1:3])
})

test_that("R reaches rivulet_c by its name", {
  d <- sim(12, "het")
  args <- list(d$x, d$v, d$k, d$centres, d$sigma, 1e-2, 1e-6)
  utils::capture.output(
    by_name <- do.call(.Call, c("rivulet_c", args, PACKAGE = "rivulet")))
  expect_identical(by_name, do.call(quiet_c, args))
})

test_that("the objective rule runs while the objective falls by more than its threshold", {
  d <- sim(14, "het", sep = 1.2)
  # The objective after pass m: the subproblem of pass m at its solution.
  objective <- function(m) {
    f <- run_fit_c(d$x, d$v, d$k, d$centres, d$sigma, tol = 0, maxit = m)
    vp_eval(d$x, d$v, f$membership, colMeans(f$membership), f$centers,
            f$sigma2, f$sigma2)$f
  }
  f0 <- run_fit_c(d$x, d$v, d$k, d$centres, d$sigma, tol = 0)
  expect_true(f0$converged)
  expect_gt(f0$passes, 3)
  fx <- vapply(seq_len(f0$passes), objective, numeric(1))
  # Threshold 0: every pass but the last lowered the objective strictly, the
  # last one did not.
  drops <- diff(c(1e18, fx))
  expect_true(all(drops[-f0$passes] < 0))
  expect_gte(drops[f0$passes], 0)

  # The threshold is |objective * tol| whatever the sign of tol.
  for (tol in c(1e-3, 0.02)) {
    pos <- run_fit_c(d$x, d$v, d$k, d$centres, d$sigma, tol = tol)
    expect_identical(run_fit_c(d$x, d$v, d$k, d$centres, d$sigma, tol = -tol),
                     pos, info = tol)
    expect_identical(quiet_c(d$x, d$v, d$k, d$centres, d$sigma, tol = -tol),
                     unname(pos[1:5]), info = tol)
    expect_lte(pos$passes, f0$passes)
  }
})

test_that("start variances below the bound are corrected as the optimizer does", {
  # One cluster, so the memberships do not depend on the start variance:
  # a start below 1e-5, negative or not, is the start 1e-5 + 2 * del0.
  d <- sim(14, "const", n = 30, sep = 2)
  mu <- d$centres[1, , drop = FALSE]
  one_pass <- function(s, del0)
    run_fit_c(d$x, d$v, 1, mu, s, del0 = del0, maxit = 1L)
  for (del0 in c(0, 1e-6, 1e-3)) {
    corrected <- one_pass(1e-5 + 2 * del0, del0)
    for (s in c(-0.4, 0, 5e-6))
      expect_identical(one_pass(s, del0), corrected, info = paste(s, del0))
  }
  expect_false(identical(one_pass(-0.4, 1e-3)$sigma2, one_pass(0.3, 1e-3)$sigma2))
})

test_that("more clusters than rows give a defined fit", {
  d <- sim(15, "het", n = c(4, 4))
  set.seed(15)
  mu <- matrix(rnorm(12 * 4), 12, 4)
  r <- quiet_c(d$x, d$v, 12, mu, rep(1, 12))
  expect_false(anyNA(unlist(r)))
  expect_identical(dim(r[[4]]), c(8L, 12L))
  expect_equal(rowSums(r[[4]]), rep(1, 8))
  expect_true(all(r[[1]] %in% 1:12))
})

test_that("results that are not finite come with a warning", {
  d <- sim(16, "het", n = c(10, 10))
  x <- d$x
  x[1] <- 1e200
  expect_warning(utils::capture.output(
    r <- run_c(x, d$v, 2, d$centres[1:2, ], c(1, 1))), "not finite")
})
