#include "host/variance_problem.h"

#include <cmath>
#include <cstddef>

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
  s.big = 1e20;
  s.silent = 1;
  for (int i = 1; i <= m_.nclust; ++i) {
    s.kestrel_x[i] = m_.sigma2[i - 1];
    s.low[i] = lower_bound;
    s.up[i] = s.big;
  }
  s.epsdif = 1e-16;
  s.del0 = m_.del0start;
  s.tau0 = 1.0;
  s.analyt = 1;
}

void VarianceProblem::setup(Optimizer&) {}

void VarianceProblem::calMU(double** centres, const double* s,
                            int base) const {
  for (int j = 0; j < m_.nclust; ++j) {
    const double sj = s[j + base];
    for (int k = 0; k < m_.ncol; ++k) {
      double num = 0;
      double den = 0;
      for (int i = 0; i < m_.nrow; ++i) {
        const double w = m_.member[i][j];
        const double h = sj + m_.xvar[m_.at(i, k)];
        num += w * m_.xdata[m_.at(i, k)] / h;
        den += w / h;
      }
      // An empty cluster has no weighted mean (0/0); it keeps its centre, and
      // its terms vanish from objective and gradient because every
      // membership is 0.
      centres[j][k] = den > 0 ? num / den : m_.mu[m_.cat(j, k)];
    }
  }
}

void VarianceProblem::ef(Optimizer& s, double* x, double* fx) {
  // A variance that is not positive makes the density undefined; the bound
  // keeps the optimizer away from such points, but a trial point there is
  // reported as not evaluable instead of returning NaN.
  for (int j = 0; j < m_.nclust; ++j) {
    if (!(x[j + 1] + m_.xvar_min > 0)) {
      s.ffuerr = 1;
      *fx = 0;
      return;
    }
  }
  CentreTable centres(m_);
  calMU(centres.rows(), x, 1);
  double** c = centres.rows();
  const double lconst = 0.5 * m_.ncol * std::log(two_pi);
  double total = 0;
  for (int i = 0; i < m_.nrow; ++i) {
    for (int j = 0; j < m_.nclust; ++j) {
      const double w = m_.member[i][j];
      // A zero membership contributes nothing, also when the cluster is
      // empty and its log mixing weight is -inf.
      if (w == 0) continue;
      double a = 0;
      double b = 0;
      for (int k = 0; k < m_.ncol; ++k) {
        const double h = x[j + 1] + m_.xvar[m_.at(i, k)];
        const double d = m_.xdata[m_.at(i, k)] - c[j][k];
        a += d * d / h;
        b += std::log(h);
      }
      total += w * (std::log(m_.mixweight[j]) - lconst - 0.5 * b - 0.5 * a);
    }
  }
  *fx = -total;
}

void VarianceProblem::egradf(Optimizer&, double* x, double* grad) {
  CentreTable centres(m_);
  calMU(centres.rows(), x, 1);
  double** c = centres.rows();
  for (int j = 0; j < m_.nclust; ++j) {
    grad[j + 1] = 0;
    for (int i = 0; i < m_.nrow; ++i) {
      const double w = m_.member[i][j];
      if (w == 0) continue;
      double sum_inv = 0;
      double sum_sq = 0;
      for (int k = 0; k < m_.ncol; ++k) {
        const double h = x[j + 1] + m_.xvar[m_.at(i, k)];
        const double d = m_.xdata[m_.at(i, k)] - c[j][k];
        sum_inv += 1 / h;
        sum_sq += d * d / (h * h);
      }
      grad[j + 1] -= w * (-0.5 * sum_inv + 0.5 * sum_sq);
    }
  }
}

// user_init_size declares no nonlinear constraints, so there is nothing to evaluate here or in
// econgrad.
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
  CentreTable centres(m_);
  calMU(centres.rows(), m_.sigma2, 0);
  double** c = centres.rows();
  for (int j = 0; j < m_.nclust; ++j)
    for (int k = 0; k < m_.ncol; ++k) m_.mu[m_.cat(j, k)] = c[j][k];
}

}  // namespace rivulet
