// Vector and triangular kernels used by every numerical part of the optimizer.
//
// All vectors are one-based (element 0 is never touched); matrices are arrays
// of row pointers, m[i][j] = row i, column j.  Every sum over an empty index
// range (last < first) is 0.  The kernels keep no state between calls; the
// two QR solves read the decomposition (diag, qr, colno, cscal) that o8dec or
// o8elim left in the state.
#include <cmath>

#include "../framework/kestrel_state.h"

namespace rivulet {

// Euclidean norm of x[nl..nm].  The entries are divided by the largest
// modulus before squaring, so neither overflow nor underflow can spoil the
// sum; the result is the ordinary norm.
double Optimizer::o8vecn(int nl, int nm, const double* x) {
  if (nm < nl) return zero;
  double xm = std::fabs(x[nl]);
  for (int i = nl + 1; i <= nm; ++i) {
    const double t = std::fabs(x[i]);
    if (t > xm) xm = t;
  }
  if (xm == zero) return zero;
  double h = zero;
  for (int i = nl; i <= nm; ++i) {
    const double t = x[i] / xm;
    h += t * t;
  }
  return xm * std::sqrt(h);
}

// Euclidean norm of column j of a over rows 1..n, scaled by the largest
// modulus so that the squares cannot overflow (the column-wise o8vecn).
double Optimizer::column_norm(double** a, int j, int n) {
  double big = zero;
  for (int i = 1; i <= n; ++i) big = std::fmax(big, std::fabs(a[i][j]));
  if (big == zero) return zero;
  double s = zero;
  for (int i = 1; i <= n; ++i) {
    const double t = a[i][j] / big;
    s += t * t;
  }
  return big * std::sqrt(s);
}

// sum over k = i..j of a[k]*b[k].
double Optimizer::o8sc1(int i, int j, const double* a, const double* b) {
  double s = zero;
  for (int k = i; k <= j; ++k) s += a[k] * b[k];
  return s;
}

// Row j of a with b: sum over i = n..m of a[j][i]*b[i].
double Optimizer::o8sc2(int n, int m, int j, double** a, const double* b) {
  if (m < n) return zero;
  const double* row = a[j];
  double s = zero;
  for (int i = n; i <= m; ++i) s += row[i] * b[i];
  return s;
}

// Column j of a with b: sum over i = n..m of a[i][j]*b[i].
double Optimizer::o8sc3(int n, int m, int j, double** a, const double* b) {
  double s = zero;
  for (int i = n; i <= m; ++i) s += a[i][j] * b[i];
  return s;
}

// The same inner product as o8sc3, kept under the names its callers use.
double Optimizer::o8sc3_(int n, int m, int j, double** a, const double* b) {
  return o8sc3(n, m, j, a, b);
}

double Optimizer::o8sc3b(int n, int m, int j, double** a, const double* b) {
  return o8sc3(n, m, j, a, b);
}

// Squared length of column j of a over rows n..m.
double Optimizer::o8sc4(int n, int m, int j, double** a) {
  double s = zero;
  for (int i = n; i <= m; ++i) s += a[i][j] * a[i][j];
  return s;
}

// sqrt(a^2 + b^2) computed from the ratio of the smaller to the larger
// modulus, so that it neither overflows nor underflows.
double Optimizer::o8dsq1(double a, double b) {
  const double a1 = std::fabs(a);
  const double b1 = std::fabs(b);
  if (a1 > b1) {
    const double q = b1 / a1;
    return a1 * std::sqrt(one + q * q);
  }
  if (b1 > a1) {
    const double q = a1 / b1;
    return b1 * std::sqrt(one + q * q);
  }
  return a1 * 1.4142135623730951;
}

// Solves R^T y = b by forward substitution with the upper triangle of
// a[1..n][1..n]; *yl = ||y||^2.  The caller guarantees a nonzero diagonal.
//
// y[i] = (b[i] - sum over j < i of a[j][i]*y[j]) / a[i][i].  The sums are
// formed row by row of a: once y[j] is known, row j adds its terms to the
// sums of all later i, which are kept in y itself until y[i] is due.  Each
// sum still adds its terms in the order j = 1, 2, ..., from 0, so the result
// is the same bit for bit as summing down column i, while a is read along
// its rows.  When b and y are the same vector the sums have no room there
// and the column-wise form is used.
void Optimizer::o8left(double** a, double* b, double* y, double* yl, int n) {
  *yl = zero;
  if (b != y) {
    for (int i = 1; i <= n; ++i) y[i] = zero;
    for (int j = 1; j <= n; ++j) {
      const double* row = a[j];
      const double h = (b[j] - y[j]) / row[j];
      y[j] = h;
      *yl += h * h;
      for (int i = j + 1; i <= n; ++i) y[i] += row[i] * h;
    }
    return;
  }
  for (int i = 1; i <= n; ++i) {
    double sum = zero;
    for (int j = 1; j < i; ++j) sum += a[j][i] * y[j];
    const double h = (b[i] - sum) / a[i][i];
    y[i] = h;
    *yl += h * h;
  }
}

// Solves R y = b by back substitution with the upper triangle of
// a[1..n][1..n]; *yl = ||y||^2.
void Optimizer::o8rght(double** a, double* b, double* y, double* yl, int n) {
  *yl = zero;
  for (int i = n; i >= 1; --i) {
    const double* row = a[i];
    double sum = zero;
    for (int j = i + 1; j <= n; ++j) sum += row[j] * y[j];
    const double h = (b[i] - sum) / row[i];
    y[i] = h;
    *yl += h * h;
  }
}

// Back substitution with the QR triangle of rows and columns nlow..nup, then
// the column scaling is undone: x[i] belongs to the column whose unpivoted
// position is colno[i].  b is the right-hand side already multiplied by Q^T.
void Optimizer::o8sol(int nlow, int nup, double* b, double* x) {
  double* xl = o8sol_xl;
  for (int i = nup; i >= nlow; --i) {
    double sum = zero;
    for (int j = i + 1; j <= nup; ++j) sum += qr[i][j] * xl[j];
    xl[i] = (b[i] - sum) / diag[i];
  }
  for (int i = nlow; i <= nup; ++i) x[i] = cscal[colno[i]] * xl[i];
}

// Applies the column scaling to b, then solves with the transposed QR
// triangle by forward substitution.  The caller applies Q afterwards.
void Optimizer::o8solt(int nlow, int nup, double* b, double* x) {
  for (int i = nlow; i <= nup; ++i) x[i] = cscal[colno[i]] * b[i];
  for (int i = nlow; i <= nup; ++i) {
    double sum = zero;
    for (int j = nlow; j < i; ++j) sum += qr[j][i] * x[j];
    x[i] = (x[i] - sum) / diag[i];
  }
}

}  // namespace rivulet
