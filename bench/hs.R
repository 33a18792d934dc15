# kestrel() on the Hock-Schittkowski problems of the test suite, next to other
# R solvers where they apply and are installed.
#
#   make r-install && R_LIBS=.rlib Rscript bench/hs.R
#
# For every problem and solver one line: the solver's own termination code,
# success by one rule for all (|f - f*| <= 1e-5 max(1, |f*|) and largest
# constraint violation <= 1e-6, both from the problem's own definitions),
# the solver's iterations where it reports them, and the calls of the
# objective, its gradient and the constraint function counted by wrappers
# around the problem's functions, the same way for every solver (objective
# calls made inside finite differences included).  The time is the mean
# elapsed time of one run.
#
# Solvers:
#   kestrel     analytic derivatives
#   kestrel-d   everything by differences (the default scheme, forward)
#   kestrel-d2  everything by central differences
#   kestrel-d3  everything by the sixth-order extrapolated scheme
#   L-BFGS-B    stats::optim, problems with bounds only, analytic gradient
#   constrOptim stats::constrOptim (adaptive barrier, BFGS inside), problems
#               with linear inequalities and bounds only, from a start strictly
#               inside (others are skipped)
#   auglag      alabama::auglag (augmented Lagrangian), all problems, analytic
#               derivatives, when the package is installed
#   slsqp       nloptr's SLSQP, analytic derivatives, when nloptr is installed
#   solnp       Rsolnp::solnp (its own difference derivatives), when installed
#
# A second table runs scalable problems at n = 10 to 500 with kestrel()
# (analytic and differences) and the peers, and prints the time of each
# solver as a ratio to kestrel() with analytic derivatives.  `make bench`
# installs the peers for the benchmark only (bench/install-peers.sh).
suppressPackageStartupMessages(library(rivulet))

helper <- file.path("tests", "testthat", "helper-hs-problems.R")
if (!file.exists(helper)) stop("run this script from the package's source directory")
source(helper)

# Wrappers that count calls.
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

# Elapsed seconds of one run of expr (a function), repeated for at least 0.2 s.
timed <- function(run) {
  reps <- 0L
  t0 <- proc.time()[["elapsed"]]
  repeat {
    run()
    reps <- reps + 1L
    el <- proc.time()[["elapsed"]] - t0
    if (el >= 0.2 || reps >= 200L) break
  }
  el / reps
}

# The constraints of a problem as g(x) >= 0 and h(x) = 0 with Jacobians,
# for solvers that take them in that form.
as_ineq_eq <- function(p) {
  n <- length(p$par)
  rows <- list()
  add <- function(val, jac, lo, hi) {
    m <- length(val(p$par))
    lo <- rep_len(if (is.null(lo)) -Inf else lo, m)
    hi <- rep_len(if (is.null(hi)) Inf else hi, m)
    rows[[length(rows) + 1L]] <<- list(val = val, jac = jac, lo = lo, hi = hi)
  }
  add(function(x) x, function(x) diag(n), p$lower, p$upper)
  if (!is.null(p$A)) add(function(x) drop(p$A %*% x), function(x) p$A, p$lin_lower, p$lin_upper)
  if (!is.null(p$con)) add(function(x) p$con(x), function(x) p$con_jac(x), p$con_lower,
                           p$con_upper)
  pick <- function(kind) {
    function(x, jac = FALSE) {
      out <- list()
      for (r in rows) {
        v <- if (jac) r$jac(x) else r$val(x)
        v <- if (jac) matrix(v, ncol = n) else v
        eq <- r$lo == r$hi
        sel <- function(i, sgn, b) if (jac) sgn * v[i, , drop = FALSE] else sgn * (v[i] - b[i])
        if (kind == "eq") {
          i <- which(eq)
          if (length(i)) out[[length(out) + 1L]] <- sel(i, 1, r$lo)
        } else {
          i <- which(!eq & is.finite(r$lo))
          if (length(i)) out[[length(out) + 1L]] <- sel(i, 1, r$lo)
          i <- which(!eq & is.finite(r$hi))
          if (length(i)) out[[length(out) + 1L]] <- sel(i, -1, r$hi)
        }
      }
      if (!length(out)) return(NULL)
      if (jac) do.call(rbind, out) else unlist(out)
    }
  }
  list(ineq = pick("ineq"), eq = pick("eq"))
}

row <- function(name, solver, code, par, iterations, fn, gr, con, seconds, p) {
  ok <- all(is.finite(par)) &&
    abs(p$fn(par) - p$fstar) <= 1e-5 * max(1, abs(p$fstar)) && hs_violation(p, par) <= 1e-6
  data.frame(problem = name, solver = solver, code = as.character(code), success = ok,
             iterations = iterations, fn = fn, gr = gr, con = con,
             f_minus_fstar = signif(p$fn(par) - p$fstar, 3),
             violation = signif(hs_violation(p, par), 3), ms = round(1e3 * seconds, 2),
             stringsAsFactors = FALSE)
}

