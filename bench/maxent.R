# Maximum entropy with kestrel() and its peers (issue 22, table b).
#
#   make r-install && bash bench/install-peers.sh build/bench-lib &&
#   R_LIBS=.rlib:build/bench-lib Rscript bench/maxent.R
#
# min sum(x log x) subject to four linear moment equalities (sum x = 1 and
# the first three moments of i / n) and x >= 1e-12, from x = 1/n, with
# analytic derivatives where the solver takes them.  The moments are those
# of the exponential family p* ~ exp(2 t - 6 t^2 + 3 t^3), t = i / n, whose
# member is the exact solution, so f* = sum(p* log p*) is known.  Solvers:
# kestrel() with its default controls, nloptr's SLSQP (analytic gradient and
# Jacobian, xtol_rel 1e-10), Rsolnp::solnp (its own difference gradients),
# alabama::auglag (analytic gradient, the bounds as inequalities with their
# Jacobian) and NlcOptim::solnl (its own difference gradients).  Each run is
# stopped after MAXENT_LIMIT seconds (default 120).  The table gives the
# elapsed time of one run, its ratio to kestrel(), (f - f*) / |f*| and the
# solver's own code; for kestrel() also the iterations, the time per
# iteration, the bounds in its working set (most in one iteration, mean)
# and the iterations that went to the full QP (where all bounds are rows).  The load average of the machine is read before each row.
#
# Sourced by bench/kestrel-scale.R, which prints this table with the others;
# run alone it prints the table for n = 50, 100, 200, 400, 1000.

suppressPackageStartupMessages(library(rivulet))

load_average <- function() {
  la <- tryCatch(scan("/proc/loadavg", what = "", n = 1L, quiet = TRUE), error = function(e) NA)
  suppressWarnings(as.numeric(la))
}

maxent_problem <- function(n) {
  t <- seq_len(n) / n
  A <- rbind(1, t, t^2, t^3)
  w <- exp(2 * t - 6 * t^2 + 3 * t^3)
  pstar <- w / sum(w)
  list(n = n, A = A, b = drop(A %*% pstar), fstar = sum(pstar * log(pstar)),
       fn = function(x) sum(x * log(x)), gr = function(x) log(x) + 1, lower = 1e-12)
}

# One run of solve() (a function returning list(par, code)), stopped after
# limit seconds; time NA when it was stopped or failed.  A run shorter than
# 0.2 s is repeated (up to 50 times, 0.2 s in all) and its mean time taken.
maxent_timed <- function(solve, limit) {
  once <- function() {
    t0 <- proc.time()[["elapsed"]]
    out <- tryCatch({
      setTimeLimit(elapsed = limit, transient = TRUE)
      on.exit(setTimeLimit(elapsed = Inf), add = TRUE)
      solve()
    }, error = function(e) list(par = NULL, code = if (grepl("time limit", conditionMessage(e)))
      "time limit" else paste("error:", substr(conditionMessage(e), 1, 40))))
    setTimeLimit(elapsed = Inf)
    c(out, seconds = proc.time()[["elapsed"]] - t0)
  }
  out <- once()
  if (is.null(out$par)) {
    out$seconds <- NA
    return(out)
  }
  if (out$seconds < 0.2) {
    reps <- 0L
    t0 <- proc.time()[["elapsed"]]
    repeat {
      solve()
      reps <- reps + 1L
      el <- proc.time()[["elapsed"]] - t0
      if (el >= 0.2 || reps >= 50L) break
    }
    out$seconds <- el / reps
  }
  out
}

