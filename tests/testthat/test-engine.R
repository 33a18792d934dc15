# The fast fitting engine behind rivulet() (fit_engine()): the same model as
# rivulet_c, checked against an exact EM, against rivulet_c, and for its
# invariants (threads, missing elements, scale of the start).

fe <- function(x, v, k, centres, sigma2, tol = 0, rule = "loglik",
               maxit = 3000L, threads = 1L, ...)
  rivulet:::fit_engine(x, v, k, centres, sigma2, tol = tol, del0 = 1e-6,
                       rule = rule, maxit = maxit, threads = threads, ...)

# EM of the model run to its fixed point, each variance parameter solved to
# full precision (a root of the profiled gradient, or the bound 1e-5).
exact_em <- function(x, v, k, mu, s2, passes = 400L) {
  n <- nrow(x)
  w <- rep(1 / k, k)
  centres_at <- function(z, s) colSums(z * x / (s + v)) / colSums(z / (s + v))
  for (it in seq_len(passes)) {
    ld <- vapply(seq_len(k), function(j) {
      h <- s2[j] + v
      log(w[j]) - 0.5 * rowSums(log(2 * pi * h) + sweep(x, 2, mu[j, ])^2 / h)
    }, numeric(n))
    m <- apply(ld, 1, max)
    z <- exp(ld - m)
    z <- z / rowSums(z)
    w <- colMeans(z)
    for (j in seq_len(k)) {
      zj <- z[, j]
      g <- function(s) {
        h <- s + v
        d <- sweep(x, 2, centres_at(zj, s))
        sum(zj * (0.5 * rowSums(1 / h) - 0.5 * rowSums(d^2 / h^2)))
      }
      s2[j] <- if (g(1e-5) >= 0) 1e-5 else
        stats::uniroot(g, c(1e-5, 100 * max(s2[j], 1)), tol = 1e-15,
                       maxiter = 1000L)$root
      mu[j, ] <- centres_at(zj, s2[j])
    }
  }
  list(centers = mu, sigma2 = s2, cluster = max.col(z, "first"))
}

test_that("the engine reaches the exact EM fixed point and agrees with rivulet_c", {
  for (vt in c("zero", "const", "het")) {
    d <- sim(21, vt)
    o <- exact_em(d$x, d$v, d$k, d$centres, d$sigma)
    vv <- if (vt == "zero") 0 else d$v
    e <- fe(d$x, vv, d$k, d$centres, d$sigma)
    expect_true(e$converged, label = vt)
    expect_identical(e$cluster, o$cluster, label = vt)
    expect_equal(e$sigma2, o$sigma2, tolerance = 1e-9, label = vt)
    expect_equal(e$centers, o$centers, tolerance = 1e-9, label = vt)
    # The same variances as a matrix take the general path.
    if (vt != "het") {
      m <- fe(d$x, d$v + 1e-300, d$k, d$centres, d$sigma)
      expect_equal(m$sigma2, e$sigma2, tolerance = 1e-9, label = vt)
    }

    # rivulet_c's optimizer stops each pass a little short of the
    # subproblem's solution, so it agrees to its own accuracy only.
    r <- .Call(rivulet:::rivulet_fit_c, d$x, d$v, d$k, d$centres, d$sigma,
               1e-15, 1e-6, 1L, 3000L, FALSE)
    expect_identical(e$cluster, r$cluster, label = vt)
    expect_equal(e$sigma2, r$sigma2, tolerance = 1e-5, label = vt)
    expect_equal(e$centers, r$centers, tolerance = 1e-6, label = vt)
    expect_equal(e$loglik, r$loglik, tolerance = 1e-10, label = vt)
  }
})

