// The fitting engine's loop behind rivulet(), predict() and rivulet_select().
//
// The same model family and the same optimizer as rivulet_c (the reference
// loop, src/host/reference/), arranged for speed:
//
// - Membership step: memberships, the observed-data log-likelihood and the
//   mixing weights in one sweep over the data (the log-likelihood of the
//   parameters of pass p is the one the stopping rule of pass p needs, so it
//   is computed once, by the membership step of pass p+1).
// - Variance step: one run of the optimizer on the model's variance
//   parameters.  Every evaluation point costs one sweep that yields
//   centres, objective, gradient and the diagonal of the Fisher information
//   together, from per (cluster, column) sums around a reference centre (so
//   that the centred sums do not cancel).  With one measurement variance
//   for every element the centres do not depend on the variance
//   parameters, and the sums of the membership step make every evaluation
//   O(k p).  Each optimizer run starts from one Fisher-scoring step, works
//   in variables scaled by its start values, and starts from a Hessian
//   factor built from the Fisher information (its warm-start path), so
//   that a run needs few iterations and a start far from the data moves at
//   once.
// - The stopping rule of the fitting loop (rule_met in loop.cpp).
// - Sweeps: every sweep is a sum of block sums over the fixed grid of row
//   blocks (the block interface, src/host/models/model.h), obtained from a
//   BlockSource: the engine's threads over the rows it holds (sweep.h), or
//   an R function that adds the blocks' sums made elsewhere (the driver,
//   rivulet_fit_driver_c).  Either way the results do not depend on the
//   number of threads or workers.
//
// Missing elements (measurement variance Inf, value possibly NA) drop out
// of every sum: likelihood, centres, memberships and objective.
#ifndef RIVULET_ENGINE_LOOP_H
#define RIVULET_ENGINE_LOOP_H

#include <vector>

#include <Rinternals.h>

#include "host/entry_support.h"
#include "host/models/model.h"

namespace rivulet {

enum class Rule { loglik, objective };
bool rule_from_name(const char* name, Rule* rule);

struct EngineInput {
  const Model* model = nullptr;
  int n = 0;
  int p = 0;
  int k = 0;
  // The data (n x p) and measurement variances (n x p, or null when one
  // value v0 serves all); null for a driver fit, whose rows are elsewhere.
  const double* x = nullptr;
  const double* v = nullptr;
  double v0 = 0;
  // One measurement variance (v0) for every element.
  bool scalar_var = true;
  // Error covariance matrices (n x p x p, element (i, a, b) at i + a n + b
  // n p) for the full models, or null; v is then their diagonal.
  const double* S = nullptr;
  bool missing = false;
  double vmin = 0;
  const double* centres = nullptr;  // k x p, column-major
  const double* sigma2 = nullptr;   // the model's variance parameters
  const double* mixweight = nullptr;  // null: equal weights
  double tol = 0;
  double del0 = 0;
  Rule rule = Rule::loglik;
  // Largest number of passes; 0 gives the memberships at the start
  // parameters (with the mixing weights exactly as given) and no pass.
  int maxit = 1;
  // The accelerated loop (Engine::extrapolate in loop.cpp): the same
  // passes, with jumps along their path between them.
  bool accelerate = false;
  SEXP progress = R_NilValue;
  int threads = 1;
  // Driver fits: function(what, params) giving the summed block sums.
  SEXP sums = R_NilValue;
};

// Where the results go; member and cluster are null for a driver fit.
struct EngineOutput {
  int* cluster = nullptr;
  double* centres = nullptr;
  double* sigma2 = nullptr;
  double* member = nullptr;
  double* mixweight = nullptr;
  double* score = nullptr;
  double* loglik = nullptr;
  int* passes = nullptr;
  int* converged = nullptr;
  int* threads = nullptr;
  double* start_sigma2 = nullptr;
  SEXP list = R_NilValue;
  int trace_slot = 0;
  int evals_slot = 0;
  int score_trace_slot = 0;
};

// The totals of the block sums of one kind over all blocks, in block order
// (see model.h).  zpar: the parameters of the last membership step (for
// moments and trial sums, the memberships are theirs); cref the reference
// centres and s the trial variance parameters where the kind needs them.
class BlockSource {
 public:
  virtual ~BlockSource() = default;
  virtual void totals(Sums::What what, const BlockParams& zpar,
                      const double* cref, const double* s,
                      std::vector<double>& total) = 0;
  virtual int threads() const { return 1; }
  // The membership step's totals (Sums::estep at zpar) and, from the same
  // sweep, the trial totals at zpar's own variance parameters around its
  // centres, each as its own sweep would give them; false when the source
  // cannot (then it has done nothing).
  virtual bool estep_and_trial(const BlockParams&, std::vector<double>&,
                               std::vector<double>&) {
    return false;
  }
};

// Runs the fit; the inner frame of the entry points (noexcept, see
// r_guard.h).
Outcome run_engine(const EngineInput& in, const EngineOutput& out, SEXP token,
                   char* msg) noexcept;

}  // namespace rivulet

#endif
