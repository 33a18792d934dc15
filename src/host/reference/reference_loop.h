// The reference mixture loop behind rivulet_c (rivulet() runs the engine,
// src/host/engine/, instead).
//
// Each pass computes memberships and mixing weights from the current
// parameters, then runs the optimizer once on the variance-parameter
// subproblem, which leaves new variance parameters and centres in the module.
// The loop ends by its stopping rule or after a number of passes; then the
// hard assignment, the parameters, the memberships and the score are written
// into the result objects.
#ifndef RIVULET_REFERENCE_LOOP_H
#define RIVULET_REFERENCE_LOOP_H

#include <climits>
#include <vector>

#include "host/reference/reference_state.h"

namespace rivulet {

class Optimizer;

enum class StopRule {
  // Stop when a pass lowers the optimizer's final objective by no more than
  // the whole part of |objective * tol|.
  objective = 0,
  // Stop when the observed-data log-likelihood changes over a pass by no
  // more than tol relative: |L_new - L_old| <= tol * |L_old|.
  loglik = 1
};

struct FitControl {
  StopRule rule = StopRule::objective;
  // Largest number of passes (at least 1).
  int maxit = INT_MAX;
  // The pass limit of rivulet_c, whose stopping rule alone need not end the
  // loop (an objective that keeps falling by tiny amounts, as with huge
  // start variances and del0, runs for ever).  Ordinary fits need tens to a
  // few thousand passes; a fit that reaches the limit ends with a warning.
  int pass_limit = 100000;
  // Print the progress dots and the closing line end.
  bool verbose = true;
  // Record the observed-data log-likelihood after every pass.
  bool trace = false;
};

struct FitRecord {
  // Observed-data log-likelihood after each pass (only with trace, and
  // always with the log-likelihood rule).
  std::vector<double> loglik_trace;
  int passes = 0;
  // The stopping rule was met (at the latest in pass maxit).
  bool converged = false;
  // The loop was ended by FitControl::pass_limit.
  bool pass_limit = false;
};

// Runs the loop on a module whose state and result pointers are set.
void workout(ClusterModule& m, Optimizer& opt, const FitControl& control,
             FitRecord& record);

// Observed-data log-likelihood at the module's centres, variance parameters
// and mixing weights, with the constant of the normal density.
double observed_loglik(const ClusterModule& m);

// The objective rule's threshold for the objective value f: |f * tol| with
// the fractional part dropped, at most the largest 32-bit integer.
double objective_threshold(double f, double tol);

}  // namespace rivulet

#endif
