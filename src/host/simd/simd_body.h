// The body of the vector kernels (see simd.h), compiled once per instruction
// set: the file that includes it names the namespace (RIVULET_SIMD_NS), the
// width of the target's vector registers in bytes (RIVULET_SIMD_BYTES) and
// sets the target before it.  Everything here has internal linkage or lives
// in that namespace, so that no function compiled for one instruction set
// can stand in for another's.  The standard headers are included by the
// including file before the target is set.
//
// Vectors are the width of the target's registers (GNU vector extensions,
// which GCC and clang have).  The functions of elements (log, exp) give
// every element the same operations whatever the width; sums across
// elements are made in a fixed number of lanes (eight) whatever the width.
// No multiply-add is fused (the including files turn contraction off), so
// the results do not depend on the target.
#if !defined(RIVULET_SIMD_NS) || !defined(RIVULET_SIMD_BYTES)
#error "RIVULET_SIMD_NS and RIVULET_SIMD_BYTES must name the instruction set"
#endif

namespace rivulet {
namespace simd {
namespace RIVULET_SIMD_NS {
namespace {

typedef double d8 __attribute__((vector_size(RIVULET_SIMD_BYTES)));
typedef unsigned long long u8 __attribute__((vector_size(RIVULET_SIMD_BYTES)));
typedef long long m8 __attribute__((vector_size(RIVULET_SIMD_BYTES)));
constexpr int lanes = RIVULET_SIMD_BYTES / 8;

#define RIVULET_INLINE inline __attribute__((always_inline))

RIVULET_INLINE d8 splat(double a) {
  d8 v;
  for (int i = 0; i < lanes; ++i) v[i] = a;
  return v;
}
RIVULET_INLINE u8 splat_u(unsigned long long a) {
  u8 v;
  for (int i = 0; i < lanes; ++i) v[i] = a;
  return v;
}
RIVULET_INLINE d8 load(const double* p) {
  d8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
RIVULET_INLINE void store(double* p, const d8& v) { std::memcpy(p, &v, sizeof v); }
RIVULET_INLINE u8 bits(const d8& v) { return (u8)v; }  // a cast of vectors keeps the bits
RIVULET_INLINE d8 from_bits(const u8& v) { return (d8)v; }
// mask ? a : b, lane by lane (mask lanes all ones or all zeros).
RIVULET_INLINE d8 select(const m8& mask, const d8& a, const d8& b) {
  const u8 m = (u8)mask;
  return from_bits((bits(a) & m) | (bits(b) & ~m));
}

// 1.5 * 2^52: adding it rounds a double of magnitude below 2^51 to an
// integer, which then sits in the low bits of the sum's mantissa.
constexpr double shifter = 6755399441055744.0;
constexpr double ln2_hi = 6.93147180369123816490e-01;  // 32 bits of ln 2
constexpr double ln2_lo = 1.90821492927058770002e-10;  // ln 2 - ln2_hi
constexpr double log2e = 1.44269504088896338700e+00;

// Natural logarithm.  x = 2^k (1 + f) with 1 + f in [sqrt(2)/2, sqrt(2)),
// log(1 + f) = f - f^2/2 + s (f^2/2 + R(s^2)), s = f / (2 + f), R a
// minimax polynomial of degree 7 in s^2 (error below 2^-58.45).
RIVULET_INLINE d8 vlog(const d8& x) {
  constexpr double lg1 = 6.666666666666735130e-01, lg2 = 3.999999999940941908e-01,
                   lg3 = 2.857142874366239149e-01, lg4 = 2.222219843214978396e-01,
                   lg5 = 1.818357216161805012e-01, lg6 = 1.531383769920937332e-01,
                   lg7 = 1.479819860511658591e-01;
  constexpr double two54 = 18014398509481984.0;
  // Subnormal inputs are scaled into the normal range first.
  const m8 sub = x < splat(2.2250738585072014e-308);
  const d8 xs = select(sub, x * splat(two54), x);
  const d8 kadj = select(sub, splat(-54.0), splat(0.0));
  // Move the exponent so that the mantissa falls in [sqrt(2)/2, sqrt(2)).
  const u8 hx = bits(xs) + splat_u(0x3ff0000000000000ull - 0x3fe6a09e00000000ull);
  const d8 k = from_bits((hx >> 52) + splat_u(0x4338000000000000ull)) -
               splat(shifter + 1023.0) + kadj;
  const d8 m = from_bits((hx & splat_u(0x000fffffffffffffull)) +
                         splat_u(0x3fe6a09e00000000ull));
  const d8 f = m - splat(1.0);
  const d8 hfsq = splat(0.5) * f * f;
  const d8 s = f / (splat(2.0) + f);
  const d8 z = s * s;
  const d8 w = z * z;
  const d8 t1 = w * (splat(lg2) + w * (splat(lg4) + w * splat(lg6)));
  const d8 t2 = z * (splat(lg1) + w * (splat(lg3) + w * (splat(lg5) + w * splat(lg7))));
  const d8 r = t2 + t1;
  const d8 y = k * splat(ln2_hi) -
               ((hfsq - (s * (hfsq + r) + k * splat(ln2_lo))) - f);
  // 0 gives -Inf, Inf gives Inf, a negative number NaN, a NaN itself.
  const d8 inf = splat(HUGE_VAL);
  d8 special = select(x == splat(0.0), -inf, select(x == inf, inf, splat(NAN)));
  special = select(x != x, x, special);
  return select((x > splat(0.0)) & (x < inf), y, special);
}

// Exponential.  x = n ln 2 + r with |r| <= ln(2) / 2 (n ln 2 in two parts),
// exp(r) by its Taylor polynomial of degree 13 (truncation below 2^-57),
// times 2^n made as two powers of two so that subnormal results are
// rounded once.
RIVULET_INLINE d8 vexp(const d8& x) {
  // 1 / j! for j = 0 .. 13.
  constexpr double c[14] = {1.0,
                            1.0,
                            1.0 / 2,
                            1.0 / 6,
                            1.0 / 24,
                            1.0 / 120,
                            1.0 / 720,
                            1.0 / 5040,
                            1.0 / 40320,
                            1.0 / 362880,
                            1.0 / 3628800,
                            1.0 / 39916800,
                            1.0 / 479001600,
                            1.0 / 6227020800.0};
  // Beyond these the result is Inf or 0 (and they keep n in the exponent's range).
  const d8 hi = splat(709.79), lo = splat(-745.2);
  const d8 xc = select(x > hi, hi, select(x < lo, lo, x));
  const d8 t = xc * splat(log2e) + splat(shifter);
  const d8 n = t - splat(shifter);
  const d8 r = (xc - n * splat(ln2_hi)) - n * splat(ln2_lo);
  // 1 + r + r^2 q(r), q in Estrin's scheme (short chains of dependent
  // operations).
  const d8 r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  const d8 a0 = splat(c[2]) + splat(c[3]) * r, a1 = splat(c[4]) + splat(c[5]) * r,
           a2 = splat(c[6]) + splat(c[7]) * r, a3 = splat(c[8]) + splat(c[9]) * r,
           a4 = splat(c[10]) + splat(c[11]) * r, a5 = splat(c[12]) + splat(c[13]) * r;
  const d8 b0 = a0 + a1 * r2, b1 = a2 + a3 * r2, b2 = a4 + a5 * r2;
  const d8 q = (b0 + b1 * r4) + b2 * r8;
  const d8 p = splat(1.0) + (r + r2 * q);
  // 2^n = 2^n1 2^n2, n1 = n / 2 rounded, both in the normal range.
  const d8 n1 = (n * splat(0.5) + splat(shifter)) - splat(shifter);
  const d8 n2 = n - n1;
  const u8 base = bits(splat(shifter)) - splat_u(1023);
  const d8 s1 = from_bits((bits(n1 + splat(shifter)) - base) << 52);
  const d8 s2 = from_bits((bits(n2 + splat(shifter)) - base) << 52);
  const d8 y = p * s1 * s2;
  return select(x != x, x, y);
}

// 1/h of the column terms (bench/cpp/bench_sweep_cost.cpp puts a multiply in
// its place to see what the division costs).
#ifndef RIVULET_SIMD_RECIPROCAL
#define RIVULET_SIMD_RECIPROCAL(h) (splat(1.0) / (h))
#endif

enum class Fn { log, exp };

// fn of the lanes values at x, into y.
template <Fn fn>
RIVULET_INLINE void apply_v(const double* x, double* y) {
  if constexpr (fn == Fn::log)
    store(y, vlog(load(x)));
  else
    store(y, vexp(load(x)));
}

// fn of n values, a vector at a time; the last few through a padded one.
template <Fn fn>
RIVULET_INLINE void apply_n(const double* x, double* y, std::size_t n) {
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) apply_v<fn>(x + i, y + i);
  if (i < n) {
    double buf[lanes];
    for (int j = 0; j < lanes; ++j) buf[j] = 1;
    std::memcpy(buf, x + i, (n - i) * sizeof(double));
    apply_v<fn>(buf, buf);
    std::memcpy(y + i, buf, (n - i) * sizeof(double));
  }
}

// The terms of one column of m rows for a cluster whose variance parameter
// is s (see Kernels::column_terms).  Elementwise in the order the scalar
// loop takes; the six sums in eight lanes (row i in lane i mod 8), added
// across the lanes in a fixed order at the end.
// With keep (and without w) it also stores every row's 1/h and y (0 and 0
// for a missing element) in kr and ky.
template <bool missing, bool with_w, bool keep = false>
RIVULET_INLINE void column_terms_impl(const double* x, const double* v, double cr, double s,
                                      const double* w, std::size_t m, double* prod,
                                      double* quad, double* sums, double* kr = nullptr,
                                      double* ky = nullptr) {
  constexpr int groups = 8 / lanes;
  d8 acc[6][groups];
  for (int e = 0; e < 6; ++e)
#pragma GCC unroll 8
    for (int g = 0; g < groups; ++g) acc[e][g] = splat(0.0);
  std::size_t i = 0;
  for (; i + 8 <= m; i += 8) {
#pragma GCC unroll 8
    for (int g = 0; g < groups; ++g) {
      const std::size_t o = i + static_cast<std::size_t>(g * lanes);
      const d8 h = splat(s) + load(v + o);
      const d8 r = RIVULET_SIMD_RECIPROCAL(h);
      d8 y = load(x + o) - splat(cr);
      d8 hp = h;
      if (missing) {
        const m8 obs = r > splat(0.0);
        y = select(obs, y, splat(0.0));
        hp = select(obs, h, splat(1.0));
      }
      if (!with_w) store(quad + o, load(quad + o) + y * y * r);
      if (keep) {
        store(kr + o, r);
        store(ky + o, y);
      }
      store(prod + o, load(prod + o) * hp);
      if (with_w) {
        const d8 wr = load(w + o) * r;
        const d8 wrr = wr * r;
        acc[0][g] += wr;
        acc[1][g] += wr * y;
        acc[2][g] += wr * y * y;
        acc[3][g] += wrr;
        acc[4][g] += wrr * y;
        acc[5][g] += wrr * y * y;
      }
    }
  }
  if (!with_w && i == m) return;
  double lane[6][8];
  for (int e = 0; e < 6; ++e)
    for (int g = 0; g < groups; ++g) store(&lane[e][g * lanes], acc[e][g]);
  for (; i < m; ++i) {
    const double h = s + v[i];
    const double r = 1 / h;
    double y = x[i] - cr;
    double hp = h;
    if (missing) {
      const bool obs = r > 0;
      y = obs ? y : 0.0;
      hp = obs ? h : 1.0;
    }
    if (!with_w) quad[i] += y * y * r;
    if (keep) {
      kr[i] = r;
      ky[i] = y;
    }
    prod[i] *= hp;
    if (with_w) {
      const double wr = w[i] * r;
      const double wrr = wr * r;
      double* l = &lane[0][i % 8];
      l[0] += wr;
      l[8] += wr * y;
      l[16] += wr * y * y;
      l[24] += wrr;
      l[32] += wrr * y;
      l[40] += wrr * y * y;
    }
  }
  if (with_w)
    for (int e = 0; e < 6; ++e) {
      const double* l = lane[e];
      sums[e] += ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
    }
}

#include "host/simd/simd_full_body.h"

}  // namespace

void column_terms(const double* x, const double* v, double cr, double s, const double* w,
                  std::size_t m, bool missing, double* prod, double* quad, double* sums) {
  if (missing) {
    if (w)
      column_terms_impl<true, true>(x, v, cr, s, w, m, prod, quad, sums);
    else
      column_terms_impl<true, false>(x, v, cr, s, w, m, prod, quad, sums);
  } else {
    if (w)
      column_terms_impl<false, true>(x, v, cr, s, w, m, prod, quad, sums);
    else
      column_terms_impl<false, false>(x, v, cr, s, w, m, prod, quad, sums);
  }
}

void column_keep(const double* x, const double* v, double cr, double s, std::size_t m,
                 bool missing, double* prod, double* quad, double* r, double* y) {
  if (missing)
    column_terms_impl<true, false, true>(x, v, cr, s, nullptr, m, prod, quad, nullptr, r, y);
  else
    column_terms_impl<false, false, true>(x, v, cr, s, nullptr, m, prod, quad, nullptr, r, y);
}

// The six sums of column_terms from the kept 1/h (r) and y, the same
// operations in the same lanes.
void column_sums(const double* r, const double* y, const double* w, std::size_t m,
                 double* sums) {
  constexpr int groups = 8 / lanes;
  d8 acc[6][groups];
  for (int e = 0; e < 6; ++e)
#pragma GCC unroll 8
    for (int g = 0; g < groups; ++g) acc[e][g] = splat(0.0);
  std::size_t i = 0;
  for (; i + 8 <= m; i += 8) {
#pragma GCC unroll 8
    for (int g = 0; g < groups; ++g) {
      const std::size_t o = i + static_cast<std::size_t>(g * lanes);
      const d8 ri = load(r + o);
      const d8 yi = load(y + o);
      const d8 wr = load(w + o) * ri;
      const d8 wrr = wr * ri;
      acc[0][g] += wr;
      acc[1][g] += wr * yi;
      acc[2][g] += wr * yi * yi;
      acc[3][g] += wrr;
      acc[4][g] += wrr * yi;
      acc[5][g] += wrr * yi * yi;
    }
  }
  double lane[6][8];
  for (int e = 0; e < 6; ++e)
    for (int g = 0; g < groups; ++g) store(&lane[e][g * lanes], acc[e][g]);
  for (; i < m; ++i) {
    const double wr = w[i] * r[i];
    const double wrr = wr * r[i];
    double* l = &lane[0][i % 8];
    l[0] += wr;
    l[8] += wr * y[i];
    l[16] += wr * y[i] * y[i];
    l[24] += wrr;
    l[32] += wrr * y[i];
    l[40] += wrr * y[i] * y[i];
  }
  for (int e = 0; e < 6; ++e) {
    const double* l = lane[e];
    sums[e] += ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
  }
}

// q[i] += (x[i] - cr)^2, divided by h when scaled, for i < m: elementwise,
// so the same bits as the plain loop at any width.
void square_terms(const double* x, double cr, double h, bool scaled, std::size_t m,
                  double* q) {
  std::size_t i = 0;
  const d8 c = splat(cr), hv = splat(h);
  if (scaled)
    for (; i + lanes <= m; i += lanes) {
      const d8 d = load(x + i) - c;
      store(q + i, load(q + i) + d * d / hv);
    }
  else
    for (; i + lanes <= m; i += lanes) {
      const d8 d = load(x + i) - c;
      store(q + i, load(q + i) + d * d);
    }
  for (; i < m; ++i) {
    const double d = x[i] - cr;
    q[i] += scaled ? d * d / h : d * d;
  }
}

// The memberships of a block's rows from their log terms (see
// Kernels::memberships): per vector of rows the largest term, the
// exponentials relative to it (over t), their sum in cluster order, its log
// and the quotients, each the operation of the plain loops.
template <bool whole>
RIVULET_INLINE void membership_rows(double* t, std::size_t ldt, int k, std::size_t i,
                                    std::size_t len, double* tmax, double* lsum,
                                    double* member, std::size_t ldm) {
  auto get = [&](const double* a) {
    if (whole) return load(a);
    double buf[lanes];
    for (int l = 0; l < lanes; ++l) buf[l] = 1;
    std::memcpy(buf, a, len * sizeof(double));
    return load(buf);
  };
  auto put = [&](double* a, const d8& v) {
    if (whole) {
      store(a, v);
    } else {
      double buf[lanes];
      store(buf, v);
      std::memcpy(a, buf, len * sizeof(double));
    }
  };
  d8 mx = splat(-HUGE_VAL);
  for (int j = 0; j < k; ++j) {
    const d8 tj = get(t + static_cast<std::size_t>(j) * ldt + i);
    mx = select(mx < tj, tj, mx);
  }
  d8 sum = splat(0.0);
  for (int j = 0; j < k; ++j) {
    double* tj = t + static_cast<std::size_t>(j) * ldt + i;
    const d8 e = vexp(get(tj) - mx);
    put(tj, e);
    sum += e;
  }
  put(tmax + i, mx);
  put(lsum + i, vlog(sum));
  for (int j = 0; j < k; ++j) {
    const std::size_t o = static_cast<std::size_t>(j);
    put(member + o * ldm + i, get(t + o * ldt + i) / sum);
  }
}

// Two vectors of rows at a time (their exponentials side by side, so that
// their chains of dependent operations overlap); the same operations.
RIVULET_INLINE void membership_rows2(double* t, std::size_t ldt, int k, std::size_t i,
                                     double* tmax, double* lsum, double* member,
                                     std::size_t ldm) {
  constexpr std::size_t b = lanes;
  d8 mx0 = splat(-HUGE_VAL), mx1 = mx0;
  for (int j = 0; j < k; ++j) {
    const double* tj = t + static_cast<std::size_t>(j) * ldt + i;
    const d8 a0 = load(tj), a1 = load(tj + b);
    mx0 = select(mx0 < a0, a0, mx0);
    mx1 = select(mx1 < a1, a1, mx1);
  }
  d8 sum0 = splat(0.0), sum1 = sum0;
  for (int j = 0; j < k; ++j) {
    double* tj = t + static_cast<std::size_t>(j) * ldt + i;
    const d8 e0 = vexp(load(tj) - mx0), e1 = vexp(load(tj + b) - mx1);
    store(tj, e0);
    store(tj + b, e1);
    sum0 += e0;
    sum1 += e1;
  }
  store(tmax + i, mx0);
  store(tmax + i + b, mx1);
  store(lsum + i, vlog(sum0));
  store(lsum + i + b, vlog(sum1));
  for (int j = 0; j < k; ++j) {
    const std::size_t o = static_cast<std::size_t>(j);
    store(member + o * ldm + i, load(t + o * ldt + i) / sum0);
    store(member + o * ldm + i + b, load(t + o * ldt + i + b) / sum1);
  }
}

void memberships(double* t, std::size_t ldt, int k, std::size_t m, double* tmax,
                 double* lsum, double* member, std::size_t ldm) {
  std::size_t i = 0;
  for (; i + 2 * lanes <= m; i += 2 * lanes)
    membership_rows2(t, ldt, k, i, tmax, lsum, member, ldm);
  for (; i + lanes <= m; i += lanes)
    membership_rows<true>(t, ldt, k, i, lanes, tmax, lsum, member, ldm);
  if (i < m) membership_rows<false>(t, ldt, k, i, m - i, tmax, lsum, member, ldm);
}

double dot(const double* w, const double* a, std::size_t m) {
  constexpr int groups = 8 / lanes;
  d8 acc[groups];
#pragma GCC unroll 8
  for (int g = 0; g < groups; ++g) acc[g] = splat(0.0);
  std::size_t i = 0;
  for (; i + 8 <= m; i += 8) {
#pragma GCC unroll 8
    for (int g = 0; g < groups; ++g) {
      const std::size_t o = i + static_cast<std::size_t>(g * lanes);
      acc[g] += load(w + o) * load(a + o);
    }
  }
  double l[8];
  for (int g = 0; g < groups; ++g) store(&l[g * lanes], acc[g]);
  for (; i < m; ++i) l[i % 8] += w[i] * a[i];
  return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
}

void log_accumulate(double* prod, double* ld, std::size_t m) {
  std::size_t i = 0;
  for (; i + lanes <= m; i += lanes) {
    store(ld + i, load(ld + i) + vlog(load(prod + i)));
    store(prod + i, splat(1.0));
  }
  for (; i < m; ++i) {
    double buf[lanes];
    for (int j = 0; j < lanes; ++j) buf[j] = 1;
    buf[0] = prod[i];
    store(buf, vlog(load(buf)));
    ld[i] += buf[0];
    prod[i] = 1;
  }
}

void log_n(const double* x, double* y, std::size_t n) { apply_n<Fn::log>(x, y, n); }

void full_rows(const FullRows& rows) {
  if (rows.missing)
    full_rows_impl<true>(rows);
  else
    full_rows_impl<false>(rows);
}

void exp_n(const double* x, double* y, std::size_t n) { apply_n<Fn::exp>(x, y, n); }

#undef RIVULET_INLINE

}  // namespace RIVULET_SIMD_NS
}  // namespace simd
}  // namespace rivulet
