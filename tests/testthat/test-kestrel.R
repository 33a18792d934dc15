# kestrel(): the optimizer on R functions.

# Relative stationarity of the Lagrangian, the worst multiplier of the wrong
# sign and the worst complementarity product at the solution r of problem p,
# with the multipliers kestrel() returned (side "lower" of a restriction
# belongs to value - lower >= 0, "upper" to upper - value >= 0).
kkt <- function(p, r) {
  x <- r$par
  n <- length(x)
  u <- r$multipliers
  g <- p$gr(x)
  net <- u[, "lower"] - u[, "upper"]
  grads <- diag(n)
  lo <- rep_len(if (is.null(p$lower)) -Inf else p$lower, n)
  hi <- rep_len(if (is.null(p$upper)) Inf else p$upper, n)
  val <- x
  if (!is.null(p$A)) {
    grads <- rbind(grads, p$A)
    m <- nrow(p$A)
    lo <- c(lo, rep_len(if (is.null(p$lin_lower)) -Inf else p$lin_lower, m))
    hi <- c(hi, rep_len(if (is.null(p$lin_upper)) Inf else p$lin_upper, m))
    val <- c(val, drop(p$A %*% x))
  }
  if (!is.null(p$con)) {
    J <- p$con_jac(x)
    grads <- rbind(grads, J)
    lo <- c(lo, rep_len(if (is.null(p$con_lower)) -Inf else p$con_lower, nrow(J)))
    hi <- c(hi, rep_len(if (is.null(p$con_upper)) Inf else p$con_upper, nrow(J)))
    val <- c(val, p$con(x))
  }
  lag <- g - drop(crossprod(grads, net))
  ineq <- lo != hi
  slack <- cbind(lower = val - lo, upper = hi - val)
  slack[!is.finite(slack)] <- 0
  list(stationarity = max(abs(lag)) / (1 + max(abs(g))),
       sign = max(0, -u[ineq, ]),
       complementarity = max(0, abs(u[ineq, ] * slack[ineq, ])))
}

solve_hs <- function(p, derivatives = "both", control = list()) {
  do.call("kestrel", hs_args(p, derivatives, control))
}

test_that("the Hock-Schittkowski problems are solved with analytic derivatives", {
  for (nm in names(hs_problems)) {
    p <- hs_problems[[nm]]
    r <- solve_hs(p)
    info <- sprintf("%s: code %d, %s", nm, r$convergence, r$message)
    scale <- max(1, abs(p$fstar))
    expect_identical(r$convergence, 0L, info = info)
    expect_true(r$success && r$feasible, info = info)
    expect_lt(abs(p$fn(r$par) - p$fstar), 1e-6 * scale)
    expect_equal(r$value, p$fn(r$par), tolerance = 1e-12, info = info)
    if (!is.null(p$xstar)) expect_equal(unname(r$par), p$xstar, tolerance = 1e-4, info = info)
    expect_lt(hs_violation(p, r$par), 1e-6)
    k <- kkt(p, r)
    expect_lt(k$stationarity, 1e-4)
    expect_lt(k$sign, 1e-4)
    expect_lt(k$complementarity, 1e-4 * scale)
  }
})

test_that("the Hock-Schittkowski problems are solved with differenced derivatives", {
  # "none": everything by differences (three schemes); "gr" / "con_jac": only
  # the other one is differenced.
  variants <- list(list("none", 3L), list("none", 2L), list("none", 1L), list("gr", 2L),
                   list("con_jac", 2L))
  for (v in variants) {
    for (nm in names(hs_problems)) {
      p <- hs_problems[[nm]]
      if (v[[1]] != "none" && is.null(p$con)) next
      r <- solve_hs(p, v[[1]], list(difftype = v[[2]]))
      info <- sprintf("%s, derivatives %s, scheme %d: code %d, %s", nm, v[[1]], v[[2]],
                      r$convergence, r$message)
      expect_identical(r$convergence, 0L, info = info)
      expect_true(r$feasible, info = info)
      expect_lt(abs(p$fn(r$par) - p$fstar), 1e-5 * max(1, abs(p$fstar)))
      expect_lt(hs_violation(p, r$par), 1e-6)
      expect_lt(kkt(p, r)$stationarity, 1e-3)
    }
  }
})

test_that("scale factors change the optimizer's variables, not the answer", {
  p <- hs_problems$hs71
  plain <- solve_hs(p)
  scaled <- solve_hs(p, control = list(xsc = c(0.5, 10, 10, 2)))
  expect_equal(scaled$par, plain$par, tolerance = 1e-5)
  expect_equal(scaled$value, plain$value, tolerance = 1e-8)
  # Multipliers refer to the problem's own variables and constraints.
  expect_equal(scaled$multipliers, plain$multipliers, tolerance = 1e-3)
  expect_lt(kkt(p, scaled)$stationarity, 1e-4)
})

