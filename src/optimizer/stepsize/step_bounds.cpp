// Preparation of a search direction for the step-size search.
//
// o8cutd shortens d to the trust bound and removes the components that would
// push a variable through one of its bounds, o8dird gives the one-sided
// directional derivative of the exact penalty function along d, and o8smax
// the largest step along d that still changes the projected trial point.
// Everything is in the optimizer's scaled variables.
#include <cmath>

#include "../framework/kestrel_state.h"

namespace rivulet {

void Optimizer::o8cutd() {
  const double xnrm = o8vecn(1, n, kestrel_x);
  xnorm = xnrm;
  const double limit = bbeta * (xnrm + one);

  ddnorm = o8vecn(1, n, d);
  d0norm = o8vecn(1, n, d0);
  dscal = one;
  // The angle is measured on the direction as the solver produced it.
  if (d0norm * ddnorm != zero) {
    cosphi = o8sc1(1, n, d, d0) / (d0norm * ddnorm);
  } else {
    cosphi = zero;
  }

  if (ddnorm > limit) {
    const double s = limit / ddnorm;
    ddnorm = limit;
    dscal = s;
    for (int i = 1; i <= n; ++i) {
      d[i] *= s;
      dd[i] *= s * s;
    }
  }

  // A variable at its bound, or one that would reach it within the smallest
  // step, does not move along d; its correction may only point away from
  // that bound.
  for (int i = 1; i <= n; ++i) {
    if (llow[i] == 1 && ug[i] >= kestrel_x[i] + sigsm * d[i]) {
      d[i] = zero;
      dd[i] = std::fmax(dd[i], zero);
    }
    if (lup[i] == 1 && kestrel_x[i] + sigsm * d[i] >= og[i]) {
      d[i] = zero;
      dd[i] = std::fmin(dd[i], zero);
    }
  }
  ddnorm = o8vecn(1, n, d);
}

void Optimizer::o8dird() {
  const double band = tp3 * epsmac;
  double dsum = scf * o8sc1(1, n, gradf, d);

  for (int i = 1; i <= nres; ++i) {
    const int lo = lower_side(i);
    const int hi = upper_side(i);
    double t0;
    if (i <= n) {
      t0 = d[i];
    } else {
      const int j = i - n;
      t0 = gres[0][j] * o8sc3(1, n, j, gres, d);
    }

    if (low[i] == up[i]) {
      // Equalities count whether or not they are in the working set.
      const double r = res[lo];
      if (r <= -band) {
        dsum -= w[lo] * t0;
      } else if (r < band) {
        dsum += w[lo] * std::fabs(t0);
      } else {
        dsum += w[lo] * t0;
      }
      continue;
    }

    // Inequalities: only binding sides, lower before upper.  For a general
    // constraint the sign in row 0 of gres already points its gradient to
    // the binding side.
    for (int side = lo; side <= hi; ++side) {
      if (o8bind[side] != 1) continue;
      double t;
      if (side == lo || i > n) {
        t = t0 * w[side];
      } else {
        t = -t0 * w[side];
      }
      const double r = res[side];
      if (std::fabs(r) <= band) {
        if (t <= zero) dsum -= t;
      } else if (r < -band) {
        // The decrease of a violation is counted at most up to the
        // violation itself.
        dsum -= std::fmin(t, -r * w[side]);
      }
    }
  }
  dirder = dsum;
}

void Optimizer::o8smax() {
  // exis: every moving component heads for a finite bound.
  bool exis = true;
  for (int i = 1; i <= n; ++i) {
    const bool stops = d[i] == zero || (lup[i] == 1 && d[i] > zero) ||
                       (llow[i] == 1 && d[i] < zero);
    if (!stops) {
      exis = false;
      break;
    }
  }

  if (exis) {
    double smax = sigsm;
    for (int i = 1; i <= n; ++i) {
      if (llow[i] == 1 && d[i] < zero) {
        const double gap = kestrel_x[i] - ug[i];
        if (-d[i] * sigla >= gap) {
          smax = std::fmax(smax, gap / (-d[i]));
        } else {
          smax = sigla;
        }
      }
      if (lup[i] == 1 && d[i] > zero) {
        const double gap = og[i] - kestrel_x[i];
        if (d[i] * sigla >= gap) {
          smax = std::fmax(smax, gap / d[i]);
        } else {
          smax = sigla;
        }
      }
    }
    stmaxl = smax;
  } else {
    stmaxl = sigla;
  }
  stmaxl = std::fmin(stmaxl, sigla);
}

}  // namespace rivulet
