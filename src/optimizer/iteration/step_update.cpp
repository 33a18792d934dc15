// The small procedures around a step of the main iteration: the gradient of
// the Lagrangian (o8egph), the reset of the Hessian factor to a scaled unit
// matrix (o8inim) and the one-line iteration summary (o8shms).  The step
// decision, the second-order correction and the update after an accepted
// step are members of the main iteration as well (iter_step,
// iter_second_order_correction, iter_update_after_step below).
#include <algorithm>
#include <cmath>

#include "../framework/kestrel_state.h"

namespace rivulet {

void Optimizer::o8egph(double* gphi) {
  for (int i = 1; i <= n; ++i) gphi[i] = scf * gradf[i];
  for (int p = 1; p <= aalist[0]; ++p) {
    const int k = aalist[p];
    const int l = restriction_of(k);
    const double uk = u[k];
    if (l > n) {
      const int j = l - n;
      if (low[l] == up[l]) {
        for (int i = 1; i <= n; ++i) gphi[i] -= uk * gres[i][j];
      } else if (uk > zero) {
        const double sign = gres[0][j];
        for (int i = 1; i <= n; ++i) gphi[i] -= uk * sign * gres[i][j];
      }
    } else if (low[l] == up[l]) {
      // A fixed variable: its multiplier has either sign.
      gphi[l] -= uk * xsc[l];
    } else if (uk > zero) {
      // A bound row touches only the component of its own variable.
      if (k % 2 == 1)
        gphi[l] -= uk * xsc[l];
      else
        gphi[l] += uk * xsc[l];
    }
  }
}

void Optimizer::o8inim() {
  for (int i = 1; i <= n; ++i) {
    for (int j = 1; j <= n; ++j) a[j][i] = zero;
    a[i][i] = matsc;
    diag0[i] = matsc;
  }
  accinf[itstep][acc::upd] = -one;
  accinf[itstep][acc::c_d] = one;
  o8info(20);
}

void Optimizer::o8shms() {
  if (!te0 || silent) return;
  const int si = static_cast<int>(accinf[itstep][acc::si]);
  con_out("%5i fx= %14.6e upsi= %8.1e b2n= %8.1e umi= %8.1e nr%4i si%2i\n",
          itstep, fx, upsi, b2n, accinf[itstep][acc::u_minus], nr, si);
  fout(prou, "%5i fx= %14.6e upsi= %8.1e b2n= %8.1e umi= %8.1e nr%4i si%2i\n",
       itstep, fx, upsi, b2n, accinf[itstep][acc::u_minus], nr, si);
}

// The step of an iteration once d is known: no search when d is not a
// descent direction or the penalty function cannot decrease measurably;
// otherwise the phase for the step, the largest useful step, the
// second-order correction in phase 2 and the step search.
void Optimizer::iter_step() {
  // A -1 left by the decision of an earlier attempt (an iteration that was
  // then repeated) says nothing about this one; the outcome rules read -1 as
  // the verdict of this attempt's decision.
  if (optite == -1) optite = 0;
  accinf[itstep][acc::xn] = xnorm;
  accinf[itstep][acc::dn] = ddnorm;
  accinf[itstep][acc::pha] = phase;
  if (dirder >= zero) {
    o8msg(11);
    cfincr = 0;
    stptrm = -two;
    sig = zero;
  } else if (-dirder <= (std::fabs(fx) * scf + psi + one) * epsmac * tp2) {
    if (upsi <= nres * delmin) {
      stptrm = one;
      optite = 2;
    } else {
      optite = -1;
      stptrm = -one;
    }
    sig = zero;
    cfincr = 0;
  } else {
    if (phase >= 1 && ddnorm <= (xnorm + smalld) * smalld && scf0 == one && umin >= -smallw &&
        singul == 0)
      phase = 2;
    if (phase == 2 && ddnorm > xnorm + smalld) phase = 1;
    o8smax();
    bool bndviol = false;
    for (int i = 1; i <= n; ++i) {
      dd[i] = zero;
      x1[i] = kestrel_x[i] + d[i];
      if ((llow[i] && x1[i] < ug[i] - taubnd) || (lup[i] && x1[i] > og[i] + taubnd)) bndviol = true;
    }
    if (phase == 2 && ddnorm > std::sqrt(epsmac * xnorm) && singul == 0 && !bndviol && nres >= 1)
      iter_second_order_correction();
    o8info(7);
    sig = std::min(one, stmaxl);
    const int icfbefore = icf;
    o8unim(sig);
    cfincr = icf - icfbefore;
  }
  o8info(10);
}

// Second-order correction at the trial point x1 = x + d: the correction dd
// of least length in the norm of the Hessian factor that makes the
// linearised nonlinear working-set constraints vanish at x1 + dd and leaves
// the other working-set rows unchanged to first order.
void Optimizer::iter_second_order_correction() {
  if (bloc) {
    valid = 0;
    user_eval(x1, -1);
  }
  clist[0] = 0;
  for (int i = 1; i <= nr; ++i) {
    o8opti_yx[i] = zero;
    const int k = aalist[i];
    if (k > 2 * (n + nlin)) {
      clist[0] += 1;
      clist[clist[0]] = restriction_of(k) - n - nlin;
    }
  }
  for (int p = 1; p <= clist[0]; ++p) {
    confuerr[clist[p]] = 0;
    cres[nlin + clist[p]] += 1;
  }
  escon(2, clist, x1, o8opti_con, confuerr);
  for (int p = 1; p <= clist[0]; ++p)
    if (confuerr[clist[p]] != 0) return;  // dd stays 0
  for (int i = 1; i <= nr; ++i) {
    const int k = aalist[i];
    if (k <= 2 * (n + nlin)) continue;
    const int j = restriction_of(k);
    const double value = o8opti_con[j - n - nlin];
    o8opti_yx[i] = (k % 2 == 0) ? up[j] - value : value - low[j];
  }
  for (int i = 1; i <= nr; ++i) o8opti_yy[i] = -o8opti_yx[colno[i]];
  o8solt(1, nr, o8opti_yy, dd);
  for (int i = nr + 1; i <= n; ++i) dd[i] = zero;
  o8ht(-1, 0, 1, nr, n, qr, betaq, dd, o8opti_yx);
  for (int i = 1; i <= n; ++i) dd[perm[i]] = o8opti_yx[i];
  double t = zero;
  o8rght(a, dd, dd, &t, n);
  if (std::sqrt(t) > p5 * ddnorm) {
    for (int i = 1; i <= n; ++i) dd[i] = zero;
    o8msg(6);
  }
}

// After an accepted step: gradients at the new point, the working set
// rebuilt there, and the quasi-Newton update (or reset) of the Hessian
// factor from the change of the Lagrangian gradient with the same
// multipliers.
void Optimizer::iter_update_after_step() {
  xnorm = o8vecn(1, n, kestrel_x);
  ident = 0;
  o8egph(gphi0);

  for (int j = nlin + 1; j <= nlin + nonlin; ++j) val[j] = 0;
  val[0] = 0;
  if (bloc) {
    valid = 0;
    user_eval(kestrel_x, 2);
  }
  if (phase >= 0) {
    val[0] = 1;
    esgradf(kestrel_x, gradf);
    icgf += 1;
  }

  // Gradients of the nonlinear working-set rows at the new point.
  clist[0] = 0;
  for (int p = 1; p <= aalist[0]; ++p) {
    const int k = aalist[p];
    if (k <= 2 * (n + nlin)) continue;
    const int j = restriction_of(k);
    clist[0] += 1;
    clist[clist[0]] = j - n - nlin;
    gres[0][j - n] = (k % 2 == 0) ? -one : one;
  }
  iter_constraint_gradients(false);

  o8egph(gphi1);

  // Scale of a reset factor from the curvature of the step.
  for (int i = 1; i <= n; ++i) {
    o8opti_yx[i] = kestrel_x[i] - x0[i];
    o8opti_yy[i] = gphi1[i] - gphi0[i];
  }
  const double sx = o8vecn(1, n, o8opti_yx);
  // A step too small to change x in floating point leaves matsc alone
  // rather than dividing by zero.
  const double t = sx > zero ? std::sqrt(o8vecn(1, n, o8opti_yy) / sx) : zero;
  if (t != zero && phase >= 0) matsc = std::min(scfmax, std::max(one / scfmax, p5 * t));

  // Working set at the new point, in the order of the restrictions: the
  // equalities and the inequalities whose scaled slack is at most delmin.
  // (The QP orders its slacks equalities first on its own.)
  aalist[0] = 0;
  clist[0] = 0;
  alist[0] = 0;
  for (int i = 1; i <= nres; ++i) {
    for (int k = lower_side(i); k <= upper_side(i); ++k) {
      u0[k] = u[k];
      o8bind0[k] = o8bind[k];
      res0[k] = res[k];
    }
    o8bind[lower_side(i)] = 0;
    o8bind[upper_side(i)] = 0;
    if (low[i] == up[i]) {
      iter_add_side(lower_side(i), true);
      continue;
    }
    const double s = iter_slack_scale(i);
    const double a1 = res[lower_side(i)] / s;
    const double b1 = res[upper_side(i)] / s;
    if (std::min(a1, b1) <= delmin) iter_add_side(b1 < a1 ? upper_side(i) : lower_side(i), true);
  }
  iter_constraint_gradients(false);

  if (scf != zero) {
    if (nupdkind1 > nreset || nsmallstep > nreset) {
      nupdkind1 = 0;
      nsmallstep = 0;
      o8inim();
    } else {
      o8bfgs();
      o8info(14);
    }
  }

  if (accinf[itstep][acc::upd] == one) {
    if (itstep > 1 && accinf[itstep - 1][acc::xsi] != zero && accinf[itstep][acc::xsi] != zero)
      nupdkind1 += 1;
    else
      nupdkind1 = 0;
  }
}

}  // namespace rivulet