test_that("the result list has its parts, names and print method", {
  p <- hs_problems$hs14
  target <- c(2, 1)
  f <- function(x, target) {
    stopifnot(identical(names(x), c("a", "b")))
    sum((x - target)^2)
  }
  r <- kestrel(c(a = 2, b = 2), f, function(x, target) 2 * (x - target), target = target,
               A = matrix(p$A, 1, dimnames = list("eq", NULL)), lin_lower = -1,
               lin_upper = -1,
               con = function(x, target) c(disc = 1 - x[[1]]^2 / 4 - x[[2]]^2),
               con_lower = 0)
  expect_s3_class(r, "kestrel")
  expect_named(r, c("par", "value", "convergence", "code", "success", "status", "message",
                    "optimizer_message", "iterations", "counts", "multipliers",
                    "constraints", "lagrangian_norm", "violation", "feasible", "kkt",
                    "scaling", "restarts", "working_set_bounds", "equality"))
  expect_identical(r$equality, c(a = FALSE, b = FALSE, eq = TRUE, disc = FALSE))
  expect_named(r$working_set_bounds, c("max", "mean", "full_qp_iterations"))
  expect_named(r$par, c("a", "b"))
  expect_equal(unname(r$par), p$xstar, tolerance = 1e-5)
  expect_type(r$convergence, "integer")
  expect_named(r$counts, c("fn", "gr", "con", "con_jac"))
  expect_identical(dimnames(r$multipliers),
                   list(c("a", "b", "eq", "disc"), c("lower", "upper")))
  expect_equal(r$constraints$linear, c(eq = -1), tolerance = 1e-10)
  expect_equal(unname(r$constraints$nonlinear), 0, tolerance = 1e-6)
  # The equality's multiplier (hs14: 2 (x - (2, 1)) = u_lin (1, -2) + u_con grad c).
  expect_true(r$multipliers["disc", "lower"] > 0)
  expect_identical(r$optimizer_message, "KT-conditions satisfied, no further correction computed")
  expect_output(print(r), "solution \\(convergence 0, optimizer code 0\\).*optimality conditions hold.*\\[feasible\\]")
  expect_output(print(r), "fn [0-9]+, gr [0-9]+, con [0-9]+, con_jac [0-9]+")
})

test_that("convergence, status and success follow optim's convention in every class", {
  fr <- function(x) 100 * (x[2] - x[1]^2)^2 + (1 - x[1])^2
  grr <- function(x) c(-400 * x[1] * (x[2] - x[1]^2) - 2 * (1 - x[1]), 200 * (x[2] - x[1]^2))
  f3 <- function(x) sum((x - 3)^2)
  cases <- list(
    solution = list(args = list(c(-1.2, 1), fr, grr), convergence = 0L, code = 0:1,
                    status = "solution"),
    # A kink at the optimum: the directional derivative vanishes (code 2),
    # and the point is the solution; optim-style code 0.
    probable = list(args = list(c(1, 1), function(x) sum(abs(x - 0.3))^1.5),
                    convergence = 0L, code = 2L, status = "probable solution",
                    message = "^the directional derivative is very small$"),
    maxit = list(args = list(c(-2, 1), fr, grr, control = list(maxit = 3)),
                 convergence = 1L, code = -3L, message = "iteration limit"),
    # x1 >= 2 and x1^2 + x2^2 <= 1 exclude each other.
    infeasible = list(args = list(c(0, 0), f3, A = c(1, 0), lin_lower = 2,
                                  con = function(x) sum(x^2), con_upper = 1),
                      convergence = 2L, message = "NOT feasible: 'lin1' is violated by"),
    # A gradient of the wrong sign: no acceptable step.
    no_progress = list(args = list(c(-2, 1), fr, function(x) -grr(x)), convergence = 3L,
                       code = -2L, message = "no acceptable step size"),
    not_evaluable = list(args = list(c(1, 2), function(x) NaN), convergence = 4L,
                         code = -9L, message = "objective could not be evaluated"),
    derivative = list(args = list(c(1, 2), function(x) sum(x^2), function(x) c(NA, 1)),
                      convergence = 5L, code = NA_integer_,
                      message = "gradient 'gr' is not finite at x = \\(1, 2\\)"),
    unbounded = list(args = list(c(0, 0), function(x) -x[1] - x[2]), convergence = 6L,
                     code = 8L, message = "seems unbounded below"))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    run <- function() do.call("kestrel", cs$args)
    if (cs$convergence == 2L)
      expect_warning(r <- run(), "ended at a point that is not feasible") else r <- run()
    expect_identical(r$convergence, cs$convergence, info = nm)
    expect_identical(r$success, cs$convergence == 0L, info = nm)
    expect_identical(r$status, if (is.null(cs$status)) "failure" else cs$status, info = nm)
    if (!is.null(cs$code)) expect_true(identical(r$code, cs$code) || r$code %in% cs$code,
                                       info = nm)
    if (!is.null(cs$message)) expect_match(r$message, cs$message, info = nm)
    # The optimizer's own text is kept beside the plain one.
    expect_identical(is.na(r$optimizer_message), is.na(r$code), info = nm)
    expect_equal(r$value, cs$args[[2]](r$par), info = nm)
  }
  r <- suppressWarnings(do.call("kestrel", cases$infeasible$args))
  expect_false(r$feasible)
  expect_gt(r$violation, 0.5)
  expect_output(print(r), "failure \\(convergence 2.*NOT feasible: constraint violation")
})

