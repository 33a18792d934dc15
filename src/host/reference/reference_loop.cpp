#include "host/reference/reference_loop.h"

#include <cfloat>
#include <cmath>
#include <cstddef>

#include "host/r_guard.h"
#include "host/reference/reference_variance.h"
#include "optimizer/framework/kestrel_state.h"

namespace rivulet {

namespace {

constexpr double two_pi = 6.283185307179586;
constexpr double int32_max = 2147483647.0;

// Copies row i of the data and of the measurement variances into xrow and
// vrow and fills t[j] = ln(mixweight[j]) - 0.5 * sum_k (ln h + d^2 / h),
// h = sigma2[j] + var(i, k), d = x(i, k) - mu(j, k): the log density of the
// row in cluster j up to the constant of the normal density, plus the log
// mixing weight (lmw[j] = ln(mixweight[j])).  Returns the largest t[j] (-inf
// when there is none).
double row_log_terms(const ClusterModule& m, const double* lmw, int i,
                     double* xrow, double* vrow, double* t) {
  for (int k = 0; k < m.ncol; ++k) {
    xrow[k] = m.xdata[m.at(i, k)];
    vrow[k] = m.xvar[m.at(i, k)];
  }
  double tmax = -HUGE_VAL;
  for (int j = 0; j < m.nclust; ++j) {
    double tj = lmw[j];
    if (m.xvar_zero) {
      // h = 0 + sigma2[j] = sigma2[j] for every column.
      const double h = m.sigma2[j];
      const double lh = std::log(h);
      for (int k = 0; k < m.ncol; ++k) {
        const double d = xrow[k] - m.mu[m.cat(j, k)];
        tj -= 0.5 * (lh + d * d / h);
      }
    } else {
      for (int k = 0; k < m.ncol; ++k) {
        const double h = vrow[k] + m.sigma2[j];
        const double d = xrow[k] - m.mu[m.cat(j, k)];
        tj -= 0.5 * (std::log(h) + d * d / h);
      }
    }
    t[j] = tj;
    if (tj > tmax) tmax = tj;
  }
  return tmax;
}

}  // namespace

double objective_threshold(double f, double tol) {
  const double p = std::fabs(f * tol);
  // Beyond the 32-bit range (and for NaN) the threshold is the largest
  // 32-bit integer.
  if (!(p < int32_max)) return int32_max;
  return std::trunc(p);
}

double observed_loglik(const ClusterModule& m) {
  const std::size_t k = static_cast<std::size_t>(m.nclust);
  const std::size_t p = static_cast<std::size_t>(m.ncol);
  RArray<double> t(m.token, k), lmw(m.token, k), xrow(m.token, p),
      vrow(m.token, p);
  for (int j = 0; j < m.nclust; ++j) lmw[j] = std::log(m.mixweight[j]);
  const double lconst = 0.5 * m.ncol * std::log(two_pi);
  double total = 0;
  for (int i = 0; i < m.nrow; ++i) {
    const double tmax =
        row_log_terms(m, lmw.get(), i, xrow.get(), vrow.get(), t.get());
    if (!(tmax > -HUGE_VAL)) return -HUGE_VAL;
    double sum = 0;
    for (int j = 0; j < m.nclust; ++j) sum += std::exp(t[j] - tmax);
    total += tmax + std::log(sum) - lconst;
  }
  return total;
}

void workout(ClusterModule& m, Optimizer& opt, const FitControl& control,
             FitRecord& record) {
  const std::size_t k = static_cast<std::size_t>(m.nclust);
  const std::size_t p = static_cast<std::size_t>(m.ncol);
  RArray<double> t(m.token, k), e(m.token, k), lmw(m.token, k),
      xrow(m.token, p), vrow(m.token, p);
  VarianceProblem problem(m);
  const bool want_loglik = control.trace || control.rule == StopRule::loglik;

  for (int j = 0; j < m.nclust; ++j) m.mixweight[j] = 1.0 / m.nclust;
  double fcur = 1e18;
  double fprev = fcur;
  double lcur = want_loglik ? observed_loglik(m) : 0;
  record.passes = 0;
  record.converged = false;
  record.loglik_trace.clear();

  for (;;) {
    // Memberships: t_j = exp(log term j) / (mean of the terms * nclust).
    // Where that is not defined or has lost its precision (the sum of the
    // terms is 0, subnormal, infinite or NaN) the largest log term is
    // subtracted before the exponential: the same memberships wherever the
    // sum is a normal number, and defined, accurate ones elsewhere (a
    // subnormal sum would keep only a few of its digits).
    for (int j = 0; j < m.nclust; ++j) lmw[j] = std::log(m.mixweight[j]);
    for (int i = 0; i < m.nrow; ++i) {
      const double tmax =
          row_log_terms(m, lmw.get(), i, xrow.get(), vrow.get(), t.get());
      const MemberTable::Row row = m.member[i];
      double sum = 0;
      for (int j = 0; j < m.nclust; ++j) {
        e[j] = std::exp(t[j]);
        sum += e[j];
      }
      if (!(sum >= DBL_MIN && sum <= DBL_MAX)) {
        if (!(tmax > -HUGE_VAL)) {
          // No cluster gives the row a positive density in double precision
          // (squared distances beyond the double range): equal memberships.
          for (int j = 0; j < m.nclust; ++j) row[j] = 1.0 / m.nclust;
          continue;
        }
        sum = 0;
        for (int j = 0; j < m.nclust; ++j) {
          e[j] = std::exp(t[j] - tmax);
          sum += e[j];
        }
      }
      // The normaliser is the mean of the terms times their number, which
      // can differ from their sum in the last bit (for example with 7
      // clusters).
      const double mean = sum / m.nclust;
      const double s = mean * m.nclust;
      for (int j = 0; j < m.nclust; ++j) row[j] = e[j] / s;
    }

    // Mixing weights.
    for (int j = 0; j < m.nclust; ++j) {
      double s = 0;
      for (int i = 0; i < m.nrow; ++i) s += m.member[i][j];
      m.mixweight[j] = s / m.nrow;
    }

    // Variance parameters and centres; solchk writes them into the module.
    fprev = fcur;
    opt.kestrel(problem);
    fcur = opt.fx;
    ++record.passes;

    if (control.verbose) guarded_print(m.token, ".");
    guarded_check_interrupt(m.token);

    const double lprev = lcur;
    if (want_loglik) {
      lcur = observed_loglik(m);
      record.loglik_trace.push_back(lcur);
    }
    // The objective rule's difference is signed: a pass whose objective
    // rises or stays the same ends the loop.
    const bool met =
        control.rule == StopRule::loglik
            ? std::fabs(lcur - lprev) <= m.convtol * std::fabs(lprev)
            : !(fprev - fcur > objective_threshold(fcur, m.convtol));
    if (met) {
      record.converged = true;
      break;
    }
    // The pass limit bounds every fit, whatever maxit asks for.
    if (record.passes >= control.maxit || record.passes >= control.pass_limit) {
      record.pass_limit = record.passes >= control.pass_limit;
      break;
    }
  }

  if (control.verbose) guarded_print(m.token, "\n");

  // Hard assignment: the first cluster of largest membership.
  for (int i = 0; i < m.nrow; ++i) {
    int c = 1;
    for (int j = 1; j < m.nclust; ++j)
      if (m.member[i][j] > m.member[i][c - 1]) c = j + 1;
    m.res_cluster[i] = c;
  }
  for (int j = 0; j < m.nclust; ++j)
    for (int kk = 0; kk < m.ncol; ++kk)
      m.res_centres[m.cat(j, kk)] = m.mu[m.cat(j, kk)];
  for (int j = 0; j < m.nclust; ++j) m.res_sigma2[j] = m.sigma2[j];
  // Normally the membership table is the result matrix itself.
  if (m.member.data() != m.res_member)
    for (int j = 0; j < m.nclust; ++j)
      for (int i = 0; i < m.nrow; ++i)
        m.res_member[static_cast<std::size_t>(i) +
                     static_cast<std::size_t>(j) *
                         static_cast<std::size_t>(m.nrow)] = m.member[i][j];

  // Free parameters: centres, variance parameters and the free mixing
  // weights.
  const long long npar =
      static_cast<long long>(m.nclust) * (static_cast<long long>(m.ncol) + 2) -
      1;
  m.res_score[0] = 2 * fcur + std::log(static_cast<double>(m.nrow)) *
                                  static_cast<double>(npar);
}

}  // namespace rivulet
