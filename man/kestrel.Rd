\name{kestrel}
\alias{kestrel}
\alias{print.kestrel}
\alias{summary.kestrel}
\alias{print.summary.kestrel}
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
        hessian = FALSE, control = list())

\method{print}{kestrel}(x, digits = max(3L, getOption("digits") - 3L), \dots)

\method{summary}{kestrel}(object, \dots)

\method{print}{summary.kestrel}(x, digits = max(3L, getOption("digits") - 3L), \dots)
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
    and \code{con_jac}.  A named argument that none of them takes (such as
    \code{method} of \code{\link[stats]{optim}}) is an error of
    \code{kestrel}.}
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
  \item{hessian}{\code{TRUE} to return the Hessian at the solution (see
    \code{hessian} under Value).}
  \item{control}{a list of settings, see Details.  Unknown names are an
    error.}
  \item{x}{a result of \code{kestrel} (for \code{print}) or of its
    \code{summary}.}
  \item{object}{a result of \code{kestrel}.}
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
      (default 1e-5), in the optimizer's scaled units (see Scaling), so
      relative to the sizes of the problem.  Smaller values ask for more
      accurate solutions.  A run passes the first-order test of
      Termination codes when its relative stationarity, sign and
      complementarity measures are at most \code{100 * epsx}; one that
      passes by more than \code{epsx / 10} is continued from its end point
      with \code{epsx / 100} (the same scaling, Hessian approximation and
      penalty weights) and the better of the two ends is kept.}
    \item{\code{tau0}}{the largest constraint violation (sum of the
      violations) that the iterates may have (default 1, less than 1e10).  A
      start point that violates the constraints by more first goes through a
      restoration phase that ignores the objective.}
    \item{\code{del0}}{the largest activity threshold: constraints closer
      than this to their bounds are treated as active (default
      \code{min(tau0, 2) / 2}, at most 1, then reduced to a quarter of the
      narrowest range between unequal bounds).  The optimizer takes a point
      for feasible when its violation is below about \code{1e-6 * del0} per
      restriction, so larger values are refused.}
    \item{\code{difftype}}{the difference scheme of numerical derivatives:
      1 (the default) forward differences (\eqn{n + 1} calls per gradient), 2
      central differences (\eqn{2n} calls), 3 a sixth-order extrapolated
      scheme (\eqn{6n} calls).  The default was chosen by a measurement on
      fourteen Hock-Schittkowski problems with all derivatives differenced:
      each scheme solved all fourteen to a relative error below 1e-8, with
      931, 1301 and 3362 calls of \code{fn} in all.  Scheme 3's steps (about
      5e-4) are too coarse for functions that change fast on a smaller
      scale, such as \eqn{p \log p}{p log p} near 0.}
    \item{\code{epsfcn}}{the relative accuracy of the function values
      (default 1e-16, at least 1e-20); it sets the difference steps.}
    \item{\code{taubnd}}{the largest distance of a difference point from the
      current point in any variable, in units of the variable's scale factor
      \code{xsc} (default 1; at least \code{1e-10}).}
    \item{\code{epsdif}}{the expected relative accuracy of the gradients
      (default 1e-8); with difference gradients it bounds the smallest
      activity threshold from below.}
    \item{\code{xsc}}{positive scale factors of the variables, one number or
      \eqn{n}; \code{NULL} (the default) measures them (see Scaling).  The
      optimizer works in the variables \code{x / xsc}.  Results are always
      in the original variables.  Given factors must lie in 1e-100 to 1e100
      and be at least 1e-6 times the size of the variable: the larger of
      \code{abs(par)} and the width of its range, or 1 when the range is 1
      or wider.}
    \item{\code{fnscale}}{as in \code{\link[stats]{optim}}: the optimizer
      works on \code{fn / fnscale} (and \code{gr / fnscale}), so
      \code{fnscale = -1} maximises.  \code{NULL} (the default) measures
      a positive factor (see Scaling); a given value replaces it, so a
      maximisation with \code{fnscale = -1} is not scaled (give
      \code{-s} with \code{s} the size of the objective's gradient, or
      minimise \code{-fn}, to keep the scaling).  \code{value}, the trace
      and \code{hessian} are on the scale of \code{fn}; the multipliers
      belong to the minimisation of \code{fn / fnscale}, whatever the size
      of the factor.}
    \item{\code{consc}}{positive divisors of the constraints, one number or
      one per constraint (the rows of \code{A}, then the values of
      \code{con}); \code{NULL} (the default) measures them (see Scaling).
      The optimizer works on \code{(A \%*\% x) / consc} and
      \code{con(x) / consc} with their bounds divided alike.}
    \item{\code{trace}}{0 (or \code{FALSE}, the default): nothing is
      printed.  1 (or \code{TRUE}): one line per iteration (see Tracing),
      then the final value and the message.}
    \item{\code{REPORT}}{with \code{trace = 1}, a line every \code{REPORT}
      iterations (default 1).}
    \item{\code{trace_files}}{\code{TRUE} to have the optimizer write its
      message file and its protocol file (its full report, in the
      optimizer's own words) into \code{trace_dir}; default \code{FALSE}, no
      file is written.  The files are named from the first word of
      \code{name}: its first eight bytes, each one that is not an ASCII
      letter or digit replaced by \code{x}, padded with \code{x} to eight
      characters, with the extensions \file{.mes} and \file{.pro} (so the
      default name gives \file{kestrelx.mes} and \file{kestrelx.pro}).
      Existing files of these names are replaced; a run whose files are
      being written by another run in progress (a traced run inside
      \code{fn} of a traced run) is an error.  Their paths are returned in
      \code{files}.}
    \item{\code{trace_dir}}{the directory of the trace files, an existing
      one (default \code{tempdir()}).}
    \item{\code{name}}{the problem's name, for the file names and the
      protocol (default \code{"kestrel"}).}
    \item{\code{te1}, \code{te2}, \code{te3}}{with \code{trace_files =
      TRUE}: \code{te1} adds the table of all iterations to the protocol (it
      is always added after a failure), \code{te2} writes a detailed trace
      of every iteration, \code{te3} adds matrices and gradients to it (only
      for problems with at most 100 variables and constraints).  Default
      \code{FALSE}.}
    \item{\code{intakt}}{with \code{trace_files = TRUE}: copy the
      optimizer's trace and final report to the console as well.  Default
      \code{FALSE}.}
  }}

  \subsection{Tracing}{
  With \code{trace = 1} each line shows, after the iteration with the number
  in the first column: \code{f}, the objective at the new point on the
  scale of \code{fn} (\code{-} while the optimizer searches for a
  feasible point and does not evaluate it); \code{violation}, the
  optimizer's sum of the constraint violations there (in its scaled units,
  see Scaling); \code{kkt norm}, the norm of the gradient of the Lagrangian
  at the start of the iteration, in the scaled units (\code{-} when the
  optimizer has none: while it searches for a feasible point, or before its
  first estimate); \code{step size}, the fraction of the search direction
  taken.
  The lines go through R's console output and can be captured with
  \code{\link{capture.output}}.
  }

  \subsection{Functions and failures}{
  The functions receive a new numeric vector at every call.  A value of
  \code{fn} that is \code{NA} (numeric or logical), \code{NaN} or infinite
  marks a point where the objective cannot be evaluated; so does such a value
  of a constraint.  At a trial point the optimizer then shortens the step; at
  the current point the run ends (convergence 4).  An error (or an
  interrupt) inside any of the functions ends the run and is signalled
  again, as it was raised, from \code{kestrel}; warnings pass through.

  Derivatives are needed only at points the optimizer has accepted, never
  at trial points, so a derivative that is not finite (a value of \code{gr}
  or \code{con_jac} that is \code{NA}, \code{NaN} or infinite, or a
  difference quotient that is not finite because a function could not be
  evaluated at a difference point) cannot be avoided by a shorter step: the
  run ends with convergence 5, the last point at which all derivatives were
  finite as \code{par}, and a message naming the derivative, the variable
  and the point.

  Difference derivatives (for \code{gr} or \code{con_jac} left
  \code{NULL}) are computed at points within the variable bounds, so
  \code{fn} and \code{con} need to be defined only there.  Near a bound the
  central stencils of schemes 2 and 3 are shortened to fit or replaced by
  one-sided stencils of the same order; the forward scheme steps to the side
  that has room.  A fixed variable gets the derivative 0.  The functions are
  never called at a point with \code{NaN} or infinite coordinates: such a
  trial point counts as one where they cannot be evaluated.

  A row of \code{A} or a constraint of \code{con} with neither a finite
  lower nor a finite upper bound constrains nothing; a warning names it.
  The run ends when the objective falls below \code{-1e12} times its size
  near the start, as it does for an objective unbounded below (convergence
  6).  The size is the largest of 1, the absolute value of the first value
  of \code{fn} and the largest absolute gradient component at the first
  accepted point times the largest of 1 and \code{max(abs(par / xsc))} (all
  in the optimizer's scaled units).
  }

  \subsection{Scaling}{
  The optimizer's tolerances are absolute: it compares the gradient of the
  Lagrangian with \code{epsx}, takes a restriction for active within an
  activity threshold of its bound, and for met below a fixed violation.
  \code{kestrel} therefore hands it the problem in units of the problem's
  own sizes, measured at the start unless given:
  \describe{
    \item{variables (\code{xsc})}{the size of each variable: \code{abs(par)}
      (at least 1e-3 times its largest finite bound), the largest finite
      bound when \code{par} is 0, and at most the width of its range; a
      variable with no size of its own (start 0, bounds 0 or absent) takes
      the geometric mean of the others' sizes; when no variable has a size,
      the size that the rows of \code{A} give a point that meets them
      (\code{abs(bound) / max(abs(row))}), or, without constraints,
      \code{abs(f) / max(abs(grad f))} at the start.  When nothing gives a
      size (factor 1) and the solution found has one outside 0.1 to 10, the
      run is repeated from it with that size, and kept when it passes the
      first-order test.  Sizes between 0.1 and 10 keep the factor 1.}
    \item{objective (\code{fnscale})}{from the largest gradient component
      at the start in the scaled variables, as IPOPT's gradient-based
      scaling: a gradient above 100 is scaled down to 100, and (unlike
      IPOPT) one below 1 up to 1, but not so far that the objective's value
      exceeds 1e6.  It is measured where the optimizer first evaluates the
      objective, so a start in the search for a feasible point costs
      nothing extra.}
    \item{constraints (\code{consc})}{from the gradients at the start
      likewise: rows of \code{A} both ways, nonlinear constraints only
      down (their gradient at the start may be small by accident).}
  }
  Every measured factor is a power of 2, so the scaling adds no rounding
  error; the evaluations at the start that measure them are the
  optimizer's first ones and cost no extra calls when it asks for the same
  values (it does unless the start lies in the search for a feasible point
  or outside the bounds).  The factors used are returned in \code{scaling}.
  With them, the same problem with \code{fn} multiplied by 1e-20 to 1e20,
  or with the variables multiplied by 1e-6 to 1e6, ends with the same code
  at the same solution (see \file{bench/kestrel-scale.R}); the activity
  thresholds and the difference steps (\code{taubnd}) are relative to the
  variables' sizes, so bounds far from the iterates stay out of the working
  set.

  A variable whose bounds are closer than about 1e-7 times its scale factor
  cannot be moved within them; with measured factors the width of its
  range is its size, except for a range of subnormal width, which ends the
  run at once (code -4 or 2, where it started, with a warning naming the
  variable).
  }

  \subsection{Feasibility}{
  \code{feasible} is computed from the values at \code{par} in the units of
  the problem: a restriction (a variable bound, a row of \code{A}, a
  nonlinear constraint) is met when its violation is at most
  \code{1e-6 * max(s, abs(b))}, \eqn{b} the bound it violates and \eqn{s}
  the restriction's measured size (the variable's measured scale factor, or
  the constraint's measured divisor; 1 for a problem of order one).  The
  tolerance is fixed; no control entry loosens it (the sizes are those
  measured at the start, also when \code{xsc} or \code{consc} are given).
  A run that ends at a point that is not feasible says so in
  \code{message} and with a warning that names the worst restriction,
  whatever the optimizer's code.

  Before that verdict, a phase-one problem is solved from the end point:
  the least sum of the squared violations of the general constraints, each
  divided by its scale, within the variable bounds.  When it finds a
  feasible point, the problem is solved again from there.  Otherwise the
  message says \dQuote{the constraints admit no feasible point} with the
  smallest violation found (the sum of the violations at the point
  returned, which is the point of the smallest violation): with linear
  constraints only the phase-one problem is convex and its minimum decides;
  with nonlinear ones the message adds \dQuote{(locally)}: the point is a
  local minimum of the violation.
  }

  \subsection{Termination codes}{
  \code{convergence} follows \code{\link[stats]{optim}}: 0 means success,
  that is a regular end of the optimizer (its codes 0 to 7) at a feasible
  point where a first-order test holds: in the optimizer's scaled units,
  the largest component of the gradient of the Lagrangian, of the
  multipliers of the wrong sign and of the multipliers times their slacks,
  each relative to the largest of the objective's gradient at the start and
  at the end and of the multipliers times their constraints' gradients, is
  at most \code{100 * epsx} (the three are returned in \code{kkt}).  A run
  that stops with a regular code at a feasible point where the test fails
  is run again from its end point with the factors measured there, at most
  twice (\code{restarts}); when the test still fails it ends with
  convergence 3 and a message giving the measures.  The other values:
  \tabular{rl}{
    1 \tab the iteration limit \code{maxit} was reached (code -3).\cr
    2 \tab the run ended at a point that is not feasible (see Feasibility).\cr
    3 \tab the optimizer could make no further progress (codes -1, -2, -4 to
      -8 at a feasible point), or it stopped where the first-order test
      fails.\cr
    4 \tab the objective (code -9) or the constraints (code -10) could not be
      evaluated at the current point.\cr
    5 \tab a derivative was not finite (no code of the optimizer's).\cr
    6 \tab the objective seems unbounded (code 8: the interface stopped the
      run).\cr
  }
  \code{code} is the optimizer's own termination code and
  \code{optimizer_message} its own text (as in the protocol file).
  \code{status} is \code{"solution"} for convergence 0 with code 0 or 1
  (the optimality conditions hold), \code{"probable solution"} for
  convergence 0 with codes 2 to 7 (the optimizer could make no further
  progress at a point that passes the first-order test), and
  \code{"failure"} otherwise; \code{success} is \code{convergence == 0}.
  \code{message} describes the end in plain words and adds, when the point
  is not feasible, the worst violation.
  }

  \subsection{Porting from other solvers}{
  The same problem, \eqn{\min (x_1 - 1)^2 + (x_2 - 2)^2}{min (x1 - 1)^2 +
  (x2 - 2)^2} subject to \eqn{x_1 + x_2 \le 2}{x1 + x2 <= 2},
  \eqn{x_1^2 \le x_2}{x1^2 <= x2} and \eqn{x_1 \ge 0}{x1 >= 0}, for each
  solver (\code{f}, \code{g} the objective and its gradient):
  \preformatted{
f <- function(x) (x[1] - 1)^2 + (x[2] - 2)^2
g <- function(x) c(2 * (x[1] - 1), 2 * (x[2] - 2))
## kestrel(): bounds, linear rows, nonlinear constraints with two-sided bounds
kestrel(c(0.5, 1), f, g, lower = c(0, -Inf), A = rbind(c(1, 1)), lin_upper = 2,
        con = function(x) x[1]^2 - x[2], con_upper = 0)
## optim(): bounds only (L-BFGS-B); constrOptim() for linear inequalities
optim(c(0.5, 1), f, g, method = "L-BFGS-B", lower = c(0, -Inf))
## nloptr (SLSQP): constraints g(x) <= 0, bounds in lb / ub
nloptr::nloptr(c(0.5, 1), f, g, lb = c(0, -Inf), ub = c(Inf, Inf),
  eval_g_ineq = function(x) c(x[1] + x[2] - 2, x[1]^2 - x[2]),
  eval_jac_g_ineq = function(x) rbind(c(1, 1), c(2 * x[1], -1)),
  opts = list(algorithm = "NLOPT_LD_SLSQP", xtol_rel = 1e-10))
## Rsolnp: ineqfun between ineqLB and ineqUB, its own difference gradients
Rsolnp::solnp(c(0.5, 1), f, LB = c(0, -1e10), UB = c(1e10, 1e10),
  ineqfun = function(x) c(x[1] + x[2], x[1]^2 - x[2]),
  ineqLB = c(-1e10, -1e10), ineqUB = c(2, 0))
## alabama: hin(x) >= 0 (bounds too), heq(x) = 0
alabama::auglag(c(0.5, 1), f, g,
  hin = function(x) c(2 - x[1] - x[2], x[2] - x[1]^2, x[1]),
  hin.jac = function(x) rbind(c(-1, -1), c(-2 * x[1], 1), c(1, 0)))
}
  The arguments map as follows.
  \tabular{lllll}{
    \bold{kestrel} \tab \bold{optim} \tab \bold{nloptr (SLSQP)} \tab \bold{Rsolnp} \tab \bold{alabama}\cr
    \code{par} \tab \code{par} \tab \code{x0} \tab \code{pars} \tab \code{par}\cr
    \code{fn}, \code{gr} \tab \code{fn}, \code{gr} \tab \code{eval_f}, \code{eval_grad_f} \tab \code{fun} \tab \code{fn}, \code{gr}\cr
    \code{lower}, \code{upper} \tab \code{lower}, \code{upper} \tab \code{lb}, \code{ub} \tab \code{LB}, \code{UB} \tab rows of \code{hin}\cr
    \code{A}, \code{lin_lower}, \code{lin_upper} \tab (\code{constrOptim}: \code{ui}, \code{ci}) \tab rows of \code{eval_g_ineq}, \code{eval_g_eq} \tab rows of \code{ineqfun}, \code{eqfun} \tab rows of \code{hin}, \code{heq}\cr
    \code{con}, \code{con_lower}, \code{con_upper} \tab -- \tab \code{eval_g_ineq} (\eqn{\le 0}), \code{eval_g_eq} (\eqn{= 0}) \tab \code{ineqfun} with \code{ineqLB}, \code{ineqUB}; \code{eqfun} with \code{eqB} \tab \code{hin} (\eqn{\ge 0}), \code{heq} (\eqn{= 0})\cr
    \code{con_jac} \tab -- \tab \code{eval_jac_g_ineq}, \code{eval_jac_g_eq} \tab -- \tab \code{hin.jac}, \code{heq.jac}\cr
    \code{control$maxit} \tab \code{control$maxit} \tab \code{opts$maxeval} \tab \code{control$outer.iter} \tab \code{control.outer$itmax}\cr
    \code{control$epsx} \tab \code{control$reltol} \tab \code{opts$xtol_rel}, \code{ftol_rel} \tab \code{control$tol} \tab \code{control.outer$eps}\cr
    \code{control$fnscale} \tab \code{control$fnscale} \tab -- \tab -- \tab --\cr
    \code{control$xsc} \tab \code{control$parscale} \tab -- \tab -- \tab --\cr
    \code{hessian = TRUE} \tab \code{hessian = TRUE} \tab -- \tab (\code{hessian}, always) \tab (\code{hessian}, always)\cr
  }
  The results: \code{par} is \code{par} (optim, alabama), \code{solution}
  (nloptr), \code{pars} (Rsolnp); \code{value} is \code{value},
  \code{objective}, \code{values[length(values)]}; \code{counts} as
  optim's \code{counts} (with the constraint evaluations added).  The
  convergence codes: kestrel's 0 is optim's 0, nloptr's \code{status} 1 to
  4 (a tolerance reached), Rsolnp's \code{convergence} 0 and alabama's
  \code{convergence} 0; kestrel's 1 (iteration limit) is optim's 1,
  nloptr's 5 and 6 and Rsolnp's 1; kestrel's 2 (not feasible, with the
  phase-one verdict) has no counterpart in optim and is alabama's 9 or a
  large \code{violation}; kestrel's 3 to 6 are optim's 10 (degeneracy),
  nloptr's negative codes and Rsolnp's 2 (a problem in the subproblem),
  with kestrel's message saying which.  \code{summary()} of a result gives
  the status, the objective, the violation, the active restrictions with
  their multipliers, the scaling used and the counts.
  }
}
\value{
  A list of class \code{"kestrel"} with
  \item{par}{the solution found (the last point), in the original variables.}
  \item{value}{\code{fn} at \code{par}.  When the run ended without the
    objective being evaluated at \code{par} (for instance in the search for a
    feasible point of an infeasible problem, or after a derivative that was
    not finite), \code{fn} is called once more there; should it fail, \code{value} is \code{NA} and a warning says
    why.}
  \item{convergence}{0 for success, otherwise a value of the table in
    Details (an integer).}
  \item{code}{the optimizer's termination code (\code{NA} when the run was
    ended by a derivative that was not finite).}
  \item{success}{\code{convergence == 0}.}
  \item{status}{\code{"solution"}, \code{"probable solution"} or
    \code{"failure"} (see Details).}
  \item{message}{how the run ended, in plain words.}
  \item{optimizer_message}{the optimizer's own termination text
    (\code{NA} with \code{code}).}
  \item{iterations}{the number of iterations.}
  \item{counts}{a named integer vector of evaluation counts as the optimizer
    counts them, over all runs (restarts, polishing and the phase-one
    problem included): \code{fn} calls of the objective and \code{gr}
    gradient evaluations (analytic or by differences; the calls of \code{fn}
    made inside difference gradients are not counted), \code{con} and
    \code{con_jac} evaluations of constraint values and gradients, summed
    over the general constraints (linear ones, which the optimizer computes
    itself, included).  The evaluations that measure the scale factors are
    counted only when the optimizer did not take them over.  The call of
    \code{con} made by \code{kestrel} before the run serves the optimizer's
    first evaluation and is counted; its call after the run and those of
    \code{hessian} are not.  After a derivative that was not finite, the
    constraint counts are those up to the last completed iteration.}
  \item{multipliers}{the Lagrange multipliers: a matrix with one row per
    restriction (the variable bounds, then the rows of \code{A}, then the
    nonlinear constraints) and the columns \code{lower} and \code{upper} for
    the two sides of each.  At a solution
    \eqn{\nabla f = \sum_i (u_i^{lower} - u_i^{upper}) \nabla c_i}{grad f = sum (lower - upper) * grad c}
    over all restrictions \eqn{c_i} (a variable's gradient being a unit
    vector); inequality multipliers are not negative, and an equality has
    its multiplier in \code{lower}.  \code{NA} after a derivative that was
    not finite.}
  \item{equality}{a logical vector, one per row of \code{multipliers}:
    whether the restriction is an equality (its two bounds equal; a fixed
    variable for a bound).  \code{summary} lists such a restriction with
    the side \code{"equality"}, its multiplier of either sign.}
  \item{constraints}{\code{NULL} without general constraints, otherwise a
    list with the values \code{linear} (\code{A \%*\% par}) and
    \code{nonlinear} (\code{con(par)}) of those present.}
  \item{lagrangian_norm}{the norm of the gradient of the Lagrangian at the
    end in the optimizer's scaled units (-1 when not available, \code{NaN}
    after a gradient that could not be computed).}
  \item{violation}{the sum of the violations of all restrictions at
    \code{par}, in the problem's units (\code{NA} when the constraints could
    not be evaluated there).}
  \item{feasible}{\code{TRUE} when every restriction is met at \code{par}
    within the fixed tolerance of Details.}
  \item{kkt}{the first-order test at the end (see Termination codes):
    \code{stationarity}, \code{sign} and \code{complementarity}, relative
    measures (\code{NA} where the objective's gradient is not known).}
  \item{scaling}{the factors of the last run: \code{xsc} (per variable),
    \code{fnscale} and \code{consc} (per constraint, \code{NULL} without
    constraints), and \code{measured}, which of them were measured.}
  \item{restarts}{the runs after the first (restarts from the end point
    where the first-order test failed, and a polishing run).}
  \item{working_set_bounds}{\code{max}, the largest number of variable
    bounds in the optimizer's working set in one iteration, \code{mean},
    their mean over the iterations, and \code{full_qp_iterations}, the
    iterations that went to the full quadratic subproblem (in which every
    restriction is a row).}
  \item{least_violation}{after the phase-one problem found no feasible
    point: the smallest violation found.}
  \item{hessian}{with \code{hessian = TRUE}: the \eqn{n \times n}{n x n}
    Hessian at \code{par} of the Lagrangian
    \eqn{f - \sum_k (u_k^{lower} - u_k^{upper}) c_k}{f - sum (lower - upper) c}
    over the nonlinear constraints (linear constraints and bounds add
    nothing; without nonlinear constraints it is the Hessian of \code{fn}),
    on the scale of \code{fn}: by central differences of the gradient
    (\code{gr} and \code{con_jac}, or difference gradients of the
    sixth-order scheme) with steps \code{1e-4 * (1 + abs(par))}, one-sided
    near a bound, then symmetrised.  All \code{NaN}, with a warning, when
    a gradient or a difference of gradients is not finite.}
  \item{files}{with \code{trace_files = TRUE}: the paths of the message
    and protocol files.}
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

## The same objective at any scale gives the same solution and code.
for (s in c(1e-12, 1, 1e12))
  print(kestrel(c(0, 0), function(x) s * sum((x - 1:2)^2))$par)

## summary(): status, objective, violation, active restrictions with their
## multipliers, scaling used, counts.
summary(kestrel(c(2, 2), function(x) (x[1] - 1)^2 + (x[2] - 2)^2,
                lower = c(0, -Inf), A = rbind(c(1, 1)), lin_upper = 2,
                con = function(x) x[1]^2 - x[2], con_upper = 0))

## Maximisation, with the Hessian at the solution and a console trace.
kestrel(c(1, 1), function(x) -sum((x - c(2, 3))^2), lower = 0, upper = 2.5,
        hessian = TRUE, control = list(fnscale = -1, trace = 1))

## Difference derivatives stay within the bounds: sqrt(x2) needs x2 >= 0.
kestrel(c(1.234, 5.678), function(x) sqrt(x[2]), lower = c(-Inf, 0),
        con = function(x) c(x[2] - (2 * x[1])^3, x[2] - (1 - x[1])^3),
        con_lower = 0)

## A linear equality and a linear inequality, with extra arguments passed
## on to fn.
g <- function(x, target) sum((x - target)^2)
kestrel(c(0, 0, 0), g, target = c(1, 2, 3),
        A = rbind(c(1, 1, 1), c(1, -1, 0)),
        lin_lower = c(3, -Inf), lin_upper = c(3, 0))
}
\keyword{optimize}
