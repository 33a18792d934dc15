// The vector logarithm and exponential against the C library, at every
// instruction set this processor has: errors in units of the last place over
// the double range (subnormals, the edges of overflow and underflow), the
// special values, the same bits from every instruction set and for every
// length of the last, partial vector.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "host/simd/simd.h"

using rivulet::simd::Kernels;
using rivulet::simd::Level;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// The copy through memcpy is the defined way to read a double's bits; a cast pointer would break
// the aliasing rules. Comparing these bits is stricter than ==: it tells 0.0 from -0.0 and lets a
// NaN equal itself.
std::uint64_t bits_of(double a) {
  std::uint64_t u;
  std::memcpy(&u, &a, sizeof u);
  return u;
}

double from_bits(std::uint64_t u) {
  double a;
  std::memcpy(&a, &u, sizeof a);
  return a;
}

// Distance in representable doubles between two finite values of one sign
// (or a zero); a huge number for anything else.
double ulps(double a, double b) {
  // Must come before the sign test: 0.0 and -0.0 count as equal here, and so do two infinities of
  // one sign, which the next test would otherwise reject.
  if (a == b) return 0;
  // A NaN on either side also ends here, so a wrong special value exceeds any bound a test sets.
  if (!std::isfinite(a) || !std::isfinite(b) || std::signbit(a) != std::signbit(b))
    return 1e300;
  // Bit patterns of non-negative finite doubles, read as integers, are ordered like the values, so
  // their difference counts the steps between them. 1.0 is 0x3ff0000000000000 and its upper
  // neighbour ends in 1: distance 1. This holds across powers of two and into the subnormals. The
  // subtraction is unsigned, hence larger minus smaller.
  const std::uint64_t ua = bits_of(std::fabs(a)), ub = bits_of(std::fabs(b));
  return static_cast<double>(ua > ub ? ua - ub : ub - ua);
}

// Finds the usable levels by trying to set each one, so it changes the level shared by the whole
// process and puts the best one back before returning. In the range loops below it runs once,
// before the first pass, and does not disturb the level chosen inside the loop.
std::vector<Level> levels() {
  std::vector<Level> out = {Level::baseline};
  for (Level l : {Level::avx2, Level::avx512})
    if (rivulet::simd::set_level(l)) out.push_back(l);
  rivulet::simd::set_level(rivulet::simd::best_level());
  return out;
}

// Selects the level for the whole process, then fetches the kernels, in that order. EXPECT is used
// because gtest's ASSERT macros need a function that returns void.
const Kernels& at_level(Level l) {
  EXPECT_TRUE(rivulet::simd::set_level(l));
  return rivulet::simd::kernels();
}

// Positive doubles spread over every binade, subnormals included, and the
// values next to the powers of two and to 1.
std::vector<double> positive_sample() {
  // The fixed seed makes each run draw the same values, so a failure can be repeated.
  std::mt19937_64 rng(23);
  std::vector<double> x;
  for (int i = 0; i < 400000; ++i) {
    // The mask clears the sign bit and one exponent bit, so the exponent field can never be the
    // all ones of infinities and NaNs. A draw of zero becomes bit pattern 1, the smallest
    // subnormal.
    const std::uint64_t u = rng() & 0x7fefffffffffffffull;  // finite, positive
    x.push_back(from_bits(u == 0 ? 1 : u));
  }
  // 2^-1074 is the smallest subnormal and 2^1023 the largest power of two. At the low end the
  // neighbour below is 0.0 itself, so the sample holds one zero, whose logarithm is -Inf on both
  // sides; at the high end the neighbour above is still finite.
  for (int e = -1074; e <= 1023; ++e) {
    const double p = std::ldexp(1.0, e);
    x.push_back(p);
    x.push_back(std::nextafter(p, 0.0));
    x.push_back(std::nextafter(p, kInf));
  }
  // Near 1 the logarithm is close to zero, so cancellation in a computation shows up as a large
  // relative error; these draws look there more densely.
  std::uniform_real_distribution<double> near1(0.5, 2.0);
  for (int i = 0; i < 100000; ++i) x.push_back(near1(rng));
  return x;
}

// Arguments of exp over its whole range: the uniform spread from -760 to
// 720 (beyond both ends of the finite results), the small ones, and the
// edges of overflow and of the subnormal results.
std::vector<double> exp_sample() {
  std::mt19937_64 rng(29);
  std::vector<double> x;
  std::uniform_real_distribution<double> wide(-760.0, 720.0), small(-1e-3, 1e-3),
      unit(-1.0, 1.0);
  for (int i = 0; i < 300000; ++i) x.push_back(wide(rng));
  for (int i = 0; i < 50000; ++i) x.push_back(small(rng));
  for (int i = 0; i < 50000; ++i) x.push_back(unit(rng));
  // In turn: the logarithm of the largest double, of the smallest normal one, of half the smallest
  // subnormal, and zero. Each gets 4001 arguments 1e-9 apart, so 2e-6 to either side.
  for (double edge : {709.782712893384, -708.3964185322641, -745.1332191019411, 0.0})
    for (int j = -2000; j <= 2000; ++j) x.push_back(edge + j * 1e-9);
  // Tiny positive arguments, from the smallest subnormal up to 2^-21. For those below 2^-53 the
  // result must round to exactly 1.
  for (int e = -1074; e < -20; ++e) x.push_back(std::ldexp(1.0, e));
  return x;
}

