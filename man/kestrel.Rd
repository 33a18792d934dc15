\name{kestrel}
\alias{kestrel}
\alias{print.kestrel}
\title{Nonlinear Programming by Sequential Quadratic Programming}
\description{
  Minimises a smooth function of several variables subject to bounds on the
  variables, linear equality and inequality constraints and nonlinear
  equality and inequality constraints, with the SQP method that
  \code{\link{rivulet}} uses internally: an exact penalty function with
  adaptive weights, an active-set strategy with a projected quasi-Newton
  (BFGS) step, a regularised quadratic subproblem as fallback, and a
  step-size search.  Derivatives are analytic when supplied and finite
  differences otherwise.
}
\usage{
kestrel(par, fn, gr = NULL, \dots, lower = -Inf, upper = Inf,
        A = NULL, lin_lower = -Inf, lin_upper = Inf,
        con = NULL, con_jac = NULL, con_lower = -Inf, con_upper = Inf,
        control = list())

\method{print}{kestrel}(x, digits = max(3L, getOption("digits") - 3L), \dots)
}
\arguments{
  \item{par}{the start point: a numeric vector of length \eqn{n \ge 1}{n >= 1}
    with finite values less than 1e20 in magnitude.  Its names, if any, are
    kept on the vector handed to the functions, on the solution and on the
    rows of \code{multipliers}.  A start outside the bounds is moved inside
    them first.}
  \item{fn}{the objective: a function \code{fn(x, \dots)} returning one
    number.}
  \item{gr}{the gradient of \code{fn}: a function \code{gr(x, \dots)}
    returning a vector of length \eqn{n}, or \code{NULL} for finite
    differences.}
  \item{\dots}{further arguments passed to \code{fn}, \code{gr}, \code{con}
    and \code{con_jac}.}
  \item{lower, upper}{bounds on the variables, each one number (recycled) or
    \eqn{n} numbers; \code{-Inf} and \code{Inf} mean no bound.  A variable
    with equal bounds is fixed.  The optimizer's infinity is 1e20: bounds of
    that magnitude or more mean no bound, so a lower bound must be less than
    1e20 and an upper bound greater than -1e20.  The same holds for the
    bounds of the constraints.  \code{NULL} or a vector of length 0 stands
    for the default.}
  \item{A}{linear constraints: an \eqn{m \times n}{m x n} numeric matrix (a
    vector of length \eqn{n} for one constraint; a data frame or a matrix of
    package \pkg{Matrix} is converted), or \code{NULL}.  Its row names, if
    any, label the constraints in the result.  The
    constraints are
    \code{lin_lower <= A \%*\% x <= lin_upper}; the optimizer uses them as
    linear constraints throughout, they are never evaluated through a
    function.}
  \item{lin_lower, lin_upper}{the bounds of the rows of \code{A}, each one
    number (recycled) or \eqn{m} numbers.  Equal values make an equality.
    Without \code{A} they may be given only at their defaults (\code{-Inf},
    \code{Inf}, \code{NULL}); the same holds for \code{con_lower} and
    \code{con_upper} without \code{con}.}
  \item{con}{nonlinear constraints: a function \code{con(x, \dots)} returning
    a numeric vector, or \code{NULL}.  Its length, fixed by one call before
    the run at \code{par} brought into its bounds, is the number of nonlinear
    constraints; its names, if any, label the constraints in the result.  The
    constraints are \code{con_lower <= con(x) <= con_upper}.}
  \item{con_jac}{the Jacobian of \code{con}: a function
    \code{con_jac(x, \dots)} returning the matrix with one row per constraint
    and one column per variable (a plain vector when there is only one
    constraint or only one variable), or \code{NULL} for finite
    differences.}
  \item{con_lower, con_upper}{the bounds of the values of \code{con}, each
    one number (recycled) or one per constraint.  Equal values make an
    equality.}
  \item{control}{a list of settings, see Details.  Unknown names are an
    error.}
  \item{x}{a result of \code{kestrel}.}
  \item{digits}{the number of significant digits to print.}
}
\details{
  \subsection{Control settings}{
  \describe{
    \item{\code{maxit}}{the largest number of iterations (default 4000, at
      most 1e6).}
    \item{\code{nstep}}{the largest number of trial step sizes in one
      step-size search (default 20, at least 2, at most 1000).}
    \item{\code{epsx}}{the termination tolerance of the optimality tests
      (default 1e-5).  Smaller values ask for more accurate solutions.}
    \item{\code{tau0}}{the largest constraint violation (sum of the
      violations) that the iterates may have (default 1).  A start point that
      violates the constraints by more first goes through a restoration
      phase that ignores the objective.}
    \item{\code{del0}}{the largest activity threshold: constraints closer
      than this to their bounds are treated as active (default
      \code{tau0 / 2}, then reduced to a quarter of the narrowest range
      between unequal bounds).}
    \item{\code{difftype}}{the difference scheme of numerical derivatives:
      1 forward differences (\eqn{n + 1} calls per gradient), 2 central
      differences (\eqn{2n} calls), 3 (the default) a sixth-order
      extrapolated scheme (\eqn{6n} calls).}
    \item{\code{epsfcn}}{the relative accuracy of the function values
      (default 1e-16); it sets the difference steps.}
    \item{\code{taubnd}}{the largest distance of a difference point from the
      current point in any variable (default 1).  Difference points may lie
      outside the bounds by at most this much, so functions should be
      defined there.}
    \item{\code{epsdif}}{the expected relative accuracy of the gradients
      (default 1e-8); with difference gradients it bounds the smallest
      activity threshold from below.}
    \item{\code{xsc}}{positive scale factors of the variables, one number or
      \eqn{n} (default 1).  The optimizer works in the variables
      \code{x / xsc}; choose factors of the size of the expected solution
      when the variables differ greatly in size.  Results are always in the
      original variables.}
    \item{\code{trace}}{\code{FALSE} (the default): nothing is printed and no
      file is written.  \code{TRUE}: one summary line per iteration is
      printed on the console, and the optimizer writes a message file and a
      protocol file with its full report into the current working
      directory.  The files are named from the first word of \code{name}:
      its first eight bytes, each one that is not an ASCII letter or digit
      replaced by \code{x} (so a non-ASCII character gives one \code{x} per
      byte of its UTF-8 encoding), padded with \code{x} to eight characters,
      with the extensions \file{.mes} and \file{.pro} (so the default name
      gives \file{kestrelx.mes} and \file{kestrelx.pro}).  Existing files of
      these names are replaced.}
    \item{\code{name}}{the problem's name, for the file names and the
      protocol (default \code{"kestrel"}).}
    \item{\code{te1}, \code{te2}, \code{te3}}{with \code{trace = TRUE}:
      \code{te1} adds the table of all iterations to the protocol (it is
      always added after a failure), \code{te2} writes a detailed trace of
      every iteration, \code{te3} adds matrices and gradients to it (only for
      problems with at most 100 variables and constraints).  Default
      \code{FALSE}.}
    \item{\code{intakt}}{with \code{trace = TRUE}: copy the trace and the
      final report to the console as well.  Default \code{FALSE}.}
  }}

  \subsection{Functions and failures}{
  The functions receive a new numeric vector at every call.  A value of
  \code{fn} that is \code{NA} (numeric or logical), \code{NaN} or infinite
  marks a point where the objective cannot be evaluated; so does such a value
  of a constraint.  At a trial point the optimizer then shortens the step; at
  the current point the run ends with code -9 (objective) or -10
  (constraints).  Derivatives must be finite: a non-finite value returned by
  \code{gr} or \code{con_jac} is an error.  An error (or an interrupt) inside any of the functions ends the run
  and is signalled again, as it was raised, from \code{kestrel}; warnings
  pass through.

  When only one of \code{gr} and \code{con_jac} is supplied, the other
  derivative is computed by finite differences.  A constraint that cannot be
  evaluated at a point of a difference Jacobian stops the run with an error
  that names the constraint; give \code{con_jac}, or keep \code{taubnd}
  small, when the constraints are defined only in part of the space.  An
  objective that cannot be evaluated at a point of a difference gradient
  spoils that gradient, and the run usually ends with a failure code; give
  \code{gr} in that case.  The functions are never called at a point with
  \code{NaN} or infinite coordinates: such a trial point counts as one where
  they cannot be evaluated.
  }

  \subsection{Scaling}{
  The tolerances are partly absolute, so the problem should be scaled to
  values of order one.  The optimality test compares the gradient of the
  Lagrangian in the optimizer's variables \code{x / xsc} with \code{epsx}
  times one plus the norm of the gradient of \code{fn}.  A gradient that is
  tiny in these variables, because the values of \code{fn} are tiny (say
  \code{1e-10 * f(x)}) or because the variables are large and \code{fn}
  changes little over a unit change of them, can pass this test at the start
  point.  Give \code{xsc} of the size of the variables and scale \code{fn}
  to values of order one.  Feasibility is judged by the sum of the
  constraint violations against a fixed tolerance (see \code{feasible}): a
  constraint multiplied by 1e-8 is met, in this sense, wherever it is
  violated by less than about 1e-6 in its own units.

  Difference steps are at most 0.01 in the problem's own variables,
  whatever \code{xsc}.  With difference derivatives, variables of size 1e12
  and more give inaccurate gradients, and from about 1e14 the step is lost
  to rounding: the gradient is zero (or \code{NaN} with forward
  differences) and the run can stop with a success code at a point that is
  no solution (an objective unbounded below, differenced, ends like this as
  well).  Give \code{gr}, or write \code{fn} in variables of moderate size.

  A variable whose bounds are closer than about 1e-7 times its scale factor
  (for instance \code{lower = 0, upper = 1e-9}) cannot be moved within them:
  the run ends at once, with code -4 or 2, where it started (a start outside
  the range is moved to its middle).
  Give that variable a scale factor of the width of its range
  (\code{xsc = 1e-9} here), or fix it.
  }

  \subsection{Termination codes}{
  \code{convergence} is the optimizer's termination code and \code{message}
  its text.  Codes 0 to 7 are regular ends: 0 and 1 mean that the first-order
  optimality (Karush-Kuhn-Tucker) conditions hold; 2 to 7 mean that the run
  could make no further progress (a very small directional derivative, a
  singular or ill-conditioned problem, no more change of the penalty
  function) and the point is usually, but not always, a solution.  Negative
  codes are failures: -1 and -2 step-size search failures, -3 too many
  iterations (\code{maxit}), -4 no descent direction, -5 to -8 failures of
  the quadratic subproblem, -9 and -10 functions that cannot be evaluated at
  the current point.  Code 8 would mean a stop requested by the problem.

  A regular end does not by itself mean that the constraints hold: problems
  without a feasible point, and inconsistent linear equalities, end with a
  regular or failure code at a point that is as feasible as the method could
  make it.  Always look at \code{feasible}, which \code{print} shows next to
  the message.
  }
}
\value{
  A list of class \code{"kestrel"} with
  \item{par}{the solution found (the last point), in the original variables.}
  \item{value}{\code{fn} at \code{par}.  When the run ended without the
    objective being evaluated at \code{par} (for instance in the search for a
    feasible point of an infeasible problem), \code{fn} is called once more
    there; should it fail, \code{value} is \code{NA} and a warning says
    why.}
  \item{convergence}{the termination code, an integer (see Details).}
  \item{message}{the termination text.}
  \item{iterations}{the number of iterations.}
  \item{counts}{a named integer vector of evaluation counts as the optimizer
    counts them: \code{fn} calls of the objective and \code{gr} gradient
    evaluations (analytic or by differences; the calls of \code{fn} made
    inside difference gradients are not counted), \code{con} and
    \code{con_jac} evaluations of constraint values and gradients, summed
    over the general constraints (linear ones, which the optimizer computes
    itself, included).  The calls of \code{con} made by \code{kestrel}
    before and after the run are not counted.}
  \item{multipliers}{the Lagrange multipliers: a matrix with one row per
    restriction (the variable bounds, then the rows of \code{A}, then the
    nonlinear constraints) and the columns \code{lower} and \code{upper} for
    the two sides of each.  At a solution
    \eqn{\nabla f = \sum_i (u_i^{lower} - u_i^{upper}) \nabla c_i}{grad f = sum (lower - upper) * grad c}
    over all restrictions \eqn{c_i} (a variable's gradient being a unit
    vector); inequality multipliers are not negative, and an equality has
    its multiplier in \code{lower}.}
  \item{constraints}{\code{NULL} without general constraints, otherwise a
    list with the values \code{linear} (\code{A \%*\% par}) and
    \code{nonlinear} (\code{con(par)}) of those present.}
  \item{lagrangian_norm}{the norm of the gradient of the Lagrangian at the
    end (-1 when not available, \code{NaN} after a gradient that could not be
    computed).}
  \item{violation}{the sum of the constraint violations at \code{par}
    (\code{NA} when the constraints could not be evaluated there).}
  \item{feasible}{\code{TRUE} when \code{violation} is within the
    optimizer's feasibility tolerance: the number of restrictions (\eqn{n}
    plus the numbers of linear and nonlinear constraints) times the smallest
    activity threshold.  That threshold is \code{1e-6 * del0} (with
    \code{del0} after its reduction for narrow ranges), raised to at least
    \eqn{\epsilon^{2/3}}{eps^(2/3)} (\eqn{\epsilon}{eps} the machine
    precision) and, when all derivatives are differenced, to \code{epsdif},
    but at most \code{del0 / 10}.  With the defaults it is 5e-7, so the
    tolerance is 5e-7 per restriction.}
}
\seealso{
  \code{\link[stats]{optim}} and \code{\link[stats]{constrOptim}} for
  problems with bounds or linear inequality constraints only.
}
\examples{
## Rosenbrock's function with a bound on x2 (a Hock-Schittkowski problem).
fr <- function(x) 100 * (x[2] - x[1]^2)^2 + (1 - x[1])^2
grr <- function(x) c(-400 * x[1] * (x[2] - x[1]^2) - 2 * (1 - x[1]),
                     200 * (x[2] - x[1]^2))
kestrel(c(-2, 1), fr, grr, lower = c(-Inf, -1.5))

## A nonlinear inequality and a nonlinear equality within bounds; the
## derivatives are left to finite differences.
f <- function(x) x[1] * x[4] * (x[1] + x[2] + x[3]) + x[3]
r <- kestrel(c(1, 5, 5, 1), f, lower = 1, upper = 5,
             con = function(x) c(prod(x), sum(x^2)),
             con_lower = c(25, 40), con_upper = c(Inf, 40))
r
r$multipliers
r$constraints

## A linear equality and a linear inequality, with extra arguments passed
## on to fn.
g <- function(x, target) sum((x - target)^2)
kestrel(c(0, 0, 0), g, target = c(1, 2, 3),
        A = rbind(c(1, 1, 1), c(1, -1, 0)),
        lin_lower = c(3, -Inf), lin_upper = c(3, 0))
}
\keyword{optimize}
