# The cluster models beside their peers, in one run:
#  1. every model with var = 0 beside mclust's EM of the same model from the
#     same start (n = 1e5 rows, d = 10 columns, k = 5 clusters, one start:
#     the parameters of mclust's M-step from the k-means partition, which
#     both fits take as they are);
#  2. the same with heterogeneous measurement errors (rivulet uses them,
#     mclust's EM ignores them); the start is the same M-step on the noisy
#     data;
#  3. VVV with errors beside astroML's XDGMM (Debian's python3-astroml) at n
#     = 1e4, d = 5, k = 4 from the same parameters, both stopping at the same
#     relative change of the log-likelihood.
# For every model three timings: the engine of rivulet() (fit_engine())
# from those start parameters, mclust::em() from them, and the whole
# rivulet() call with one start (the k-means partition: its checks, its
# start values from the partition, the fit and the result), all on one
# thread; each the median of 3 runs (REPS=).  Printed are the seconds, the
# passes (EM iterations) of each side, the ratios rivulet / mclust (engine
# and per pass; whole call), the log-likelihoods, and whether the engine and
# the whole call give identical results on 1 and 4 threads.  The load
# average (uptime) is printed beside every table.
#
#   make bench-models      (SMALL=1: n = 1e4 and 2e3)
suppressPackageStartupMessages(library(rivulet))
small <- nzchar(Sys.getenv("SMALL"))
have_mclust <- requireNamespace("mclust", quietly = TRUE)
if (!have_mclust) stop("bench/models.R needs mclust: bash bench/install-peers.sh build/bench-lib")
python <- "/usr/bin/python3"
have_xd <- file.exists(python) &&
  system2(python, c("-c", shQuote("from astroML.density_estimation import XDGMM")),
          stdout = FALSE, stderr = FALSE) == 0
load_avg <- function() sub(".*load average: ", "load average: ", system("uptime", intern = TRUE))
models <- c("EII", "VII", "EEI", "VVI", "EEE", "VVV")
tol <- 1e-8
del0 <- 1e-4
maxit <- as.integer(Sys.getenv("MAXIT", "200"))
reps <- as.integer(Sys.getenv("REPS", "3"))

# k clusters in d columns with unequal, correlated covariances; errors with
# variances from an exponential law (mean 0.1 of the unit spread).
simulate <- function(n, d, k, seed) {
  set.seed(seed)
  cl <- sample.int(k, n, replace = TRUE)
  centres <- matrix(rnorm(k * d, sd = 2), k, d)
  covs <- lapply(seq_len(k), function(j) {
    a <- matrix(rnorm(d * d), d) / sqrt(d)
    crossprod(a) + diag(0.1, d)
  })
  x <- matrix(0, n, d)
  for (j in seq_len(k)) {
    i <- which(cl == j)
    x[i, ] <- matrix(rnorm(length(i) * d), length(i)) %*% chol(covs[[j]]) +
      rep(centres[j, ], each = length(i))
  }
  v <- matrix(rexp(n * d, 10), n, d)
  list(x = x, xe = x + matrix(rnorm(n * d), n) * sqrt(v), v = v,
       start = stats::kmeans(x, centres, iter.max = 20)$cluster)
}

# Median seconds of reps runs (a full garbage collection before each, so
# that one run does not pay for another's memory), and the last value.
timed <- function(expr, times = reps) {
  expr <- substitute(expr)
  env <- parent.frame()
  t <- numeric(times)
  for (i in seq_len(times)) {
    invisible(gc(full = TRUE))
    t[i] <- system.time(r <- eval(expr, env))[["elapsed"]]
  }
  list(r = r, t = stats::median(t))
}

# The start: mclust's M-step of the model from the partition, and the same
# parameters in the layout of the engine's variance parameters (see
# model_info(): one for EII, one per cluster for VII, per column for EEI,
# per cluster and column for VVI, one p x p matrix for EEE, k of them for
# VVV).
# (mclust's model functions by name: its dispatchers find them only when
# the package is attached.)
mclust_fun <- function(what, m) getExportedValue("mclust", paste0(what, m))
mclust_start <- function(x, start, m) mclust_fun("mstep", m)(x, mclust::unmap(start))$parameters
engine_variances <- function(m, sigma) switch(m,
  EII = sigma[1, 1, 1], VII = sigma[1, 1, ], EEI = diag(sigma[, , 1]),
  VVI = c(apply(sigma, 3, diag)), EEE = c(sigma[, , 1]), VVV = c(sigma))

fit_engine_at <- function(x, v, par, m, threads = 1L)
  rivulet:::fit_engine(x, v, ncol(par$mean), t(par$mean), engine_variances(m, par$variance$sigma),
                       par$pro, tol = tol, del0 = del0, maxit = maxit, threads = threads,
                       model = m)
fit_em_at <- function(x, par, m)
  mclust_fun("em", m)(x, parameters = par,
                      control = mclust::emControl(tol = c(tol, sqrt(.Machine$double.eps)),
                                                  itmax = c(maxit, .Machine$integer.max)))
fit_whole <- function(x, v, start, m, threads = 1L)
  suppressWarnings(rivulet(x, v, k = max(start), start = start, nstart = 1L, model = m,
                           tol = tol, maxit = maxit, del0 = del0, verbose = FALSE,
                           threads = threads))
result_parts <- c("centers", "sigma2", "membership", "mixweight", "loglik", "passes")

