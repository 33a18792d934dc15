# The cluster models beside their peers, in one run:
#  1. every model with var = 0 beside mclust's EM of the same model from the
#     same start (n = 1e5 rows, d = 10 columns, k = 5 clusters, one start:
#     the k-means partition, from which both take their first M-step);
#  2. the same with heterogeneous measurement errors (rivulet uses them,
#     mclust's EM ignores them);
#  3. VVV with errors beside astroML's XDGMM (Debian's python3-astroml) at n
#     = 1e4, d = 5, k = 4 from the same parameters, both stopping at the same
#     relative change of the log-likelihood;
#  4. the fits with 1 and 4 threads (identical results).
# Ratios are rivulet's time over the peer's (section 1, 2) or the peer's
# over rivulet's (section 3); the load average (uptime) is printed beside
# every table.
#
#   make r-install && bash bench/install-peers.sh build/bench-lib &&
#     R_LIBS=.rlib:build/bench-lib Rscript bench/models.R   # SMALL=1: n = 1e4 and 2e3
suppressPackageStartupMessages(library(rivulet))
small <- nzchar(Sys.getenv("SMALL"))
have_mclust <- requireNamespace("mclust", quietly = TRUE)
python <- "/usr/bin/python3"
have_xd <- file.exists(python) &&
  system2(python, c("-c", shQuote("from astroML.density_estimation import XDGMM")),
          stdout = FALSE, stderr = FALSE) == 0
load_avg <- function() sub(".*load average: ", "load average: ", system("uptime", intern = TRUE))
models <- c("EII", "VII", "EEI", "VVI", "EEE", "VVV")
tol <- 1e-8
maxit <- as.integer(Sys.getenv("MAXIT", "200"))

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

timed <- function(expr) {
  t <- system.time(r <- expr)[["elapsed"]]
  list(r = r, t = t)
}
fit_rivulet <- function(x, v, start, m, threads = NULL)
  timed(suppressWarnings(rivulet(x, v, k = max(start), start = start, model = m, tol = tol,
                                 maxit = maxit, verbose = FALSE, threads = threads)))
fit_mclust <- function(x, start, m) {
  z <- mclust::unmap(start)
  me <- getExportedValue("mclust", paste0("me", m))
  timed(me(x, z, control = mclust::emControl(tol = c(tol, sqrt(.Machine$double.eps)),
                                             itmax = c(maxit, .Machine$integer.max))))
}

n <- if (small) 1e4 else 1e5
d <- 10
k <- 5
s <- simulate(n, d, k, 1)
cat(sprintf("Models beside mclust's EM: n = %d, d = %d, k = %d, one start, tol = %g, maxit = %d\n",
            n, d, k, tol, maxit))
for (errors in c(FALSE, TRUE)) {
  rows <- lapply(models, function(m) {
    r <- fit_rivulet(if (errors) s$xe else s$x, if (errors) s$v else 0, s$start, m)
    e <- if (have_mclust) fit_mclust(if (errors) s$xe else s$x, s$start, m)
    data.frame(model = m, rivulet_s = r$t, passes = r$r$passes, loglik = r$r$loglik,
               mclust_s = if (is.null(e)) NA else e$t,
               iterations = if (is.null(e)) NA else attr(e$r, "info")[["iterations"]],
               mclust_loglik = if (is.null(e)) NA else e$r$loglik,
               ratio = if (is.null(e)) NA else r$t / e$t,
               per_pass_ratio = if (is.null(e)) NA
                                else (r$t / r$r$passes) / (e$t / attr(e$r, "info")[["iterations"]]))
  })
  cat(sprintf("\n%s   (%s)\n", if (errors)
    "With heterogeneous measurement errors (mclust's EM ignores them)" else "var = 0",
    load_avg()))
  print(do.call(rbind, rows), digits = 5, row.names = FALSE)
}

cat(sprintf("\nThreads: the same fits with 1 and 4 threads   (%s)\n", load_avg()))
th <- do.call(rbind, lapply(c("VII", "VVI", "VVV"), function(m) {
  a <- fit_rivulet(s$xe, s$v, s$start, m, threads = 1L)
  b <- fit_rivulet(s$xe, s$v, s$start, m, threads = 4L)
  data.frame(model = m, threads1_s = a$t, threads4_s = b$t,
             identical = identical(a$r[c("centers", "covariance", "membership", "loglik")],
                                   b$r[c("centers", "covariance", "membership", "loglik")]))
}))
print(th, digits = 4, row.names = FALSE)

if (have_xd) {
  nx <- if (small) 2000 else 1e4
  sx <- simulate(nx, 5, 4, 2)
  z0 <- diag(4)[sx$start, ]
  st <- rivulet:::weighted_start(sx$xe, sx$v, z0, "VVV")
  r <- fit_rivulet(sx$xe, sx$v, sx$start, "VVV")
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
  print(data.frame(rivulet_s = r$t, passes = r$r$passes, loglik = r$r$loglik,
                   xdgmm_s = xd[1], xdgmm_iterations = xd[2], xdgmm_loglik = xd[3],
                   speed_ratio = xd[1] / r$t,
                   loglik_rel_diff = abs(r$r$loglik - xd[3]) / abs(xd[3])),
        digits = 10, row.names = FALSE)
} else {
  cat("\nXDGMM (python3-astroml) is not installed: bench/install-peers.sh installs it\n")
}
