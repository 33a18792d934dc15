# Fourteen problems of the Hock-Schittkowski collection (W. Hock and
# K. Schittkowski, Test examples for nonlinear programming codes, Springer,
# 1981) in the form kestrel() takes them: bounds, linear constraints as rows
# of A, nonlinear constraints as a vector function with its Jacobian; an
# equality has equal lower and upper values.  fstar is the optimal value,
# xstar the solution where the problem determines it (NULL otherwise).
# Also read by bench/hs.R.

hs_problems <- list(
  hs1 = list(
    par = c(-2, 1),
    fn = function(x) 100 * (x[2] - x[1]^2)^2 + (1 - x[1])^2,
    gr = function(x) c(-400 * x[1] * (x[2] - x[1]^2) - 2 * (1 - x[1]),
                       200 * (x[2] - x[1]^2)),
    lower = c(-Inf, -1.5),
    fstar = 0, xstar = c(1, 1)),
  hs3 = list(
    par = c(10, 1),
    fn = function(x) x[2] + 1e-5 * (x[2] - x[1])^2,
    gr = function(x) c(-2e-5 * (x[2] - x[1]), 1 + 2e-5 * (x[2] - x[1])),
    lower = c(-Inf, 0),
    # x1 is barely determined (the objective is flat in it to 1e-5).
    fstar = 0, xstar = NULL),
  hs4 = list(
    par = c(1.125, 0.125),
    fn = function(x) (x[1] + 1)^3 / 3 + x[2],
    gr = function(x) c((x[1] + 1)^2, 1),
    lower = c(1, 0),
    fstar = 8 / 3, xstar = c(1, 0)),
  hs5 = list(
    par = c(0, 0),
    fn = function(x) sin(x[1] + x[2]) + (x[1] - x[2])^2 - 1.5 * x[1] + 2.5 * x[2] + 1,
    gr = function(x) c(cos(x[1] + x[2]) + 2 * (x[1] - x[2]) - 1.5,
                       cos(x[1] + x[2]) - 2 * (x[1] - x[2]) + 2.5),
    lower = c(-1.5, -3), upper = c(4, 3),
    fstar = -sqrt(3) / 2 - pi / 3, xstar = c(0.5 - pi / 3, -0.5 - pi / 3)),
  hs6 = list(
    par = c(-1.2, 1),
    fn = function(x) (1 - x[1])^2,
    gr = function(x) c(-2 * (1 - x[1]), 0),
    con = function(x) 10 * (x[2] - x[1]^2),
    con_jac = function(x) matrix(c(-20 * x[1], 10), 1),
    con_lower = 0, con_upper = 0,
    fstar = 0, xstar = c(1, 1)),
  hs14 = list(
    par = c(2, 2),
    fn = function(x) (x[1] - 2)^2 + (x[2] - 1)^2,
    gr = function(x) c(2 * (x[1] - 2), 2 * (x[2] - 1)),
    A = matrix(c(1, -2), 1), lin_lower = -1, lin_upper = -1,
    con = function(x) 1 - x[1]^2 / 4 - x[2]^2,
    con_jac = function(x) matrix(c(-x[1] / 2, -2 * x[2]), 1),
    con_lower = 0,
    fstar = 9 - 23 * sqrt(7) / 8, xstar = c((sqrt(7) - 1) / 2, (sqrt(7) + 1) / 4)),
  hs21 = list(
    par = c(-1, -1),  # outside the bounds
    fn = function(x) 0.01 * x[1]^2 + x[2]^2 - 100,
    gr = function(x) c(0.02 * x[1], 2 * x[2]),
    lower = c(2, -50), upper = c(50, 50),
    A = matrix(c(10, -1), 1), lin_lower = 10,
    fstar = -99.96, xstar = c(2, 0)),
  hs28 = list(
    par = c(-4, 1, 1),
    fn = function(x) (x[1] + x[2])^2 + (x[2] + x[3])^2,
    gr = function(x) c(2 * (x[1] + x[2]), 2 * (x[1] + x[2]) + 2 * (x[2] + x[3]),
                       2 * (x[2] + x[3])),
    A = matrix(c(1, 2, 3), 1), lin_lower = 1, lin_upper = 1,
    fstar = 0, xstar = c(0.5, -0.5, 0.5)),
  hs35 = list(
    par = c(0.5, 0.5, 0.5),
    fn = function(x) 9 - 8 * x[1] - 6 * x[2] - 4 * x[3] + 2 * x[1]^2 + 2 * x[2]^2 +
      x[3]^2 + 2 * x[1] * x[2] + 2 * x[1] * x[3],
    gr = function(x) c(-8 + 4 * x[1] + 2 * x[2] + 2 * x[3], -6 + 4 * x[2] + 2 * x[1],
                       -4 + 2 * x[3] + 2 * x[1]),
    lower = 0,
    A = matrix(c(1, 1, 2), 1), lin_upper = 3,
    fstar = 1 / 9, xstar = c(4 / 3, 7 / 9, 4 / 9)),
  hs39 = list(
    par = c(2, 2, 2, 2),
    fn = function(x) -x[1],
    gr = function(x) c(-1, 0, 0, 0),
    con = function(x) c(x[2] - x[1]^3 - x[3]^2, x[1]^2 - x[2] - x[4]^2),
    con_jac = function(x) rbind(c(-3 * x[1]^2, 1, -2 * x[3], 0),
                                c(2 * x[1], -1, 0, -2 * x[4])),
    con_lower = 0, con_upper = 0,
    fstar = -1, xstar = c(1, 1, 0, 0)),
  hs43 = list(
    par = c(0, 0, 0, 0),
    fn = function(x) x[1]^2 + x[2]^2 + 2 * x[3]^2 + x[4]^2 - 5 * x[1] - 5 * x[2] -
      21 * x[3] + 7 * x[4],
    gr = function(x) c(2 * x[1] - 5, 2 * x[2] - 5, 4 * x[3] - 21, 2 * x[4] + 7),
    con = function(x) c(
      8 - x[1]^2 - x[2]^2 - x[3]^2 - x[4]^2 - x[1] + x[2] - x[3] + x[4],
      10 - x[1]^2 - 2 * x[2]^2 - x[3]^2 - 2 * x[4]^2 + x[1] + x[4],
      5 - 2 * x[1]^2 - x[2]^2 - x[3]^2 - 2 * x[1] + x[2] + x[4]),
    con_jac = function(x) rbind(
      c(-2 * x[1] - 1, -2 * x[2] + 1, -2 * x[3] - 1, -2 * x[4] + 1),
      c(-2 * x[1] + 1, -4 * x[2], -2 * x[3], -4 * x[4] + 1),
      c(-4 * x[1] - 2, -2 * x[2] + 1, -2 * x[3], 1)),
    con_lower = 0,
    fstar = -44, xstar = c(0, 1, 2, -1)),
  hs71 = list(
    par = c(1, 5, 5, 1),
    fn = function(x) x[1] * x[4] * (x[1] + x[2] + x[3]) + x[3],
    gr = function(x) c(x[4] * (2 * x[1] + x[2] + x[3]), x[1] * x[4], x[1] * x[4] + 1,
                       x[1] * (x[1] + x[2] + x[3])),
    lower = 1, upper = 5,
    con = function(x) c(prod(x), sum(x^2)),
    con_jac = function(x) rbind(c(x[2] * x[3] * x[4], x[1] * x[3] * x[4],
                                  x[1] * x[2] * x[4], x[1] * x[2] * x[3]),
                                2 * x),
    con_lower = c(25, 40), con_upper = c(Inf, 40),
    fstar = 17.0140173, xstar = c(1, 4.7429994, 3.8211503, 1.3794082)),
  hs76 = list(
    par = c(0.5, 0.5, 0.5, 0.5),
    fn = function(x) x[1]^2 + x[2]^2 / 2 + x[3]^2 + x[4]^2 / 2 - x[1] * x[3] +
      x[3] * x[4] - x[1] - 3 * x[2] + x[3] - x[4],
    gr = function(x) c(2 * x[1] - x[3] - 1, x[2] - 3, 2 * x[3] - x[1] + x[4] + 1,
                       x[4] + x[3] - 1),
    lower = 0,
    A = rbind(c(1, 2, 1, 1), c(3, 1, 2, -1), c(0, 1, 4, 0)),
    lin_lower = c(-Inf, -Inf, 1.5), lin_upper = c(5, 4, Inf),
    fstar = -103 / 22, xstar = c(3 / 11, 23 / 11, 0, 6 / 11)),
  hs100 = list(
    par = c(1, 2, 0, 4, 0, 1, 1),
    fn = function(x) (x[1] - 10)^2 + 5 * (x[2] - 12)^2 + x[3]^4 + 3 * (x[4] - 11)^2 +
      10 * x[5]^6 + 7 * x[6]^2 + x[7]^4 - 4 * x[6] * x[7] - 10 * x[6] - 8 * x[7],
    gr = function(x) c(2 * (x[1] - 10), 10 * (x[2] - 12), 4 * x[3]^3, 6 * (x[4] - 11),
                       60 * x[5]^5, 14 * x[6] - 4 * x[7] - 10, 4 * x[7]^3 - 4 * x[6] - 8),
    con = function(x) c(
      127 - 2 * x[1]^2 - 3 * x[2]^4 - x[3] - 4 * x[4]^2 - 5 * x[5],
      282 - 7 * x[1] - 3 * x[2] - 10 * x[3]^2 - x[4] + x[5],
      196 - 23 * x[1] - x[2]^2 - 6 * x[6]^2 + 8 * x[7],
      -4 * x[1]^2 - x[2]^2 + 3 * x[1] * x[2] - 2 * x[3]^2 - 5 * x[6] + 11 * x[7]),
    con_jac = function(x) rbind(
      c(-4 * x[1], -12 * x[2]^3, -1, -8 * x[4], -5, 0, 0),
      c(-7, -3, -20 * x[3], -1, 1, 0, 0),
      c(-23, -2 * x[2], 0, 0, 0, -12 * x[6], 8),
      c(-8 * x[1] + 3 * x[2], -2 * x[2] + 3 * x[1], -4 * x[3], 0, 0, -5, 11)),
    con_lower = 0,
    fstar = 680.6300573,
    xstar = c(2.330502, 1.951372, -0.4775363, 4.365726, -0.6244870, 1.038131, 1.594227))
)

# The arguments of kestrel() for a problem; derivatives selects which of gr
# and con_jac are passed ("both", "none", "gr" or "con_jac").
hs_args <- function(p, derivatives = "both", control = list()) {
  args <- p[intersect(names(p), c("par", "fn", "lower", "upper", "A", "lin_lower",
                                  "lin_upper", "con", "con_lower", "con_upper"))]
  if (derivatives %in% c("both", "gr")) args$gr <- p$gr
  if (derivatives %in% c("both", "con_jac")) args$con_jac <- p$con_jac
  args$control <- control
  args
}

# Largest violation of any bound or constraint of problem p at x, from the
# problem's own definitions.
hs_violation <- function(p, x) {
  viol <- function(v, lo, hi) {
    if (is.null(lo)) lo <- -Inf
    if (is.null(hi)) hi <- Inf
    pmax(0, lo - v, v - hi)
  }
  v <- viol(x, p$lower, p$upper)
  if (!is.null(p$A)) v <- c(v, viol(drop(p$A %*% x), p$lin_lower, p$lin_upper))
  if (!is.null(p$con)) v <- c(v, viol(p$con(x), p$con_lower, p$con_upper))
  max(v)
}