// Largest distances in ulps, kept apart by whether the reference result is normal or subnormal.
// The text is shared: it describes the last element that raised either maximum, so it need not
// belong to the one that fails.
struct Errors {
  double max_normal = 0, max_subnormal = 0;
  std::string worst;
};

// Runs the kernel once over the whole array, then calls the reference one value at a time and
// keeps the largest distances.
template <class Ref>
Errors errors(void (*fn)(const double*, double*, std::size_t),
              const std::vector<double>& x, Ref ref) {
  std::vector<double> y(x.size());
  fn(x.data(), y.data(), x.size());
  Errors e;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double r = ref(x[i]);
    const double d = ulps(y[i], r);
    // The bound is the smallest normal double, and the reference result picks the class, not the
    // kernel's. A zero result counts as subnormal, an infinite one as normal. The reference lets
    // the update below write straight into the chosen maximum.
    double& slot = std::fabs(r) < 2.2250738585072014e-308 ? e.max_subnormal : e.max_normal;
    if (d > slot) {
      slot = d;
      e.worst = std::to_string(x[i]) + " -> " + std::to_string(y[i]);
    }
  }
  return e;
}

TEST(Simd, LogWithinOneUlpOfTheCLibraryOverTheDoubleRange) {
  const std::vector<double> x = positive_sample();
  for (Level l : levels()) {
    const Errors e = errors(at_level(l).log_n, x, [](double a) { return std::log(a); });
    // Only the normal maximum matters here: a nonzero logarithm of a double is at least about
    // 1e-16 in size, next to 1, so no result is subnormal.
    EXPECT_LE(e.max_normal, 1) << rivulet::simd::level_name(l) << ": " << e.worst;
  }
}

TEST(Simd, ExpWithinOneUlpOfTheCLibraryOverItsRange) {
  const std::vector<double> x = exp_sample();
  for (Level l : levels()) {
    const Errors e = errors(at_level(l).exp_n, x, [](double a) { return std::exp(a); });
    EXPECT_LE(e.max_normal, 1) << rivulet::simd::level_name(l) << ": " << e.worst;
    // Among subnormal results one unit is the fixed spacing 2^-1074, so a result flushed to zero
    // passes only where the reference is at most that smallest value.
    EXPECT_LE(e.max_subnormal, 1) << rivulet::simd::level_name(l) << ": " << e.worst;
  }
}

TEST(Simd, SpecialValuesFollowTheCLibrary) {
  // The quiet bit of this pattern is clear, and x86 arithmetic on such a NaN sets it. The bit
  // comparison at the end of the loop therefore holds only if the kernel hands back the input's
  // own bits.
  const double na = from_bits(0x7ff00000000007a2ull);  // R's NA: a NaN with a payload
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The order matters: the checks on index 12 below expect na there, so new values belong after
  // it. 800 and 709.8 overflow exp, as its limit is near 709.78; -800 and -745.2 lie below -745.13
  // and give 0. The negative values, -1e-310 included, have a NaN logarithm.
  const std::vector<double> x = {0.0,  -0.0, kInf, -kInf, -1.0, -1e-310, 1e-320,
                                 4.9e-324, 800.0, -800.0, 709.8, -745.2, na, nan};
  for (Level l : levels()) {
    const Kernels& k = at_level(l);
    std::vector<double> ylog(x.size()), yexp(x.size());
    k.log_n(x.data(), ylog.data(), x.size());
    k.exp_n(x.data(), yexp.data(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      SCOPED_TRACE(std::string(rivulet::simd::level_name(l)) + " x = " + std::to_string(x[i]));
      const double rl = std::log(x[i]), re = std::exp(x[i]);
      // NaN results are tested apart because ulps returns its huge number for them. Only being NaN
      // is required here, not a given sign or payload.
      if (std::isnan(rl))
        EXPECT_TRUE(std::isnan(ylog[i]));
      else
        EXPECT_LE(ulps(ylog[i], rl), 1);
      if (std::isnan(re))
        EXPECT_TRUE(std::isnan(yexp[i]));
      else
        EXPECT_LE(ulps(yexp[i], re), 1);
    }
    // A NaN comes back as itself: R's NA stays NA.
    EXPECT_EQ(bits_of(ylog[12]), bits_of(na));
    EXPECT_EQ(bits_of(yexp[12]), bits_of(na));
  }
}

// The same bits at every instruction set, and whatever the length of the
// array (the last values go through a partial vector), in place too.
TEST(Simd, EveryInstructionSetAndLengthGivesTheSameBits) {
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> u(-40.0, 40.0);
  std::vector<double> x(1000);
  for (double& a : x) a = u(rng);
  std::vector<double> pos(x.size());
  // Makes positive arguments from e^-40 to e^40, so the expected logarithms spread evenly over the
  // same range as x.
  for (std::size_t i = 0; i < x.size(); ++i) pos[i] = std::exp(x[i]);
  const Kernels& ref = at_level(Level::baseline);
  std::vector<double> want_log(x.size()), want_exp(x.size());
  // The expected values come from one call over all 1000 elements; every shorter run below must
  // agree with the start of it.
  ref.log_n(pos.data(), want_log.data(), x.size());
  ref.exp_n(x.data(), want_exp.data(), x.size());
  for (Level l : levels()) {
    const Kernels& k = at_level(l);
    // Lengths around eight lanes: 7 fills no vector, 8 fills exactly one, 9 and 17 leave a single
    // value over, and 1000 is 125 full vectors with no remainder.
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(8),
                          std::size_t(9), std::size_t(17), x.size()}) {
      // Copies of the inputs, because input and output are the same array in the calls below.
      std::vector<double> ylog(pos.begin(), pos.begin() + n), yexp(x.begin(), x.begin() + n);
      k.log_n(ylog.data(), ylog.data(), n);
      k.exp_n(yexp.data(), yexp.data(), n);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(bits_of(ylog[i]), bits_of(want_log[i])) << rivulet::simd::level_name(l);
        ASSERT_EQ(bits_of(yexp[i]), bits_of(want_exp[i])) << rivulet::simd::level_name(l);
      }
    }
  }
  // The level outlives the test, so it is put back for whatever runs next in this process.
  rivulet::simd::set_level(rivulet::simd::best_level());
}