test_that("feasible comes from the violation at par, which no control entry loosens", {
  # Before: large tau0 let the optimizer stop at points far from feasible
  # with a success code; now del0 is capped and checked.
  r <- kestrel(3, function(x) -x, con = function(x) x^2, con_upper = 1,
               control = list(tau0 = 1e6))
  expect_equal(r$par, 1, tolerance = 1e-6)
  expect_true(r$feasible && r$success)
  r <- kestrel(0.9, function(x) x, con = function(x) x^2, con_lower = 0.25, con_upper = 0.25,
               control = list(tau0 = 1e6))
  expect_equal(r$par, 0.5, tolerance = 1e-5)
  expect_true(r$feasible)
  expect_error(kestrel(0, function(x) (x - 1)^2, A = 1, lin_upper = 1,
                       control = list(del0 = 1e300)), "'control\\$del0' must be at most 1")
  expect_error(kestrel(0, function(x) x^2, control = list(tau0 = 1e300)),
               "'control\\$tau0' must be less than 1e\\+10")
  # The tolerance is 1e-6 relative to the size of the bound violated.
  viol <- function(x, lower) rivulet:::kestrel_violation(x, lower, Inf, NULL, NULL, NULL,
                                                         NULL, NULL, NULL, "x")$feasible
  expect_identical(c(viol(1 - 5e-7, 1), viol(1 - 2e-6, 1), viol(1e3 - 5e-4, 1e3),
                     viol(1e3 - 2e-3, 1e3), viol(-1e-7, 0), viol(-2e-6, 0)),
                   c(TRUE, FALSE, TRUE, FALSE, TRUE, FALSE))
})

test_that("meaningless control values are refused", {
  f <- function(x) sum((x - 1)^2)
  cases <- list(
    list(list(xsc = 1e-8), "'control\\$xsc' must be of the size of the variables"),
    list(list(xsc = 1e-310), "'control\\$xsc'"),
    list(list(epsfcn = 1e-300), "'control\\$epsfcn' must be at least 1e-20"),
    list(list(taubnd = 1e-300), "'control\\$taubnd' must be at least"),
    list(list(fnscale = 0), "'control\\$fnscale'"),
    list(list(trace = 2), "'control\\$trace'"),
    list(list(REPORT = 0), "'control\\$REPORT'"),
    list(list(trace_files = TRUE, trace_dir = tempfile()), "'control\\$trace_dir' is not an existing directory"))
  for (cs in cases)
    expect_error(kestrel(c(3, 3), f, function(x) 2 * (x - 1), control = cs[[1]]), cs[[2]],
                 info = deparse(cs[[1]]))
  expect_error(kestrel(0, function(x) (x - 1)^2, control = list(xsc = 1e-8)),
               "'control\\$xsc' must be of the size of the variables: parameter 1 is 0")
  # Scale factors of the size of the variables (or of their ranges) are
  # fine, however small.
  r <- kestrel(c(3e-8, 3e-8), function(x) sum((x / 1e-8 - 1)^2), lower = 0, upper = 1e-7,
               control = list(xsc = 1e-8))
  expect_equal(r$par, c(1e-8, 1e-8), tolerance = 1e-6)
})

test_that("a derivative that is not finite ends the run with the last good point", {
  # The tutorial problem min sqrt(x2), x2 >= (a x1 + b)^3, x2 >= 0 with its
  # analytic gradient: an iterate lands on x2 = 0, where the gradient is Inf.
  f <- function(x) sqrt(x[2])
  g <- function(x) c(0, 0.5 / sqrt(x[2]))
  cc <- function(x) c(x[2] - (2 * x[1])^3, x[2] - (1 - x[1])^3)
  jj <- function(x) rbind(c(-24 * x[1]^2, 1), c(3 * (1 - x[1])^2, 1))
  r <- kestrel(c(1.234, 5.678), f, g, lower = c(-Inf, 0), con = cc, con_jac = jj,
               con_lower = 0)
  expect_identical(r$convergence, 5L)
  expect_match(r$message, "the gradient 'gr' is not finite at x = \\(.*, 0\\) \\(in variable 2\\)")
  expect_true(all(is.finite(r$par)) && r$par[2] > 0)
  expect_equal(r$value, f(r$par))
  expect_true(all(is.na(r$multipliers)))
  # A Jacobian that is not finite, and a difference gradient whose values are
  # not finite (fn undefined beyond the start, no bounds to say so).
  r <- kestrel(c(2, 2), function(x) sum(x^2), function(x) 2 * x,
               con = function(x) x[1] * x[2], con_lower = 1,
               con_jac = function(x) if (x[1] < 2) c(NaN, 1) else c(x[2], x[1]))
  expect_identical(r$convergence, 5L)
  expect_match(r$message, "the Jacobian 'con_jac' of constraint 1 is not finite")
  r <- kestrel(c(1, 1), function(x) if (x[1] > 1) NaN else sum((x - 2)^2))
  expect_identical(r$convergence, 5L)
  expect_match(r$message, "the difference gradient of 'fn' is not finite at x = \\(1, 1\\)")
  expect_identical(r$par, c(1, 1))
})

test_that("constraints without a finite bound are named in a warning", {
  f <- function(x) sum((x - 1)^2)
  expect_warning(kestrel(c(0, 0), f, A = rbind(a = c(1, 1), b = c(1, -1)), lin_upper = c(Inf, 1)),
                 "constraint 'a' has no finite bound")
  expect_warning(kestrel(c(0, 0), f, con = function(x) c(sum(x), x[1])),
                 "constraints 'con1', 'con2' have no finite bound")
})

