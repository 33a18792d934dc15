// Step-size search on the exact penalty function phi = scf*f + psi along the
// path x + sig*d + sig^2*dd: safeguarded backtracking with an extrapolation
// phase that doubles a full step while phi keeps falling.  Trial points come
// from o8eval; the best extrapolated point is kept with o8save and taken back
// with o8rest.  The outcome is in stptrm (1 success, -1 failure) and sig.
#include <algorithm>
#include <cmath>

#include "../framework/kestrel_state.h"

namespace rivulet {

void Optimizer::o8save() {
  phimin = phi1;
  upsim = upsi1;
  psimin = psi1;
  kestrel_fmin = fx1;
  sigmin = sig;
  for (int i = 1; i <= n; ++i) xmin[i] = x1[i];
  for (int i = 1; i <= 2 * nres; ++i) resmin[i] = res1[i];
}

void Optimizer::o8rest() {
  phi1 = phimin;
  psi1 = psimin;
  upsi1 = upsim;
  sig = sigmin;
  fx1 = kestrel_fmin;
  for (int i = 1; i <= n; ++i) x1[i] = xmin[i];
  for (int i = 1; i <= 2 * nres; ++i) res1[i] = resmin[i];
}

void Optimizer::o8unim(double sig1th) {
  // The reduction factors need at least two trials (0.5, then 0.25); the
  // driver refuses an nstep below 2.
  const int maxtrials = nstep;

  o8unim_step[1] = p5;
  o8unim_step[2] = twom2;
  for (int i = 3; i <= maxtrials; ++i) o8unim_step[i] = tm1;

  sig = sig1th;
  int l = 0;
  int lasterr = 0;
  bool saved = false;  // a point of this search is in the best-point store
  phi = scf * fx + psi;
  violis[0] = 0;
  o8info(8);

  enum class Next { trial, restore, accept, fail };
  Next next = Next::trial;
  double sigcross = zero;
  int reject = 0;
  int error = 0;

  while (next == Next::trial) {
    // Next trial.
    ++l;
    if (l > maxtrials) {
      // Out of trials while extrapolating: the saved point was acceptable
      // and is better than the current one, so it is taken rather than
      // reporting a failure and throwing it away.
      next = saved ? Next::restore : Next::fail;
      break;
    }

    // Evaluate, shrinking at once on rejected or failed evaluations.
    bool evaluated = false;
    while (!evaluated) {
      o8eval(sig, &sigcross, &reject, &error);
      lasterr = error;
      if (error != 0 || reject != 0) {
        if (sig > one) {
          next = Next::restore;
          break;
        }
        if (error != 0) o8msg(25);
        sig *= o8unim_step[l];
        ++l;
        if (l > maxtrials) {
          next = Next::fail;
          break;
        }
        continue;
      }
      o8info(9);
      evaluated = true;
    }
    if (!evaluated) break;

    if (sig > one) {
      // Extrapolated step: it stands only if it improves on the saved one.
      if (phi1 >= phimin) {
        next = Next::restore;
      } else if (sig < stmaxl) {
        o8save();
        saved = true;
        sig = std::min(two * sig, stmaxl);
      } else {
        next = Next::accept;
      }
      continue;
    }

    // Ordinary step.  Close to a solution the decrease is measured against
    // the worst penalty value of the last three iterations as well.
    double phiref = phi;
    if (lastch < itstep - 3 && phase == 2 && singul == 0) {
      for (int k = 1; k <= 3; ++k) {
        phiref = std::max(phiref, scf * accinf[itstep - k][acc::fx] + accinf[itstep - k][acc::psi]);
      }
    }
    const double dphi = phiref - phi1;
    const bool descent = dphi >= std::min(level, -sig * delta * dirder);
    const bool qpcond = upsi - upsi1 >= delta * delta * sig * upsi / tauqp;
    const bool feasible = upsi <= p5 * tau0 && upsi1 <= tau0;
    const bool infeasible = upsi > p5 * tau0;
    const bool acceptable = descent && (feasible || (infeasible && qpcond));

    if (acceptable) {
      const bool straight = cosphi >= theta && sig0 >= one &&
                            (phase + 1) * (phase - 2) != 0 && singul == 0;
      if (sig == one && (straight || dphi >= -sig * delta1 * dirder) && stmaxl > one &&
          upsi < p5 * tau0) {
        o8save();
        saved = true;
        sig = std::min(two * sig, stmaxl);
        continue;
      }
      // Acceptable, but in the infeasible region a growing violation is not.
      if (!(upsi > p5 * tau0 && upsi1 > upsi)) {
        next = Next::accept;
        continue;
      }
    }

    // Reduce the step.
    double signew;
    if (sigcross < sig) {
      // A constraint changed sign: go back towards the crossing.
      signew = std::min(p5 * sig, std::max(sigcross, o8unim_step[l] * sig));
    } else {
      const double den = two * (dphi - sig * dirder);
      if (den <= (std::fabs(fx) * scf + psi) * epsmac) {
        signew = sig * o8unim_step[l];
      } else {
        const double q = sig * sig * (-dirder) / den;
        signew = std::min(p5 * sig, std::max(o8unim_step[l] * sig, q));
      }
    }
    sig = signew;
    // A step that no longer moves x measurably ends the search, silently.
    if (sig * std::max(one, ddnorm) < sigsm) next = Next::fail;
  }

  if (next == Next::restore) {
    o8rest();
    next = Next::accept;
  }

  if (next == Next::accept) {
    fx0 = fx;
    fx = fx1;
    psi0 = psi;
    psi = psi1;
    upsi0 = upsi;
    upsi = upsi1;
    stptrm = one;
    sig0 = sig;
    for (int i = 1; i <= n; ++i) {
      x0[i] = kestrel_x[i];
      d0[i] = d[i];
      kestrel_x[i] = x1[i];
      difx[i] = x1[i] - x0[i];
    }
    d0norm = ddnorm;
    x0norm = xnorm;
    for (int i = 1; i <= 2 * nres; ++i) res[i] = res1[i];
    return;
  }

  // Failure: the current point and its values stay as they were.
  if (lasterr != 0) o8msg(24);
  sig = zero;
  stptrm = -one;
}

}  // namespace rivulet