// The column terms of the engine against a plain loop that makes its sums
// in the same eight lanes: the same bits at every instruction set, with and
// without missing elements and memberships, for block lengths around the
// vector widths.
TEST(Simd, ColumnTermsAreThoseOfThePlainLoopInEightLanes) {
  std::mt19937_64 rng(37);
  std::uniform_real_distribution<double> u(-2.0, 2.0), pos(0.01, 3.0), w01(0.0, 1.0);
  // 515 is 64 vectors of eight plus 3, so the longest block ends in a partial vector while 512
  // does not.
  const std::size_t nmax = 515;
  std::vector<double> x(nmax), v(nmax), w(nmax);
  for (std::size_t i = 0; i < nmax; ++i) {
    x[i] = u(rng);
    v[i] = pos(rng);
    w[i] = w01(rng);
  }
  // A step of 11 moves the missing element on by three lanes each time (5, 0, 3, 6, ...), so every
  // lane meets one.
  for (std::size_t i = 5; i < nmax; i += 11) {  // missing: NA value, infinite variance
    v[i] = kInf;
    x[i] = std::numeric_limits<double>::quiet_NaN();
  }
  const double s = 0.3, cr = 0.1;
  for (bool missing : {false, true})
    for (bool with_w : {false, true})
      for (std::size_t m : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(8),
                            std::size_t(13), std::size_t(512), nmax}) {
        // Without missing elements, the missing ones of the fixture observed.
        std::vector<double> vfull(v), xx(x);
        // The missing flag passed to the kernel must match the data: when it is false, no infinite
        // variance or NaN may remain.
        if (!missing) {
          for (double& a : vfull) a = std::isinf(a) ? 1.0 : a;
          for (double& a : xx) a = std::isnan(a) ? 0.5 : a;
        }
        const double* vv = vfull.data();
        // The plain loop.
        std::vector<double> want_prod(m, 1.5), want_quad(m, 0.25);
        double lane[6][8] = {};
        for (std::size_t i = 0; i < m; ++i) {
          // An infinite variance makes h infinite and r exactly 0, which marks the element as
          // missing. It then takes y = 0 and a factor of 1, so the product and the quadratic term
          // stay as they were and the NaN in xx is never used.
          const double h = s + vv[i], r = 1 / h;
          const bool obs = r > 0;
          const double y = obs ? xx[i] - cr : 0.0, hp = obs ? h : 1.0;
          // With memberships the quadratic term goes into the sums instead, and the comparison
          // below then requires quad to be still 0.25.
          if (!with_w) want_quad[i] += y * y * r;
          want_prod[i] *= hp;
          if (with_w) {
            const double wr = w[i] * r, wrr = wr * r;
            // The order of the multiplications is part of the expected result: wr * y * y means
            // (wr * y) * y, and another grouping may round differently and fail the bit
            // comparison.
            const double t[6] = {wr, wr * y, wr * y * y, wrr, wrr * y, wrr * y * y};
            // Element i goes to lane i mod 8, so element 13 adds to lane 5, whatever the vector
            // width of the level.
            for (int e = 0; e < 6; ++e) lane[e][i % 8] += t[e];
          }
        }
        double want_sums[6];
        for (int e = 0; e < 6; ++e) {
          const double* l = lane[e];
          // The lanes are added in pairs, then pairs of pairs, and the starting value comes last.
          // Floating addition is not associative, so a change to this order changes the expected
          // bits.
          want_sums[e] = 2.0 + (((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7])));
        }
        for (Level l : levels()) {
          SCOPED_TRACE(std::string(rivulet::simd::level_name(l)) + " m = " + std::to_string(m) +
                       (missing ? " missing" : "") + (with_w ? " sums" : ""));
          std::vector<double> prod(m, 1.5), quad(m, 0.25);
          double sums[6] = {2, 2, 2, 2, 2, 2};
          // The null pointer for w selects the form that accumulates quad and leaves the sums
          // alone.
          at_level(l).column_terms(xx.data(), vv, cr, s, with_w ? w.data() : nullptr, m,
                                   missing, prod.data(), quad.data(), sums);
          for (std::size_t i = 0; i < m; ++i) {
            ASSERT_EQ(bits_of(prod[i]), bits_of(want_prod[i])) << i;
            ASSERT_EQ(bits_of(quad[i]), bits_of(want_quad[i])) << i;
          }
          if (with_w) {
            for (int e = 0; e < 6; ++e) EXPECT_EQ(bits_of(sums[e]), bits_of(want_sums[e])) << e;
            // The same sums in two steps: the terms of the membership step
            // kept, then summed under the memberships.
            std::vector<double> kprod(m, 1.5), kquad(m, 0.25), kr(m), ky(m);
            double ksums[6] = {2, 2, 2, 2, 2, 2};
            // column_keep stores r and y for each element, and column_sums needs only those and w,
            // so it must follow on the same arrays.
            at_level(l).column_keep(xx.data(), vv, cr, s, m, missing, kprod.data(), kquad.data(),
                                    kr.data(), ky.data());
            at_level(l).column_sums(kr.data(), ky.data(), w.data(), m, ksums);
            for (int e = 0; e < 6; ++e) EXPECT_EQ(bits_of(ksums[e]), bits_of(want_sums[e])) << e;
            // want_quad holds no quadratic terms in this branch, so the products and quadratics of
            // column_keep are checked against column_terms called without memberships.
            std::vector<double> qprod(m, 1.5), qquad(m, 0.25);
            at_level(l).column_terms(xx.data(), vv, cr, s, nullptr, m, missing, qprod.data(),
                                     qquad.data(), nullptr);
            for (std::size_t i = 0; i < m; ++i) {
              ASSERT_EQ(bits_of(kprod[i]), bits_of(qprod[i])) << i;
              ASSERT_EQ(bits_of(kquad[i]), bits_of(qquad[i])) << i;
            }
          }
        }
      }
  rivulet::simd::set_level(rivulet::simd::best_level());
}

