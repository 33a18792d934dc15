// The variance-parameter subproblem of one pass of the reference loop.
//
// Variables: the nclust variance parameters, each bounded below by 1e-05.
// Objective: the negative expected complete-data log-likelihood of the
// mixture under the memberships and mixing weights of the pass, with the
// centres profiled out (calMU gives them in closed form for any variance
// parameters).  At the end of a run solchk writes the solution and its
// centres into the module.
#ifndef RIVULET_REFERENCE_VARIANCE_H
#define RIVULET_REFERENCE_VARIANCE_H

#include <cstddef>
#include <vector>

#include "host/reference/reference_state.h"
#include "host/r_guard.h"
#include "optimizer/framework/problem.h"

namespace rivulet {

// A temporary table of centres, as calMU fills it: nclust pointers into one
// block of nclust*ncol doubles, from R's allocator, released on every way
// out.
class CentreTable {
 public:
  explicit CentreTable(const ClusterModule& m)
      : rows_(m.token, static_cast<std::size_t>(m.nclust)),
        block_(m.token, static_cast<std::size_t>(m.nclust) *
                            static_cast<std::size_t>(m.ncol)) {
    for (int j = 0; j < m.nclust; ++j)
      rows_[static_cast<std::size_t>(j)] =
          block_.get() +
          static_cast<std::size_t>(j) * static_cast<std::size_t>(m.ncol);
  }
  double** rows() const { return rows_.get(); }

 private:
  RArray<double*> rows_;
  RArray<double> block_;
};

class VarianceProblem : public Problem {
 public:
  // Lower bound of every variance parameter.
  static constexpr double lower_bound = 1e-05;

  explicit VarianceProblem(ClusterModule& module) : m_(module) {}

  void user_init_size(Optimizer& s) override;
  void user_init(Optimizer& s) override;
  void setup(Optimizer& s) override;
  void ef(Optimizer& s, double* x, double* fx) override;
  void egradf(Optimizer& s, double* x, double* grad) override;
  void econ(Optimizer& s, int type, int* liste, double* x, double* con,
            int* err) override;
  void econgrad(Optimizer& s, int* liste, int shift, double* x,
                double** grad) override;
  void eval_extern(Optimizer& s, int mode) override;
  void newx(Optimizer& s, double* x, double* u, int itstep, double** accinf,
            int* cont) override;
  void solchk(Optimizer& s) override;

  // Centres for the variance parameters s[base .. base+nclust-1]: centre j,
  // column k is the membership- and precision-weighted mean of column k.
  // centres is nclust pointers to ncol doubles.  A cluster without weight
  // (all its memberships 0) keeps its current centre from the module.
  void calMU(double** centres, const double* s, int base) const;

 private:
  // The centres for s[base .. base+nclust-1] (centre j, column k at
  // j*ncol + k), from a small cache of the latest variance parameters of
  // this optimizer run: the objective, the gradient and the hand-back at one
  // point share one computation.  Keys are compared bit for bit, so a hit
  // gives exactly what a new computation would.
  const double* centres_at(const double* s, int base);
  // calMU's sums with the rows outermost (one sweep over the data; every sum
  // still runs over the rows in order), into out (j*ncol + k).
  void compute_centres(const double* s, int base, double* out) const;

  static constexpr int cache_slots = 4;
  struct CacheEntry {
    std::vector<double> key;
    std::vector<double> centres;
  };
  CacheEntry cache_[cache_slots];
  int cache_used_ = 0;
  int cache_next_ = 0;

  ClusterModule& m_;
};

}  // namespace rivulet

#endif
