# The evidence of issue 22 in one run: kestrel() at any scale, against its
# peers, on the Hock-Schittkowski problems, on a portfolio, and its fixed
# cost.
#
#   make r-install && bash bench/install-peers.sh build/bench-lib &&
#   R_LIBS=.rlib:build/bench-lib Rscript bench/kestrel-scale.R
#
# (a) Scale: the same problems with the objective multiplied by 1e-20..1e20
#     and with the variables multiplied by 1e-6..1e6 (bounds, constraints and
#     start alike), default controls: convergence, the optimizer's code, the
#     largest relative deviation (in the problem's own units, x / k) from
#     the solution at factor 1 computed with epsx = 1e-10, iterations and
#     calls of fn.  The same solution "to the tolerance" is a deviation of
#     at most epsx (1e-5, the default).
# (b) Maximum entropy at n = 50..1000 against SLSQP, Rsolnp, alabama and
#     NlcOptim (bench/maxent.R), with the bounds in kestrel()'s working set
#     and its time per iteration.
# (c) The 14 Hock-Schittkowski problems of the test suite with analytic
#     derivatives and with everything differenced (28 runs): successes by
#     bench/hs.R's rule and the median calls of fn and gr against those of
#     the code before issue 22 (measured on this machine at main 0f7d717:
#     fn 12, gr 9 with analytic derivatives; fn 45 with differences, the
#     calls inside difference gradients included).
# (d) A five-asset mean-variance portfolio against quadprog, 20 seeds
#     (bench/portfolio.R).
# (e) The fixed cost: one call on a 2-variable quadratic against
#     optim(BFGS), microseconds per call, the median of 5 rounds.
# Every row carries the load average of the machine when it was measured
# (the first number of /proc/loadavg): timings on a loaded machine are
# slower, ratios less so.  MAXENT_LIMIT (default 120) stops a maxent run
# after that many seconds.

suppressPackageStartupMessages(library(rivulet))
here <- if (file.exists("bench/maxent.R")) "bench" else stop("run this script from the package's source directory")
source(file.path(here, "maxent.R"))
source(file.path(here, "portfolio.R"))
source(file.path("tests", "testthat", "helper-hs-problems.R"))
op <- options(width = 200)

counted <- function(f) {
  if (is.null(f)) return(NULL)
  env <- environment()
  calls <- 0
  function(...) {
    env$calls <- env$calls + 1
    f(...)
  }
}
calls_of <- function(f) if (is.null(f)) 0L else as.integer(environment(f)$calls)

## (a) ------------------------------------------------------------------------
cat("\n(a) One problem at many scales (default controls)\n\n")
c0 <- c(1, -2, 0.5)
p71 <- hs_problems$hs71
# A problem with f multiplied by s and x by k: fn(x / k) s, bounds and
# constraints in the same units.
scaled_problem <- function(name, s = 1, k = 1) {
  if (name == "quadratic") {
    list(par = c(0, 0, 0), fn = function(x) s * sum((x / k - c0)^2),
         gr = function(x) 2 * s * (x / k - c0) / k)
  } else if (name == "quadratic, bounds, linear") {
    list(par = k * c(0.1, 0.1, 0.1), fn = function(x) s * sum((x / k - c0)^2),
         gr = function(x) 2 * s * (x / k - c0) / k, lower = -3 * k, upper = 3 * k,
         A = matrix(1, 1, 3), lin_lower = 0.2 * k)
  } else {
    list(par = k * p71$par, fn = function(x) s * p71$fn(x / k), gr = function(x) s * p71$gr(x / k) / k,
         lower = k * 1, upper = k * 5, con = function(x) p71$con(x / k),
         con_jac = function(x) p71$con_jac(x / k) / k, con_lower = c(25, 40),
         con_upper = c(Inf, 40))
  }
}
scale_rows <- list()
for (name in c("quadratic", "quadratic, bounds, linear", "hs71")) {
  ref <- do.call(kestrel, c(scaled_problem(name), list(control = list(epsx = 1e-10))))$par
  cases <- c(lapply(c(1e-20, 1e-12, 1e-8, 1e-4, 1, 1e4, 1e8, 1e12, 1e20), function(s) c(s = s, k = 1)),
             lapply(c(1e-6, 1e-3, 1e3, 1e6), function(k) c(s = 1, k = k)))
  for (cs in cases) {
    args <- scaled_problem(name, cs[["s"]], cs[["k"]])
    args$fn <- counted(args$fn)
    load <- load_average()
    r <- do.call(kestrel, args)
    scale_rows[[length(scale_rows) + 1L]] <- data.frame(
      problem = name, f_times = cs[["s"]], x_times = cs[["k"]], convergence = r$convergence,
      code = r$code, max_rel_deviation = signif(max(abs(r$par / cs[["k"]] - ref) / pmax(1, abs(ref))), 2),
      iterations = r$iterations, fn_calls = calls_of(args$fn), load = load)
  }
}
scale_tab <- do.call(rbind, scale_rows)
print(scale_tab, row.names = FALSE)
cat(sprintf("\nall %d runs convergence 0 at the solution to the tolerance (deviation <= epsx = 1e-5): %s; largest deviation %s\n",
            nrow(scale_tab), all(scale_tab$convergence == 0L & scale_tab$max_rel_deviation <= 1e-5),
            format(max(scale_tab$max_rel_deviation), digits = 2)))