// The membership step's elementwise kernels against the plain loops they
// replace (the C library's max, the kernels' own exp and log a value at a
// time): the same bits at every level and every length, with a row whose
// terms are all -Inf and one with a NaN term.
TEST(Simd, MembershipKernelsAreThePlainLoopsElementwise) {
  std::mt19937_64 rng(43);
  // Terms as low as -800 lie far enough below a row's maximum that some of the exponentials
  // underflow to 0.
  std::uniform_real_distribution<double> u(-3.0, 3.0), lt(-800.0, 5.0);
  const int k = 3;
  const std::size_t nmax = 37;
  // t0 holds k columns of nmax terms, and nmax stays the column stride even for a shorter block.
  std::vector<double> x(nmax), t0(k * nmax);
  for (double& a : x) a = u(rng);
  for (double& a : t0) a = lt(rng);
  // In row 4 the maximum is -Inf, and -Inf minus -Inf is NaN, so its exponentials, sum and
  // memberships all become NaN.
  for (int j = 0; j < k; ++j) t0[j * nmax + 4] = -kInf;
  // Row 9 of column 1. Only the longest block, 37, reaches this row.
  t0[nmax + 9] = std::numeric_limits<double>::quiet_NaN();
  const Kernels& ref = at_level(Level::baseline);
  // One value through a kernel. The C library may differ from the kernels by an ulp, which would
  // spoil a bit comparison; the kernels give the same bits for a length of 1 as within a longer
  // array.
  auto one = [&](void (*fn)(const double*, double*, std::size_t), double a) {
    double y;
    fn(&a, &y, 1);
    return y;
  };
  for (std::size_t m : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(8),
                        std::size_t(9), nmax}) {
    // square_terms, with and without the variance.
    std::vector<double> want_q(m, 0.5), want_qs(m, 0.5);
    for (std::size_t i = 0; i < m; ++i) {
      const double d = x[i] - 0.25;
      want_q[i] += d * d;
      // Squared first and divided afterwards; multiplying by 1 / 1.7 could round differently.
      want_qs[i] += d * d / 1.7;
    }
    // memberships.
    std::vector<double> want_t(t0), want_max(m), want_lsum(m), want_z(k * m);
    for (std::size_t i = 0; i < m; ++i) {
      double mx = -kInf, sum = 0;
      // The argument order decides what a NaN does: std::max(mx, NaN) compares mx < NaN, which is
      // false, and keeps mx. The maximum is thus taken over the other terms, while the sum below
      // still becomes NaN.
      for (int j = 0; j < k; ++j) mx = std::max(mx, want_t[j * nmax + i]);
      for (int j = 0; j < k; ++j) {
        double& tj = want_t[j * nmax + i];
        // The exponentials replace the terms in place, and the kernel must leave the same values
        // in t. In a row with finite terms the largest becomes exp(0) = 1, so the sum lies between
        // 1 and k and cannot overflow.
        tj = one(ref.exp_n, tj - mx);
        sum += tj;
      }
      want_max[i] = mx;
      want_lsum[i] = one(ref.log_n, sum);
      // z is packed with stride m, unlike the terms with their stride nmax.
      for (int j = 0; j < k; ++j) want_z[j * m + i] = want_t[j * nmax + i] / sum;
    }
    for (Level l : levels()) {
      SCOPED_TRACE(std::string(rivulet::simd::level_name(l)) + " m = " + std::to_string(m));
      const Kernels& kern = at_level(l);
      std::vector<double> q(m, 0.5), qs(m, 0.5);
      // The variance 1.7 is passed in both calls; with the flag false it must have no effect.
      kern.square_terms(x.data(), 0.25, 1.7, false, m, q.data());
      kern.square_terms(x.data(), 0.25, 1.7, true, m, qs.data());
      std::vector<double> t(t0), mx(m), lsum(m), z(k * m);
      kern.memberships(t.data(), nmax, k, m, mx.data(), lsum.data(), z.data(), m);
      for (std::size_t i = 0; i < m; ++i) {
        ASSERT_EQ(bits_of(q[i]), bits_of(want_q[i])) << i;
        ASSERT_EQ(bits_of(qs[i]), bits_of(want_qs[i])) << i;
        ASSERT_EQ(bits_of(mx[i]), bits_of(want_max[i])) << i;
        ASSERT_EQ(bits_of(lsum[i]), bits_of(want_lsum[i])) << i;
        for (int j = 0; j < k; ++j) {
          ASSERT_EQ(bits_of(t[j * nmax + i]), bits_of(want_t[j * nmax + i])) << i;
          ASSERT_EQ(bits_of(z[j * m + i]), bits_of(want_z[j * m + i])) << i;
        }
      }
    }
  }
  rivulet::simd::set_level(rivulet::simd::best_level());
}

