# Scalable problems for bench/hs.R (sourced from it, after its helpers):
# kestrel() with analytic and with difference derivatives beside nloptr's
# SLSQP, alabama::auglag and Rsolnp::solnp, at n = 10 to 500.  Each line:
# success (objective within 1e-6 relative of the best feasible value any
# solver found, largest violation at most 1e-6), the calls of fn (those made
# inside differences included) and the elapsed seconds of one run; the last
# column is the time as a ratio to kestrel() with analytic derivatives.
# A solver whose run takes more than 20 s is not run at larger n of that
# problem; a run is stopped after two minutes.

scalable <- list(
  # A convex QP: distances to a ramp, a simplex constraint and bounds.
  qp = function(n) {
    t <- seq_len(n) / n
    list(par = rep(0, n), fn = function(x) 0.5 * sum((x - t)^2) + sum(x[-1] * x[-n]) / n,
         gr = function(x) (x - t) + c(x[-1], 0) / n + c(0, x[-n]) / n,
         lower = 0, A = matrix(1, 1, n), lin_lower = 1, lin_upper = 1)
  },
  # Maximum entropy with three moments (the log needs p > 0).
  maxent = function(n) {
    t <- seq_len(n) / n
    list(par = rep(1 / n, n), fn = function(p) sum(p * log(p)), gr = function(p) log(p) + 1,
         lower = 1e-12, A = rbind(1, t, t^2), lin_lower = c(1, 0.3, 0.12),
         lin_upper = c(1, 0.3, 0.12))
  },
  # Chained Rosenbrock inside a ball (one nonlinear inequality).
  rosen_ball = function(n) {
    list(par = rep(-0.5, n),
         fn = function(x) sum(100 * (x[-1] - x[-n]^2)^2 + (1 - x[-n])^2),
         gr = function(x) {
           g <- numeric(n)
           d <- x[-1] - x[-n]^2
           g[-n] <- -400 * x[-n] * d - 2 * (1 - x[-n])
           g[-1] <- g[-1] + 200 * d
           g
         },
         con = function(x) sum(x^2), con_jac = function(x) matrix(2 * x, 1),
         con_upper = n / 2)
  })

scalable_row <- function(problem, n, solver, f, viol, fn_calls, seconds) {
  data.frame(problem = problem, n = n, solver = solver, f = f, violation = viol,
             fn = fn_calls, seconds = seconds, stringsAsFactors = FALSE)
}

violation_of <- function(p, x) {
  q <- p
  q$fstar <- 0
  hs_violation(q, x)
}

