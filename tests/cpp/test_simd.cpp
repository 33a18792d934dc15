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

}  // namespace
