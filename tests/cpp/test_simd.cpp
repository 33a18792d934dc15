// The vector logarithm and exponential against the C library, at every
// instruction set this processor has: errors in units of the last place over
// the double range (subnormals, the edges of overflow and underflow), the
// special values, the same bits from every instruction set and for every
// length of the last, partial vector.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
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
  if (a == b) return 0;
  if (!std::isfinite(a) || !std::isfinite(b) || std::signbit(a) != std::signbit(b))
    return 1e300;
  const std::uint64_t ua = bits_of(std::fabs(a)), ub = bits_of(std::fabs(b));
  return static_cast<double>(ua > ub ? ua - ub : ub - ua);
}

std::vector<Level> levels() {
  std::vector<Level> out = {Level::baseline};
  for (Level l : {Level::avx2, Level::avx512})
    if (rivulet::simd::set_level(l)) out.push_back(l);
  rivulet::simd::set_level(rivulet::simd::best_level());
  return out;
}

const Kernels& at_level(Level l) {
  EXPECT_TRUE(rivulet::simd::set_level(l));
  return rivulet::simd::kernels();
}

// Positive doubles spread over every binade, subnormals included, and the
// values next to the powers of two and to 1.
std::vector<double> positive_sample() {
  std::mt19937_64 rng(23);
  std::vector<double> x;
  for (int i = 0; i < 400000; ++i) {
    const std::uint64_t u = rng() & 0x7fefffffffffffffull;  // finite, positive
    x.push_back(from_bits(u == 0 ? 1 : u));
  }
  for (int e = -1074; e <= 1023; ++e) {
    const double p = std::ldexp(1.0, e);
    x.push_back(p);
    x.push_back(std::nextafter(p, 0.0));
    x.push_back(std::nextafter(p, kInf));
  }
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
  for (double edge : {709.782712893384, -708.3964185322641, -745.1332191019411, 0.0})
    for (int j = -2000; j <= 2000; ++j) x.push_back(edge + j * 1e-9);
  for (int e = -1074; e < -20; ++e) x.push_back(std::ldexp(1.0, e));
  return x;
}

struct Errors {
  double max_normal = 0, max_subnormal = 0;
  std::string worst;
};

template <class Ref>
Errors errors(void (*fn)(const double*, double*, std::size_t),
              const std::vector<double>& x, Ref ref) {
  std::vector<double> y(x.size());
  fn(x.data(), y.data(), x.size());
  Errors e;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double r = ref(x[i]);
    const double d = ulps(y[i], r);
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
    EXPECT_LE(e.max_normal, 1) << rivulet::simd::level_name(l) << ": " << e.worst;
  }
}

TEST(Simd, ExpWithinOneUlpOfTheCLibraryOverItsRange) {
  const std::vector<double> x = exp_sample();
  for (Level l : levels()) {
    const Errors e = errors(at_level(l).exp_n, x, [](double a) { return std::exp(a); });
    EXPECT_LE(e.max_normal, 1) << rivulet::simd::level_name(l) << ": " << e.worst;
    EXPECT_LE(e.max_subnormal, 1) << rivulet::simd::level_name(l) << ": " << e.worst;
  }
}

TEST(Simd, SpecialValuesFollowTheCLibrary) {
  const double na = from_bits(0x7ff00000000007a2ull);  // R's NA: a NaN with a payload
  const double nan = std::numeric_limits<double>::quiet_NaN();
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
  for (std::size_t i = 0; i < x.size(); ++i) pos[i] = std::exp(x[i]);
  const Kernels& ref = at_level(Level::baseline);
  std::vector<double> want_log(x.size()), want_exp(x.size());
  ref.log_n(pos.data(), want_log.data(), x.size());
  ref.exp_n(x.data(), want_exp.data(), x.size());
  for (Level l : levels()) {
    const Kernels& k = at_level(l);
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(8),
                          std::size_t(9), std::size_t(17), x.size()}) {
      std::vector<double> ylog(pos.begin(), pos.begin() + n), yexp(x.begin(), x.begin() + n);
      k.log_n(ylog.data(), ylog.data(), n);
      k.exp_n(yexp.data(), yexp.data(), n);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(bits_of(ylog[i]), bits_of(want_log[i])) << rivulet::simd::level_name(l);
        ASSERT_EQ(bits_of(yexp[i]), bits_of(want_exp[i])) << rivulet::simd::level_name(l);
      }
    }
  }
  rivulet::simd::set_level(rivulet::simd::best_level());
}