TEST(Simd, DotIsThePlainSumInEightLanes) {
  std::mt19937_64 rng(41);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> w(515), a(515);
  for (std::size_t i = 0; i < w.size(); ++i) {
    w[i] = u(rng);
    a[i] = u(rng) * 1e3;
  }
  // With 19 elements, lanes 0 to 2 receive three products each and the others two. With none, the
  // result must be +0.0, since the bits are compared.
  for (std::size_t m : {std::size_t(0), std::size_t(3), std::size_t(8), std::size_t(19),
                        std::size_t(512), w.size()}) {
    double l[8] = {};
    for (std::size_t i = 0; i < m; ++i) l[i % 8] += w[i] * a[i];
    const double want = ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
    for (Level lv : levels())
      EXPECT_EQ(bits_of(at_level(lv).dot(w.data(), a.data(), m)), bits_of(want))
          << rivulet::simd::level_name(lv) << " m = " << m;
  }
  rivulet::simd::set_level(rivulet::simd::best_level());
}

TEST(Simd, LogAccumulateAddsTheLogsAndResetsTheProducts) {
  // Eleven values: one full vector of eight and three left over. The extremes 1e-80 and 1e288 are
  // far from 1 but still normal doubles.
  std::vector<double> prod = {1e-80, 0.5, 3.0, 1e288, 7.0, 2.0, 1.0, 9.0, 11.0, 1e-5, 42.0};
  for (Level l : levels()) {
    const Kernels& k = at_level(l);
    // ld starts at 1 to show that the logarithms are added to it, not stored over it.
    std::vector<double> logs(prod.size()), p(prod), ld(prod.size(), 1.0);
    k.log_n(prod.data(), logs.data(), prod.size());
    k.log_accumulate(p.data(), ld.data(), p.size());
    for (std::size_t i = 0; i < prod.size(); ++i) {
      // The expected value is one rounded addition to the logarithm from the same level's log_n,
      // so the two kernels must agree on the logarithm to the last bit.
      EXPECT_EQ(bits_of(ld[i]), bits_of(1.0 + logs[i])) << rivulet::simd::level_name(l);
      EXPECT_EQ(p[i], 1.0);
    }
  }
  rivulet::simd::set_level(rivulet::simd::best_level());
}

}  // namespace

