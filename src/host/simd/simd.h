// Vector kernels of the fitting engine, chosen at run time for the machine.
//
// Every kernel is compiled once per instruction set (x86-64: the SSE2
// baseline, AVX2 and AVX-512F; elsewhere the compiler's baseline only) from
// one body (simd_body.h) written on a vector of eight doubles.  The body
// fixes the order of every operation, eight lanes wide whatever the machine's
// registers hold, and no multiply-add is fused: every instruction set gives
// the same results, bit for bit, and only the speed differs.
//
// log_n and exp_n are the natural logarithm and exponential of n values.
// Their largest error, measured against the C library over the double range
// (tests/cpp/test_simd.cpp), is 1 unit in the last place (for a subnormal
// result of exp: one step of the subnormal spacing).  Special values follow the C library:
// log(0) = -Inf, log(x < 0) = NaN, log(Inf) = Inf, exp(-Inf) = 0, exp(Inf)
// = Inf, overflow gives Inf, underflow 0 or a subnormal, and a NaN input
// comes back as the same NaN (R's NA stays NA).
#ifndef RIVULET_SIMD_H
#define RIVULET_SIMD_H

#include <cstddef>

namespace rivulet {
namespace simd {

enum class Level : int { baseline = 0, avx2 = 1, avx512 = 2 };

// The rows of one block for the membership step of the full family (the
// cluster covariances Sigma_j full matrices, row i in cluster j normal with
// covariance Sigma_j + S_i on its observed columns); see full_rows.
struct FullRows {
  int m = 0, p = 0, k = 0;
  // Values and measurement variances of the m rows (column c at c * ld; a
  // variance Inf marks a missing element, looked for only when `missing`).
  const double* x = nullptr;
  const double* v = nullptr;
  // Null (S_i the diagonal of v), or the rows' error covariances: element
  // (i, a, b) at i + a ld + b ld p, its lower triangle read.
  const double* S = nullptr;
  std::size_t ld = 0;
  bool missing = false;
  // Per cluster its covariance (p x p, the lower triangle read; clusters
  // with the same pointer share the factors), centre (k x p, cluster j at j
  // p) and log mixing weight.
  const double* const* cov = nullptr;
  const double* mu = nullptr;
  const double* lmixw = nullptr;
  // Out: memberships (m x k, cluster j at j * ldm) and, unless null, each
  // row's log density without the constant (m values).
  double* member = nullptr;
  std::size_t ldm = 0;
  double* rowll = nullptr;
  // Added to: the sum of the rows' log densities, of observed elements
  // times the row's membership sum, W (k), U1 (k x p) and U2 (k x p x p,
  // both triangles).
  double* loglik = nullptr;
  double* nobs = nullptr;
  double* W = nullptr;
  double* U1 = nullptr;
  double* U2 = nullptr;
  // full_rows_work(k, p) doubles.
  double* work = nullptr;
};

// Doubles of work that full_rows needs.
std::size_t full_rows_work(int k, int p);

// The kernels of one instruction set.  x and y may be the same array.
struct Kernels {
  Level level;
  void (*log_n)(const double* x, double* y, std::size_t n);
  void (*exp_n)(const double* x, double* y, std::size_t n);
  // ld[i] += log(prod[i]), prod[i] = 1 for i < m.
  void (*log_accumulate)(double* prod, double* ld, std::size_t m);
  // The terms of one column (values x, measurement variances v, m rows)
  // for a cluster with variance parameter s and reference centre cr: with
  // h = s + v[i] and y = x[i] - cr (y = 0 and h = 1 for a missing element,
  // h infinite, when missing is set),
  //   prod[i] *= h;
  //   without w: quad[i] += y^2 / h;
  //   with w (the memberships): sums[0..5] += the sums over the rows of
  //   w/h, w y/h, w y^2/h, w/h^2, w y/h^2, w y^2/h^2.
  // The sums are made in eight lanes (row i in lane i mod 8) and added
  // across them in a fixed order, whatever the instruction set.
  void (*column_terms)(const double* x, const double* v, double cr, double s, const double* w,
                       std::size_t m, bool missing, double* prod, double* quad, double* sums);
  // The sum of w[i] a[i] over i < m, in eight lanes as column_terms.
  double (*dot)(const double* w, const double* a, std::size_t m);
  // column_terms without memberships that also keeps every row's 1/h in r
  // and y in y (0 and 0 for a missing element), and the six sums of
  // column_terms with memberships w made from them: column_keep then
  // column_sums give the bits of column_terms with w, without a second
  // division.
  void (*column_keep)(const double* x, const double* v, double cr, double s, std::size_t m,
                      bool missing, double* prod, double* quad, double* r, double* y);
  void (*column_sums)(const double* r, const double* y, const double* w, std::size_t m,
                      double* sums);
  // The membership step of the full family on a block (FullRows): per row
  // and cluster, with T = Sigma_j + S_i on the observed columns o and y =
  // x_o - mu_o, the log term lmixw_j - (log det T + y' T^-1 y) / 2, u =
  // T^-1 y and P = T^-1 (both zero off o; both zero, and the log term
  // -Inf, when T is not positive definite); the memberships z (the log
  // terms' exponentials relative to the largest, normalised; 1/k each when
  // every term is -Inf) and the row's log density (the largest term plus
  // the log of their sum, minus |o| log(2 pi)/2); and the sums over the
  // rows of that density, of |o| times the sum of z, and per cluster of z,
  // z u and z (u u' - P), made in eight lanes (row i in lane i mod 8) and
  // added across them in a fixed order.
  void (*full_rows)(const FullRows& rows);
  // q[i] += (x[i] - cr)^2, divided by h when scaled, for i < m (one
  // column's squared distances to a centre, with one common variance).
  void (*square_terms)(const double* x, double cr, double h, bool scaled, std::size_t m,
                       double* q);
  // The memberships of m rows from their log terms t (cluster j at t + j
  // ldt, j < k): tmax[i] = the largest of the row's terms (-Inf when all
  // are), t_j = exp(t_j - tmax) (overwritten), lsum[i] = log of the sum of
  // those over j (added in cluster order), member[i + j ldm] = t_j / that
  // sum.  Elementwise: the bits of the plain loops (max as std::max,
  // exponential and log of exp_n and log_n) at every instruction set.
  void (*memberships)(double* t, std::size_t ldt, int k, std::size_t m, double* tmax,
                      double* lsum, double* member, std::size_t ldm);
};

// The kernels in use: on first use the best level the processor and the
// system support, or the one set_level() chose.
const Kernels& kernels();

// The best level of this processor (and of this build).
Level best_level();

// Uses the kernels of the given level from now on (for tests and
// benchmarks); false, and no change, when the processor or the build lacks
// it.  Not to be called while kernels run on other threads.
bool set_level(Level level);

// "sse2" (the baseline of x86-64; "baseline" elsewhere), "avx2", "avx512".
const char* level_name(Level level);

}  // namespace simd
}  // namespace rivulet

#endif
