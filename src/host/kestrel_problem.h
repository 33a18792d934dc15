// kestrel() for R: the optimizer's Problem whose objective, gradient,
// constraints and constraint Jacobian are R functions, and the plain data it
// reads and writes.  The entry point (kestrel_r.cpp) fills KestrelInputs and
// KestrelOutputs in its outer frame; run_kestrel runs the optimizer in the
// inner frame (the pattern is explained in r_guard.h).
//
// Scaling.  The optimizer is handed a problem in normalised units: the
// variables z = x / sx (sx one factor per variable), the objective
// fs f(sx z) and each constraint cs_j c_j(sx z), with its bounds and the rows
// of A scaled alike; the optimizer's own xsc stays 1.  The factors are
// measured at the start (kestrel_problem.cpp, "the scale factors") unless the
// caller gave them (control entries xsc, fnscale, consc); the optimizer core
// keeps its written behaviour, it only sees a better-posed problem.  Results
// go back in the problem's units.
#ifndef RIVULET_KESTREL_PROBLEM_H
#define RIVULET_KESTREL_PROBLEM_H

#include <Rinternals.h>

#include "host/entry_support.h"
#include "host/kestrel_controls.h"

namespace rivulet {

// Everything the problem needs, read in the outer frame: plain data and
// pointers into R objects that R keeps alive (the .Call arguments, and
// strings translated for the length of the call).  The R wrapper has checked
// every value and brought the vectors to their full lengths; there are no
// defaults here.
struct KestrelInputs {
  int n = 0;
  int nlin = 0;
  int nonlin = 0;
  const double* par = nullptr;
  SEXP par_names = R_NilValue;
  SEXP fn = R_NilValue, gr = R_NilValue, con = R_NilValue, jac = R_NilValue;
  const double* lower = nullptr;  // n values
  const double* upper = nullptr;
  const double* amat = nullptr;  // nlin x n, column-major
  const double* lin_lower = nullptr;  // nlin values
  const double* lin_upper = nullptr;
  const double* con_lower = nullptr;  // nonlin values
  const double* con_upper = nullptr;
  const double* con0 = nullptr;  // nonlin values of con at par brought into its bounds
  const double* xsc = nullptr;   // n values, or null: measured
  const double* consc = nullptr; // nlin + nonlin values, or null: measured
  bool fnscale_given = false;
  double fnscale = 1;            // the optimizer minimises f / fnscale when given
  KestrelControls ctl;           // the rows of kestrel_controls.h
};

// How a run ended, beyond the optimizer's own code.
enum KestrelStop { stop_none = 0, stop_derivative = 1, stop_unbounded = 2 };

// Data pointers of the result objects.
struct KestrelOutputs {
  double* par;        // n
  double* value;      // 1: the objective at par, in the problem's units
  int* code;          // 1: the optimizer's termination code (NA: no code)
  int* iterations;    // 1
  int* counts;        // 4: fn, gr, con, con_jac
  double* u;          // nres x 2, column-major: the lower sides, then the upper sides (problem's units)
  double* lagrangian; // 1
  int* fx_known;      // 1 (logical): value is the objective at par
  int* stop;          // 1: a KestrelStop
  int* stop_function; // 1: 0 objective, k nonlinear constraint k
  int* stop_variable; // 1: the coordinate of a failed difference (0: none)
  int* stop_analytic; // 1 (logical): the failed derivative came from gr / con_jac
  double* stop_point; // n: the point of a failed derivative
  double* hessian;    // n*n or null
  int* hessian_ok;    // 1 (logical)
  double* scale_x;    // n: the variables' scale factors of the last run (xsc)
  double* scale_f;    // 1: fnscale of the last run (the optimizer minimised f / fnscale)
  double* scale_con;  // nlin + nonlin: the constraints' divisors of the last run (consc)
  double* kkt;        // 3: stationarity, multiplier sign, complementarity (relative)
  double* con_final;  // nonlin: con at par
  double* viol;       // 3: sum of the violations, worst scaled violation, its raw size
  int* worst;         // 1: the restriction of the worst violation (1-based; 0: none)
  int* feasible;      // 1 (logical)
  int* restarts;      // 1: runs after the first (the first-order test failed)
  double* ws_bounds;  // 3: most bounds in one working set, mean bounds per iteration,
                      //    iterations that went to the full QP
};

// Runs the optimizer once (and again from its end point, at most twice, when
// it stopped at a feasible point where the first-order test fails); lets no
// exception out.  On failure msg holds the error text; warn receives the
// optimizer's non-fatal error-sink text.
Outcome run_kestrel(const KestrelInputs& in, const KestrelOutputs& out, SEXP token,
                    char* msg, char* warn) noexcept;

}  // namespace rivulet

#endif