test_that("the results list is complete and consistent", {
  d <- sim(22, "het")
  seen <- NULL
  e <- fe(d$x, d$v, d$k, d$centres, d$sigma, tol = 1e-8,
          progress = function(pass, loglik) seen <<- rbind(seen, c(pass, loglik)))
  expect_named(e, c("cluster", "centers", "sigma2", "membership", "mixweight",
                    "score", "loglik", "loglik_trace", "passes", "converged",
                    "evaluations", "threads", "start_sigma2", "score_trace"))
  expect_identical(dim(e$membership), c(90L, 3L))
  expect_equal(rowSums(e$membership), rep(1, 90))
  # The mixing weights are those of the last pass, from which the
  # memberships come.
  expect_equal(e$mixweight, colMeans(e$membership), tolerance = 1e-4)
  expect_identical(e$cluster, max.col(e$membership, "first"))
  expect_length(e$loglik_trace, e$passes)
  expect_identical(e$loglik, e$loglik_trace[e$passes])
  expect_length(e$evaluations, e$passes)
  expect_true(all(diff(e$loglik_trace) > -1e-8 * abs(e$loglik)))
  # The progress function saw every pass and its log-likelihood.
  expect_identical(seen[, 1], as.double(seq_len(e$passes)))
  expect_identical(seen[, 2], e$loglik_trace)
  # The log-likelihood is that of the returned parameters.
  ll <- sum(log(rowSums(vapply(1:3, function(j) {
    h <- e$sigma2[j] + d$v
    e$mixweight[j] * exp(-0.5 * rowSums(log(2 * pi * h) +
                                           sweep(d$x, 2, e$centers[j, ])^2 / h))
  }, numeric(90)))))
  expect_equal(e$loglik, ll, tolerance = 1e-12)

  # The objective rule stops earlier than a tight log-likelihood rule.
  o <- fe(d$x, d$v, d$k, d$centres, d$sigma, tol = 1e-2, rule = "objective")
  expect_true(o$converged)
  expect_lte(o$passes, fe(d$x, d$v, d$k, d$centres, d$sigma)$passes)
  # maxit ends the loop without convergence.
  m <- fe(d$x, d$v, d$k, d$centres, d$sigma, maxit = 2L)
  expect_identical(m$passes, 2L)
  expect_false(m$converged)
  # A start of mixing weights is the first membership step's.
  w <- fe(d$x, d$v, d$k, d$centres, d$sigma, maxit = 1L, mixweight = c(8, 1, 1))
  expect_false(isTRUE(all.equal(w$sigma2, m$sigma2)))
  expect_identical(w, fe(d$x, d$v, d$k, d$centres, d$sigma, maxit = 1L,
                         mixweight = c(0.8, 0.1, 0.1)))
  # maxit = 0 gives the memberships of a fit again from its parameters,
  # bit for bit.
  z0 <- fe(d$x, 0, d$k, d$centres, d$sigma, maxit = 5L)
  for (f in list(list(e, d$v), list(m, d$v), list(w, d$v), list(z0, 0))) {
    z <- fe(d$x, f[[2]], d$k, f[[1]]$centers, f[[1]]$sigma2, mixweight = f[[1]]$mixweight,
            maxit = 0L)
    expect_identical(z[c("membership", "cluster", "loglik")],
                     f[[1]][c("membership", "cluster", "loglik")])
    expect_identical(z$passes, 0L)
  }
})

test_that("results are the same bit for bit for one and two threads and every instruction set", {
  # The vector kernels of every instruction set this processor has (the
  # baseline, AVX2, AVX-512) give the same bits, as do the threads.
  levels <- c("sse2", "avx2", "avx512")
  best <- rivulet:::simd_level()[2]
  levels <- levels[seq_len(match(best, levels, nomatch = 1L))]
  on.exit(rivulet:::simd_level(best))
  for (vt in c("zero", "het", "missing")) {
    d <- sim(23, if (vt == "zero") "zero" else "het", n = c(3000, 4000, 3000), p = 8, sep = 1)
    vv <- if (vt == "zero") 0 else d$v
    if (vt == "missing") vv[seq(1, length(vv), by = 37)] <- Inf
    rivulet:::simd_level(best)
    ref <- fe(d$x, vv, d$k, d$centres, d$sigma, tol = 1e-8, threads = 1L)
    expect_identical(ref$threads, 1L)
    ref$threads <- NULL
    for (level in levels) for (th in 1:2) {
      rivulet:::simd_level(level)
      f <- fe(d$x, vv, d$k, d$centres, d$sigma, tol = 1e-8, threads = th)
      expect_identical(f$threads, th)
      f$threads <- NULL
      expect_identical(f, ref, label = sprintf("%s, %s, %d thread(s)", vt, level, th))
    }
  }
})