test_that("optim's arguments are errors of kestrel(), not of fn", {
  f <- function(x) sum(x^2)
  expect_error(kestrel(c(1, 1), f, method = "BFGS"), "kestrel\\(\\) has no argument 'method'")
  # An argument that fn takes is passed on.
  g <- function(x, method) sum((x - method)^2)
  expect_equal(kestrel(c(1, 1), g, method = 2)$par, c(2, 2), tolerance = 1e-6)
})

test_that("bad arguments give errors that name the argument", {
  base <- list(par = c(1, 1), fn = function(x) sum((x - 1:2)^2))
  cases <- list(
    list(list(par = "a"), "'par'"),
    list(list(par = numeric(0)), "'par'"),
    list(list(par = c(1, NA)), "'par'.*finite"),
    list(list(par = c(1, Inf)), "'par'.*finite"),
    list(list(fn = "sum"), "'fn'.*function"),
    list(list(gr = 1), "'gr'.*function"),
    list(list(lower = c(0, 0, 0)), "'lower'.*2 numbers"),
    list(list(lower = NA), "'lower'.*NA"),
    list(list(lower = 2, upper = 1), "'lower'.*greater than 'upper'"),
    list(list(lower = Inf), "'lower'.*Inf"),
    list(list(upper = -Inf), "'upper'.*-Inf"),
    # The optimizer's infinity is 1e20: such bounds would silently mean
    # something else, and so would a start beyond them.
    list(list(lower = c(0, 1e20)), "'lower' must be less than 1e20"),
    list(list(upper = -1e25), "'upper' must be greater than -1e20"),
    list(list(A = c(1, 1), lin_upper = -1e20), "'lin_upper' must be greater than -1e20"),
    list(list(con = function(x) x[1], con_lower = 1e21), "'con_lower' must be less than 1e20"),
    list(list(par = c(1, 1e20)), "'par' must be less than 1e20"),
    list(list(A = matrix(1, 1, 3)), "'A'.*2 columns"),
    list(list(A = 1:3), "'A'.*length 3"),
    list(list(A = matrix(c(1, NA), 1)), "'A'.*finite"),
    list(list(A = "x"), "'A'.*numeric"),
    list(list(lin_lower = 0), "'lin_lower'.*without 'A'"),
    list(list(A = c(1, 1), lin_lower = c(0, 0)), "'lin_lower'.*one number \\(one per row of 'A'\\)"),
    list(list(A = c(1, 1), lin_lower = 1, lin_upper = 0), "'lin_lower'.*greater"),
    list(list(con_jac = function(x) 1), "'con_jac'.*without 'con'"),
    list(list(con_lower = 0), "'con_lower'.*without 'con'"),
    list(list(con = 1), "'con'.*function"),
    list(list(con = function(x) "a"), "'con'.*numeric"),
    list(list(con = function(x) numeric(0)), "'con'.*at least one"),
    list(list(control = 1), "'control'.*list"),
    list(list(control = list(1)), "'control'.*name"),
    list(list(control = list(maxiter = 10)), "'control'.*'maxiter'"),
    list(list(control = list(maxit = 0)), "'control\\$maxit'"),
    list(list(control = list(nstep = 2.5)), "'control\\$nstep'"),
    list(list(control = list(nstep = 1)), "'control\\$nstep' must be at least 2"),
    list(list(con_upper = c(Inf, 3)), "'con_upper'.*without 'con'"),
    list(list(lin_upper = NA), "'lin_upper'.*without 'A'"),
    list(list(control = list(difftype = 4)), "'control\\$difftype'"),
    list(list(control = list(epsx = -1)), "'control\\$epsx'"),
    list(list(control = list(taubnd = 0)), "'control\\$taubnd'"),
    list(list(control = list(xsc = c(1, 0))), "'control\\$xsc'"),
    list(list(control = list(xsc = 1:3)), "'control\\$xsc'"),
    list(list(control = list(trace = NA)), "'control\\$trace'"),
    list(list(control = list(name = 1)), "'control\\$name'"),
    # Results of the user functions during the run.
    list(list(fn = function(x) c(1, 2)), "'fn' must return a single number.*2 values"),
    list(list(fn = function(x) "a"), "'fn'.*type 'character'"),
    list(list(gr = function(x) 1), "'gr'.*length 2.*1 value"),
    list(list(con = function(x) if (identical(x, c(1, 1))) 1 else c(1, 2)),
         "'con'.*length 1.*2 values"),
    # Constraints active at par, so that their Jacobian is asked for.
    list(list(con = function(x) c(x[1], x[2]), con_lower = 1, con_jac = function(x) 1:4),
         "'con_jac'.*2 x 2.*4 values"),
    list(list(con = function(x) x[1], con_lower = 1, con_jac = function(x) matrix(1, 2, 1)),
         "'con_jac'.*1 x 2.*2 x 1 matrix")
  )
  for (cs in cases) {
    args <- utils::modifyList(base, cs[[1]])
    expect_error(suppressWarnings(do.call("kestrel", args)), cs[[2]], info = deparse(cs[[1]]))
  }
})

test_that("bounds at their defaults are accepted without their constraints", {
  # A wrapper that passes every argument through.
  f <- function(x) sum((x - 1:2)^2)
  ref <- kestrel(c(0, 0), f)
  for (extra in list(list(con_lower = -Inf, con_upper = Inf, lin_lower = -Inf, lin_upper = Inf),
                     list(con_lower = NULL, lin_upper = numeric(0), con_jac = NULL, A = NULL),
                     list(lower = NULL, upper = numeric(0)))) {
    r <- do.call("kestrel", c(list(c(0, 0), f), extra))
    expect_identical(r$par, ref$par, info = deparse(extra))
  }
})