maxent_solvers <- function(p) {
  n <- p$n
  x0 <- rep(1 / n, n)
  s <- list()
  s$kestrel <- function() {
    r <- kestrel(x0, p$fn, p$gr, lower = p$lower, A = p$A, lin_lower = p$b, lin_upper = p$b)
    list(par = r$par, code = as.character(r$convergence), iterations = r$iterations,
         ws = r$working_set_bounds)
  }
  if (requireNamespace("nloptr", quietly = TRUE))
    s$slsqp <- function() {
      r <- nloptr::nloptr(x0, p$fn, p$gr, lb = rep(p$lower, n), ub = rep(Inf, n),
                          eval_g_eq = function(x) drop(p$A %*% x) - p$b,
                          eval_jac_g_eq = function(x) p$A,
                          opts = list(algorithm = "NLOPT_LD_SLSQP", xtol_rel = 1e-10,
                                      ftol_rel = 1e-14, maxeval = 20000))
      list(par = r$solution, code = as.character(r$status))
    }
  if (requireNamespace("Rsolnp", quietly = TRUE))
    s$solnp <- function() {
      r <- suppressWarnings(Rsolnp::solnp(x0, p$fn, eqfun = function(x) drop(p$A %*% x),
                                          eqB = p$b, LB = rep(p$lower, n), UB = rep(1, n),
                                          control = list(trace = 0, tol = 1e-10)))
      list(par = r$pars, code = as.character(r$convergence))
    }
  if (requireNamespace("alabama", quietly = TRUE))
    s$auglag <- function() {
      r <- suppressWarnings(alabama::auglag(
        x0, p$fn, p$gr, hin = function(x) x - p$lower, hin.jac = function(x) diag(n),
        heq = function(x) drop(p$A %*% x) - p$b, heq.jac = function(x) p$A,
        control.outer = list(trace = FALSE, itmax = 200)))
      list(par = r$par, code = as.character(r$convergence))
    }
  if (requireNamespace("NlcOptim", quietly = TRUE))
    s$solnl <- function() {
      r <- suppressWarnings(NlcOptim::solnl(matrix(x0), objfun = p$fn, Aeq = p$A, Beq = p$b,
                                            lb = matrix(rep(p$lower, n)),
                                            ub = matrix(rep(1, n))))
      list(par = drop(r$par), code = "done")
    }
  s
}

# The table for the sizes ns.
maxent_table <- function(ns = c(50, 100, 200, 400, 1000),
                         limit = as.numeric(Sys.getenv("MAXENT_LIMIT", "120"))) {
  rows <- list()
  for (n in ns) {
    p <- maxent_problem(n)
    solvers <- maxent_solvers(p)
    base <- NA
    for (nm in names(solvers)) {
      load <- load_average()
      out <- maxent_timed(solvers[[nm]], limit)
      ok <- !is.null(out$par) && all(is.finite(out$par))
      rel <- if (ok) (p$fn(pmax(out$par, 1e-300)) - p$fstar) / abs(p$fstar) else NA
      viol <- if (ok) max(abs(drop(p$A %*% out$par) - p$b), pmax(p$lower - out$par, 0)) else NA
      if (nm == "kestrel") base <- out$seconds
      rows[[length(rows) + 1L]] <- data.frame(
        n = n, solver = nm, code = out$code, seconds = signif(out$seconds, 3),
        ratio = signif(out$seconds / base, 3), rel_f_error = signif(rel, 2),
        violation = signif(viol, 2),
        iterations = if (nm == "kestrel") out$iterations else NA,
        ms_per_iteration = if (nm == "kestrel") signif(1e3 * out$seconds / out$iterations, 3)
                           else NA,
        ws_bounds_max = if (nm == "kestrel") out$ws[["max"]] else NA,
        ws_bounds_mean = if (nm == "kestrel") signif(out$ws[["mean"]], 3) else NA,
        full_qp = if (nm == "kestrel") out$ws[["full_qp_iterations"]] else NA,
        load = load, stringsAsFactors = FALSE)
    }
  }
  tab <- do.call(rbind, rows)
  tab
}

# kestrel() fastest at every n, with (f - f*) / |f*| <= 1e-8: the verdict of
# the table.
maxent_verdict <- function(tab) {
  by_n <- split(tab, tab$n)
  ok <- vapply(by_n, function(d) {
    k <- d[d$solver == "kestrel", ]
    others <- d$seconds[d$solver != "kestrel"]
    isTRUE(k$code == "0" && abs(k$rel_f_error) <= 1e-8 &&
             all(is.na(others) | others > k$seconds))
  }, logical(1))
  data.frame(n = names(by_n), kestrel_fastest_and_accurate = ok, row.names = NULL)
}

if (sys.nframe() == 0L) {
  tab <- maxent_table()
  op <- options(width = 200)
  print(tab, row.names = FALSE)
  print(maxent_verdict(tab), row.names = FALSE)
  options(op)
}
