// Householder QR with column pivoting of the transformed active gradients.
//
// The column of working-set position i is the gradient g of the constraint
// side aalist[i], transformed by the inverse transpose of the Hessian factor
// (R_H^T y = g), permuted by perm and scaled by cscal[i] to unit length (but
// never by more than 1/rho).  After o8dec the matrix G of these columns
// satisfies Q^T G P = [R; 0] to the rank found, with Q = H_1 ... H_rank,
// H_j = I - betaq[j] v_j v_j^T, v_j in rows j..n of column j of qr, the
// strict upper triangle of R above the diagonal of qr and its diagonal in
// diag, and the column permutation P in colno.  Positions beyond rank keep
// only their rows 1..rank (their coordinates in the range of Q_1..rank).
#include <algorithm>
#include <cmath>

#include "../framework/kestrel_state.h"

namespace rivulet {

namespace {

void swap_columns(double** m, int rows, int p, int q) {
  for (int r = 1; r <= rows; ++r) std::swap(m[r][p], m[r][q]);
}

}  // namespace

void Optimizer::o8dec(int nlow, int nrl) {
  if (nlow > nrl) return;
  if (nlow == 1) rank = 0;
  const double kappa = one / (three * static_cast<double>(n));
  const double rho2 = rho * rho;
  double* qri = o8dec_qri;
  double* qri0 = o8dec_qri0;

  // New columns: transform, permute, scale and, when extending, reflect by
  // the steps already taken.
  for (int i = nlow; i <= nrl; ++i) {
    diag[i] = zero;
    betaq[i] = zero;
    colno[i] = i;
    const int c = aalist[i];
    if (c > 2 * n) {
      const int k = (c - 2 * n + 1) / 2;
      for (int r = 1; r <= n; ++r) qri[r] = gres[0][k] * gres[r][k];
    } else {
      const int k = restriction_of(c);
      for (int r = 1; r <= n; ++r) qri[r] = zero;
      qri[k] = (c % 2 == 1) ? xsc[k] : -xsc[k];
    }
    double t = zero;
    o8left(a, qri, qri0, &t, n);
    if (t == zero) {
      cscal[i] = one;
      colle[i] = zero;
      for (int r = 1; r <= n; ++r) qr[r][i] = zero;
      continue;
    }
    for (int r = 1; r <= n; ++r) qri[r] = qri0[perm[r]];
    cscal[i] = (t > rho2) ? one / std::sqrt(t) : one / rho;
    double* col = qri;
    if (nlow > 1) {
      o8ht(1, 0, 1, rank, n, qr, betaq, qri, qri0);
      col = qri0;
    }
    for (int r = 1; r <= n; ++r) qr[r][i] = cscal[i] * col[r];
    const double len = cscal[i] * o8vecn(rank + 1, n, col);
    colle[i] = len * len;
  }

  // Earlier positions rank+1..nlow-1 were found dependent: move new columns
  // into their places so that the columns still to be pivoted follow the
  // first rank positions without a gap.
  if (nlow > 1) {
    if (rank < nlow - 1) {
      const int kmax = std::min(nlow - rank - 1, nrl - nlow + 1);
      for (int k = 1; k <= kmax; ++k) {
        const int p = nrl - k + 1;
        const int q = rank + k;
        std::swap(betaq[p], betaq[q]);
        std::swap(colno[p], colno[q]);
        std::swap(colle[p], colle[q]);
        swap_columns(qr, n, p, q);
      }
    }
    nrl = rank + 1 + nrl - nlow;
    nlow = rank + 1;
  }

  for (int i = nlow; i <= nrl; ++i) {
    // Pivot: the first column within a factor 3 of the longest remaining
    // one, which keeps the given order where it costs little.
    double cmax = colle[i];
    for (int j = i + 1; j <= nrl; ++j) cmax = std::max(cmax, colle[j]);
    int p = i;
    while (p < nrl && colle[p] < cmax / three) ++p;
    if (p != i) {
      std::swap(colno[i], colno[p]);
      std::swap(colle[i], colle[p]);
      swap_columns(qr, n, i, p);
    }

    // The remaining length is recomputed exactly; it alone decides the rank.
    double sigma = zero;
    for (int r = i; r <= n; ++r) {
      qri[r] = qr[r][i];
      sigma += qri[r] * qri[r];
    }
    if (sigma <= rho2) {
      for (int j = i; j <= nrl; ++j) {
        colle[j] = zero;
        for (int r = i; r <= n; ++r) qr[r][j] = zero;
      }
      rank = i - 1;
      return;
    }

    const double h = qr[i][i];
    const double s = std::sqrt(sigma);
    if (std::fabs(h) <= s * kappa && i < n) {
      // A small pivot: recommend the row with the largest entry for the
      // variable ordering of the next decomposition.
      int k = i + 1;
      double big_entry = std::fabs(qr[k][i]);
      for (int r = i + 2; r <= n; ++r) {
        if (std::fabs(qr[r][i]) > big_entry) {
          big_entry = std::fabs(qr[r][i]);
          k = r;
        }
      }
      std::swap(perm1[i], perm1[k]);
    }
    const double alpha = (h >= zero) ? -s : s;
    rank = i;
    betaq[i] = one / (sigma - h * alpha);
    diag[i] = alpha;
    qr[i][i] = h - alpha;
    qri[i] = h - alpha;

    for (int j = i + 1; j <= nrl; ++j) {
      const double sj = betaq[i] * o8sc3b(i, n, j, qr, qri);
      for (int r = i; r <= n; ++r) qr[r][j] -= sj * qri[r];
      colle[j] -= qr[i][j] * qr[i][j];
    }
  }
  rank = nrl;
}

// Copies b[1..m] into c, then applies the stored reflections is1..is2 to c:
// with id >= 0 in the order is1, is1+1, ..., is2 (Q^T c for the full range),
// with id < 0 in the reverse order (Q c).  Reflection j acts on rows
// j+incr..m.  b and c may be the same vector.
void Optimizer::o8ht(int id, int incr, int is1, int is2, int m, double** a,
                     double* beta, double* b, double* c) {
  for (int i = 1; i <= m; ++i) c[i] = b[i];
  if (is2 < is1 || m < is1) return;
  const int first = (id >= 0) ? is1 : is2;
  const int last = (id >= 0) ? is2 : is1;
  const int stepd = (id >= 0) ? 1 : -1;
  for (int j = first;; j += stepd) {
    double sum = zero;
    for (int k = j + incr; k <= m; ++k) sum += a[k][j] * c[k];
    const double s = beta[j] * sum;
    for (int k = j + incr; k <= m; ++k) c[k] -= s * a[k][j];
    if (j == last) break;
  }
}

}  // namespace rivulet
