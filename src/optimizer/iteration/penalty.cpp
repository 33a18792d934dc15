// Penalty weights and objective scaling.
//
// The weights of the exact penalty function follow the multiplier estimates
// (o8sce): they rise at once where a multiplier demands it, but fall only as a
// whole, only after a decrease of the penalty function proportional to the
// number of earlier reductions, and not more often than every few
// iterations.  The objective scaling factor scf is changed (with the
// multipliers and the Hessian factor) when the constraint gradients or the
// violation call for it; scf0 scales the projected step far from
// feasibility.
#include <algorithm>
#include <cmath>

#include "../framework/kestrel_state.h"

namespace rivulet {

double Optimizer::iter_largest_weight() const {
  double wmax = zero;
  for (int i = 1; i <= 2 * nres; ++i) wmax = std::max(wmax, w[i]);
  return wmax;
}

// The weighted violation sum_k v[2k-1]*|r[2k-1]| over equalities plus
// v[2k-1]*max(0, -r[2k-1]) + v[2k]*max(0, -r[2k]) over the other
// restrictions: psi for the weights w and the residuals res, psist for resst.
double Optimizer::weighted_violation(const double* v, const double* r) const {
  double sum = zero;
  for (int k = 1; k <= nres; ++k) {
    const int lo = lower_side(k), hi = upper_side(k);
    if (low[k] == up[k]) {
      sum += v[lo] * std::fabs(r[lo]);
    } else {
      sum += v[lo] * std::fmax(zero, -r[lo]) + v[hi] * std::fmax(zero, -r[hi]);
    }
  }
  return sum;
}

void Optimizer::o8sce() {
  // Proposal from the multipliers.
  bool wlow = false;
  for (int i = 1; i <= 2 * nres; ++i) {
    const double t = std::fabs(u[i]) * ny + tau;
    if (t <= w[i]) {
      w1[i] = w[i];
      if (t < p5 * w[i] && o8bind[i] == 1) w1[i] = (t + w[i]) * p5;
    } else {
      w1[i] = t + tau;
    }
    if (w1[i] < w[i]) wlow = true;
  }

  // Penalty terms of the phase start and of the current point under the
  // proposed weights.
  const double pst = weighted_violation(w1, resst);
  const double pcur = weighted_violation(w1, res);
  const double dec = (fxst - fx) * scf + (pst - pcur);

  const int spacing = (n / 10 <= 4) ? 5 : std::min(n / 10, 20);
  if (wlow && dec >= clow * eta && itstep - lastdw > spacing) {
    if (itstep / 10 < clow) {
      eta = onep3 * eta;
      o8info(11);
    }
    level = dec / iterma;
    lastch = itstep;
    lastdw = itstep;
    psi = pcur;
    psist = pst;
    for (int i = 1; i <= 2 * nres; ++i) w[i] = w1[i];
    clow += 1;
  } else {
    for (int i = 1; i <= nres; ++i) {
      if (w[lower_side(i)] < w1[lower_side(i)] || w[upper_side(i)] < w1[upper_side(i)]) {
        lastup = itstep;
        lastch = itstep;
      }
      w[lower_side(i)] = std::max(w[lower_side(i)], w1[lower_side(i)]);
      w[upper_side(i)] = std::max(w[upper_side(i)], w1[upper_side(i)]);
    }
    psist = weighted_violation(w, resst);
    psi = weighted_violation(w, res);
  }

  accinf[itstep][acc::skm] = iter_largest_weight();
  accinf[itstep][acc::cl] = clow;
  o8info(12);
}

// Changes scf to scfnew, with the penalty terms, the multipliers and the
// Hessian factor (whose matrix scales with the objective).
void Optimizer::iter_change_scf(double scfnew) {
  const double f = scfnew / scf;
  clow += 1;
  psi *= f;
  psist *= f;
  for (int i = 1; i <= 2 * nres; ++i) u[i] *= f;
  lastch = itstep;
  scf = scfnew;
  const double s = std::sqrt(f);
  for (int i = 1; i <= n; ++i) {
    diag0[i] *= s;
    for (int j = 1; j <= n; ++j) a[j][i] *= s;
  }
  matsc *= s;
  o8msg(2);
}

// At the start of an iteration: scf follows the ratio of the largest
// constraint gradient to the objective gradient, when that ratio has moved
// by more than a factor 10 and the penalty function has decreased enough.
void Optimizer::iter_rescale_objective() {
  if (!(nres >= 1 && phase >= 0 && ident == 0 && itstep > 1)) return;
  const double col10 = accinf[itstep - 1][acc::si];
  if (!(col10 == one || (col10 == -one && scf0 == one))) return;
  double m = zero;
  for (int j = 1; j <= nlin + nonlin; ++j) m = std::max(m, gresn[j]);
  const double t = m / std::max(gfn, one / scfmax);
  const double scfnew = std::min(scfmax, std::max(one / scfmax, t));
  if ((fxst - fx) * scfnew + (psist - psi) * scfnew / scf >= clow * (scfnew / scf) * eta &&
      lastch <= itstep - 4 && (scfnew < tm1 * scf || scfnew > tp1 * scf))
    iter_change_scf(scfnew);
}

// On the way to the full QP far from feasibility: the objective is scaled
// down with the violation.
void Optimizer::iter_rescale_for_qp() {
  scf0 = one;
  if (!(phase < 0 || upsi <= p5 * tau0)) {
    double t = (two * (tau0 - upsi) / tau0) * upsi * tau;
    if (gfn >= one) t /= gfn;
    const double scfnew = std::min(scfmax, std::max(one / scfmax, t));
    const bool refused =
        (fxst - fx) * scfnew + (psist - psi) * scfnew / scf < clow * (scfnew / scf) * eta ||
        itstep - 4 < lastch || (tm1 * scf <= scfnew && scfnew <= tp1 * scf);
    if (!refused) {
      const double f = scfnew / scf;
      iter_change_scf(scfnew);
      scf0 = f;
      accinf[itstep][acc::scf0] = scfnew;
    }
  }
  accinf[itstep][acc::sla] = upsi;
  o8info(15);
}

// The step scaling of the projected step.
void Optimizer::iter_set_scf0() {
  if (phase < 0 || upsi <= p5 * tau0) {
    scf0 = one;
  } else {
    double t = (two * (tau0 - upsi) / tau0) * upsi * tm1;
    if (gfn >= one) t /= gfn;
    scf0 = std::max(t, one / scfmax) / scf;
  }
  accinf[itstep][acc::scf0] = scf0;
}

}  // namespace rivulet
