// What the dual QP solver does with a finished solve.
//
// It checks whether the direction is usable, detects a point that already
// satisfies the optimality conditions, hands the slacks to the step-size
// search and adapts the penalty weights w of the exact penalty function.  When
// the QP removed too little of the violation, or the direction is no descent
// direction of the penalty function, tauqp is raised by taufac and the solve
// is repeated, until tauqp would pass taumax (qpterm = -1, d = 0).
#include <algorithm>
#include <cmath>

#include "../framework/kestrel_state.h"

namespace rivulet {

namespace {

double largest(const double* v, int count) {
  double m = 0.0;
  for (int i = 1; i <= count; ++i) m = std::fmax(m, v[i]);
  return m;
}

}  // namespace

// The first rule set: tentative weights that may decrease.  Sides outside
// the working set drift down by 20 %, never below tau.
void Optimizer::o8qpdu_lower_weights() {
  const double eps = qprun.eps;
  for (int k = 1; k <= nres; ++k) {
    const int lo = lower_side(k), hi = upper_side(k);
    w1[lo] = w[lo];
    w1[hi] = w[hi];
    if (low[k] == up[k]) {
      const double ua = std::fabs(u[lo]);
      w1[lo] = std::fabs(slack[lo]) <= std::fabs(res[lo]) + eps ? ua * ny + tau
                                                                 : ua;
      continue;
    }
    for (int j = lo; j <= hi; ++j) {
      if (o8bind[j] == 0) {
        w1[j] = std::fmax(p8 * w[j], tau);
        continue;
      }
      const double ua = std::fabs(u[j]);
      const double lim = res[j] >= zero ? eps : eps - res[j];
      w1[j] = slack[j] <= lim ? std::fmax(ua * ny + tau, (ua + w[j]) / two) : ua;
    }
  }
}

// The second rule set: weights of sides with a small slack rise, a binding
// side with a large slack gets its |multiplier|.
void Optimizer::o8qpdu_raise_weights() {
  const double eps = qprun.eps;
  for (int k = 1; k <= nres; ++k) {
    const int lo = lower_side(k), hi = upper_side(k);
    w1[lo] = w[lo];
    w1[hi] = w[hi];
    if (low[k] == up[k]) {
      const double ua = std::fabs(u[lo]);
      const double ra = std::fabs(res[lo]);
      if (ra < slack[lo]) {
        w1[lo] = ua;
      } else if (ua < w[lo] || w[lo] + tau < ua) {
        w1[lo] = std::fmax(w[lo], ua * ny + tau);
      } else {
        w1[lo] = w[lo] + two * tau;
      }
      continue;
    }
    for (int j = lo; j <= hi; ++j) {
      if (o8bind[j] != 1) continue;
      const double b = res[j] <= -eps ? -res[j] : eps;
      if (slack[j] > b) {
        w1[j] = std::fabs(u[j]);
      } else if (u[j] <= w[j] && u[j] <= w[j] + tau) {
        w1[j] = w[j] + two * tau;
      } else {
        w1[j] = std::fmax(w[j], std::fabs(u[j]) * ny + tau);
      }
    }
  }
}

// Raising tauqp.  true: raised, solve again; false: tauqp is at its limit,
// the call ends with qpterm = -1 and d = 0.
bool Optimizer::o8qpdu_raise_tauqp(bool at_limit) {
  if (at_limit) {
    o8msg(5);
    qpterm = -1;
    double* row = accinf[itstep];
    row[acc::qpt] = -one;
    row[acc::tqp] = tauqp;
    row[acc::sla] = infeas;
    for (int i = 1; i <= n; ++i) d[i] = zero;
    ddnorm = zero;
    return false;
  }
  tauqp *= taufac;
  return true;
}

bool Optimizer::o8qpdu_exit() {
  return qpterm == 1 ? o8qpdu_exit_solved() : o8qpdu_exit_failed();
}

namespace {

// Cut d to the bounds, then its directional derivative; usable when it is a
// clear descent direction or the QP left no more violation than there is.
bool direction_usable(Optimizer& s) {
  s.o8cutd();
  s.o8dird();
  if (s.dirder >= Optimizer::zero) return false;
  const double scale = std::fabs(s.fx) * s.scf + s.psi + Optimizer::one;
  return -s.dirder > Optimizer::tp2 * s.epsmac * scale ||
         s.infeas <= std::fmax(s.upsi, s.nres * s.delmin);
}

bool at_optimum(const Optimizer& s) {
  const double lim = s.nres * s.delmin;
  return s.upsi <= lim && s.b2n <= (s.gfn + Optimizer::one) * s.epsx * Optimizer::tp2 &&
         s.phase >= 0 && s.infeas <= lim;
}

}  // namespace

bool Optimizer::o8qpdu_exit_solved() {
  const double* x = o8qpdu_xd;
  // Slack sum without the slacks of constraints whose gradient vanishes.
  double sig = zero;
  for (int i = 1; i <= nr; ++i) sig += std::fabs(x[i]) * o8qpdu_mult[i];

  if (at_optimum(*this)) {
    for (int i = 1; i <= n; ++i) d[i] = zero;
    qpterm = 1;
    dirder = zero;
    optite = 3;
    ddnorm = zero;
    return false;
  }

  // Too little of the violation removed: a clearly nonzero direction at a
  // point of small violation is still worth a try, otherwise a larger tauqp.
  if ((one - delta1 / tauqp) * upsi < sig) {
    const bool accept =
        tp1 * std::fmin(sig, sig * sig) < ddnorm && upsi <= tau0 / two;
    if (!accept) {
      for (int i = 1; i <= 2 * nres; ++i) {
        u[i] = zero;
        slack[i] = zero;
      }
      o8msg(17);
      return o8qpdu_raise_tauqp(tauqp * taufac > taumax);
    }
  }

  for (int i = 1; i <= 2 * nres; ++i) slack[i] = zero;
  for (int i = 1; i <= nr; ++i) slack[o8qpdu_slack_side(i)] = x[i];

  // Weights may decrease only after enough decrease of the penalty function
  // since the start point, and not too soon after the last decrease.
  o8qpdu_lower_weights();
  bool lower = false;
  for (int j = 1; j <= 2 * nres; ++j) {
    if (w1[j] < w[j]) {
      lower = true;
      break;
    }
  }
  bool decreased = false;
  if (lower) {
    const double dec =
        (fxst - fx) * scf + weighted_violation(w1, resst) - weighted_violation(w1, res);
    const int m = n / 10;
    const int since = itstep - lastdw;
    const bool spaced = m <= 4 ? since > 4 : since >= std::min(m, 20);
    if (dec >= clow * eta && spaced) {
      level = dec / iterma;
      lastdw = itstep;
      psi = weighted_violation(w1, res);
      psist = weighted_violation(w1, resst);
      for (int j = 1; j <= 2 * nres; ++j) w[j] = w1[j];
      lastch = itstep;
      clow += 1;
      if (itstep / 10 < clow) {
        eta *= onep3;
        o8info(11);
      }
      o8info(12);
      decreased = true;
    }
  }
  if (!decreased) {
    o8qpdu_raise_weights();
    for (int j = 1; j <= 2 * nres; ++j) {
      if (w1[j] != w[j]) lastch = itstep;
      if (w1[j] > w[j]) lastup = itstep;
      if (w1[j] < w[j]) lastdw = itstep;
      w[j] = w1[j];
    }
    psi = weighted_violation(w, res);
    psist = weighted_violation(w, resst);
    o8info(12);
    accinf[itstep][acc::skm] = largest(w, 2 * nres);
    accinf[itstep][acc::cl] = clow;
  }

  if (direction_usable(*this)) return false;
  o8msg(18);
  return o8qpdu_raise_tauqp(tauqp > taumax / taufac);
}

// A failed solve (qpterm -2 or -3): the current QP point still gives a
// direction, multipliers and weights.  The weights are computed from the
// slacks of this solve (written here as after a successful one), so that
// they never rest on the slacks of an earlier call.
bool Optimizer::o8qpdu_exit_failed() {
  const double* x = o8qpdu_xd;
  for (int i = 1; i <= 2 * nres; ++i) slack[i] = zero;
  for (int i = 1; i <= nr; ++i) slack[o8qpdu_slack_side(i)] = x[i];

  o8qpdu_raise_weights();
  bool changed = false;
  for (int j = 1; j <= 2 * nres; ++j) {
    if (w1[j] != w[j]) changed = true;
    w[j] = w1[j];
  }
  if (changed) lastch = itstep;
  psi = weighted_violation(w, res);
  psist = weighted_violation(w, resst);
  o8info(12);
  double* row = accinf[itstep];
  row[acc::cl] = clow;
  row[acc::skm] = largest(w, 2 * nres);
  row[acc::tqp] = tauqp;

  if (at_optimum(*this)) {
    for (int i = 1; i <= n; ++i) d[i] = zero;
    ddnorm = zero;
    optite = 3;
    qpterm = 1;
    return false;
  }
  if (direction_usable(*this)) return false;
  o8msg(18);
  return o8qpdu_raise_tauqp(tauqp > taumax / taufac);
}

}  // namespace rivulet