test_that("an error in a user function is re-raised and leaves the package usable", {
  p <- hs_problems$hs71
  # Each function fails on its third call with a condition of its own class.
  failing <- function(f, what) {
    calls <- 0
    function(...) {
      calls <<- calls + 1
      if (calls == 3)
        stop(structure(class = c("user_failure", "error", "condition"),
                       list(message = sprintf("%s failed on call 3", what), call = NULL)))
      f(...)
    }
  }
  for (what in c("fn", "gr", "con", "con_jac")) {
    args <- hs_args(p)
    args[[what]] <- failing(p[[what]], what)
    err <- tryCatch(do.call("kestrel", args), user_failure = function(e) e)
    expect_s3_class(err, "user_failure")
    expect_identical(conditionMessage(err), sprintf("%s failed on call 3", what))
    r <- solve_hs(p)
    expect_equal(r$value, p$fstar, tolerance = 1e-7)
  }
})

test_that("an interrupt inside a user function ends the run", {
  # The process sends itself SIGINT: not on Windows, and not inside R CMD
  # check unless NOT_CRAN is set (the package's own test runner runs it).
  skip_on_os("windows")
  if (nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")) && !identical(Sys.getenv("NOT_CRAN"), "true"))
    skip("signals itself; not run by R CMD check on CRAN")
  calls <- 0
  f <- function(x) {
    calls <<- calls + 1
    if (calls == 4) {
      tools::pskill(Sys.getpid(), tools::SIGINT)
      Sys.sleep(1)
    }
    sum((x - 1:2)^2)
  }
  out <- tryCatch(kestrel(c(5, 5), f), interrupt = function(e) "interrupted")
  expect_identical(out, "interrupted")
  expect_identical(calls, 4)
  expect_equal(kestrel(c(5, 5), function(x) sum((x - 1:2)^2))$par, c(1, 2), tolerance = 1e-6)
})

test_that("warnings of user functions pass through", {
  calls <- 0
  f <- function(x) {
    calls <<- calls + 1
    if (calls == 2) warning("a warning from fn")
    sum((x - 1:2)^2)
  }
  expect_warning(r <- kestrel(c(5, 5), f), "a warning from fn")
  expect_equal(r$par, c(1, 2), tolerance = 1e-6)
})

test_that("non-finite values at trial points shorten the step", {
  # From 0 the first full step reaches 20, where fn is not defined.
  hits <- 0
  f <- function(x) {
    if (x > 12) {
      hits <<- hits + 1
      return(NaN)
    }
    (x - 10)^2
  }
  r <- kestrel(0, f, function(x) 2 * (x - 10))
  expect_gt(hits, 0)
  expect_true(r$convergence >= 0 && r$convergence <= 7)
  expect_equal(r$par, 10, tolerance = 1e-6)

  # The same for a constraint that cannot be evaluated far out.
  hits <- 0
  g <- function(x) {
    if (x[1] > 12) {
      hits <<- hits + 1
      return(NA_real_)
    }
    x[1] - x[2]
  }
  r <- kestrel(c(0, 0), function(x) (x[1] - 10)^2 + (x[2] - 10)^2,
               function(x) 2 * (x - 10), con = g, con_jac = function(x) matrix(c(1, -1), 1),
               con_lower = 0, control = list(del0 = 0.01))
  expect_true(r$convergence >= 0 && r$convergence <= 7)
  expect_equal(r$par, c(10, 10), tolerance = 1e-6)
})

test_that("functions never see a non-finite point", {
  # fn is undefined for x1 > 0.5, and difference points reach past 0.5: the
  # gradient there is NaN, and so are the trial points that follow from it.
  seen <- character()
  guard <- function(x, what) {
    if (!all(is.finite(x))) {
      seen <<- c(seen, what)
      stop("non-finite point")
    }
  }
  f <- function(x) {
    guard(x, "fn")
    if (x[1] > 0.5) NA else sum((x - 1)^2)
  }
  cc <- function(x) {
    guard(x, "con")
    x[2] - x[1]
  }
  for (args in list(list(), list(con = cc, con_lower = -10, con_jac = function(x) c(-1, 1)))) {
    r <- do.call("kestrel", c(list(par = c(0, 0), fn = f), args))
    expect_true(all(is.finite(r$par)))
    expect_true(r$par[1] <= 0.5)
  }
  expect_identical(seen, character())
})

test_that("functions that fail at the start point end with their codes", {
  cases <- list(
    list(fn = function(x) NaN, code = -9L),
    list(fn = function(x) Inf, code = -9L),
    list(fn = function(x) NA, code = -9L),
    list(con = function(x) NA_real_, code = -10L),
    list(con = function(x) NA, code = -10L),
    list(con = function(x) c(x[1], -Inf), code = -10L))
  texts <- c("-9" = "objective evaluation returns error with current point",
             "-10" = "constraint evaluation returns error with current point")
  for (cs in cases) {
    args <- list(par = c(1, 2), fn = function(x) sum(x^2))
    if (!is.null(cs$fn)) args$fn <- cs$fn
    if (!is.null(cs$con)) {
      args$con <- cs$con
      args$con_lower <- 0
    }
    if (cs$code == -10L)
      expect_warning(r <- do.call("kestrel", args), "constraint 'con[12]' could not be evaluated")
    else r <- do.call("kestrel", args)
    expect_identical(r$code, cs$code)
    expect_identical(r$convergence, 4L)
    expect_identical(r$optimizer_message, unname(texts[as.character(cs$code)]))
    expect_equal(r$par, c(1, 2))
    if (cs$code == -10L) {
      expect_false(r$feasible)
      expect_output(print(r), "NOT feasible: the constraints could not be evaluated")
    }
  }
})

test_that("counts agree with the calls of the user functions", {
  counter <- function(f) {
    env <- new.env()
    env$calls <- 0
    env$f <- function(...) {
      env$calls <- env$calls + 1
      f(...)
    }
    env
  }
  # Analytic derivatives: every call is one the optimizer counts.  hs6 has
  # one nonlinear constraint, so its per-constraint counts are calls too;
  # kestrel() itself calls con once before the run (for its length; the
  # values serve the optimizer's first evaluation, which the counts include)
  # and once after it (for the constraint values).  The evaluations that
  # measure the scale factors at the start are the optimizer's first ones.
  p <- hs_problems$hs6
  f <- counter(p$fn); g <- counter(p$gr); cc <- counter(p$con); j <- counter(p$con_jac)
  r <- kestrel(p$par, f$f, g$f, con = cc$f, con_jac = j$f, con_lower = 0, con_upper = 0)
  expect_equal(unname(r$counts), c(f$calls, g$calls, cc$calls - 1, j$calls))

  # Differences: each gradient costs n + 1, 2n or 6n further calls of fn.
  p <- hs_problems$hs35
  n <- length(p$par)
  for (scheme in 1:3) {
    f <- counter(p$fn)
    args <- hs_args(p, "none", list(difftype = scheme))
    args$fn <- f$f
    r <- do.call("kestrel", args)
    per_gradient <- c(n + 1, 2 * n, 6 * n)[scheme]
    expect_equal(f$calls, r$counts[["fn"]] + per_gradient * r$counts[["gr"]])
  }
})

test_that("degenerate but legal problems end normally", {
  f <- function(x) sum((x - 3)^2)
  cases <- list(
    more_equalities_than_variables = list(
      args = list(par = c(0, 0), A = rbind(c(1, 0), c(0, 1), c(1, 1)),
                  lin_lower = c(1, 2, 3), lin_upper = c(1, 2, 3)),
      par = c(1, 2), feasible = TRUE),
    more_nonlinear_equalities_than_variables = list(
      args = list(par = c(0.5, 0.5),
                  con = function(x) c(sum(x^2), x[1] - x[2], x[1] * x[2]),
                  con_lower = c(2, 0, 1), con_upper = c(2, 0, 1)),
      par = c(1, 1), feasible = TRUE),
    all_variables_fixed = list(
      args = list(par = c(0, 0), lower = c(1, 2), upper = c(1, 2)),
      par = c(1, 2), feasible = TRUE),
    one_variable = list(args = list(par = 0, lower = -1, upper = 1), par = 1,
                        feasible = TRUE),
    inconsistent_linear_equalities = list(
      args = list(par = c(0, 0), A = rbind(c(1, 1), c(2, 2)), lin_lower = c(1, 3),
                  lin_upper = c(1, 3)),
      par = NULL, feasible = FALSE),
    zero_constraint_gradient_at_start = list(
      args = list(par = c(0, 0), con = function(x) sum(x^2), con_upper = 2),
      par = c(1, 1), feasible = TRUE),
    zero_linear_constraint = list(
      args = list(par = c(0, 0), A = c(0, 0), lin_lower = 0, lin_upper = 1),
      par = c(3, 3), feasible = TRUE))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    run <- function() do.call("kestrel", c(list(fn = f), cs$args))
    if (cs$feasible) r <- run() else expect_warning(r <- run(), "not feasible")
    expect_identical(r$convergence == 0L, cs$feasible, info = nm)
    expect_identical(r$feasible, cs$feasible, info = nm)
    if (!is.null(cs$par)) expect_equal(r$par, cs$par, tolerance = 1e-5, info = nm)
  }
})

