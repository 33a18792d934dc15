# kestrel(): measured scaling, the first-order test behind a success, the
# feasibility verdict, the trace's first line and summary() (issue 22).

test_that("an objective multiplied by 1e-20 .. 1e20 gives the same code and solution", {
  c0 <- c(1, -2, 0.5)
  for (s in c(1e-20, 1e-12, 1e-8, 1e-4, 1, 1e4, 1e8, 1e12, 1e20)) {
    r <- kestrel(c(0, 0, 0), function(x) s * sum((x - c0)^2), function(x) 2 * s * (x - c0))
    expect_identical(r$convergence, 0L, info = format(s))
    expect_equal(r$par, c0, tolerance = 1e-8, info = format(s))
    # Without gradient (forward differences) as well.
    r <- kestrel(c(0, 0, 0), function(x) s * sum((x - c0)^2))
    expect_identical(r$convergence, 0L, info = format(s))
    expect_equal(r$par, c0, tolerance = 1e-6, info = format(s))
  }
})

test_that("variables multiplied by 1e-6 .. 1e6 give the same code and solution", {
  c0 <- c(1, -2, 0.5)
  for (k in c(1e-6, 1e-3, 1, 1e3, 1e6)) {
    # From 0 without bounds: no size but the objective's own.
    r <- kestrel(c(0, 0, 0), function(x) sum((x / k - c0)^2), function(x) 2 * (x / k - c0) / k)
    expect_identical(r$convergence, 0L, info = format(k))
    expect_equal(r$par / k, c0, tolerance = 1e-8, info = format(k))
    # With bounds and a linear constraint scaled alike: x1 + x2 + x3 >= 0.2 k.
    r <- kestrel(k * c(0.1, 0.1, 0.1), function(x) sum((x / k - c0)^2), lower = -3 * k,
                 upper = 3 * k, A = c(1, 1, 1), lin_lower = 0.2 * k)
    expect_identical(r$convergence, 0L, info = format(k))
    expect_equal(r$par / k, c0 + (0.2 - sum(c0)) / 3, tolerance = 1e-6, info = format(k))
  }
})

test_that("the scale factors used are reported and can be given", {
  r <- kestrel(c(1e6, 1e-6), function(x) sum((x / c(1e6, 1e-6) - 2)^2), lower = 0)
  expect_identical(r$convergence, 0L)
  expect_equal(unname(r$par), c(2e6, 2e-6), tolerance = 1e-7)
  expect_equal(unname(log2(r$scaling$xsc)), round(log2(c(1e6, 1e-6))))
  expect_true(all(r$scaling$measured))
  # Given factors replace the measured ones.
  r <- kestrel(c(1, 1), function(x) sum((x - 2)^2), A = c(1, 1), lin_upper = 3,
               control = list(xsc = c(2, 4), fnscale = 8, consc = 16))
  expect_identical(unname(r$scaling$xsc), c(2, 4))
  expect_identical(r$scaling$fnscale, 8)
  expect_identical(unname(r$scaling$consc), 16)
  expect_false(any(r$scaling$measured))
  expect_equal(unname(r$par), c(1.5, 1.5), tolerance = 1e-6)
  expect_error(kestrel(c(1, 1), function(x) sum(x^2), control = list(consc = 1)),
               "'control\\$consc' is given for a problem without constraints")
  expect_error(kestrel(c(1, 1), function(x) sum(x^2), A = c(1, 1), lin_upper = 3,
                       control = list(consc = c(1, 2))), "'control\\$consc' must be one number or 1")
  expect_error(kestrel(c(1, 1), function(x) sum(x^2), A = c(1, 1), lin_upper = 3,
                       control = list(consc = -1)), "'control\\$consc' must contain positive")
})

test_that("a start far from 1 in size is accepted (hs54)", {
  h <- function(x) ((x[1] - 1e4)^2 / 6.4e7 + (x[1] - 1e4) * (x[2] - 1) / 2e4 + (x[2] - 1)^2) / 0.96 +
    (x[3] - 2e6)^2 / 4.9e13 + (x[4] - 10)^2 / 2.5e3 + (x[5] - 1e-3)^2 / 2.5e-3 +
    (x[6] - 1e8)^2 / 2.5e17
  r <- kestrel(c(6e3, 1.5, 4e6, 2, 3e-3, 5e7), function(x) -exp(-h(x) / 2),
               lower = c(0, -10, 0, 0, -1, 0), upper = c(2e4, 10, 1e7, 20, 1, 2e8),
               A = c(1, 4e3, 0, 0, 0, 0), lin_lower = 1.76e4, lin_upper = 1.76e4)
  expect_identical(r$convergence, 0L)
  expect_equal(r$value, -exp(-27 / 280), tolerance = 1e-8)
  expect_equal(unname(r$par[1:2]), c(91600 / 7, 79 / 70), tolerance = 1e-4)
})