namespace {

// The membership step of the full family by the textbook route, one row at
// a time: the observed columns gathered, the Cholesky factor of T, its log
// determinant as the sum of the logs of its squared diagonal, T^-1 column
// by column, sums in row order.
struct FullWant {
  std::vector<double> member, rowll, W, U1, U2;
  double loglik = 0, nobs = 0;
};

FullWant full_rows_by_rows(const rivulet::simd::FullRows& in) {
  const int m = in.m, p = in.p, k = in.k;
  const std::size_t up = static_cast<std::size_t>(p);
  FullWant w;
  // Sized for m rows but indexed with stride in.ldm below, so the reference needs ldm equal to m.
  w.member.assign(static_cast<std::size_t>(m * k), 0.0);
  w.rowll.assign(static_cast<std::size_t>(m), 0.0);
  w.W.assign(static_cast<std::size_t>(k), 0.0);
  w.U1.assign(static_cast<std::size_t>(k) * up, 0.0);
  w.U2.assign(static_cast<std::size_t>(k) * up * up, 0.0);
  for (int i = 0; i < m; ++i) {
    // The observed columns of this row, in increasing order. With the missing flag off the
    // variances are not looked at and every column counts.
    std::vector<int> o;
    for (int c = 0; c < p; ++c)
      if (!in.missing || in.v[i + c * in.ld] < kInf) o.push_back(c);
    const int no = static_cast<int>(o.size());
    // u and P are kept in full p coordinates and stay zero at unobserved columns, so those add
    // nothing to U1 and U2.
    std::vector<double> t(static_cast<std::size_t>(k)), u(static_cast<std::size_t>(k) * up, 0.0),
        P(static_cast<std::size_t>(k) * up * up, 0.0);
    for (int j = 0; j < k; ++j) {
      const double* sg = in.cov[j];
      // T is the cluster covariance plus the error covariance, cut down to the observed columns.
      // For a row with nothing observed it is empty: the log determinant and quadratic form are 0
      // and the term is just lmixw[j].
      std::vector<double> T(static_cast<std::size_t>(no * no)), Lc(T.size(), 0.0);
      for (int a = 0; a < no; ++a)
        for (int c = 0; c < no; ++c) {
          // Larger index first: only the lower triangles of the covariance and of S are read, so
          // the upper part of S may stay unfilled.
          const int ra = std::max(o[a], o[c]), rc = std::min(o[a], o[c]);
          const double e = in.S != nullptr
                               ? in.S[i + ra * in.ld + rc * in.ld * up]
                               : (a == c ? in.v[i + o[a] * in.ld] : 0.0);
          T[a + c * no] = sg[ra + rc * p] + e;
        }
      bool ok = true;
      double logdet = 0;
      for (int c = 0; c < no && ok; ++c) {
        double s = T[c + c * no];
        for (int l = 0; l < c; ++l) s -= Lc[c + l * no] * Lc[c + l * no];
        // Written as a negation so that a NaN pivot fails too. The rest of this column is still
        // computed, but the factor is then dropped.
        if (!(s > 0)) ok = false;
        const double d = std::sqrt(s);
        Lc[c + c * no] = d;
        // s is the squared diagonal element of the factor, so its logarithm is added whole, with
        // no factor of 2.
        logdet += std::log(s);
        for (int r = c + 1; r < no; ++r) {
          double a = T[r + c * no];
          for (int l = 0; l < c; ++l) a -= Lc[r + l * no] * Lc[c + l * no];
          Lc[r + c * no] = a / d;
        }
      }
      // The cluster gets no weight in this row, and its u and P remain zero.
      if (!ok) {
        t[j] = -kInf;
        continue;
      }
      // Solves T z = b by the factor.
      auto solve = [&](std::vector<double> b) {
        for (int r = 0; r < no; ++r) {
          for (int l = 0; l < r; ++l) b[r] -= Lc[r + l * no] * b[l];
          b[r] /= Lc[r + r * no];
        }
        for (int r = no - 1; r >= 0; --r) {
          for (int l = r + 1; l < no; ++l) b[r] -= Lc[l + r * no] * b[l];
          b[r] /= Lc[r + r * no];
        }
        return b;
      };
      std::vector<double> y(static_cast<std::size_t>(no));
      for (int a = 0; a < no; ++a) y[a] = in.x[i + o[a] * in.ld] - in.mu[j * p + o[a]];
      const std::vector<double> uy = solve(y);
      double q = 0;
      for (int a = 0; a < no; ++a) q += y[a] * uy[a];
      // The constant of the normal density is left out here: it depends only on the number of
      // observed columns, is the same for each cluster and cancels in the memberships.
      t[j] = in.lmixw[j] - 0.5 * (logdet + q);
      for (int a = 0; a < no; ++a) {
        u[j * up + o[a]] = uy[a];
        std::vector<double> e(static_cast<std::size_t>(no), 0.0);
        // Solving for a unit vector gives one column of the inverse of T, which is then spread to
        // the observed positions of P.
        e[a] = 1;
        const std::vector<double> col = solve(e);
        for (int c = 0; c < no; ++c) P[j * up * up + o[c] + o[a] * up] = col[c];
      }
    }
    // Subtracting the largest term before exponentiating keeps the sum from underflowing to 0.
    // When every term is -Inf, each cluster counts 1 instead, so the sum is k and each membership
    // 1/k.
    double tmax = -kInf, sum = 0;
    for (int j = 0; j < k; ++j) tmax = std::max(tmax, t[j]);
    for (int j = 0; j < k; ++j) sum += tmax > -kInf ? std::exp(t[j] - tmax) : 1.0;
    // Puts back the constant left out above, half the logarithm of 2 pi for each observed column.
    const double li = tmax > -kInf ? tmax + std::log(sum) - no * 0.9189385332046728 : -kInf;
    w.rowll[i] = li;
    w.loglik += li;
    for (int j = 0; j < k; ++j) {
      const double z = (tmax > -kInf ? std::exp(t[j] - tmax) : 1.0) / sum;
      w.member[i + j * in.ldm] = z;
      w.W[j] += z;
      // The memberships of a row add up to 1, so a row with 3 observed columns adds 3 in total, up
      // to rounding.
      w.nobs += no * z;
      for (std::size_t a = 0; a < up; ++a) {
        w.U1[j * up + a] += z * u[j * up + a];
        for (std::size_t b = 0; b < up; ++b)
          w.U2[j * up * up + a + b * up] +=
              z * (u[j * up + a] * u[j * up + b] - P[j * up * up + a + b * up]);
      }
    }
  }
  return w;
}

struct FullGot {
  std::vector<double> member, rowll, W, U1, U2, work;
  double loglik = 0, nobs = 0;
};

// The parameter is a copy: the output pointers are set in it, so the caller can use one input for
// every level. They point into g and serve only for the call to the kernel.
FullGot run_full_rows(const Kernels& kern, rivulet::simd::FullRows in) {
  FullGot g;
  const std::size_t up = static_cast<std::size_t>(in.p), uk = static_cast<std::size_t>(in.k);
  // -1 can never be a membership, so an element the kernel fails to write stands out. The size m *
  // k again needs ldm equal to m.
  g.member.assign(static_cast<std::size_t>(in.m) * uk, -1.0);
  g.rowll.assign(static_cast<std::size_t>(in.m), -1.0);
  g.W.assign(uk, 0.0);
  g.U1.assign(uk * up, 0.0);
  g.U2.assign(uk * up * up, 0.0);
  g.work.assign(rivulet::simd::full_rows_work(in.k, in.p), 0.0);
  in.member = g.member.data();
  in.rowll = g.rowll.data();
  in.loglik = &g.loglik;
  in.nobs = &g.nobs;
  in.W = g.W.data();
  in.U1 = g.U1.data();
  in.U2 = g.U2.data();
  in.work = g.work.data();
  kern.full_rows(in);
  return g;
}

// Both results must come from the same input: the loop runs over the first vector's length and the
// sizes are compared only afterwards.
void expect_same_bits(const FullGot& a, const FullGot& b) {
  auto same = [](const std::vector<double>& x, const std::vector<double>& y) {
    for (std::size_t i = 0; i < x.size(); ++i)
      if (bits_of(x[i]) != bits_of(y[i])) return false;
    return x.size() == y.size();
  };
  EXPECT_TRUE(same(a.member, b.member));
  EXPECT_TRUE(same(a.rowll, b.rowll));
  EXPECT_TRUE(same(a.W, b.W));
  EXPECT_TRUE(same(a.U1, b.U1));
  EXPECT_TRUE(same(a.U2, b.U2));
  EXPECT_EQ(bits_of(a.loglik), bits_of(b.loglik));
  EXPECT_EQ(bits_of(a.nobs), bits_of(b.nobs));
}

// Largest difference relative to the largest modulus of the reference.
double rel_diff(const std::vector<double>& got, const std::vector<double>& want) {
  double scale = 0, d = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isinf(want[i])) {
      if (got[i] != want[i]) return kInf;
      continue;
    }
    scale = std::max(scale, std::fabs(want[i]));
    d = std::max(d, std::fabs(got[i] - want[i]));
  }
  return scale > 0 ? d / scale : d;
}

}  // namespace