test_that("the calls of con and fn that kestrel() makes itself, before and after the run", {
  # con is defined only within the bounds; par lies outside them.
  con <- function(x) {
    if (any(x < 0)) stop("con called outside the bounds")
    log(x + 1)
  }
  r <- kestrel(c(-1, 2), function(x) sum((x - 3)^2), lower = 0, con = con, con_upper = 1)
  expect_true(r$feasible)
  expect_equal(r$par, rep(exp(1) - 1, 2), tolerance = 1e-6)

  # An infeasible problem ends before fn is evaluated at the final point; fn
  # failing there gives value NA and a warning, not the loss of the result.
  f <- function(x) if (sum(x^2) < 1) stop("fn undefined here") else sum(x^2)
  expect_warning(expect_warning(
    r <- kestrel(c(0, 0), f, con = function(x) sum(x^2), con_upper = -1),
    "'fn' could not be evaluated at the final point: fn undefined here"), "not feasible")
  expect_false(r$feasible)
  expect_identical(r$value, NA_real_)
})

test_that("nothing is printed or written without trace; trace prints one line per iteration", {
  dir <- tempfile("kestrel-trace")
  dir.create(dir)
  old <- setwd(dir)
  on.exit({
    setwd(old)
    unlink(dir, recursive = TRUE)
  })
  p <- hs_problems$hs35
  expect_silent(solve_hs(p))
  out <- capture.output(r <- solve_hs(p, control = list(trace = 1)))
  expect_match(out[1], "^ +iter +f +violation +kkt norm +step size$")
  lines <- out[grepl("^ +[0-9]+ ", out)]
  expect_length(lines, r$iterations - (r$code == 0L))
  expect_identical(as.integer(sub("^ +([0-9]+) .*", "\\1", lines)), seq_along(lines))
  expect_match(out[length(out) - 1L], "^final value ")
  expect_identical(out[length(out)], r$message)
  # Every REPORT-th iteration only.
  out <- capture.output(solve_hs(p, control = list(trace = TRUE, REPORT = 2)))
  expect_true(all(as.integer(sub("^ +([0-9]+) .*", "\\1", out[grepl("^ +[0-9]+ ", out)])) %% 2 == 0))
  # In the restoration phase f is not evaluated: "-", not 0 (nor NA: the
  # trace shows "-" or a real value).
  out <- capture.output(suppressWarnings(
    kestrel(c(5, 5), function(x) sum(x), con = function(x) sum(x^2), con_upper = 1,
            control = list(trace = 1, tau0 = 0.1))))
  expect_match(out[2], "^ +1 +- ")
  # Neither writes a file.
  expect_length(list.files(dir), 0)
})