## (b) ------------------------------------------------------------------------
cat("\n(b) Maximum entropy, default controls, against SLSQP, Rsolnp, alabama, NlcOptim\n\n")
me <- maxent_table()
print(me, row.names = FALSE)
cat("\n")
print(maxent_verdict(me), row.names = FALSE)
k <- me[me$solver == "kestrel", ]
if (nrow(k) >= 2) {
  fit <- stats::lm(log(ms_per_iteration) ~ log(n), data = k)
  cat(sprintf("\nkestrel(): time per iteration grows as n^%.2f over n = %s (bounds in the working set: at most %s)\n",
              stats::coef(fit)[[2]], paste(k$n, collapse = ", "), max(k$ws_bounds_max)))
}

## (c) ------------------------------------------------------------------------
cat("\n(c) The 14 Hock-Schittkowski problems, analytic derivatives and all differenced\n\n")
hs_rows <- list()
for (nm in names(hs_problems)) {
  p <- hs_problems[[nm]]
  for (d in c("both", "none")) {
    args <- hs_args(p, d)
    for (f in c("fn", "gr")) args[[f]] <- counted(args[[f]])
    load <- load_average()
    r <- do.call(kestrel, args)
    ok <- abs(p$fn(r$par) - p$fstar) <= 1e-5 * max(1, abs(p$fstar)) && hs_violation(p, r$par) <= 1e-6
    hs_rows[[length(hs_rows) + 1L]] <- data.frame(
      problem = nm, derivatives = if (d == "both") "analytic" else "differences",
      convergence = r$convergence, success = ok, fn = calls_of(args$fn), gr = calls_of(args$gr),
      iterations = r$iterations, restarts = r$restarts, load = load)
  }
}
hs_tab <- do.call(rbind, hs_rows)
print(hs_tab, row.names = FALSE)
today <- data.frame(derivatives = c("analytic", "differences"), fn_before = c(12, 45),
                    gr_before = c(9, 0))
med <- stats::aggregate(cbind(fn, gr) ~ derivatives, hs_tab, stats::median)
med <- merge(today, med)
med$fn_ratio <- round(med$fn / med$fn_before, 3)
med$successes <- tapply(hs_tab$success, hs_tab$derivatives, sum)[med$derivatives]
cat("\n")
print(med, row.names = FALSE)
cat(sprintf("\nsuccesses %d of %d; median calls of fn no worse than before: %s\n",
            sum(hs_tab$success), nrow(hs_tab), all(med$fn <= med$fn_before)))

## (d) ------------------------------------------------------------------------
cat("\n(d) Portfolio against quadprog, 20 seeds\n\n")
pt <- portfolio_table()
if (!is.null(pt)) {
  print(pt, row.names = FALSE)
  cat(sprintf("\nmax |w - w_qp| <= 1e-6 with convergence 0 in %d of %d seeds (largest %s)\n",
              sum(pt$max_abs_w_minus_qp <= 1e-6 & pt$convergence == 0L), nrow(pt),
              format(max(pt$max_abs_w_minus_qp), digits = 3)))
}

## (e) ------------------------------------------------------------------------
cat("\n(e) Fixed cost: a 2-variable quadratic, kestrel() against optim(BFGS)\n\n")
fq <- function(x) sum((x - c(1, 2))^2)
gq <- function(x) 2 * (x - c(1, 2))
per_call <- function(run, reps = 5000L) {
  t0 <- proc.time()[["elapsed"]]
  for (i in seq_len(reps)) run()
  1e6 * (proc.time()[["elapsed"]] - t0) / reps
}
fixed <- do.call(rbind, lapply(1:5, function(round) {
  load <- load_average()
  o <- per_call(function() stats::optim(c(0, 0), fq, gq, method = "BFGS"))
  k <- per_call(function() kestrel(c(0, 0), fq, gq))
  data.frame(round = round, optim_us = round(o, 1), kestrel_us = round(k, 1),
             ratio = round(k / o, 2), load = load)
}))
print(fixed, row.names = FALSE)
cat(sprintf("\nmedian ratio %.2f (at most 2 asked for)\n", stats::median(fixed$ratio)))
options(op)