test_that("a missing element is an element of huge variance", {
  d <- sim(24, "het")
  set.seed(24)
  gone <- sample.int(length(d$x), 25)
  xm <- d$x
  vm <- vh <- d$v
  xm[gone] <- NA
  vm[gone] <- Inf
  vh[gone] <- 1e12
  m <- fe(xm, vm, d$k, d$centres, d$sigma, tol = 1e-12)
  # 1e12 takes the logs of products of variances, 1e20 one log per element.
  for (huge in c(1e12, 1e20)) {
    vh[gone] <- huge
    h <- fe(d$x, vh, d$k, d$centres, d$sigma, tol = 1e-12)
    expect_identical(m$cluster, h$cluster)
    expect_equal(m$sigma2, h$sigma2, tolerance = 1e-6)
    expect_equal(m$centers, h$centers, tolerance = 1e-6)
    expect_equal(m$membership, h$membership, tolerance = 1e-6)
    # A missing element has no density: the log-likelihood lacks exactly
    # the log density of a huge-variance element, -0.5 * log(2 * pi * h)
    # nearly.
    expect_equal(m$loglik, h$loglik + 25 * 0.5 * log(2 * pi * huge),
                 tolerance = 1e-6)
  }
  # A row with every element missing takes the mixing weights.
  xa <- xm
  va <- vm
  xa[5, ] <- NA
  va[5, ] <- Inf
  a <- fe(xa, va, d$k, d$centres, d$sigma, tol = 1e-12)
  expect_equal(a$membership[5, ], a$mixweight)
})

test_that("a start far from the data does not freeze the fit", {
  d <- sim(25, "zero", n = c(40, 40), p = 3)
  good <- fe(d$x, 0, 2, d$centres, c(1, 1), tol = 1e-10)
  expect_identical(good$start_sigma2, c(1, 1))
  for (s in c(1e8, 1e4, 1e-5)) {
    far <- fe(d$x, 0, 2, d$centres, c(s, s), tol = 1e-10)
    expect_true(far$converged, label = s)
    expect_equal(far$loglik, good$loglik, tolerance = 1e-8, label = s)
  }
  # A start at a fit's own solution is a converged fit.
  again <- fe(d$x, 0, 2, good$centers, good$sigma2, tol = 1e-10,
              mixweight = good$mixweight)
  expect_true(again$converged)
  expect_equal(again$sigma2, good$sigma2, tolerance = 1e-5)
  # One cluster refitted from its own solution stays there to the accuracy
  # of the fit (not to the last bit: the optimizer's first step at the
  # solution is a rounding error, whose bits depend on the compiler's
  # optimisation), and the fit is converged because the start solves its
  # problem.
  one <- fe(d$x, 0, 1, d$centres[1, , drop = FALSE], 1, tol = 1e-12)
  same <- fe(d$x, 0, 1, one$centers, one$sigma2, tol = 1e-12)
  expect_equal(same$sigma2, one$sigma2, tolerance = 1e-9)
  expect_equal(same$loglik, one$loglik, tolerance = 1e-12)
  expect_lte(same$passes, 2L)
  expect_true(same$converged)
  # Starts far above the spread of the data are brought down to it (from
  # 1e8 every first membership would be 1/2 to within 1e-8).
  spread <- mean(sweep(d$x, 2, colMeans(d$x))^2)
  expect_equal(fe(d$x, 0, 2, d$centres, c(1e8, 2), maxit = 1L)$start_sigma2,
               c(spread, 2))
})

test_that("bad arguments give clear errors", {
  d <- sim(26, "het", n = c(10, 10))
  x <- d$x
  ok <- list(x = x, var = d$v, k = 2L, centers = d$centres[1:2, ],
             sigma2 = c(1, 1), mixweight = NULL, tol = 1e-6, del0 = 1e-6,
             rule = "loglik", maxit = 10L, progress = NULL, threads = 1L)
  call <- function(a) do.call(rivulet:::fit_engine, a)
  na_x <- x
  na_x[2] <- NA
  cases <- list(
    list("^var: ", var = d$v[-1]),
    list("^var: ", var = -1),
    list("^var: ", var = replace(d$v, 3, NA)),
    list("^x: ", x = na_x),
    list("^var: ", var = matrix(Inf, 20, 4), x = matrix(NA_real_, 20, 4)),
    list("^k: ", k = 0L),
    list("^centres: ", centers = d$centres[1, ]),
    list("^sigma2: ", sigma2 = c(1, NA)),
    list("^sigma2: ", sigma2 = c(1, -5)),
    list("^mixweight: ", mixweight = c(0, 0)),
    list("^mixweight: ", mixweight = c(1, -1)),
    list("^tol: ", tol = NA),
    list("^tol: ", tol = -1),
    list("^del0: ", del0 = -1),
    list("^rule: ", rule = "other"),
    list("^maxit: ", maxit = -1L),
    list("^progress: ", progress = 1),
    list("^threads: ", threads = 0L))
  for (cs in cases)
    expect_error(call(utils::modifyList(ok, cs[-1], keep.null = TRUE)), cs[[1]],
                 info = names(cs)[2])
  # An error in the progress function reaches the caller as it is.
  expect_error(call(utils::modifyList(ok, list(progress = function(...) stop("halt")))),
               "halt")
  # The checks of large data run on the threads; the first faulty element
  # (of either kind) still gives the error.
  big <- list(x = matrix(1, 20000, 4), var = matrix(1, 20000, 4), k = 2L,
              centers = matrix(1:8, 2), sigma2 = c(1, 1), mixweight = NULL, tol = 1e-6,
              del0 = 1e-6, rule = "loglik", maxit = 10L, progress = NULL, threads = 2L)
  big$x[c(70001, 79000)] <- Inf
  expect_error(call(big), "^x: element 70001 is not finite")
  big$var[60000] <- NA
  expect_error(call(big), "^var: measurement variances must be >= 0")
})