test_that("trace files are written only when asked, into trace_dir, never twice at once", {
  dir <- tempfile("kestrel-files")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  p <- hs_problems$hs35
  r <- solve_hs(p, control = list(trace_files = TRUE, trace_dir = dir, name = "hs-35 run"))
  expect_setequal(list.files(dir), c("hsx35xxx.mes", "hsx35xxx.pro"))
  expect_identical(unname(r$files), file.path(normalizePath(dir), c("hsx35xxx.mes", "hsx35xxx.pro")))
  pro <- readLines(r$files[["protocol"]])
  expect_true(any(grepl("termination reason", pro)))
  expect_true(any(grepl(trimws(r$optimizer_message), pro, fixed = TRUE)))
  # By default into the session's temporary directory.
  r <- solve_hs(p, control = list(trace_files = TRUE, name = "tmpdefault"))
  expect_identical(dirname(r$files[["protocol"]]), normalizePath(tempdir()))
  unlink(r$files)
  # A traced run inside fn of a traced run with the same files is refused,
  # and the outer run's files are complete.
  inner <- function(x) {
    kestrel(1, function(y) (y - 1)^2, control = list(trace_files = TRUE, trace_dir = dir))
    sum((x - 2)^2)
  }
  expect_error(kestrel(c(0, 0), inner, control = list(trace_files = TRUE, trace_dir = dir)),
               "trace files .* are being written by a kestrel\\(\\) run in progress")
  ok <- kestrel(c(0, 0), function(x) {
    kestrel(1, function(y) (y - 1)^2, control = list(trace_files = TRUE, trace_dir = dir,
                                                     name = "inner"))
    sum((x - 2)^2)
  }, control = list(trace_files = TRUE, trace_dir = dir))
  expect_true(any(grepl("termination reason", readLines(ok$files[["protocol"]]))))
  expect_warning(solve_hs(p, control = list(te2 = TRUE)), "only with trace_files = TRUE")
})

test_that("difference derivatives never leave the bounds", {
  # Functions that record every point they are called at; fn and con are
  # undefined (NaN) outside the bounds.
  outside <- 0
  record <- function(x, lower, upper) if (any(x < lower | x > upper)) outside <<- outside + 1
  for (scheme in 1:3) {
    # The tutorial problem min sqrt(x2) s.t. x2 >= (a x1 + b)^3, x2 >= 0.
    outside <- 0
    f <- function(x) {
      record(x, c(-Inf, 0), Inf)
      sqrt(x[2])
    }
    cc <- function(x) {
      record(x, c(-Inf, 0), Inf)
      c(x[2] - (2 * x[1])^3, x[2] - (1 - x[1])^3)
    }
    r <- kestrel(c(1.234, 5.678), f, lower = c(-Inf, 0), con = cc, con_lower = 0,
                 control = list(difftype = scheme))
    expect_identical(outside, 0, info = scheme)
    expect_identical(r$convergence, 0L, info = scheme)
    expect_equal(unname(r$par), c(1 / 3, 8 / 27), tolerance = 1e-5, info = scheme)

    # Maximum entropy: min sum p log p, p >= 1e-12, sum p = 1 and two moments.
    outside <- 0
    m <- 100
    i <- seq_len(m) / m
    ent <- function(p) {
      record(p, 1e-12, Inf)
      sum(p * log(p))
    }
    A <- rbind(1, i, i^2)
    target <- c(1, 0.3, 0.12)
    r <- suppressWarnings(kestrel(rep(1 / m, m), ent, lower = 1e-12, A = A, lin_lower = target,
                                  lin_upper = target, control = list(difftype = scheme)))
    expect_identical(outside, 0, info = scheme)
    # The sixth-order scheme's large steps (5e-4) resolve p log p near 0 too
    # coarsely to find this solution; it stays within the bounds all the same.
    if (scheme == 3) next
    expect_identical(r$convergence, 0L, info = scheme)
    # The solution is exponential in the moments: log p is quadratic in i.
    fit <- lm(log(r$par) ~ i + I(i^2))
    expect_lt(max(abs(residuals(fit))), 0.05)
    expect_equal(r$value, -4.20199, tolerance = 1e-6)
  }
})