// The full family's membership step in eight lanes against the row-by-row
// textbook route, on a table of column counts, block lengths around the
// lanes, missing elements, error
// covariance matrices, clusters sharing one covariance (EEE) and clusters
// whose T is not positive definite, and variances so small or large that
// the product of the factor's pivots leaves the range of doubles: within
// 1e-12 of it, and the same bits at every instruction set.
TEST(Simd, FullRowsAreTheTextbookStepInEightLanes) {
  struct Case {
    int p, m;
    bool missing, errcov, shared, indefinite;
    double scale;  // of the variances
  };
  // The last two cases leave the range of doubles: nine pivots near 1e-40 multiply to about
  // 1e-360, below the smallest subnormal, and eight near 1e40 to about 1e320, above the largest
  // double.
  const Case cases[] = {
      {1, 13, false, false, false, false, 1},  {2, 8, true, false, false, false, 1},
      {3, 7, false, true, false, false, 1},    {4, 100, true, true, false, false, 1},
      {5, 512, true, false, false, false, 1},  {5, 37, false, false, true, false, 1},
      {6, 21, true, true, true, false, 1},     {7, 9, false, false, false, true, 1},
      {8, 64, true, false, false, true, 1},    {9, 30, true, true, false, false, 1},
      {12, 17, false, false, false, false, 1}, {9, 11, false, true, false, false, 1e-40},
      {8, 19, true, false, true, false, 1e40}};
  const int k = 3;
  for (const Case& cs : cases) {
    char scale[32];
    std::snprintf(scale, sizeof scale, " scale %g", cs.scale);
    SCOPED_TRACE("p = " + std::to_string(cs.p) + " m = " + std::to_string(cs.m) +
                 (cs.missing ? " missing" : "") + (cs.errcov ? " errcov" : "") +
                 (cs.shared ? " shared" : "") + (cs.indefinite ? " indefinite" : "") + scale);
    // The seed depends only on p and m, so adding or reordering cases does not change the data of
    // the others.
    std::mt19937_64 rng(static_cast<unsigned>(53 + cs.p * 7 + cs.m));
    std::normal_distribution<double> nrm(0.0, 1.0);
    std::uniform_real_distribution<double> pos(0.01, 0.5);
    const int p = cs.p, m = cs.m;
    // The tables have three more rows than the block, so using m where the stride ld is meant
    // reads the wrong elements.
    const std::size_t up = static_cast<std::size_t>(p), ld = static_cast<std::size_t>(m + 3);
    std::vector<double> x(ld * up), v(ld * up), S(ld * up * up, 0.0);
    for (std::size_t e = 0; e < x.size(); ++e) {
      x[e] = 2 * nrm(rng);
      v[e] = pos(rng);
    }
    if (cs.missing)  // about one element in five; some rows with none observed
      for (std::size_t e = 0; e < x.size(); ++e)
        if (rng() % 5 == 0 || (e % ld) % 11 == 4) {
          v[e] = kInf;
          x[e] = std::numeric_limits<double>::quiet_NaN();
        }
    // Fills the lower triangle only, with correlation 0.4 between errors. An infinite variance
    // counts as 1 off the diagonal, which keeps those entries finite, and remains infinite on it.
    for (std::size_t i = 0; i < ld; ++i)
      for (std::size_t a = 0; a < up; ++a)
        for (std::size_t b = 0; b <= a; ++b) {
          const double va = std::isinf(v[i + a * ld]) ? 1 : v[i + a * ld];
          const double vb = std::isinf(v[i + b * ld]) ? 1 : v[i + b * ld];
          S[i + a * ld + b * ld * up] = a == b ? v[i + a * ld] : 0.4 * std::sqrt(va * vb);
        }
    std::vector<std::vector<double>> cov(k, std::vector<double>(up * up));
    std::vector<double> mu(static_cast<std::size_t>(k) * up), lmixw = {-1.2, -0.9, -1.25};
    for (int j = 0; j < k; ++j) {
      std::vector<double> a(up * up);
      // Dividing by the square root of p keeps the diagonal of the product below near 1 for any p;
      // the 0.2 added there makes the matrix positive definite.
      for (double& e : a) e = nrm(rng) / std::sqrt(static_cast<double>(p));
      for (std::size_t r = 0; r < up; ++r)
        for (std::size_t c = 0; c < up; ++c) {
          double s = r == c ? 0.2 : 0.0;
          for (std::size_t l = 0; l < up; ++l) s += a[l + r * up] * a[l + c * up];
          cov[j][r + c * up] = s;
        }
      for (std::size_t c = 0; c < up; ++c) mu[j * up + c] = 1.5 * nrm(rng);
    }
    // The variances are below 0.5, so the first pivot of a row with an observed column is under
    // -4.5 and the factorisation fails at once.
    if (cs.indefinite)  // cluster 1's T is not positive definite for any row
      for (std::size_t c = 0; c < up; ++c) cov[1][c + c * up] = -5.0;
    // Data and means scale with the square root, variances and covariances with the scale itself.
    // The quadratic forms thus stay the same up to rounding and only the log determinants move.
    // Infinite variances and NaN values survive the scaling.
    const double sd = std::sqrt(cs.scale);
    for (double& e : x) e *= sd;
    for (double& e : mu) e *= sd;
    for (double& e : v) e *= cs.scale;
    for (double& e : S) e *= cs.scale;
    for (auto& c : cov)
      for (double& e : c) e *= cs.scale;
    std::vector<const double*> cp(k);
    // Clusters that share a covariance get the same pointer, not equal copies.
    for (int j = 0; j < k; ++j) cp[j] = cs.shared ? cov[0].data() : cov[j].data();
    rivulet::simd::FullRows in;
    in.m = m;
    in.p = p;
    in.k = k;
    in.x = x.data();
    in.v = v.data();
    in.S = cs.errcov ? S.data() : nullptr;
    in.ld = ld;
    in.missing = cs.missing;
    in.cov = cp.data();
    in.mu = mu.data();
    in.lmixw = lmixw.data();
    in.ldm = static_cast<std::size_t>(m);
    const FullWant want = full_rows_by_rows(in);
    // Only the baseline is held to the tolerance against the textbook route. The other levels must
    // match the baseline bit for bit, so the tolerance carries over to them.
    const FullGot ref = run_full_rows(at_level(Level::baseline), in);
    EXPECT_LT(rel_diff(ref.member, want.member), 1e-12);
    EXPECT_LT(rel_diff(ref.rowll, want.rowll), 1e-12);
    EXPECT_LT(rel_diff(ref.W, want.W), 1e-12);
    EXPECT_LT(rel_diff(ref.U1, want.U1), 1e-12);
    EXPECT_LT(rel_diff(ref.U2, want.U2), 1e-12);
    EXPECT_NEAR(ref.loglik, want.loglik, 1e-12 * std::fabs(want.loglik));
    EXPECT_NEAR(ref.nobs, want.nobs, 1e-12 * want.nobs);
    for (Level l : levels()) {
      SCOPED_TRACE(rivulet::simd::level_name(l));
      expect_same_bits(run_full_rows(at_level(l), in), ref);
    }
  }
  rivulet::simd::set_level(rivulet::simd::best_level());
}

