// Working set, multiplier estimates and the projected step of an iteration.
//
// The active gradients, transformed by the inverse transpose of the Hessian
// factor, are decomposed by Householder QR (o8dec).  The transformed
// objective gradient qgf is split into range and null-space parts; least-
// squares multipliers come from the triangle.  The activity threshold del is
// chosen from the progress of the last step, the constraints hit by the last
// search, the release list and the complementarity of the multipliers; the
// working set is then extended twice (del, then the larger delext).  Within
// an iteration the decomposition is only extended, never rebuilt, and only
// the new reflections are applied to qgf.
#include <algorithm>
#include <cmath>

#include "../framework/kestrel_state.h"

namespace rivulet {


// Complementarity violation: multipliers of sides with a clearly positive
// slack.  Bounds are measured in the optimizer's variables, or with the
// scale factor of the variable when scaled_bounds is set and that factor is
// at least 1.
double Optimizer::iter_complvio(bool scaled_bounds) const {
  double sum = zero;
  for (int i = 1; i <= nres; ++i) {
    double s = one;
    if (i > n)
      s = gresn[i - n];
    else if (scaled_bounds && xsc[i] >= one)
      s = xsc[i];
    const double up_part = std::max(zero, u[upper_side(i)] - smallw) * std::max(zero, res[upper_side(i)] / s - delmin);
    const double low_part =
        std::max(zero, u[lower_side(i)] - smallw) * std::max(zero, res[lower_side(i)] / s - delmin);
    sum += (up_part + low_part) / s;
  }
  return sum;
}

// Norm of the gradient of the Lagrangian with the multipliers u, divided by
// scf; -1 in the restoration phase, where the objective does not count.
double Optimizer::iter_lagrangian_norm() {
  if (scf == zero) return -one;
  const int m = nlin + nonlin;
  for (int i = 1; i <= n; ++i) {
    double t = scf * gradf[i];
    for (int j = 1; j <= m; ++j) t -= (u[2 * (n + j) - 1] - u[2 * (n + j)]) * gres[i][j];
    t -= (u[lower_side(i)] - u[upper_side(i)]) * xsc[i];
    o8opti_yx[i] = t;
  }
  return o8vecn(1, n, o8opti_yx) / scf;
}

// Squared ratio of the largest to the smallest diagonal modulus of the
// Hessian factor.
double Optimizer::iter_hessian_condition() const {
  double amax = std::fabs(a[1][1]);
  double amin = amax;
  for (int i = 1; i <= n; ++i) {
    amax = std::max(amax, std::fabs(a[i][i]));
    amin = std::min(amin, std::fabs(a[i][i]));
  }
  const double r = amax / amin;
  return r * r;
}

// Multipliers from the decomposition: u on the working-set sides, zero
// elsewhere, umin the most negative scaled multiplier of an inequality, and
// the Lagrangian gradient norm b2n.
void Optimizer::iter_multipliers(bool scaled_bounds) {
  for (int i = 1; i <= n; ++i) o8opti_yy[i] = -qgf[i] * scf;
  for (int i = 1; i <= nres; ++i) yu[i] = zero;
  o8sol(1, rank, o8opti_yy, yu);
  for (int i = 1; i <= 2 * nres; ++i) u[i] = zero;
  umin = zero;
  for (int i = 1; i <= rank; ++i) {
    const int k = aalist[colno[i]];
    u[k] = -yu[i];
    const int l = restriction_of(k);
    if (low[l] == up[l]) continue;
    double s = one;
    if (l > n)
      s = gresn[l - n];
    else if (scaled_bounds)
      s = xsc[l];
    umin = std::min(umin, -yu[i] / s);
  }
  b2n = iter_lagrangian_norm();
}

Optimizer::WorkingSetOutcome Optimizer::iter_working_set() {
  double t = zero;

  // First factorisation and the transformed gradient.
  if (nr >= 1)
    o8dec(1, nr);
  else
    rank = 0;
  o8left(a, gradf, o8opti_yy, &t, n);
  for (int i = 1; i <= n; ++i) qgf[i] = o8opti_yy[perm[i]];
  o8ht(1, 0, 1, rank, n, qr, betaq, qgf, o8opti_trvec);
  for (int i = 1; i <= n; ++i) qgf[i] = o8opti_trvec[i];
  if (rank != nr) o8msg(1);
  b2n0 = o8vecn(rank + 1, n, qgf);

  // Scaled violation.
  vioscal = zero;
  for (int i = 1; i <= nres; ++i) {
    double v;
    if (low[i] == up[i])
      v = std::fabs(res[lower_side(i)]);
    else
      v = std::max(zero, -res[lower_side(i)]) + std::max(zero, -res[upper_side(i)]);
    if (i > n) v /= gresn[i - n];
    vioscal += v;
  }

  // The required decrease per weight reduction, once per run, from the
  // optimality measures of the previous iteration.
  if (itstep > 1 && levelset == 0 && accinf[itstep - 1][acc::b2n] >= zero &&
      accinf[itstep - 1][acc::pha] >= zero) {
    levelset = 1;
    double tb = accinf[itstep - 1][acc::b2n];
    if (gfn >= one) tb /= gfn;
    level = (std::min(one, std::fabs(umin)) + std::min(one, complvio) + tb + vioscal) /
            std::min(30.0 * n, static_cast<double>(iterma));
    eta = level;
  }

  // Candidate threshold from the last decrease of the penalty function.
  const double dm = itstep <= 1 ? del01 : delmin;
  double cand;
  if (scf != zero) {
    const double dphi = (fx0 - fx) * scf + psi0 - psi;
    if (itstep >= 2 && dphi > zero)
      cand = std::max(dm, std::exp(0.49 * std::log(dphi)));
    else
      cand = dm;
  } else {
    cand = std::min(tm4 * del0, std::max(dm, tm2 * upsi));
  }

  // Sides violated by the last search.
  double dv = delmin;
  for (int p = 1; p <= violis[0]; ++p) {
    const int k = violis[p];
    const int i = restriction_of(k);
    const double s = i > n ? gresn[i - n] : xsc[i];
    dv = std::max(dv, 1.1 * res[k] / s);
  }
  del = std::min(del0, std::max(cand, std::min(five * cand, dv)));
  if (violis[0] == 0) del = std::min(del, del01);

  // Close to a solution: keep the sides that were binding after the last
  // step.
  if (phase == 2 && violis[0] == 0 && nres >= 1) {
    for (int i = 1; i <= nres; ++i) {
      if (low[i] == up[i]) continue;
      double term = zero;
      if (o8bind0[lower_side(i)] == 1) term = std::fabs(res[lower_side(i)]);
      if (o8bind0[upper_side(i)] == 1) term = std::fabs(res[upper_side(i)]);
      if (i > n)
        term /= gresn[i - n];
      else if (xsc[i] >= one)
        term /= xsc[i];
      del = std::min(std::max(del, term), del01);
    }
  }

  // Sides proposed for release stay outside.
  const double dfix = del;
  for (int p = 1; p <= o8opti_delist[0]; ++p) {
    const int k = o8opti_delist[p];
    const int i = restriction_of(k);
    const double s = i > n ? gresn[i - n] : xsc[i];
    const double tr = 0.99 * res[k] / s;
    if (tr >= tm2 * dfix) del = std::min(del, tr);
  }

  // A positive multiplier on a clearly inactive side narrows the threshold.
  if (itstep > 1 && ident == 0 && scf != zero) {
    bool narrow = false;
    for (int i = 1; i <= nres && !narrow; ++i) {
      if (low[i] == up[i]) continue;
      const double s = iter_slack_scale(i);
      for (int k = lower_side(i); k <= upper_side(i); ++k)
        if (u[k] > smallw && res[k] / s > delmin) narrow = true;
    }
    if (narrow) {
      for (int i = 1; i <= nres; ++i) {
        if (low[i] == up[i]) continue;
        const double s = iter_slack_scale(i);
        for (int k = lower_side(i); k <= upper_side(i); ++k) {
          const double as = res[k] / s;
          if (u[k] > smallw && as > tp2 * delmin)
            del = std::max(tp2 * delmin, std::min(0.99 * as, del));
        }
      }
    }
  }

  // After a failed full QP in the previous iteration.
  if (itstep > 1 && accinf[itstep - 1][acc::qpt] < zero) del = std::min(del0, tp1 * delsave);

  // Working set update with del and the extended decomposition.
  clist[0] = 0;
  const int oldnr = nr;
  const int oldrank = rank;
  iter_add_near_active(del);
  iter_constraint_gradients(false);
  nr = aalist[0];
  o8dec(oldnr + 1, nr);
  if (rank != nr) o8msg(3);
  o8ht(1, 0, oldrank + 1, rank, n, qr, betaq, qgf, o8opti_trvec);
  for (int i = 1; i <= n; ++i) qgf[i] = o8opti_trvec[i];

  iter_multipliers(false);
  o8info(2);
  o8info(3);

  // The enlarged threshold.
  delext = del;
  if (b2n > zero) {
    const double e = std::exp(p7 * std::log(std::fabs(b2n) / (gfn + one) + std::fabs(umin) + vioscal));
    delext = std::max(del, tm1 * std::min(e, del0));
  }
  for (int p = 1; p <= o8opti_delist[0]; ++p) {
    const int k = o8opti_delist[p];
    const double tr = 0.99 * res[k] / iter_slack_scale(restriction_of(k));
    if (tr >= tm2 * delext) delext = std::max(delmin, std::min(tr, delext));
  }

  complvio = iter_complvio(false);
  if (upsi <= delmin && b2n <= (gfn + one) * epsx && b2n != -one && umin >= -smallw &&
      complvio <= nres * smallw * delmin)
    return WorkingSetOutcome::converged;

  // Extension with delext.
  nrbase = nr;
  clist[0] = 0;
  iter_add_near_active(delext);
  del = delext;
  accinf[itstep][acc::del] = del;
  accinf[itstep][acc::b20] = b2n0;
  nr = aalist[0];
  accinf[itstep][acc::nr] = nr;
  accinf[itstep][acc::si] = -one;
  iter_constraint_gradients(false);
  if (nr != nrbase) {
    const int rank0 = rank;
    o8dec(nrbase + 1, nr);
    o8ht(1, 0, rank0 + 1, rank, n, qr, betaq, qgf, o8opti_trvec);
    for (int i = 1; i <= n; ++i) qgf[i] = o8opti_trvec[i];
  }
  if (rank != nr) {
    o8msg(4);
    return WorkingSetOutcome::rank_deficient;
  }
  return WorkingSetOutcome::projected;
}

// Final multipliers, release list, condition estimates, complementarity and
// the slow-progress test (code 4); then scf0.  True when the run ended.
bool Optimizer::iter_after_working_set() {
  iter_multipliers(true);
  accinf[itstep][acc::b2n] = b2n;
  accinf[itstep][acc::u_minus] = zero;
  o8shms();
  o8info(4);
  if (nr != nrbase) o8info(2);

  // Inequalities with multipliers of the wrong sign may leave next time.
  o8opti_delist[0] = 0;
  if (phase >= 0 && b2n != -one &&
      std::fabs(umin) >= std::max(smallw, c1d * std::fabs(b2n) / (gfn + one))) {
    for (int i = 1; i <= nr; ++i) {
      const int k = aalist[colno[i]];
      const int l = restriction_of(k);
      if (low[l] == up[l]) continue;
      const double s = l > n ? gresn[l - n] : one;
      if (-yu[i] / s <= -smallw) {
        o8opti_delist[0] += 1;
        o8opti_delist[o8opti_delist[0]] = k;
      }
    }
  }

  eqres = 1;
  for (int k = 1; k <= 2 * nres; ++k)
    if (o8bind[k] != o8bind0[k]) eqres = 0;

  // Condition estimates of the active gradients and of the Hessian factor.
  if (nr == 0) {
    accinf[itstep][acc::c_r] = -one;
  } else if (nr == 1) {
    accinf[itstep][acc::c_r] = one;
  } else {
    double dmax = std::fabs(diag[1]);
    double dmin = dmax;
    for (int i = 1; i <= nr; ++i) {
      dmax = std::max(dmax, std::fabs(diag[i]));
      dmin = std::min(dmin, std::fabs(diag[i]));
    }
    accinf[itstep][acc::c_r] = dmax / std::min(one, dmin);
  }
  accinf[itstep][acc::c_d] = iter_hessian_condition();
  o8info(5);

  complvio = iter_complvio(true);
  const double feas = nres * delmin;
  if (complvio > delmin * smallw * nres || upsi > feas || upsi0 > feas ||
      std::fabs(fx - fx0) > (std::fabs(fx) + one) * ftol || b2n == -one ||
      b2n > tp2 * (gfn + one) * epsx)
    nsmall = 0;
  else
    nsmall += 1;
  if (phase >= 0 && (accinf[itstep][acc::c_d] > tp3 || analyt == 0) && nsmall > n) {
    optite = 4;
    return true;
  }
  iter_set_scf0();
  return false;
}

// The projected step: meets the linearised working-set constraints (moving
// off sides whose multiplier has the wrong sign) and takes the scaled
// quasi-Newton step in their null space.
void Optimizer::iter_projected_step() {
  for (int i = nr + 1; i <= n; ++i) o8opti_qtx[i] = scf0 * o8opti_yy[i];
  const double rhsshift = upsi > p5 * tau0 ? zero : one;
  for (int i = 1; i <= nr; ++i) {
    const int k = aalist[colno[i]];
    const int l = restriction_of(k);
    double t = res[k];
    if (low[l] != up[l] && yu[i] > zero) t = -std::fabs(t) - yu[i] * rhsshift;
    o8opti_yx[i] = -t;
  }
  o8solt(1, nr, o8opti_yx, o8opti_qtx);
  o8ht(-1, 0, 1, nr, n, qr, betaq, o8opti_qtx, o8opti_yx);
  for (int i = 1; i <= n; ++i) o8opti_qtx[perm[i]] = o8opti_yx[i];
  double t = zero;
  o8rght(a, o8opti_qtx, d, &t, n);
}

}  // namespace rivulet
