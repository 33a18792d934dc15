// Factorisation of the dual QP's working set.
//
// The solver keeps J (qpjmat, order qpnvar) with J*J^T = G^-1 for the QP
// Hessian G, and the upper triangle R (qprmat, order qpnact) with
// J^T*N = (R over 0) for the matrix N of working-set normals.  The first
// qpnact columns of J span the working set in the metric of G, the others its
// complement.  A constraint entering or leaving the working set changes both
// by plane rotations, so neither is ever refactorised.
//
// The rotation that keeps h1 and annihilates h2: gamma = sqrt(h1^2 + h2^2),
// c = h1/gamma, s = h2/gamma, all three negated when c < 0 so that c >= 0 and
// gamma carries the sign of h1, nu = s/(1 + c).  On a pair (t1, t2) it gives
// t1' = c*t1 + s*t2 and t2' = nu*(t1 + t1') - t2 (= s*t1 - c*t2, one
// multiplication less).  It is its own inverse, so J*J^T does not change.  A
// zero pair is left alone.
#include <cmath>

#include "../framework/kestrel_state.h"

namespace rivulet {

namespace {

struct Rotation {
  double c = 1, s = 0, nu = 0;
  // Sets up the rotation for (h1, h2); false for a zero pair (no rotation).
  bool make(double h1, double h2, double& gamma) {
    gamma = Optimizer::o8dsq1(h1, h2);
    if (gamma == 0.0) return false;
    c = h1 / gamma;
    s = h2 / gamma;
    if (c < 0.0) {
      c = -c;
      s = -s;
      gamma = -gamma;
    }
    nu = s / (1.0 + c);
    return true;
  }
  void apply(double& t1, double& t2) const {
    const double t1n = c * t1 + s * t2;
    t2 = nu * (t1 + t1n) - t2;
    t1 = t1n;
  }
};

}  // namespace

void Optimizer::o8rinv(int m, double** am, int nd, double** x) {
  const int shift = nd - m;
  for (int j = m; j >= 1; --j) {
    x[shift + j][shift + j] = one / am[j][j];
    for (int i = j - 1; i >= 1; --i) {
      double sum = zero;
      for (int k = i + 1; k <= j; ++k) sum += x[shift + k][shift + j] * am[i][k];
      x[shift + i][shift + j] = -sum / am[i][i];
    }
  }
}

void Optimizer::o8zup(double* z) {
  const int nvar = qpnvar;
  const int q = qpnact;
  for (int i = 1; i <= nvar; ++i) {
    double sum = zero;
    for (int k = 1; k <= nvar; ++k) sum += qpnormal[k] * qpjmat[k][i];
    qpjtn[i] = sum;
  }
  for (int k = 1; k <= nvar; ++k) {
    double sum = zero;
    for (int i = q + 1; i <= nvar; ++i) sum += qpjtn[i] * qpjmat[k][i];
    z[k] = sum;
  }
}

void Optimizer::o8rup(double* r) {
  const int q = qpnact;
  for (int i = q; i >= 1; --i) {
    double sum = zero;
    for (int k = i + 1; k <= q; ++k) sum += qprmat[i][k] * r[k];
    r[i] = (qpjtn[i] - sum) / qprmat[i][i];
  }
}

namespace {

// Largest and smallest |R_kk| over k = 1..q; both 1 for an empty working set.
void diag_range(double** rm, int q, double& rmax, double& rmin) {
  if (q == 0) {
    rmax = rmin = 1.0;
    return;
  }
  rmax = rmin = std::fabs(rm[1][1]);
  for (int k = 2; k <= q; ++k) {
    const double v = std::fabs(rm[k][k]);
    if (v > rmax) rmax = v;
    if (v < rmin) rmin = v;
  }
}

}  // namespace

void Optimizer::o8adcd() {
  const int nvar = qpnvar;
  double** jm = qpjmat;
  // Concentrate the part of J^T*normal outside the working set in position
  // q+1; with q = nvar - 1 there is nothing to rotate.
  for (int j = nvar; j >= qpnact + 2; --j) {
    Rotation rot;
    double gamma;
    if (!rot.make(qpjtn[j - 1], qpjtn[j], gamma)) continue;
    qpjtn[j] = zero;
    qpjtn[j - 1] = gamma;
    for (int k = 1; k <= nvar; ++k) rot.apply(jm[k][j - 1], jm[k][j]);
  }
  qpnact += 1;
  const int q = qpnact;
  for (int k = 1; k <= q; ++k) qprmat[k][q] = qpjtn[k];
  diag_range(qprmat, q, qprmax, qprmin);
}

void Optimizer::o8dlcd(int* ai, int l) {
  const int nvar = qpnvar;
  const int q = qpnact;
  double** rm = qprmat;
  double** jm = qpjmat;

  int p = 0;
  for (int i = 1; i <= q; ++i) {
    if (ai[i] == l) {
      p = i;
      break;
    }
  }
  // Mend kept on purpose: callers pass only identifiers in the working set,
  // but an identifier not found would otherwise shift the list from a
  // position 0 and corrupt it; removing nothing is the safe outcome.
  if (p == 0) return;

  for (int i = p; i <= q - 1; ++i) {
    ai[i] = ai[i + 1];
    qpdualtry[i] = qpdualtry[i + 1];
    for (int k = 1; k <= nvar; ++k) rm[k][i] = rm[k][i + 1];
  }
  // The entering constraint, if any, moves down with the list.
  ai[q] = ai[q + 1];
  qpdualtry[q] = qpdualtry[q + 1];
  ai[q + 1] = 0;
  qpdualtry[q + 1] = zero;
  for (int k = 1; k <= q; ++k) rm[k][q] = zero;

  qpnact = q - 1;
  const int qn = qpnact;
  // Columns p..qn are now upper Hessenberg; rotate rows j, j+1 of R (and
  // columns j, j+1 of J with them) to restore the triangle.
  for (int j = p; j <= qn; ++j) {
    Rotation rot;
    double gamma;
    if (!rot.make(rm[j][j], rm[j + 1][j], gamma)) continue;
    rm[j + 1][j] = zero;
    rm[j][j] = gamma;
    for (int k = j + 1; k <= qn; ++k) rot.apply(rm[j][k], rm[j + 1][k]);
    for (int k = 1; k <= nvar; ++k) rot.apply(jm[k][j], jm[k][j + 1]);
  }
  diag_range(rm, qn, qprmax, qprmin);
}

}  // namespace rivulet