// Rows where no cluster's T is positive definite: memberships 1/k, log
// density -Inf, and nothing but the memberships in the sums.
TEST(Simd, FullRowsWithoutAnyDensity) {
  const int p = 2, k = 2, m = 3;
  std::vector<double> x = {0.1, 0.2, 0.3, 1, 2, 3}, v(6, 0.5);
  // With variances of 0.5 the diagonal of T is -3.5, so the first pivot already fails for both
  // clusters.
  std::vector<double> neg = {-4, 0, 0, -4};
  std::vector<const double*> cp = {neg.data(), neg.data()};
  std::vector<double> mu(4, 0.0), lmixw = {std::log(0.5), std::log(0.5)};
  rivulet::simd::FullRows in;
  in.m = m;
  in.p = p;
  in.k = k;
  in.x = x.data();
  in.v = v.data();
  in.ld = 3;
  in.cov = cp.data();
  in.mu = mu.data();
  in.lmixw = lmixw.data();
  in.ldm = 3;
  for (Level l : levels()) {
    const FullGot g = run_full_rows(at_level(l), in);
    for (double z : g.member) EXPECT_EQ(z, 0.5);
    for (double r : g.rowll) EXPECT_EQ(r, -kInf);
    EXPECT_EQ(g.loglik, -kInf);
    // Three rows with a membership of 1/2 each: 3 * 0.5 = 1.5, exact in binary. U1 and U2 stay
    // exactly zero because no cluster has a factor to add from.
    EXPECT_EQ(g.W[0], 1.5);
    for (double u : g.U1) EXPECT_EQ(u, 0.0);
    for (double u : g.U2) EXPECT_EQ(u, 0.0);
  }
  rivulet::simd::set_level(rivulet::simd::best_level());
}
