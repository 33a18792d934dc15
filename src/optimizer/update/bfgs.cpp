// Quasi-Newton update of the Hessian factor after an accepted step.
//
// H = R^T R is kept as its upper triangular factor R in a.  Without active
// constraints the update is BFGS with the gradient difference damped towards
// H*s when the curvature along the step is small; with active constraints the
// gradient difference is augmented, when the curvature is too small, by a
// term built from the step and the normalised active gradients (Pantoja and
// Mayne).  The rank-two change of R is made by o8upd; an ill-conditioned or
// failed factor is reset to matsc times the identity by o8inim.
//
// Accounting row itstep, column 27: kind of update (0 none, 1 Pantoja-Mayne,
// 2 BFGS, 3 damped BFGS, -1 reset); columns 28 and 29: its two parameters.
#include <algorithm>
#include <cmath>

#include "../framework/kestrel_state.h"

namespace rivulet {

void Optimizer::o8bfgs() {
  double* row = accinf[itstep];
  double* y = o8bfgs_dg;
  double* s = difx;

  for (int i = 1; i <= n; ++i) y[i] = gphi1[i] - gphi0[i];
  const double ynorm = o8vecn(1, n, y);
  if (ynorm == zero) {
    // No update: columns 27-29 say so, whatever the row held before.
    row[acc::upd] = zero;
    row[acc::tk] = zero;
    row[acc::xsi] = zero;
    o8msg(21);
    return;
  }

  // R*s, then H*s = R^T (R*s).
  for (int i = 1; i <= n; ++i) o8bfgs_ltdx[i] = o8sc2(i, n, i, a, s);
  for (int i = 1; i <= n; ++i) o8bfgs_adx[i] = o8sc3_(1, i, i, a, o8bfgs_ltdx);

  // Normalised, signed active gradients times s.
  const int nact = aalist[0];
  for (int l = 1; l <= nact; ++l) {
    const int e = aalist[l];
    if (e <= 2 * n) {
      const int k = restriction_of(e);
      double g = s[k] * xsc[k];
      if (e % 2 == 0) g = -g;
      o8bfgs_gtdx[l] = g;
    } else {
      const int c = (e - 2 * n + 1) / 2;
      o8bfgs_gtdx[l] = o8sc3(1, n, c, gres, s) * gres[0][c] / gresn[c];
    }
  }

  const double snorm = o8vecn(1, n, s);
  const double tk = std::min(p5, ddnorm * ddnorm);

  // Condition of the old factor.
  double anorm = zero;
  double amin = std::fabs(a[1][1]);
  for (int i = 1; i <= n; ++i) {
    for (int j = i; j <= n; ++j) anorm += a[i][j] * a[i][j];
    amin = std::min(amin, std::fabs(a[i][i]));
  }
  const double acond = amin == zero ? epsmac / tolmac : anorm / (amin * amin);

  const double rsnorm = o8vecn(1, n, o8bfgs_ltdx);
  const double den1 = rsnorm * rsnorm;
  double den2 = o8sc1(1, n, y, s);

  if (den1 <= rho1 * anorm * snorm * snorm || acond >= one / rho1) {
    o8inim();
    return;
  }

  // Damps y towards H*s when y^T s < 0.2 s^T H s, so that y^T s = 0.2 s^T H s.
  auto damp = [&]() {
    double thet = one;
    if (den2 < p2 * den1) {
      thet = p8 * den1 / (den1 - den2);
      for (int i = 1; i <= n; ++i) y[i] = (one - thet) * o8bfgs_adx[i] + thet * y[i];
      den2 = o8sc1(1, n, y, s);
    }
    return thet;
  };

  const double sqden1 = std::sqrt(den1);
  for (int i = 1; i <= n; ++i) o8bfgs_updx[i] = o8bfgs_adx[i] / sqden1;

  if (nr == 0) {
    const double thet = damp();
    const double sqden2 = std::sqrt(den2);
    for (int i = 1; i <= n; ++i) {
      y[i] /= sqden2;
      o8bfgs_updz[i] = y[i];
    }
    row[acc::tk] = den2 / den1;
    row[acc::xsi] = thet;
    row[acc::upd] = thet != one ? three : two;
  } else {
    const double gnorm = o8vecn(1, nact, o8bfgs_gtdx);
    const double yty = o8sc1(1, n, y, y);
    const bool lowcurv = den2 < rho1 * yty;
    const bool needed = lowcurv || ynorm < std::sqrt(epsmac) * snorm;
    double xsik = zero;
    double den;
    if (needed) {
      const double den3 = tk * snorm * snorm + gnorm * gnorm;
      // den3 = 0 means tk*s and G G^T s both vanish, so xsik has no effect;
      // 1 avoids 0/0.
      xsik = one;
      if (lowcurv && den3 > zero) xsik = (std::fabs(den2) + tk * snorm * snorm) / den3 + one;
      // z = y + xsik (tk s + G G^T s), component by component; a bound
      // contributes only to the component of its own variable.
      for (int i = 1; i <= n; ++i) {
        double ggts = zero;
        for (int l = 1; l <= nact; ++l) {
          const int e = aalist[l];
          if (e <= 2 * n) {
            const int k = restriction_of(e);
            if (k == i) ggts += o8bfgs_gtdx[l] * (e % 2 == 0 ? -xsc[k] : xsc[k]);
          } else {
            const int c = (e - 2 * n + 1) / 2;
            ggts += o8bfgs_gtdx[l] * (gres[0][c] * gres[i][c] / gresn[c]);
          }
        }
        o8bfgs_updz[i] = y[i] + xsik * (tk * s[i] + ggts);
      }
      den = o8sc1(1, n, o8bfgs_updz, s);
    } else {
      for (int i = 1; i <= n; ++i) o8bfgs_updz[i] = y[i];
      den = den2;
    }
    if (den <= zero) {
      // No positive curvature even after the modification: no update, and
      // columns 27-29 cleared as above.
      row[acc::upd] = zero;
      row[acc::tk] = zero;
      row[acc::xsi] = zero;
      return;
    }
    const double sqden = std::sqrt(den);
    for (int i = 1; i <= n; ++i) o8bfgs_updz[i] /= sqden;

    const double thet = damp();
    const double sqden2 = std::sqrt(den2);
    for (int i = 1; i <= n; ++i) y[i] /= sqden2;

    if (o8vecn(1, n, y) <= tm3 * o8vecn(1, n, o8bfgs_updz)) {
      // The modified vector dwarfs the damped one: take the damped one.
      for (int i = 1; i <= n; ++i) o8bfgs_updz[i] = y[i];
      row[acc::tk] = den2 / den1;
      row[acc::xsi] = thet;
      row[acc::upd] = thet != one ? three : two;
    } else {
      row[acc::upd] = one;
      row[acc::tk] = tk;
      row[acc::xsi] = xsik;
    }
  }

  int upfail = 0;
  o8upd(a, o8bfgs_updz, o8bfgs_updx, n, &upfail);

  double amax = std::fabs(a[1][1]);
  double dmin = amax;
  for (int i = 1; i <= n; ++i) {
    amax = std::max(amax, std::fabs(a[i][i]));
    dmin = std::min(dmin, std::fabs(a[i][i]));
  }
  if (upfail == 1 || dmin * dmin <= rho1 * amax * amax) o8inim();
}

}  // namespace rivulet