test_that("a fork of a session that ran threads fits on one thread instead of waiting for ever", {
  skip_on_os("windows")
  d <- sim(7, "het", n = c(10000, 10000, 10000), p = 4, sep = 2)
  ref <- fe(d$x, d$v, d$k, d$centres, d$sigma, tol = 1e-8, threads = 2L)
  expect_identical(ref$threads, 2L)
  job <- parallel::mcparallel(fe(d$x, d$v, d$k, d$centres, d$sigma, tol = 1e-8, threads = 2L))
  got <- parallel::mccollect(job, wait = FALSE, timeout = 60)
  if (is.null(got)) tools::pskill(job$pid, tools::SIGKILL)
  expect_false(is.null(got), label = "the forked fit finished")
  f <- got[[1]]
  expect_identical(f$threads, 1L)
  f$threads <- ref$threads <- NULL
  expect_identical(f, ref)
})

test_that("the default number of threads follows the option and the limits", {
  withr_local <- function(opt, env, expr) {
    old <- options(rivulet.threads = opt)
    on.exit(options(old), add = TRUE)
    oldenv <- Sys.getenv(names(env), unset = NA, names = TRUE)
    do.call(Sys.setenv, as.list(env))
    on.exit(for (nm in names(env))
      if (is.na(oldenv[nm])) Sys.unsetenv(nm) else
        do.call(Sys.setenv, stats::setNames(list(oldenv[[nm]]), nm)), add = TRUE)
    expr
  }
  expect_identical(withr_local(3L, c(OMP_THREAD_LIMIT = "", `_R_CHECK_LIMIT_CORES_` = ""),
                               rivulet:::engine_threads()), 3L)
  expect_identical(withr_local(3L, c(OMP_THREAD_LIMIT = "2"),
                               rivulet:::engine_threads()), 2L)
  expect_identical(withr_local(6L, c(OMP_THREAD_LIMIT = "", `_R_CHECK_LIMIT_CORES_` = "TRUE"),
                               rivulet:::engine_threads()), 2L)
  n <- withr_local(NULL, c(OMP_THREAD_LIMIT = "", `_R_CHECK_LIMIT_CORES_` = ""),
                   rivulet:::engine_threads())
  expect_true(n >= 1L && n <= 8L)
  # A parallel worker's mc.cores = 1 makes the default serial.
  old <- options(mc.cores = 1L)
  on.exit(options(old), add = TRUE)
  expect_identical(withr_local(NULL, c(OMP_THREAD_LIMIT = "", RIVULET_NUM_THREADS = ""),
                               rivulet:::engine_threads()), 1L)
})

test_that("with 5 to 20 % of the elements missing the groups are still found", {
  d <- sim(27, "het", n = c(60, 60, 60), p = 6, sep = 1.2)
  full <- fe(d$x, d$v, 3, d$centres, d$sigma, tol = 1e-8)
  # The start centres are rows of the three groups, so labels match them.
  right <- function(f) mean(f$cluster == d$truth)
  set.seed(27)
  for (share in c(0.05, 0.2)) {
    gone <- sample.int(length(d$x), round(share * length(d$x)))
    x <- d$x
    v <- d$v
    x[gone] <- NA
    v[gone] <- Inf
    f <- fe(x, v, 3, d$centres, d$sigma, tol = 1e-8)
    expect_true(f$converged)
    expect_gt(right(f), right(full) - 0.1)
  }
  expect_gt(right(full), 0.8)
})