n <- if (small) 1e4 else 1e5
d <- 10
k <- 5
s <- simulate(n, d, k, 1)
cat(sprintf(paste("Models beside mclust's EM: n = %d, d = %d, k = %d, one start, tol = %g,",
                  "maxit = %d, 1 thread, median of %d runs\n"), n, d, k, tol, maxit, reps))
cat(paste("engine: fit_engine() from mclust's M-step; em: mclust::em() from the same parameters;",
          "whole: rivulet(start = the k-means partition, nstart = 1)\n"))
for (errors in c(FALSE, TRUE)) {
  x <- if (errors) s$xe else s$x
  v <- if (errors) s$v else 0
  rows <- lapply(models, function(m) {
    par <- mclust_start(x, s$start, m)
    e <- timed(fit_engine_at(x, v, par, m))
    em <- timed(fit_em_at(x, par, m))
    w <- timed(fit_whole(x, v, s$start, m))
    e4 <- fit_engine_at(x, v, par, m, threads = 4L)
    w4 <- fit_whole(x, v, s$start, m, threads = 4L)
    it <- attr(em$r, "info")[["iterations"]]
    data.frame(model = m, engine_s = e$t, passes = e$r$passes, em_s = em$t, em_iter = it,
               engine_ratio = e$t / em$t,
               per_pass_ratio = (e$t / e$r$passes) / (em$t / it),
               whole_s = w$t, whole_passes = w$r$passes, whole_ratio = w$t / em$t,
               engine_loglik = e$r$loglik, em_loglik = em$r$loglik,
               threads_1_4_identical = identical(e$r[result_parts], e4[result_parts]) &&
                 identical(unclass(w$r)[result_parts], unclass(w4)[result_parts]))
  })
  cat(sprintf("\n%s   (%s)\n", if (errors)
    "With heterogeneous measurement errors (mclust's EM ignores them)" else "var = 0",
    load_avg()))
  tab <- do.call(rbind, rows)
  print(tab, digits = 4, row.names = FALSE)
  if (!errors)
    cat(sprintf("largest relative difference of the log-likelihoods (engine, em): %.2g\n",
                max(abs(tab$engine_loglik - tab$em_loglik) / abs(tab$em_loglik))))
}

if (have_xd) {
  nx <- if (small) 2000 else 1e4
  sx <- simulate(nx, 5, 4, 2)
  z0 <- diag(4)[sx$start, ]
  st <- rivulet:::weighted_start(sx$xe, sx$v, z0, "VVV")
  e <- timed(rivulet:::fit_engine(sx$xe, sx$v, 4L, st$centers, st$sigma2, st$mixweight, tol = tol,
                                  del0 = del0, maxit = maxit, threads = 1L, model = "VVV"))
  r <- timed(fit_whole(sx$xe, sx$v, sx$start, "VVV"))
  dir <- tempfile("xd")
  dir.create(dir)
  utils::write.table(sx$xe, file.path(dir, "x.txt"), row.names = FALSE, col.names = FALSE)
  utils::write.table(sx$v, file.path(dir, "v.txt"), row.names = FALSE, col.names = FALSE)
  utils::write.table(st$centers, file.path(dir, "mu.txt"), row.names = FALSE, col.names = FALSE)
  utils::write.table(matrix(st$sigma2, ncol = 5, byrow = TRUE), file.path(dir, "V.txt"),
                     row.names = FALSE, col.names = FALSE)
  utils::write.table(st$mixweight, file.path(dir, "alpha.txt"), row.names = FALSE,
                     col.names = FALSE)
  py <- file.path(dir, "xd.py")
  writeLines(c(
    "import sys, time, numpy as np",
    "from astroML.density_estimation import XDGMM",
    "d = sys.argv[1]; tol = float(sys.argv[2]); maxit = int(sys.argv[3])",
    "X = np.loadtxt(d + '/x.txt'); v = np.loadtxt(d + '/v.txt')",
    "n, p = X.shape",
    "Xerr = np.zeros((n, p, p)); Xerr[:, np.arange(p), np.arange(p)] = v",
    "xd = XDGMM(4, max_iter=1)",
    "xd.mu = np.loadtxt(d + '/mu.txt'); xd.V = np.loadtxt(d + '/V.txt').reshape(4, p, p)",
    "xd.alpha = np.loadtxt(d + '/alpha.txt')",
    "t = time.time(); l = xd.logL(X, Xerr); it = 0",
    "while it < maxit:",
    "    xd._EMstep(X, Xerr); it += 1; lnew = xd.logL(X, Xerr)",
    "    done = abs(lnew - l) <= tol * abs(l); l = lnew",
    "    if done: break",
    "print(time.time() - t, it, repr(l))"), py)
  out <- system2(python, c(py, dir, tol, maxit), stdout = TRUE)
  xd <- as.numeric(strsplit(out[length(out)], " ")[[1]])
  cat(sprintf("\nVVV with errors beside XDGMM: n = %d, d = 5, k = 4, from the same parameters   (%s)\n",
              nx, load_avg()))
  print(data.frame(engine_s = e$t, passes = e$r$passes, engine_loglik = e$r$loglik,
                   whole_s = r$t, whole_loglik = r$r$loglik,
                   xdgmm_s = xd[1], xdgmm_iterations = xd[2], xdgmm_loglik = xd[3],
                   speed_ratio_engine = xd[1] / e$t, speed_ratio_whole = xd[1] / r$t,
                   loglik_rel_diff = abs(e$r$loglik - xd[3]) / abs(xd[3])),
        digits = 10, row.names = FALSE)
} else {
  cat("\nXDGMM (python3-astroml) is not installed: bench/install-peers.sh installs it\n")
}