scalable_run <- function(problem, n, solver, p) {
  fn <- counted(p$fn)
  t0 <- proc.time()[["elapsed"]]
  # A run longer than two minutes is stopped (it counts as a failure).
  setTimeLimit(elapsed = 120, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf), add = TRUE)
  x <- tryCatch({
    if (solver %in% c("kestrel", "kestrel-d", "kestrel-d2")) {
      args <- p[intersect(names(p), c("par", "lower", "upper", "A", "lin_lower", "lin_upper",
                                      "con", "con_lower", "con_upper"))]
      args$fn <- fn
      if (solver == "kestrel") {
        args$gr <- p$gr
        args$con_jac <- p$con_jac
      }
      if (solver == "kestrel-d2") args$control <- list(difftype = 2L)
      suppressWarnings(do.call(kestrel, args))$par
    } else if (solver == "slsqp") {
      lo <- rep_len(if (is.null(p$lower)) -Inf else p$lower, n)
      hi <- rep_len(if (is.null(p$upper)) Inf else p$upper, n)
      h <- general_constraints(p)
      slsqp(pmin(pmax(p$par, lo), hi), fn, p$gr, lo, hi,
            if (!is.null(h$ineq(p$par))) h$ineq, function(x) h$ineq(x, jac = TRUE),
            if (!is.null(h$eq(p$par))) h$eq, function(x) h$eq(x, jac = TRUE))$solution
    } else if (solver == "auglag") {
      h <- as_ineq_eq(p)
      extra <- Filter(Negate(is.null), list(
        hin = if (!is.null(h$ineq(p$par))) function(x) h$ineq(x),
        hin.jac = if (!is.null(h$ineq(p$par))) function(x) h$ineq(x, jac = TRUE),
        heq = if (!is.null(h$eq(p$par))) function(x) h$eq(x),
        heq.jac = if (!is.null(h$eq(p$par))) function(x) h$eq(x, jac = TRUE)))
      # auglag needs a start strictly inside the inequalities.
      start <- p$par + 1e-3
      suppressWarnings(do.call(alabama::auglag, c(
        list(par = start, fn = fn, gr = p$gr), extra,
        list(control.outer = list(trace = FALSE, itmax = 200)))))$par
    } else {
      lo <- rep_len(if (is.null(p$lower)) -Inf else p$lower, n)
      hi <- rep_len(if (is.null(p$upper)) Inf else p$upper, n)
      h <- general_constraints(p)
      solnp_run(pmin(pmax(p$par, lo), hi), fn, lo, hi,
                if (!is.null(h$ineq(p$par))) h$ineq, if (!is.null(h$eq(p$par))) h$eq)$pars
    }
  }, error = function(e) rep(NA_real_, n))
  setTimeLimit(elapsed = Inf)
  s <- proc.time()[["elapsed"]] - t0
  ok <- all(is.finite(x))
  scalable_row(problem, n, solver, if (ok) p$fn(x) else NA, if (ok) violation_of(p, x) else NA,
               calls_of(fn), s)
}

solvers <- c("kestrel", "kestrel-d", "kestrel-d2",
             if (requireNamespace("nloptr", quietly = TRUE)) "slsqp",
             if (requireNamespace("alabama", quietly = TRUE)) "auglag",
             if (requireNamespace("Rsolnp", quietly = TRUE)) "solnp")
sizes <- c(10L, 50L, 100L, 200L, 500L)
slow <- character()
srows <- list()
cat("\nScalable problems, as they run:\n")
for (problem in names(scalable)) {
  for (n in sizes) {
    p <- scalable[[problem]](n)
    for (solver in setdiff(solvers, slow[startsWith(slow, paste0(problem, ":"))] |>
                             sub(pattern = "^[^:]*:", replacement = ""))) {
      r <- scalable_run(problem, n, solver, p)
      cat(sprintf("  %-10s n = %3d  %-10s %8.3f s  %7d calls of fn\n", problem, n, solver,
                  r$seconds, r$fn))
      srows[[length(srows) + 1L]] <- r
      if (r$seconds > 20) slow <- c(slow, paste0(problem, ":", solver))
    }
  }
}
st <- do.call(rbind, srows)
best <- with(st[!is.na(st$violation) & st$violation <= 1e-6, ],
             tapply(f, paste(problem, n), min))
key <- paste(st$problem, st$n)
st$success <- !is.na(st$violation) & st$violation <= 1e-6 &
  abs(st$f - best[key]) <= 1e-6 * pmax(1, abs(best[key]))
ref <- st$seconds[st$solver == "kestrel"]
names(ref) <- key[st$solver == "kestrel"]
st$time_ratio <- round(st$seconds / ref[key], 2)
st$f <- signif(st$f, 10)
st$violation <- signif(st$violation, 2)
st$seconds <- round(st$seconds, 3)
cat("\nScalable problems (time_ratio: seconds / seconds of kestrel with analytic derivatives)\n")
op <- options(width = 200)
print(st[, c("problem", "n", "solver", "success", "fn", "seconds", "time_ratio", "f",
             "violation")], row.names = FALSE)
if (length(slow)) cat("\nnot run at larger n after a run of more than 20 s:",
                      paste(slow, collapse = ", "), "\n")
options(op)
