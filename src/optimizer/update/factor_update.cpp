// Rank-two change of an upper triangular factor by plane rotations.
//
// o8upd replaces R (the upper triangle of r[1..n][1..n]) by R' with
//   R'^T R' = R^T R + z z^T - y y^T,
// never forming the matrix.  z z^T is added by reducing w = R^{-T} z to a
// multiple of e_1 with rotations (R becomes upper Hessenberg), scaling the
// first row by sqrt(1 + ||w||^2) and rotating back to triangular form.
// y y^T is removed by rotating an extra zero row against the rows of R from
// the bottom up, driven by w = R^{-T} y and t = sqrt(1 - ||w||^2); this is
// possible only when ||w|| < 1, i.e. when the result is positive definite.
// Otherwise *fail = 1 and r holds the factor of R^T R + z z^T.
//
// The first subdiagonal r[i+1][i] is used as work space and restored on
// exit; nothing else below the diagonal is read or written.
#include <cmath>

#include "../framework/kestrel_state.h"

namespace rivulet {

namespace {

// Rotates rows p and q of r over columns first..n with (c, s).
void rotate_rows(double** r, int p, int q, int first, int n, double c,
                 double s) {
  double* rp = r[p];
  double* rq = r[q];
  for (int j = first; j <= n; ++j) {
    const double a = rp[j];
    const double b = rq[j];
    rp[j] = c * a - s * b;
    rq[j] = s * a + c * b;
  }
}

}  // namespace

void Optimizer::o8upd(double** r, double* z, double* y, int n, int* fail) {
  double* sdiag = o8upd_sdiag;
  double* w = o8upd_w;
  double* rn1 = o8upd_rn1;

  *fail = 0;
  for (int i = 1; i < n; ++i) {
    sdiag[i] = r[i + 1][i];
    r[i + 1][i] = zero;
  }

  // Add z z^T.
  double zl = zero;
  for (int i = 1; i <= n; ++i) zl += z[i] * z[i];
  if (zl != zero) {
    double b = zero;
    o8left(r, z, w, &b, n);
    const double rn = std::sqrt(b + one);
    for (int i = n; i >= 2; --i) {
      if (w[i] == zero) continue;
      const double v = o8dsq1(w[i - 1], w[i]);
      const double c = w[i - 1] / v;
      const double s = -w[i] / v;
      w[i - 1] = v;
      r[i][i - 1] = s * r[i - 1][i - 1];
      r[i - 1][i - 1] = c * r[i - 1][i - 1];
      rotate_rows(r, i - 1, i, i, n, c, s);
    }
    for (int j = 1; j <= n; ++j) r[1][j] *= rn;
    for (int i = 1; i < n; ++i) {
      const double v = o8dsq1(r[i][i], -r[i + 1][i]);
      if (v == zero) continue;
      const double c = r[i][i] / v;
      const double s = -r[i + 1][i] / v;
      r[i][i] = v;
      r[i + 1][i] = zero;
      rotate_rows(r, i, i + 1, i + 1, n, c, s);
    }
  }

  // Remove y y^T.
  double yl = zero;
  for (int i = 1; i <= n; ++i) yl += y[i] * y[i];
  if (yl != zero) {
    double b = zero;
    o8left(r, y, w, &b, n);
    // Mend kept on purpose: written as !(b < 1), not b >= 1, so that a NaN
    // from a singular factor counts as a failure instead of spreading
    // through the rotations into the factor.
    if (!(b < one)) {
      *fail = 1;
    } else {
      double t = std::sqrt(std::fabs(one - b));
      for (int i = n; i >= 1; --i) {
        const double m = o8dsq1(t, w[i]);
        const double c = t / m;
        const double s = w[i] / m;
        t = m;
        double* ri = r[i];
        rn1[i] = s * ri[i];
        ri[i] = c * ri[i];
        for (int j = i + 1; j <= n; ++j) {
          const double rij = ri[j];
          ri[j] = c * rij - s * rn1[j];
          rn1[j] = s * rij + c * rn1[j];
        }
      }
    }
  }

  for (int i = 1; i < n; ++i) r[i + 1][i] = sdiag[i];
}

}  // namespace rivulet
