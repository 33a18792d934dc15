// The full QP fallback of an iteration: when the working set is rank
// deficient or a good guess of the active set has failed, the direction comes
// from the regularised quadratic subproblem over all active constraints,
// solved by the dual QP solver o8qpdu.  A failed QP first resets the weights,
// the Hessian factor, tauqp and the working set and repeats the iteration;
// a second failure in the same iteration ends the run.
#include <algorithm>
#include <cmath>

#include "../framework/kestrel_state.h"

namespace rivulet {

Optimizer::FullQpOutcome Optimizer::iter_full_qp() {
  singul = 1;
  if (phase == 1 || phase == 2) phase = 0;
  accinf[itstep][acc::si] = one;

  iter_rescale_for_qp();

  accinf[itstep][acc::c_r] = -one;
  accinf[itstep][acc::c_d] = iter_hessian_condition();
  o8info(5);

  const double tauqpsave = tauqp;
  const int clowsave = clow;
  for (int i = 1; i <= 2 * nres; ++i) u[i] = zero;
  for (int i = 1; i <= n; ++i) dd[i] = zero;

  o8qpdu();

  // The solver found the point optimal already.
  if (ddnorm == zero && qpterm == 1 && optite == 3) return FullQpOutcome::end;

  const double thr = epsx * (std::min(xnorm, one) + epsx);
  if (ddnorm > thr || qpterm >= 0) {
    accinf[itstep][acc::u_minus] = zero;
    o8opti_delist[0] = 0;
    o8shms();
    if ((qpterm >= 0 || qpterm == -3) && scf != zero)
      b2n = iter_lagrangian_norm();
    else
      b2n = -one;
    o8info(2);
    o8info(16);
    if (b2n == -one) b2n = epsmac / tolmac;
    if (qpterm < 0) {
      // The direction is tried anyway; the step search decides.
      o8msg(10);
    } else if (ddnorm <= tm2 * thr) {
      optite = upsi > nres * delmin ? -5 : 6;
      return FullQpOutcome::end;
    }
    if (clow > clowsave) tauqp = std::max(one, iter_largest_weight());
    tauqp = std::min(tauqp, taufac * taufac * taufac * tauqpsave);
    b2n0 = b2n;
    umin = zero;
    complvio = qpterm < 1 ? one : iter_complvio(false);
    return FullQpOutcome::search;
  }

  // A negligible direction from a failed QP.
  if (qpretry == 1) {
    optite = upsi >= nres * delmin ? -1 : static_cast<float>(qpterm - 5);
    o8info(18);
    return FullQpOutcome::end;
  }
  qpretry = 1;
  for (int i = 1; i <= 2 * nres; ++i) w[i] = one;
  lastch = itstep;
  o8inim();
  ident = 1;
  iter_restore_working_set();
  tauqp = one;
  if (scf == zero && !iter_end_of_phase_check()) return FullQpOutcome::end;
  return FullQpOutcome::restart;
}

}  // namespace rivulet