test_that("one-sided stencils near a bound keep the order of their scheme", {
  # A cubic with its minimum at the bound: the gradient at the bound by
  # each scheme, through the optimizer's multipliers (grad f = u_lower).
  for (scheme in 1:3) {
    f <- function(x) (x[1] + 1)^3 / 3 + x[2]^2
    r <- kestrel(c(2, 1), f, lower = c(1, -Inf), control = list(difftype = scheme))
    expect_equal(r$par, c(1, 0), tolerance = 1e-6)
    # d/dx1 at x1 = 1 is 4; forward differences are first order.
    expect_equal(r$multipliers[1, "lower"], 4, tolerance = c(1e-4, 1e-7, 1e-7)[scheme],
                 info = scheme)
  }
})

test_that("hessian = TRUE gives the Hessian of the Lagrangian at the solution", {
  # Unconstrained: the Hessian of f, analytic gradient and differences.
  f <- function(x) exp(x[1]) + x[1] * x[2]^2 + (x[2] - 1)^4 + x[1]^2
  g <- function(x) c(exp(x[1]) + x[2]^2 + 2 * x[1], 2 * x[1] * x[2] + 4 * (x[2] - 1)^3)
  H <- function(x) matrix(c(exp(x[1]) + 2, 2 * x[2], 2 * x[2], 2 * x[1] + 12 * (x[2] - 1)^2), 2)
  for (gr in list(g, NULL)) {
    r <- kestrel(c(0, 0), f, gr, hessian = TRUE)
    expect_equal(r$hessian, H(r$par), tolerance = if (is.null(gr)) 1e-5 else 1e-7)
  }
  # With a nonlinear equality: grad f = u grad c, Hessian f - u c.
  p <- hs_problems$hs6
  r <- kestrel(p$par, p$fn, p$gr, con = p$con, con_jac = p$con_jac, con_lower = 0,
               con_upper = 0, hessian = TRUE)
  u <- r$multipliers["con1", "lower"] - r$multipliers["con1", "upper"]
  HL <- matrix(c(2, 0, 0, 0), 2) - u * matrix(c(-20, 0, 0, 0), 2)
  expect_equal(r$hessian, HL, tolerance = 1e-6)
  # At a bound, the differences stay inside it.
  r <- kestrel(c(2, 2), function(x) {
    stopifnot(x[1] >= 1)
    (x[1] + 1)^3 / 3 + x[2]^2
  }, lower = c(1, -Inf), hessian = TRUE)
  expect_equal(r$hessian, diag(c(4, 2)), tolerance = 1e-6)
  # A difference of gradients that overflows makes the whole matrix NaN,
  # whichever variable it comes from.
  for (i in 1:2) {
    gr <- function(x) 2 * x + replace(c(0, 0), i, 1e305 * sign(x[i]))
    expect_warning(r <- kestrel(c(0, 0), function(x) sum(x^2), gr, hessian = TRUE),
                   "Hessian could not be computed", info = i)
    expect_true(all(is.nan(r$hessian)), info = i)
  }
})

test_that("fnscale = -1 maximises, with value on the user's scale", {
  for (p in hs_problems[c("hs14", "hs35", "hs71")]) {
    neg <- hs_args(p)
    min_r <- do.call("kestrel", neg)
    pos <- neg
    fn <- p$fn
    grad <- p$gr
    pos$fn <- function(x) -fn(x)
    pos$gr <- function(x) -grad(x)
    pos$control <- list(fnscale = -1)
    max_r <- do.call("kestrel", pos)
    expect_identical(max_r$convergence, 0L)
    expect_equal(max_r$par, min_r$par, tolerance = 1e-7)
    expect_equal(max_r$value, -min_r$value, tolerance = 1e-10)
    expect_equal(max_r$multipliers, min_r$multipliers, tolerance = 1e-6)
  }
  # A large objective that is bounded is not taken for unbounded.
  r <- kestrel(0, function(x) -1e13 * x, function(x) -1e13, upper = 1)
  expect_identical(r$convergence, 0L)
  expect_equal(r$par, 1)
  # The unbounded test speaks of the user's direction.
  r <- kestrel(c(0, 0), function(x) x[1] + x[2], control = list(fnscale = -1))
  expect_identical(r$convergence, 6L)
  expect_match(r$message, "unbounded above")
})

test_that("the help page documents every control entry and no other", {
  rd <- tools::Rd_db("rivulet")[["kestrel.Rd"]]
  skip_if(is.null(rd), "help pages not installed")
  txt <- paste(as.character(rd), collapse = "")
  items <- regmatches(txt, gregexpr("\\\\item\\{\\\\code\\{[A-Za-z0-9_]+\\}(, \\\\code\\{[A-Za-z0-9_]+\\})*\\}",
                                    txt))[[1]]
  documented <- unlist(regmatches(items, gregexpr("(?<=\\\\code\\{)[A-Za-z0-9_]+", items,
                                                  perl = TRUE)))
  expect_setequal(documented, names(rivulet:::kestrel_control_defaults()))
})
