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
    expect_true(r$convergence >= 0 && r$convergence <= 7, info = info)
    expect_true(r$feasible, info = info)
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
  variants <- list(list("none", 3L), list("none", 2L), list("gr", 3L), list("con_jac", 3L))
  for (v in variants) {
    for (nm in names(hs_problems)) {
      p <- hs_problems[[nm]]
      if (v[[1]] != "none" && is.null(p$con)) next
      r <- solve_hs(p, v[[1]], list(difftype = v[[2]]))
      info <- sprintf("%s, derivatives %s, scheme %d: code %d, %s", nm, v[[1]], v[[2]],
                      r$convergence, r$message)
      expect_true(r$convergence >= 0 && r$convergence <= 7, info = info)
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
  expect_named(r, c("par", "value", "convergence", "message", "iterations", "counts",
                    "multipliers", "constraints", "lagrangian_norm", "violation",
                    "feasible"))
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
  expect_output(print(r), "code 0, KT-conditions satisfied.*\\[feasible\\]")
  expect_output(print(r), "fn [0-9]+, gr [0-9]+, con [0-9]+, con_jac [0-9]+")
})

test_that("a regular end at an infeasible point is not shown as success", {
  # x1^2 + x2^2 <= 1 and x1 >= 2 exclude each other.
  f <- function(x) sum((x - 3)^2)
  r <- kestrel(c(0, 0), f, A = c(1, 0), lin_lower = 2,
               con = function(x) sum(x^2), con_upper = 1)
  expect_false(r$feasible)
  expect_gt(r$violation, 0.5)
  expect_equal(r$value, f(r$par))
  expect_output(print(r), "NOT feasible: constraint violation")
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
    list(list(gr = function(x) c(NaN, 1)), "'gr'.*NaN"),
    list(list(gr = function(x) c(NA, NA)), "'gr' returned NA"),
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
    expect_error(do.call("kestrel", args), cs[[2]], info = deparse(cs[[1]]))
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
    r <- do.call("kestrel", args)
    expect_identical(r$convergence, cs$code)
    expect_identical(r$message, unname(texts[as.character(cs$code)]))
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
  # kestrel() itself calls con once before the run (for its length) and once
  # after it (for the constraint values).
  p <- hs_problems$hs6
  f <- counter(p$fn); g <- counter(p$gr); cc <- counter(p$con); j <- counter(p$con_jac)
  r <- kestrel(p$par, f$f, g$f, con = cc$f, con_jac = j$f, con_lower = 0, con_upper = 0)
  expect_equal(unname(r$counts), c(f$calls, g$calls, cc$calls - 2, j$calls))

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
    r <- do.call("kestrel", c(list(fn = f), cs$args))
    expect_true(r$convergence >= -10 && r$convergence <= 8, info = nm)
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
  expect_warning(r <- kestrel(c(0, 0), f, con = function(x) sum(x^2), con_upper = -1),
                 "'fn' could not be evaluated at the final point: fn undefined here")
  expect_false(r$feasible)
  expect_identical(r$value, NA_real_)
})

test_that("nothing is printed or written without trace; trace writes both", {
  dir <- tempfile("kestrel-trace")
  dir.create(dir)
  old <- setwd(dir)
  on.exit({
    setwd(old)
    unlink(dir, recursive = TRUE)
  })
  p <- hs_problems$hs35
  expect_silent(solve_hs(p))
  expect_length(list.files(dir), 0)

  expect_output(r <- solve_hs(p, control = list(trace = TRUE, name = "hs-35 run")),
                "^ +1 fx=")
  expect_setequal(list.files(dir), c("hsx35xxx.mes", "hsx35xxx.pro"))
  pro <- readLines(file.path(dir, "hsx35xxx.pro"))
  expect_true(any(grepl("termination reason", pro)))
  expect_true(any(grepl(trimws(r$message), pro, fixed = TRUE)))

  expect_warning(solve_hs(p, control = list(te2 = TRUE)), "only with trace = TRUE")
})
