// Elimination of dependent linear equality constraints before the iteration.
//
// The equalities among the variable bounds and the linear constraints
// (low[k] = up[k], k = 1..n+nlin) are collected with their gradients
// normalised to unit length and decomposed by Householder reflections with
// plain largest-column pivoting.  When the gradients are dependent, the
// right-hand sides of the dependent equalities must follow from those of the
// independent ones: if they do (to 2*n*rho in normalised units) the
// dependent equalities are redundant and are freed; if not the set is
// inconsistent and the run ends with optite = 8.
//
// A linear equality with a zero gradient reads 0 = b.  It cannot be
// normalised; it is taken as a zero column, which the rank decision always
// classes as dependent, and it is consistent exactly when b = 0 (then it is
// freed like any redundant equality).  A nonzero b makes the set
// inconsistent, whatever the tolerance: no point satisfies such a
// constraint, and a relative tolerance has no scale to refer to here.  Its
// o8elim_rhsscal entry is 0, which marks it.  A gradient so short that
// 1/||g|| overflows is treated the same way.
//
// Message 27 follows the freeing of redundant equalities, message 28 an
// inconsistent set; neither has a text.
#include <algorithm>
#include <cmath>

#include "../framework/kestrel_state.h"

namespace rivulet {

void Optimizer::o8elim() {
  optite = 0;
  int m = 0;
  double* g = o8elim_qri;
  double* rhsscal = o8elim_rhsscal;
  int* col = o8elim_col;

  // Collect the equalities with normalised gradients.
  for (int k = 1; k <= n + nlin; ++k) {
    if (low[k] != up[k]) continue;
    ++m;
    if (k > n) {
      for (int r = 1; r <= n; ++r) g[r] = gres[r][k - n];
    } else {
      for (int r = 1; r <= n; ++r) g[r] = zero;
      g[k] = xsc[k];
    }
    const double nu = o8vecn(1, n, g);
    colno[m] = k;
    col[m] = m;
    if (nu == zero || !std::isfinite(one / nu)) {
      rhsscal[m] = zero;
      for (int r = 1; r <= n; ++r) qr[r][m] = zero;
      colle[m] = zero;
    } else {
      rhsscal[m] = one / nu;
      for (int r = 1; r <= n; ++r) qr[r][m] = g[r] / nu;
      colle[m] = one;
    }
  }
  if (m == 0) return;

  // Householder QR of the n x m matrix of normalised gradients.
  const double rho2 = rho * rho;
  rank = 0;
  for (int i = 1; i <= m; ++i) {
    int p = i;
    for (int j = i + 1; j <= m; ++j)
      if (colle[j] > colle[p]) p = j;
    if (p != i) {
      std::swap(col[i], col[p]);
      std::swap(colle[i], colle[p]);
      for (int r = 1; r <= n; ++r) std::swap(qr[r][i], qr[r][p]);
    }
    double sigma = zero;
    for (int r = i; r <= n; ++r) {
      g[r] = qr[r][i];
      sigma += g[r] * g[r];
    }
    if (sigma <= rho2) {
      for (int j = i; j <= m; ++j) {
        colle[j] = zero;
        for (int r = i; r <= n; ++r) qr[r][j] = zero;
      }
      rank = i - 1;
      break;
    }
    const double s = std::sqrt(sigma);
    const double h = qr[i][i];
    const double alpha = (h >= zero) ? -s : s;
    rank = i;
    betaq[i] = one / (sigma - h * alpha);
    diag[i] = alpha;
    qr[i][i] = h - alpha;
    g[i] = h - alpha;
    for (int j = i + 1; j <= m; ++j) {
      const double sj = betaq[i] * o8sc3b(i, n, j, qr, g);
      for (int r = i; r <= n; ++r) qr[r][j] -= sj * g[r];
      colle[j] -= qr[i][j] * qr[i][j];
    }
  }
  if (rank == m) return;

  // Normalised right-hand side of the equality in column i.
  auto rhs = [&](int i) { return rhsscal[col[i]] * low[colno[col[i]]]; };

  // y solves R11^T y = b for the independent columns; a dependent column's
  // residual b_i - y^T R12[:, i] must vanish.
  double* y = o8elim_y;
  for (int i = 1; i <= rank; ++i) {
    double sum = zero;
    for (int j = 1; j < i; ++j) sum += y[j] * qr[j][i];
    y[i] = (rhs(i) - sum) / diag[i];
  }
  const double tol = two * static_cast<double>(n) * rho;
  for (int i = rank + 1; i <= m; ++i) {
    bool consistent;
    if (rhsscal[col[i]] == zero) {
      consistent = (low[colno[col[i]]] == zero);
    } else {
      double sum = zero;
      for (int j = 1; j <= rank; ++j) sum += y[j] * qr[j][i];
      consistent = std::fabs(rhs(i) - sum) < tol;
    }
    if (!consistent) {
      optite = 8;
      o8msg(28);
      return;
    }
  }
  for (int i = rank + 1; i <= m; ++i) {
    const int c = colno[col[i]];
    low[c] = -big;
    up[c] = big;
  }
  o8msg(27);
}

}  // namespace rivulet
