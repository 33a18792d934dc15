# A mean-variance portfolio with kestrel() against quadprog (issue 22,
# table d).
#
#   make r-install && bash bench/install-peers.sh build/bench-lib &&
#   R_LIBS=.rlib:build/bench-lib Rscript bench/portfolio.R
#
# Five assets, 250 simulated daily returns (sd 0.02, means 2e-4..1e-3):
# min 0.5 w' S w - 0.5 mu' w subject to sum(w) = 1 and w >= 0, from equal
# weights, kestrel() with its default controls and the analytic gradient;
# quadprog::solve.QP solves the same QP exactly.  The objective is about
# -3e-4 (small: the case that used to end 1e-3 away from the solution with
# convergence 0).  One row per seed: kestrel()'s convergence, the largest
# |w - w_qp|, the assets at the bound, iterations and runs (restarts) and
# the load average.  Sourced by bench/kestrel-scale.R.

suppressPackageStartupMessages(library(rivulet))

if (!exists("load_average"))
  load_average <- function() {
    la <- tryCatch(scan("/proc/loadavg", what = "", n = 1L, quiet = TRUE), error = function(e) NA)
    suppressWarnings(as.numeric(la))
  }

portfolio_problem <- function(seed, k = 5) {
  set.seed(seed)
  mu <- runif(k, 0.0002, 0.001)
  R <- matrix(rnorm(250 * k, sd = 0.02), 250, k) + rep(mu, each = 250)
  S <- stats::cov(R)
  list(k = k, S = S, mu = mu, fn = function(w) 0.5 * sum(w * (S %*% w)) - 0.5 * sum(mu * w),
       gr = function(w) drop(S %*% w) - 0.5 * mu)
}

portfolio_table <- function(seeds = 1:20) {
  if (!requireNamespace("quadprog", quietly = TRUE)) {
    cat("(quadprog is not installed: no portfolio table)\n")
    return(NULL)
  }
  rows <- lapply(seeds, function(seed) {
    p <- portfolio_problem(seed)
    qp <- quadprog::solve.QP(p$S, 0.5 * p$mu, cbind(1, diag(p$k)), c(1, rep(0, p$k)),
                             meq = 1)$solution
    load <- load_average()
    r <- kestrel(rep(1 / p$k, p$k), p$fn, p$gr, lower = 0, A = rep(1, p$k), lin_lower = 1,
                 lin_upper = 1)
    data.frame(seed = seed, convergence = r$convergence, max_abs_w_minus_qp = signif(max(abs(r$par - qp)), 3),
               at_bound = sum(qp < 1e-9), f = signif(r$value, 4),
               iterations = r$iterations, restarts = r$restarts, load = load)
  })
  do.call(rbind, rows)
}

if (sys.nframe() == 0L) {
  tab <- portfolio_table()
  if (!is.null(tab)) {
    print(tab, row.names = FALSE)
    cat(sprintf("max |w - w_qp| <= 1e-6 with convergence 0 in %d of %d seeds\n",
                sum(tab$max_abs_w_minus_qp <= 1e-6 & tab$convergence == 0L), nrow(tab)))
  }
}