test_that("no success is claimed where the first-order test fails", {
  # The optimizer's own test is absolute; kestrel()'s verdict is relative.
  # A success always comes with the measures of the test below 100 epsx.
  p <- hs_problems$hs71
  r <- do.call("kestrel", hs_args(p))
  expect_identical(r$convergence, 0L)
  expect_true(all(r$kkt <= 100 * 1e-5))
  # A given factor that makes the start look optimal to the optimizer (an
  # objective of 1e-9 with fnscale = 1, the old default): the optimizer
  # stops at once with its code 0, twice more from the same point, and the
  # result says that the first-order conditions do not hold there.
  c0 <- c(1, -2, 0.5)
  r <- kestrel(c(0, 0, 0), function(x) 1e-9 * sum((x - c0)^2), function(x) 2e-9 * (x - c0),
               control = list(fnscale = 1))
  expect_identical(r$code, 0L)
  expect_identical(r$convergence, 3L)
  expect_identical(r$restarts, 2L)
  expect_match(r$message, "first-order conditions do not hold: the Lagrangian's gradient is")
  # Measured, the same objective is solved.
  r <- kestrel(c(0, 0, 0), function(x) 1e-9 * sum((x - c0)^2), function(x) 2e-9 * (x - c0))
  expect_identical(r$convergence, 0L)
  expect_equal(r$par, c0, tolerance = 1e-8)
  # With a tiny iteration budget per run nothing is claimed.
  r <- kestrel(c(-1.2, 1), function(x) 100 * (x[2] - x[1]^2)^2 + (1 - x[1])^2,
               control = list(maxit = 5))
  expect_false(r$success)
})

test_that("bounds far from the iterates stay out of the working set (maximum entropy)", {
  for (n in c(50, 200)) {
    i <- seq_len(n) / n
    A <- rbind(1, i, i^2, i^3)
    w <- exp(2 * i - 6 * i^2 + 3 * i^3)
    pstar <- w / sum(w)
    b <- drop(A %*% pstar)
    r <- kestrel(rep(1 / n, n), function(x) sum(x * log(x)), function(x) log(x) + 1,
                 lower = 1e-12, A = A, lin_lower = b, lin_upper = b)
    expect_identical(r$convergence, 0L, info = n)
    expect_lt(abs(r$value - sum(pstar * log(pstar))), 1e-8 * abs(sum(pstar * log(pstar))))
    expect_identical(r$working_set_bounds[["max"]], 0)
  }
})

test_that("constraints that admit no feasible point are said to", {
  f <- function(x) sum((x - 3)^2)
  # Inconsistent linear equalities: the phase-one problem decides.
  expect_warning(r <- kestrel(c(0, 0), f, A = rbind(c(1, 1), c(2, 2)), lin_lower = c(1, 3),
                              lin_upper = c(1, 3)), "not feasible")
  expect_identical(r$convergence, 2L)
  expect_match(r$message, "^the constraints admit no feasible point: the smallest violation found is")
  expect_false(grepl("directional derivative", r$message))
  expect_equal(r$least_violation, r$violation)
  # Two incompatible nonlinear equalities: a local minimum of the violation.
  expect_warning(r <- kestrel(c(0.5, 0.5), f,
                              con = function(x) c(sum(x^2) - 1, sum(x^2) - 4),
                              con_lower = 0, con_upper = 0), "not feasible")
  expect_identical(r$convergence, 2L)
  expect_match(r$message, "^the constraints admit no feasible point \\(locally\\)")
  expect_equal(r$least_violation, 3, tolerance = 1e-6)
  # A bound and a linear equality that exclude each other.
  expect_warning(r <- kestrel(c(0, 0), f, lower = 0, upper = 0.2, A = c(1, 1), lin_lower = 1,
                              lin_upper = 1), "not feasible")
  expect_match(r$message, "admit no feasible point: the smallest violation found is 0.6")
  # A feasible problem whose run ends infeasible is solved from the
  # phase-one point: x1 >= 2 with a start deep in the restoration phase.
  r <- kestrel(c(-50, 50), f, A = c(1, 0), lin_lower = 2, con = function(x) x[2]^2,
               con_upper = 100, control = list(maxit = 200))
  expect_true(r$feasible)
})

test_that("the trace's first line shows '-' or a real value", {
  p <- hs_problems$hs71
  out <- capture.output(r <- do.call("kestrel", hs_args(p, control = list(trace = 1))))
  first <- strsplit(trimws(out[2]), " +")[[1]]
  expect_length(first, 5L)
  expect_true(first[4] == "-" || (is.finite(as.numeric(first[4])) && as.numeric(first[4]) < 1e300))
  vals <- suppressWarnings(as.numeric(unlist(lapply(strsplit(trimws(out[grepl("^ +[0-9]+ ", out)]), " +"),
                                                    `[`, 4))))
  expect_true(all(is.na(vals) | vals < 1e300))
})

