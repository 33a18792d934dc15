# Random convex QPs at random scales: how often kestrel() claims a success
# away from the solution.
#
#   make r-install && bash bench/install-peers.sh build/bench-lib &&
#   R_LIBS=.rlib:build/bench-lib Rscript bench/kestrel-fuzz.R [N] [SEED]
#
# Each call: n = 2..8 variables, min s (0.5 x'Hx - c'x) with H = M'M + 0.1 I
# (M normal), written in variables y = k x, s = 10^U(-20, 20) and
# k = 10^U(-6, 6); half of them with bounds x >= -1, 0 to 2 linear
# inequalities A x >= b feasible by construction, start 0 or normal (in
# x), the gradient given in 70 % of them (else forward differences),
# default controls.  quadprog::solve.QP gives the solution.  The table
# counts the convergence codes and the successes (convergence 0) whose
# solution is more than 1e-4 (relative) away from the QP's, with their
# first-order measures: a false success in the sense of issue 22 is one
# whose first-order test fails, which kestrel() no longer reports as a
# success; what remains is the accuracy that the test allows for the
# conditioning of H and for difference gradients.  Calls refused with an
# error are counted apart (the code before issue 22 refused starts far
# from 1 in size).
suppressPackageStartupMessages(library(rivulet))
if (!requireNamespace("quadprog", quietly = TRUE)) {
  cat("(quadprog is not installed: no fuzz table)\n")
  quit(save = "no")
}
args <- commandArgs(TRUE)
N <- if (length(args) >= 1) as.integer(args[1]) else 1000L
set.seed(if (length(args) >= 2) as.integer(args[2]) else 1L)
rows <- list()
refused <- 0L
for (t in seq_len(N)) {
  n <- sample(2:8, 1)
  s <- 10^runif(1, -20, 20)
  k <- 10^runif(1, -6, 6)
  M <- matrix(rnorm(n * n), n)
  H <- crossprod(M) + diag(n) * 0.1
  cc <- rnorm(n)
  m <- sample(0:2, 1)
  A <- if (m) matrix(rnorm(m * n), m) else NULL
  b <- if (m) drop(A %*% rnorm(n)) - abs(rnorm(m)) else NULL
  lo <- if (runif(1) < 0.5) rep(-1, n) else rep(-Inf, n)
  x0 <- if (runif(1) < 0.5) rnorm(n) else rep(0, n)
  x0 <- pmax(x0, lo)
  Amat <- cbind(if (m) t(A), if (all(is.finite(lo))) diag(n))
  bvec <- c(b, if (all(is.finite(lo))) lo)
  qp <- tryCatch(if (length(bvec)) quadprog::solve.QP(H, cc, Amat, bvec)$solution
                 else solve(H, cc), error = function(e) NULL)
  if (is.null(qp)) next
  fn <- function(y) { x <- y / k; s * (0.5 * sum(x * (H %*% x)) - sum(cc * x)) }
  gr <- function(y) { x <- y / k; s * (drop(H %*% x) - cc) / k }
  a <- list(par = k * x0, fn = fn, gr = if (runif(1) < 0.7) gr, lower = k * lo)
  if (m) {
    a$A <- A / k
    a$lin_lower <- b
  }
  r <- tryCatch(suppressWarnings(do.call(kestrel, a)), error = function(e) NULL)
  if (is.null(r)) {
    refused <- refused + 1L
    next
  }
  rows[[length(rows) + 1L]] <- data.frame(
    call = t, n = n, f_times = signif(s, 2), x_times = signif(k, 2), gradient = !is.null(a$gr),
    convergence = r$convergence, code = r$code,
    rel_error = signif(max(abs(r$par / k - qp)) / max(1, abs(qp)), 2),
    stationarity = if (is.null(r$kkt)) NA else signif(r$kkt[["stationarity"]], 2),
    cond_H = signif(kappa(H, exact = TRUE), 3),
    restarts = if (is.null(r$restarts)) NA else r$restarts)
}
tab <- do.call(rbind, rows)
cat(sprintf("%d calls (%d more refused with an error); convergence:\n", nrow(tab), refused))
print(table(tab$convergence))
far <- tab[tab$convergence == 0L & tab$rel_error > 1e-4, ]
cat(sprintf("\nsuccesses more than 1e-4 away from the solution: %d of %d (with the gradient: %d)\n",
            nrow(far), sum(tab$convergence == 0L), sum(far$gradient)))
cat(sprintf("successes whose first-order test fails (false successes of issue 22): %s\n",
            if (all(is.na(tab$stationarity))) "not known (no first-order measures in the result)"
            else sum(tab$convergence == 0L & !(tab$stationarity <= 1e-3))))
if (nrow(far)) print(far, row.names = FALSE)