// The column terms of the engine against a plain loop that makes its sums
// in the same eight lanes: the same bits at every instruction set, with and
// without missing elements and memberships, for block lengths around the
// vector widths.
TEST(Simd, ColumnTermsAreThoseOfThePlainLoopInEightLanes) {
  std::mt19937_64 rng(37);
  std::uniform_real_distribution<double> u(-2.0, 2.0), pos(0.01, 3.0), w01(0.0, 1.0);
  const std::size_t nmax = 515;
  std::vector<double> x(nmax), v(nmax), w(nmax);
  for (std::size_t i = 0; i < nmax; ++i) {
    x[i] = u(rng);
    v[i] = pos(rng);
    w[i] = w01(rng);
  }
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
        if (!missing) {
          for (double& a : vfull) a = std::isinf(a) ? 1.0 : a;
          for (double& a : xx) a = std::isnan(a) ? 0.5 : a;
        }
        const double* vv = vfull.data();
        // The plain loop.
        std::vector<double> want_prod(m, 1.5), want_quad(m, 0.25);
        double lane[6][8] = {};
        for (std::size_t i = 0; i < m; ++i) {
          const double h = s + vv[i], r = 1 / h;
          const bool obs = r > 0;
          const double y = obs ? xx[i] - cr : 0.0, hp = obs ? h : 1.0;
          if (!with_w) want_quad[i] += y * y * r;
          want_prod[i] *= hp;
          if (with_w) {
            const double wr = w[i] * r, wrr = wr * r;
            const double t[6] = {wr, wr * y, wr * y * y, wrr, wrr * y, wrr * y * y};
            for (int e = 0; e < 6; ++e) lane[e][i % 8] += t[e];
          }
        }
        double want_sums[6];
        for (int e = 0; e < 6; ++e) {
          const double* l = lane[e];
          want_sums[e] = 2.0 + (((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7])));
        }
        for (Level l : levels()) {
          SCOPED_TRACE(std::string(rivulet::simd::level_name(l)) + " m = " + std::to_string(m) +
                       (missing ? " missing" : "") + (with_w ? " sums" : ""));
          std::vector<double> prod(m, 1.5), quad(m, 0.25);
          double sums[6] = {2, 2, 2, 2, 2, 2};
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
            at_level(l).column_keep(xx.data(), vv, cr, s, m, missing, kprod.data(), kquad.data(),
                                    kr.data(), ky.data());
            at_level(l).column_sums(kr.data(), ky.data(), w.data(), m, ksums);
            for (int e = 0; e < 6; ++e) EXPECT_EQ(bits_of(ksums[e]), bits_of(want_sums[e])) << e;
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

TEST(Simd, DotIsThePlainSumInEightLanes) {
  std::mt19937_64 rng(41);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> w(515), a(515);
  for (std::size_t i = 0; i < w.size(); ++i) {
    w[i] = u(rng);
    a[i] = u(rng) * 1e3;
  }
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
  std::vector<double> prod = {1e-80, 0.5, 3.0, 1e288, 7.0, 2.0, 1.0, 9.0, 11.0, 1e-5, 42.0};
  for (Level l : levels()) {
    const Kernels& k = at_level(l);
    std::vector<double> logs(prod.size()), p(prod), ld(prod.size(), 1.0);
    k.log_n(prod.data(), logs.data(), prod.size());
    k.log_accumulate(p.data(), ld.data(), p.size());
    for (std::size_t i = 0; i < prod.size(); ++i) {
      EXPECT_EQ(bits_of(ld[i]), bits_of(1.0 + logs[i])) << rivulet::simd::level_name(l);
      EXPECT_EQ(p[i], 1.0);
    }
  }
  rivulet::simd::set_level(rivulet::simd::best_level());
}

}  // namespace