run_kestrel <- function(name, p, derivatives, control, label) {
  args <- hs_args(p, derivatives, control)
  # [[ ]] matches names exactly ($ would take "control" for "con").
  for (f in c("fn", "gr", "con", "con_jac")) args[[f]] <- counted(args[[f]])
  r <- do.call(kestrel, args)
  fresh <- hs_args(p, derivatives, control)
  s <- timed(function() do.call(kestrel, fresh))
  # kestrel() calls con once before and once after the run.
  con_calls <- max(0L, calls_of(args[["con"]]) - if (is.null(p$con)) 0L else 2L)
  row(name, label, r$convergence, r$par, r$iterations, calls_of(args[["fn"]]),
      calls_of(args[["gr"]]),
      con_calls, s, p)
}

run_lbfgsb <- function(name, p) {
  if (!is.null(p$A) || !is.null(p$con)) return(NULL)
  n <- length(p$par)
  lo <- rep_len(if (is.null(p$lower)) -Inf else p$lower, n)
  hi <- rep_len(if (is.null(p$upper)) Inf else p$upper, n)
  fn <- counted(p$fn)
  gr <- counted(p$gr)
  go <- function(f, g) stats::optim(p$par, f, g, method = "L-BFGS-B", lower = lo, upper = hi,
                                    control = list(maxit = 4000, factr = 10, pgtol = 0))
  r <- go(fn, gr)
  s <- timed(function() go(p$fn, p$gr))
  row(name, "L-BFGS-B", r$convergence, r$par, NA, calls_of(fn), calls_of(gr), 0L, s, p)
}

run_constroptim <- function(name, p) {
  if (!is.null(p$con)) return(NULL)
  h <- as_ineq_eq(p)
  if (!is.null(h$eq(p$par))) return(NULL)
  ui <- h$ineq(p$par, jac = TRUE)
  if (is.null(ui)) return(NULL)
  ci <- -(h$ineq(p$par) - drop(ui %*% p$par))  # ui %*% x - ci >= 0
  if (any(ui %*% p$par - ci <= 0)) {
    return(data.frame(problem = name, solver = "constrOptim", code = "start not inside",
                      success = NA, iterations = NA, fn = NA, gr = NA, con = NA,
                      f_minus_fstar = NA, violation = NA, ms = NA))
  }
  fn <- counted(p$fn)
  gr <- counted(p$gr)
  go <- function(f, g) stats::constrOptim(p$par, f, g, ui = ui, ci = ci,
                                          outer.iterations = 200, outer.eps = 1e-10)
  r <- go(fn, gr)
  s <- timed(function() go(p$fn, p$gr))
  row(name, "constrOptim", r$convergence, r$par, r$outer.iterations, calls_of(fn),
      calls_of(gr), 0L, s, p)
}

run_auglag <- function(name, p) {
  if (!requireNamespace("alabama", quietly = TRUE)) return(NULL)
  h <- as_ineq_eq(p)
  fn <- counted(p$fn)
  gr <- counted(p$gr)
  cc <- counted_constraints(h, p$par)
  hin <- cc$ineq
  heq <- cc$eq
  hin.jac <- if (!is.null(hin)) function(x) h$ineq(x, jac = TRUE)
  heq.jac <- if (!is.null(heq)) function(x) h$eq(x, jac = TRUE)
  # Only the constraint kinds the problem has are passed.
  extra <- Filter(Negate(is.null), list(hin = hin, hin.jac = hin.jac, heq = heq,
                                         heq.jac = heq.jac))
  go <- function(f, g) suppressWarnings(do.call(alabama::auglag, c(
    list(par = p$par, fn = f, gr = g), extra,
    list(control.outer = list(trace = FALSE, itmax = 200)))))
  r <- go(fn, gr)
  con <- cc$calls()
  s <- timed(function() go(p$fn, p$gr))
  row(name, "auglag", r$convergence, r$par, r$outer.iterations, calls_of(fn), calls_of(gr),
      as.integer(con), s, p)
}

# nloptr's SLSQP with analytic derivatives; its constraints are g(x) <= 0.
slsqp <- function(par, fn, gr, lo, hi, ineq, ineq_jac, eq, eq_jac) {
  args <- list(x0 = par, eval_f = fn, eval_grad_f = gr, lb = lo, ub = hi,
               opts = list(algorithm = "NLOPT_LD_SLSQP", xtol_rel = 1e-10, ftol_rel = 1e-14,
                           maxeval = 20000))
  if (!is.null(ineq)) {
    args$eval_g_ineq <- function(x) -ineq(x)
    args$eval_jac_g_ineq <- function(x) -ineq_jac(x)
  }
  if (!is.null(eq)) {
    # nloptr passes only x: no other argument may show in the signature.
    args$eval_g_eq <- function(x) eq(x)
    args$eval_jac_g_eq <- function(x) eq_jac(x)
  }
  do.call(nloptr::nloptr, args)
}

# The constraints of problem p other than the variable bounds, as g(x) >= 0
# and h(x) = 0 (as_ineq_eq includes the bounds; they go to lb/ub here).
general_constraints <- function(p) {
  q <- p
  q$lower <- NULL
  q$upper <- NULL
  as_ineq_eq(q)
}