test_that("summary() gives status, objective, violation, active set, scaling and counts", {
  r <- kestrel(c(2, 2), function(x) (x[1] - 1)^2 + (x[2] - 2)^2, lower = c(0, -Inf),
               A = rbind(budget = c(1, 1)), lin_upper = 2,
               con = function(x) c(curve = x[1]^2 - x[2]), con_upper = 0)
  s <- summary(r)
  expect_s3_class(s, "summary.kestrel")
  expect_identical(s$status, r$status)
  expect_true("budget" %in% s$active$restriction)
  expect_equal(s$active$multiplier[s$active$restriction == "budget"],
               r$multipliers["budget", "upper"])
  expect_identical(s$active$side[s$active$restriction == "budget"], "upper")
  out <- capture.output(print(s))
  expect_match(out[1], "^kestrel: solution \\(convergence 0")
  expect_true(any(grepl("^active restrictions:", out)))
  expect_true(any(grepl("budget +linear", out)))
  expect_true(any(grepl("^scaling: xsc .*measured.*fnscale", out)))
  expect_true(any(grepl("^iterations: [0-9]+; evaluations: fn", out)))
  # An equality's multiplier has either sign: its side says it is one.
  hs <- kestrel(c(1, 5, 5, 1), function(x) x[1] * x[4] * sum(x[1:3]) + x[3], lower = 1,
                upper = 5, con = function(x) c(prod(x), sum(x^2)), con_lower = c(25, 40),
                con_upper = c(Inf, 40))
  expect_identical(unname(hs$equality), c(rep(FALSE, 5), TRUE))
  a <- summary(hs)$active
  expect_identical(a$side[a$restriction == "con2"], "equality")
  expect_identical(a$side[a$restriction == "con1"], "lower")
})

# The QP min 0.5 w'Sw - c'w, sum(w) = 1, w >= 0 solved exactly: for every
# set of weights at 0, the equality-constrained solution on the others; the
# one that is feasible with multipliers of the right sign.
exact_qp <- function(S, c) {
  k <- length(c)
  for (m in 0:(2^k - 2)) {
    zero <- bitwAnd(m, 2^(seq_len(k) - 1)) > 0
    f <- which(!zero)
    K <- rbind(cbind(S[f, f, drop = FALSE], 1), c(rep(1, length(f)), 0))
    sol <- solve(K, c(c[f], 1))
    w <- numeric(k)
    w[f] <- sol[seq_along(f)]
    lambda <- sol[length(f) + 1]
    mult <- drop(S %*% w) - c + lambda  # K has +lambda: S w + lambda = c on the free set
    if (all(w >= -1e-14) && all(mult[zero] >= -1e-14)) return(w)
  }
  stop("no solution")
}

test_that("a portfolio's weights agree with the QP solution", {
  for (seed in 1:5) {
    set.seed(seed)
    mu <- runif(5, 0.0002, 0.001)
    R <- matrix(rnorm(250 * 5, sd = 0.02), 250, 5) + rep(mu, each = 250)
    S <- cov(R)
    qp <- exact_qp(S, 0.5 * mu)
    r <- kestrel(rep(0.2, 5), function(w) 0.5 * sum(w * (S %*% w)) - 0.5 * sum(mu * w),
                 function(w) drop(S %*% w) - 0.5 * mu, lower = 0, A = rep(1, 5), lin_lower = 1,
                 lin_upper = 1)
    expect_identical(r$convergence, 0L)
    expect_lt(max(abs(r$par - qp)), 1e-6)
  }
})

test_that("variables with no size at the start get one from A or from the solution", {
  # f(0) = 0 at the start 0 without bounds: nothing gives the variables a
  # size but the solution (about 1e-6); with difference gradients a run in
  # units of 1 is inaccurate, the run from its end point is not.
  H <- diag(c(1, 2, 3))
  cc <- c(1, -1, 0.5)
  k <- 1e-6
  f <- function(y) { x <- y / k; 1e13 * (0.5 * sum(x * (H %*% x)) - sum(cc * x)) }
  r <- kestrel(c(0, 0, 0), f)
  expect_identical(r$convergence, 0L)
  expect_equal(r$par / k, solve(H, cc), tolerance = 1e-6)
  expect_gte(r$restarts, 1L)
  # With a linear constraint, its row says how large the variables are.
  r <- kestrel(c(0, 0, 0), f, A = c(1, 1, 1) / k, lin_lower = 1)
  expect_identical(r$convergence, 0L)
  expect_equal(sum(r$par) / k, 1, tolerance = 1e-6)
  expect_true(all(r$scaling$xsc < 1e-5))
})

test_that("a start at a minimum whose objective is 0 is a success with difference gradients", {
  # The difference gradient there is of the size of its rounding: neither
  # the objective's factor nor the first-order test may take it for the
  # problem's scale.
  cases <- list(list(par = c(1, 0), fn = function(x) (x[1] - 1)^2 + x[2]^2),
                list(par = c(1, 0), fn = function(x) (x[1] - 1)^4 + x[2]^2),
                list(par = 1, fn = function(x) log(x)^2))
  for (cs in cases) {
    r <- kestrel(cs$par, cs$fn)
    expect_identical(r$convergence, 0L)
    expect_equal(r$par, cs$par, tolerance = 1e-8)
  }
})
