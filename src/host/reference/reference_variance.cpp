/*
 * Poses the variance step of the loop as a minimisation over one variance per cluster, with
 * memberships and mixing weights held fixed. The centres are no variables of their own: for each
 * trial point they are the weighted means belonging to its variances, computed once and cached for
 * objective, gradient and solchk. Optimizer arrays count from 1 and module arrays from 0, which is
 * what the base argument bridges. user_init has to precede the evaluations of a run, and solchk
 * puts the outcome into the module.
 */
#include "host/reference/reference_variance.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "optimizer/framework/kestrel_state.h"

namespace rivulet {

namespace {

constexpr double two_pi = 6.283185307179586;

}  // namespace

void VarianceProblem::user_init_size(Optimizer& s) {
  s.n = m_.nclust;
  s.nstep = 20;
  s.nlin = 0;
  s.nonlin = 0;
  s.iterma = 4000;
}

void VarianceProblem::user_init(Optimizer& s) {
  s.big = Optimizer::infinity;
  s.silent = 1;
  for (int i = 1; i <= m_.nclust; ++i) {
    // A run starts from the variances that the previous solchk left in the module, or from the
    // start values in the first pass.
    s.kestrel_x[i] = m_.sigma2[i - 1];
    s.low[i] = lower_bound;
    s.up[i] = s.big;
  }
  s.epsdif = 1e-16;
  s.del0 = m_.del0start;
  s.tau0 = 1.0;
  s.analyt = 1;
  // The memberships have changed since the last run.
  cache_used_ = 0;
  // A cache key holds the variances alone, so centres from older memberships would still match if
  // the entries were kept.
  cache_next_ = 0;
}

void VarianceProblem::setup(Optimizer&) {}

// Computes each centre as the mean of its column with weights w / h, so noisier elements count
// less. With w = 1, values 0 and 3 and h = 1 and 2, num and den are both 1.5 and the centre is 1.
// The result is stored cluster by cluster (j * p + k), unlike the column-major mu.
void VarianceProblem::compute_centres(const double* s, int base,
                                      double* out) const {
  const std::size_t p = static_cast<std::size_t>(m_.ncol);
  const std::size_t cells = static_cast<std::size_t>(m_.nclust) * p;
  std::vector<double> num(cells, 0.0), den(cells, 0.0);
  for (int i = 0; i < m_.nrow; ++i) {
    for (int j = 0; j < m_.nclust; ++j) {
      const double w = m_.member[i][j];
      const double sj = s[j + base];
      double* nj = num.data() + static_cast<std::size_t>(j) * p;
      double* dj = den.data() + static_cast<std::size_t>(j) * p;
      for (int k = 0; k < m_.ncol; ++k) {
        const double h = sj + m_.xvar[m_.at(i, k)];
        nj[k] += w * m_.xdata[m_.at(i, k)] / h;
        dj[k] += w / h;
      }
    }
  }
  for (int j = 0; j < m_.nclust; ++j)
    for (int k = 0; k < m_.ncol; ++k) {
      const std::size_t c = static_cast<std::size_t>(j) * p +
                            static_cast<std::size_t>(k);
      // An empty cluster has no weighted mean (0/0); it keeps its centre, and
      // its terms vanish from objective and gradient because every
      // membership is 0.
      out[c] = den[c] > 0 ? num[c] / den[c] : m_.mu[m_.cat(j, k)];
    }
}

// Fills caller-supplied rows centres[j][k], bypassing the cache.
void VarianceProblem::calMU(double** centres, const double* s,
                            int base) const {
  const std::size_t p = static_cast<std::size_t>(m_.ncol);
  std::vector<double> c(static_cast<std::size_t>(m_.nclust) * p);
  compute_centres(s, base, c.data());
  for (int j = 0; j < m_.nclust; ++j)
    for (int k = 0; k < m_.ncol; ++k)
      centres[j][k] = c[static_cast<std::size_t>(j) * p +
                        static_cast<std::size_t>(k)];
}

// Looks the variances up by their exact bits and computes the centres only on a miss. The returned
// pointer refers to a cache slot, so it must be used before later misses refill that slot.
const double* VarianceProblem::centres_at(const double* s, int base) {
  const std::size_t nk = static_cast<std::size_t>(m_.nclust);
  const std::size_t bytes = nk * sizeof(double);
  for (int e = 0; e < cache_used_; ++e)
    if (std::memcmp(cache_[e].key.data(), s + base, bytes) == 0)
      return cache_[e].centres.data();
  CacheEntry& slot = cache_[cache_next_];
  slot.key.assign(s + base, s + base + nk);
  slot.centres.resize(nk * static_cast<std::size_t>(m_.ncol));
  compute_centres(s, base, slot.centres.data());
  // Slots are refilled in turn, so a full cache loses its oldest entry first.
  cache_next_ = (cache_next_ + 1) % cache_slots;
  if (cache_used_ < cache_slots) ++cache_used_;
  return slot.centres.data();
}

void VarianceProblem::ef(Optimizer& s, double* x, double* fx) {
  // A variance that is not positive makes the density undefined; the bound
  // keeps the optimizer away from such points, but a trial point there is
  // reported as not evaluable instead of returning NaN.
  for (int j = 0; j < m_.nclust; ++j) {
    // Testing the smallest measurement variance covers every row and column, and the negated
    // comparison also catches NaN.
    if (!(x[j + 1] + m_.xvar_min > 0)) {
      s.ffuerr = 1;
      *fx = 0;
      return;
    }
  }
  const double* c = centres_at(x, 1);
  const std::size_t p = static_cast<std::size_t>(m_.ncol);
  const double lconst = 0.5 * m_.ncol * std::log(two_pi);
  std::vector<double> lmw(static_cast<std::size_t>(m_.nclust));
  std::vector<double> lx(static_cast<std::size_t>(m_.nclust));
  for (int j = 0; j < m_.nclust; ++j) {
    lmw[static_cast<std::size_t>(j)] = std::log(m_.mixweight[j]);
    // With every measurement variance 0, h = x[j+1] + 0 = x[j+1].
    if (m_.xvar_zero) lx[static_cast<std::size_t>(j)] = std::log(x[j + 1]);
  }
  double total = 0;
  for (int i = 0; i < m_.nrow; ++i) {
    for (int j = 0; j < m_.nclust; ++j) {
      const double w = m_.member[i][j];
      // A zero membership contributes nothing, also when the cluster is
      // empty and its log mixing weight is -inf.
      if (w == 0) continue;
      const double* cj = c + static_cast<std::size_t>(j) * p;
      double a = 0;
      double b = 0;
      if (m_.xvar_zero) {
        const double h = x[j + 1];
        const double lh = lx[static_cast<std::size_t>(j)];
        for (int k = 0; k < m_.ncol; ++k) {
          const double d = m_.xdata[m_.at(i, k)] - cj[k];
          a += d * d / h;
          // Adding lh once per column gives the same rounding as the general branch below.
          b += lh;
        }
      } else {
        for (int k = 0; k < m_.ncol; ++k) {
          const double h = x[j + 1] + m_.xvar[m_.at(i, k)];
          const double d = m_.xdata[m_.at(i, k)] - cj[k];
          a += d * d / h;
          b += std::log(h);
        }
      }
      // Log mixing weight plus normal log density of the row, weighted by its membership; the sign
      // is turned at the end because the optimizer minimises.
      total += w * (lmw[static_cast<std::size_t>(j)] - lconst - 0.5 * b -
                    0.5 * a);
    }
  }
  *fx = -total;
}

// Differentiates the objective with the centres held fixed. That is the full gradient, because the
// weighted means already minimise the objective for these variances, so their own movement adds
// nothing to first order. For one element with w = 1, h = 2 and d = 2 the result is -(-0.25 + 0.5)
// = -0.25: a larger variance lowers the objective.
void VarianceProblem::egradf(Optimizer&, double* x, double* grad) {
  const double* c = centres_at(x, 1);
  const std::size_t p = static_cast<std::size_t>(m_.ncol);
  for (int j = 0; j < m_.nclust; ++j) {
    const double* cj = c + static_cast<std::size_t>(j) * p;
    grad[j + 1] = 0;
    for (int i = 0; i < m_.nrow; ++i) {
      const double w = m_.member[i][j];
      if (w == 0) continue;
      double sum_inv = 0;
      double sum_sq = 0;
      for (int k = 0; k < m_.ncol; ++k) {
        const double h = x[j + 1] + m_.xvar[m_.at(i, k)];
        const double d = m_.xdata[m_.at(i, k)] - cj[k];
        sum_inv += 1 / h;
        sum_sq += d * d / (h * h);
      }
      grad[j + 1] -= w * (-0.5 * sum_inv + 0.5 * sum_sq);
    }
  }
}

// Nothing to evaluate: user_init_size sets nlin and nonlin to 0, and the variances are restricted
// by their bounds alone.
void VarianceProblem::econ(Optimizer&, int, int*, double*, double*, int*) {}

void VarianceProblem::econgrad(Optimizer&, int*, int, double*, double**) {}

void VarianceProblem::eval_extern(Optimizer&, int) {}

void VarianceProblem::newx(Optimizer&, double*, double*, int, double**,
                           int* cont) {
  *cont = 1;
}

void VarianceProblem::solchk(Optimizer& s) {
  // kestrel_x holds the optimizer's scaled variables; this problem keeps the
  // default scale 1, so the product is the value itself.
  for (int j = 0; j < m_.nclust; ++j)
    m_.sigma2[j] = s.xsc[j + 1] * s.kestrel_x[j + 1];
  // sigma2 must be complete before this call, which reads it as the key, with base 0. mu is
  // overwritten only afterwards, since an empty cluster takes its centre from the old mu. The copy
  // also changes the layout: with 3 clusters and 2 columns, centre (1, 1) moves from c[3] to
  // mu[4].
  const double* c = centres_at(m_.sigma2, 0);
  const std::size_t p = static_cast<std::size_t>(m_.ncol);
  for (int j = 0; j < m_.nclust; ++j)
    for (int k = 0; k < m_.ncol; ++k)
      m_.mu[m_.cat(j, k)] =
          c[static_cast<std::size_t>(j) * p + static_cast<std::size_t>(k)];
}

}  // namespace rivulet
