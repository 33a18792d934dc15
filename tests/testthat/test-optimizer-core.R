# Regressions of the optimizer core that reproduce from R through kestrel().

# Runs expr under an elapsed-time limit, so that a run that never returns
# fails the test instead of hanging the suite.  The optimizer checks for
# interrupts (and so for the limit) within its QP steps as well.
within_seconds <- function(seconds, expr) {
  setTimeLimit(elapsed = seconds, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  expr
}

test_that("a QP over three scaled copies of one constraint returns", {
  # Once cycled forever in the dual QP: partial steps of about 3e-18 that
  # raised the QP objective by a few ulps, between duplicated constraints.
  Q <- matrix(c(-1.8668004766493824, 0.003619624865965454,
                0.003619624865965454, 0.87327030443075682), 2)
  cc <- c(1.6887434295260957, 0.42641323825865873)
  P <- matrix(c(0.28220639978538231, 0.050704127610924798,
                0.050704127610924798, -0.20919934068989304), 2)
  b <- c(-0.5557440940662306, 0.70128317588280442)
  lo <- -0.95501059647523012
  hi <- -0.21796994599439479
  s <- c(1, 2, 4)
  g <- function(x) 0.5 * sum(x * (P %*% x)) + sum(b * x)
  r <- within_seconds(60, suppressWarnings(kestrel(
    c(1.9834923888515332, -2.9933782428455582),
    fn = function(x) 0.5 * sum(x * (Q %*% x)) + sum(cc * x),
    gr = function(x) drop(Q %*% x) + cc,
    con = function(x) s * g(x),
    con_jac = function(x) s %o% (drop(P %*% x) + b),
    con_lower = s * lo, con_upper = s * hi)))
  expect_s3_class(r, "kestrel")
  # The objective is unbounded below on the feasible set (Q is indefinite):
  # no success may be claimed.
  expect_true(r$convergence != 0)
  expect_false(r$success)
  expect_true(all(is.finite(r$par)))
})

test_that("a problem too large for memory is refused with its size", {
  # n = 1e5: the dense QP matrices of order 2n + 1 alone take 640 GB.
  expect_error(kestrel(numeric(1e5), function(x) sum(x^2)),
               "needs about [0-9.]+ GB of memory")
})

test_that("a large iteration limit costs nothing up front", {
  # The accounting table grows with the iterations; the run sees all rows.
  r <- kestrel(c(-1.2, 1), function(x) 100 * (x[2] - x[1]^2)^2 + (1 - x[1])^2,
               control = list(maxit = 1e6))
  expect_equal(r$convergence, 0L)
  expect_equal(r$par, c(1, 1), tolerance = 1e-4)
})

test_that("a range of subnormal width ends like a narrow range, naming the variable", {
  f <- function(x) sum((x - 1)^2)
  for (up in c(5e-324, 1e-323, 1e-320, 1e-12)) {
    tiny <- up / 4 == 0
    warned <- character()
    r <- withCallingHandlers(
      kestrel(c(0.5, 1), f, lower = c(-1, 0), upper = c(2, up)),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    expect_identical(any(grepl("bounds of variable 2 are only .* apart", warned)), tiny)
    # The optimizer's own code, as for a narrow range: a solution (0, 2) at
    # the upper bound, or -4 (no progress); never the fatal error.
    expect_true(r$code %in% c(0L, 2L, -4L), info = format(up))
    if (r$code != -4L) expect_equal(r$par[1], 1, tolerance = 1e-4, info = format(up))
    expect_true(r$par[2] >= 0 && r$par[2] <= up, info = format(up))
  }
})