# The inequality and equality functions of h, their calls counted together
# (calls() gives the count); NULL for a kind the problem does not have.
counted_constraints <- function(h, par) {
  n <- 0
  wrap <- function(f) if (!is.null(f(par))) function(x) {
    n <<- n + 1
    f(x)
  }
  list(ineq = wrap(h$ineq), eq = wrap(h$eq), calls = function() as.integer(n))
}

# The variable bounds of p, one per variable.
bounds_of <- function(p) {
  n <- length(p$par)
  list(lo = rep_len(if (is.null(p$lower)) -Inf else p$lower, n),
       hi = rep_len(if (is.null(p$upper)) Inf else p$upper, n))
}

run_slsqp <- function(name, p) {
  if (!requireNamespace("nloptr", quietly = TRUE)) return(NULL)
  b <- bounds_of(p)
  lo <- b$lo
  hi <- b$hi
  h <- general_constraints(p)
  cc <- counted_constraints(h, p$par)
  ineq <- cc$ineq
  eq <- cc$eq
  fn <- counted(p$fn)
  gr <- counted(p$gr)
  go <- function(f, g) slsqp(pmin(pmax(p$par, lo), hi), f, g, lo, hi, ineq,
                             function(x) h$ineq(x, jac = TRUE), eq,
                             function(x) h$eq(x, jac = TRUE))
  r <- go(fn, gr)
  con <- cc$calls()
  s <- timed(function() go(p$fn, p$gr))
  row(name, "slsqp", r$status, r$solution, r$iterations, calls_of(fn), calls_of(gr),
      as.integer(con), s, p)
}

# Rsolnp::solnp differentiates by itself; its bounds must be finite.
solnp_run <- function(par, fn, lo, hi, ineq, eq) {
  args <- list(pars = par, fun = fn, control = list(trace = 0, tol = 1e-10))
  if (any(is.finite(lo) | is.finite(hi))) {
    args$LB <- pmax(lo, -1e10)
    args$UB <- pmin(hi, 1e10)
  }
  if (!is.null(ineq)) {
    m <- length(ineq(par))
    args$ineqfun <- ineq
    args$ineqLB <- rep(0, m)
    args$ineqUB <- rep(1e10, m)
  }
  if (!is.null(eq)) {
    args$eqfun <- eq
    args$eqB <- rep(0, length(eq(par)))
  }
  suppressWarnings(do.call(Rsolnp::solnp, args))
}

run_solnp <- function(name, p) {
  if (!requireNamespace("Rsolnp", quietly = TRUE)) return(NULL)
  b <- bounds_of(p)
  lo <- b$lo
  hi <- b$hi
  h <- general_constraints(p)
  cc <- counted_constraints(h, p$par)
  ineq <- cc$ineq
  eq <- cc$eq
  fn <- counted(p$fn)
  start <- pmin(pmax(p$par, lo), hi)
  r <- solnp_run(start, fn, lo, hi, ineq, eq)
  con <- cc$calls()
  s <- timed(function() solnp_run(start, p$fn, lo, hi, ineq, eq))
  row(name, "solnp", r$convergence, r$pars, r$outer.iter, calls_of(fn), 0L, as.integer(con),
      s, p)
}

# A solver that stops with an R error gets a line that says so (and counts as
# a failure).
guarded <- function(name, solver, expr) {
  tryCatch(expr, error = function(e) {
    data.frame(problem = name, solver = solver, code = "R error", success = FALSE,
               iterations = NA, fn = NA, gr = NA, con = NA, f_minus_fstar = NA,
               violation = NA, ms = NA)
  })
}

rows <- list()
for (name in names(hs_problems)) {
  p <- hs_problems[[name]]
  add <- function(solver, expr) rows[[length(rows) + 1L]] <<- guarded(name, solver, expr)
  add("kestrel", run_kestrel(name, p, "both", list(), "kestrel"))
  add("kestrel-d", run_kestrel(name, p, "none", list(), "kestrel-d"))
  add("kestrel-d2", run_kestrel(name, p, "none", list(difftype = 2L), "kestrel-d2"))
  add("kestrel-d3", run_kestrel(name, p, "none", list(difftype = 3L), "kestrel-d3"))
  add("L-BFGS-B", run_lbfgsb(name, p))
  add("constrOptim", run_constroptim(name, p))
  add("auglag", run_auglag(name, p))
  add("slsqp", run_slsqp(name, p))
  add("solnp", run_solnp(name, p))
}
tab <- do.call(rbind, rows)
op <- options(width = 200)
print(tab, row.names = FALSE)
cat("\nSuccesses by solver (problems attempted):\n")
att <- tab[!is.na(tab$success), ]
print(tapply(att$success, att$solver, function(s) sprintf("%d of %d", sum(s), length(s))))
for (pk in c("alabama", "nloptr", "Rsolnp"))
  if (!requireNamespace(pk, quietly = TRUE)) cat(sprintf("\n(%s is not installed: no rows for it)\n", pk))
options(op)

source(file.path("bench", "scalable.R"))
