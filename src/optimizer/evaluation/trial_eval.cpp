// Evaluation of one trial point of the step-size search.
//
// The trial point x + sig*(d + sig*dd) is projected onto the variable
// bounds; then come all side residuals, the unweighted and weighted
// violation (stopping as soon as the violation exceeds tau0, outside the
// restoration phase), the sides newly violated, the smallest interpolated
// step at which a residual changes sign, and finally the objective and the
// penalty function.
#include <cmath>

#include "../framework/kestrel_state.h"

namespace rivulet {

void Optimizer::o8eval(double sigact, double* sigcross, int* reject,
                       int* error) {
  sig = sigact;
  for (int i = 1; i <= n; ++i) {
    x1[i] = (dd[i] * sig + d[i]) * sig + kestrel_x[i];
    if (x1[i] < ug[i]) x1[i] = ug[i];
    if (x1[i] > og[i]) x1[i] = og[i];
  }
  *reject = 0;
  *error = 0;
  *sigcross = sig;
  upsi1 = zero;
  psi1 = zero;

  if (bloc) {
    valid = 0;
    user_eval(x1, -1);
  }

  for (int i = 1; i <= n; ++i) {
    res1[lower_side(i)] = x1[i] - ug[i];
    res1[upper_side(i)] = og[i] - x1[i];
  }
  for (int j = 1; j <= nlin; ++j) {
    double c = zero;
    for (int k = 1; k <= n; ++k) c += gres[k][j] * x1[k];
    cres[j] += 1;
    const int i = n + j;
    res1[lower_side(i)] = c - low[i];
    res1[upper_side(i)] = up[i] - c;
  }

  for (int k = 1; k <= nonlin; ++k) confuerr[k] = 0;
  int emptylist[1] = {0};
  escon(1, emptylist, x1, o8eval_con, confuerr);
  for (int k = 1; k <= nonlin; ++k) cres[nlin + k] += 1;
  for (int k = 1; k <= nonlin; ++k) {
    if (confuerr[k] != 0) {
      *error = 1;
      return;
    }
  }
  for (int k = 1; k <= nonlin; ++k) {
    const int i = n + nlin + k;
    res1[lower_side(i)] = o8eval_con[k] - low[i];
    res1[upper_side(i)] = up[i] - o8eval_con[k];
  }

  const double tiny = tp3 * epsmac;
  // Lowers sigcross to the zero of the line through the residuals r0 at
  // step 0 and r at step sig when side s changes sign, for steps up to 1.
  // A side of the working set counts only when one of its residuals is
  // clearly away from zero; an equality always needs that.
  auto cross = [&](int s, double scale, bool needs_size) {
    const double r = res1[s];
    const double r0 = res[s];
    if (!(r * r0 < zero) || sig > one) return;
    if (needs_size && !(std::fabs(r0) / scale >= tiny || std::fabs(r) / scale >= tiny))
      return;
    const double t = sig * r0 / (r0 - r);
    if (t < *sigcross) *sigcross = t;
  };
  // Adds side s with violation t to the sums; false when the trial point
  // is to be rejected.
  auto add = [&](int s, double t) {
    upsi1 += t;
    if (upsi1 > tau0 && phase != -1) {
      *reject = 1;
      return false;
    }
    psi1 += t * w[s];
    return true;
  };
  // Records side s as newly violated.  The search sizes violis for the
  // sides of all its trials; the test only guards the array's end.
  auto note_violated = [&](int s) {
    if (res1[s] < -delmin && o8bind[s] == 0 && violis[0] + 1 < violis.size()) {
      violis[0] += 1;
      violis[violis[0]] = s;
    }
  };

  for (int i = 1; i <= nres; ++i) {
    const double scale = i > n ? gresn[i - n] : (xsc[i] > one ? xsc[i] : one);
    const int lo = lower_side(i), hi = upper_side(i);
    if (low[i] == up[i]) {
      if (!add(lo, std::fabs(res1[lo]))) return;
      cross(lo, scale, true);
    } else {
      for (int s = lo; s <= hi; ++s) {
        const double t = res1[s] < zero ? -res1[s] : zero;
        note_violated(s);
        if (!add(s, t)) return;
        cross(s, scale, o8bind[s] != 0);
      }
    }
  }

  if (phase == -1) {
    fx1 = zero;
  } else {
    ffuerr = 0;
    esf(x1, &fx1);
    icf += 1;
    if (ffuerr != 0) {
      *error = 1;
      return;
    }
  }
  phi1 = fx1 * scf + psi1;
}

}  // namespace rivulet
