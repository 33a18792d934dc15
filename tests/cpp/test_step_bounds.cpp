// Cutting the direction to the bounds, directional derivative of the penalty
// function and the largest useful step.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "state_support.h"

using rivulet::Optimizer;

namespace {

constexpr double kInf = 1e20;

// n variables and nlin linear constraints, all arrays allocated; variables
// start unbounded (flags 0), at x = 0.
struct State : statetest::SizedState {
  State(int n, int nlin = 0)
      : SizedState(n, nlin, 0, /*nstep=*/20, /*iterma=*/10) {
    s.silent = 1;
    s.epsmac = std::ldexp(1.0, -52);
    s.sigsm = std::sqrt(s.epsmac);
    s.sigla = 2048;
    s.bbeta = 4;
    s.scf = 1;
    for (int i = 1; i <= n; ++i) {
      s.ug[i] = -kInf;
      s.og[i] = kInf;
      s.low[i] = -kInf;
      s.up[i] = kInf;
    }
  }
  void bound(int i, double lo, double hi) {
    s.llow[i] = lo > -kInf;
    s.lup[i] = hi < kInf;
    s.ug[i] = lo;
    s.og[i] = hi;
    s.low[i] = lo;
    s.up[i] = hi;
  }
};

}  // namespace

TEST(StepBounds, ZeroDirection) {
  State z(3);
  Optimizer& s = z.s;
  z.bound(1, 0, 1);
  z.bound(2, -kInf, kInf);
  s.kestrel_x[1] = 0.5;
  s.d0[1] = 1;
  s.d0[2] = -2;
  s.gradf[1] = 3;
  s.w[1] = s.w[2] = 5;
  s.sigsm = 1e-6;
  s.o8cutd();
  s.o8dird();
  s.o8smax();
  EXPECT_EQ(s.ddnorm, 0.0);
  EXPECT_EQ(s.cosphi, 0.0);
  EXPECT_EQ(s.dscal, 1.0);
  EXPECT_EQ(s.dirder, 0.0);
  EXPECT_EQ(s.stmaxl, 1e-6);
  s.sigsm = 4096;  // min(sigsm, sigla)
  s.o8smax();
  EXPECT_EQ(s.stmaxl, 2048.0);
}

TEST(StepBounds, CutToTrustBound) {
  // bbeta = 4, x = 0, ||d|| = 10: d shrinks by 0.4, dd by 0.16; the angle is
  // taken on the uncut direction.
  State z(2);
  Optimizer& s = z.s;
  s.d[1] = 6;
  s.d[2] = 8;
  s.dd[1] = 1;
  s.dd[2] = -2;
  s.d0[1] = 3;
  s.d0[2] = 4;
  s.o8cutd();
  EXPECT_DOUBLE_EQ(s.dscal, 0.4);
  EXPECT_DOUBLE_EQ(s.d[1], 2.4);
  EXPECT_DOUBLE_EQ(s.d[2], 3.2);
  EXPECT_DOUBLE_EQ(s.dd[1], 0.16);
  EXPECT_DOUBLE_EQ(s.dd[2], -0.32);
  EXPECT_DOUBLE_EQ(s.ddnorm, 4.0);
  EXPECT_DOUBLE_EQ(s.d0norm, 5.0);
  EXPECT_DOUBLE_EQ(s.cosphi, 1.0);
  EXPECT_DOUBLE_EQ(s.xnorm, 0.0);

  // The limit grows with ||x||: bbeta (||x|| + 1) = 4 * 6 = 24 > 10.
  s.kestrel_x[1] = 3;
  s.kestrel_x[2] = -4;
  s.d[1] = 6;
  s.d[2] = 8;
  for (int i = 1; i <= 2; ++i) s.d0[i] = 0;
  s.o8cutd();
  EXPECT_EQ(s.dscal, 1.0);
  EXPECT_DOUBLE_EQ(s.ddnorm, 10.0);
  EXPECT_DOUBLE_EQ(s.xnorm, 5.0);
  EXPECT_EQ(s.cosphi, 0.0);  // first iteration: no previous direction
}

TEST(StepBounds, ComponentsAtOrNearABound) {
  struct Case {
    const char* what;
    double lo, hi, x, d, dd;
    double want_d, want_dd;
  } cases[] = {
      {"at lower, leaving: stopped, negative dd dropped", 0, 1, 0, -1, -0.3, 0, 0},
      {"at lower, leaving: positive dd kept", 0, 1, 0, -1, 0.3, 0, 0.3},
      {"at lower, entering: kept", 0, 1, 0, 1, -0.3, 1, -0.3},
      {"at upper, leaving: stopped, positive dd dropped", 0, 1, 1, 2, 0.3, 0, 0},
      {"at upper, leaving: negative dd kept", 0, 1, 1, 2, -0.3, 0, -0.3},
      {"reaches lower within sigsm", 0, 1, 1e-12, -1, 0, 0, 0},
      {"interior", 0, 1, 0.5, -1, -0.3, -1, -0.3},
      {"no lower bound flag", -kInf, 1, 0, -1, -0.3, -1, -0.3},
      {"fixed variable, d = 0", 0.5, 0.5, 0.5, 0, 0.3, 0, 0},
  };
  for (const Case& c : cases) {
    State z(2);
    Optimizer& s = z.s;
    z.bound(1, c.lo, c.hi);
    s.sigsm = 1e-8;
    s.kestrel_x[1] = c.x;
    s.d[1] = c.d;
    s.dd[1] = c.dd;
    s.d[2] = 0.5;  // an unbounded companion that always moves
    s.o8cutd();
    EXPECT_EQ(s.d[1], c.want_d) << c.what;
    EXPECT_EQ(s.dd[1], c.want_dd) << c.what;
    EXPECT_EQ(s.d[2], 0.5) << c.what;
    EXPECT_DOUBLE_EQ(s.ddnorm, std::hypot(c.want_d, 0.5)) << c.what;
  }
}

TEST(StepBounds, CutDirectionNeverLeavesTheBoxWithinTheSmallestStep) {
  // Random points on, near and inside the bounds: every component still
  // moving stays strictly inside for a step of sigsm, and ddnorm is its norm.
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int rep = 0; rep < 200; ++rep) {
    State z(6);
    Optimizer& s = z.s;
    s.sigsm = 1e-3;
    for (int i = 1; i <= 6; ++i) {
      z.bound(i, i % 3 == 0 ? -kInf : -1.0, i % 2 == 0 ? kInf : 1.0);
      // On a bound, just inside the upper one, or anywhere between.
      const double r = u(gen);
      s.kestrel_x[i] = r > 0.6 ? 1.0 : r < -0.6 ? -1.0 : r > 0.3 ? 1.0 - 1e-4 * r : r;
      s.d[i] = 3 * u(gen);
      s.dd[i] = u(gen);
    }
    s.o8cutd();
    double sq = 0;
    for (int i = 1; i <= 6; ++i) {
      sq += s.d[i] * s.d[i];
      if (s.d[i] == 0) continue;
      double xt = s.kestrel_x[i] + s.sigsm * s.d[i];
      if (s.llow[i]) {
        EXPECT_GT(xt, s.ug[i]);
      }
      if (s.lup[i]) {
        EXPECT_LT(xt, s.og[i]);
      }
    }
    EXPECT_NEAR(s.ddnorm, std::sqrt(sq), 1e-14);
    EXPECT_LE(s.ddnorm, s.bbeta * (s.xnorm + 1) * (1 + 1e-15));
  }
}

TEST(StepBounds, LargestUsefulStep) {
  struct Case {
    const char* what;
    double lo1, hi1, x1, d1;
    double lo2, hi2, x2, d2;
    double want;
  } cases[] = {
      {"two bounds reached at 0.3 and 0.7", 0, 1, 0.7, 1, 0, 1, 0.7, -1, 0.7},
      {"upward without an upper bound", 0, kInf, 0.5, 1, 0, 1, 0.5, 0, 2048},
      {"one bounded, one unbounded mover", 0, 1, 0.7, 1, -kInf, kInf, 0, 1, 2048},
      {"bound farther than sigla", 0, 1e5, 0, 1, 0, 1, 0.5, 0, 2048},
      {"bound closer than sigsm", 0, 1, 1 - 1e-12, 1, 0, 1, 0.5, 0, 1e-8},
      {"mover at its bound", 0, 1, 1, 1, 0, 1, 0.5, 0, 1e-8},
      {"downward to the lower bound", -2, 1, 1, -0.5, 0, 1, 0.5, 0, 6},
  };
  for (const Case& c : cases) {
    State z(2);
    Optimizer& s = z.s;
    s.sigsm = 1e-8;
    z.bound(1, c.lo1, c.hi1);
    z.bound(2, c.lo2, c.hi2);
    s.kestrel_x[1] = c.x1;
    s.kestrel_x[2] = c.x2;
    s.d[1] = c.d1;
    s.d[2] = c.d2;
    s.o8smax();
    EXPECT_NEAR(s.stmaxl, c.want, 1e-12 * c.want) << c.what;
  }
}

// Directional derivative: one variable with a bound pair (restriction 1) and
// one linear constraint with gradient g (restriction 2), weights 2 and 3 on
// the lower and upper side of whichever restriction is tested.
TEST(StepBounds, DirectionalDerivativeContributions) {
  const double tiny = 1e-14;  // inside the band of 1000 epsmac
  enum Side { kLower = 1, kUpper = 2 };
  struct Case {
    const char* what;
    int restriction;  // 1 bound of the variable, 2 general constraint
    bool equality;
    int bound_side;   // 0 none, kLower, kUpper
    double r;         // residual of the bound side (or of an equality)
    double sign;      // gres[0][1]
    double d;
    double want;      // contribution to dirder
  } cases[] = {
      // Variable bounds, weights w[1] = 2 (lower), w[2] = 3 (upper).
      {"lower active, moving inward", 1, false, kLower, 0, 1, 0.5, 0},
      {"lower active, moving outward", 1, false, kLower, tiny, 1, -0.5, 1.0},
      {"upper active, moving inward", 1, false, kUpper, -tiny, 1, -0.5, 0},
      {"upper active, moving outward", 1, false, kUpper, 0, 1, 0.5, 1.5},
      {"lower violated, decrease below violation", 1, false, kLower, -0.5, 1, 0.1, -0.2},
      {"lower violated, decrease capped by violation", 1, false, kLower, -0.5, 1, 2, -1.0},
      {"lower violated, moving further out", 1, false, kLower, -0.5, 1, -1, 2.0},
      {"upper violated, capped", 1, false, kUpper, -0.2, 1, -1, -0.6},
      {"lower satisfied", 1, false, kLower, 0.5, 1, -1, 0},
      {"not binding", 1, false, 0, -0.5, 1, -1, 0},
      // General constraint, gradient 2 along the variable: t0 = sign * 2 d.
      {"general lower active, outward", 2, false, kLower, 0, 1, -1, 4},
      {"general lower active, inward", 2, false, kLower, 0, 1, 1, 0},
      {"general upper active, outward", 2, false, kUpper, 0, -1, 1, 6},
      {"general upper active, inward", 2, false, kUpper, 0, -1, -1, 0},
      {"general upper violated, capped", 2, false, kUpper, -0.1, -1, -1, -0.3},
      // Equalities count whether binding or not, with weight w[lower] = 2.
      {"equality on target, d > 0", 2, true, 0, 0, 1, 1, 4},
      {"equality on target, d < 0", 2, true, 0, 0, 1, -1, 4},
      {"equality below target, d > 0", 2, true, 0, -1, 1, 1, -4},
      {"equality above target, d > 0", 2, true, kLower, 1, 1, 1, 4},
      {"equality above target, d < 0", 2, true, 0, 1, 1, -1, -4},
      {"fixed variable on target", 1, true, kLower, 0, 1, -1, 2},
  };
  for (const Case& c : cases) {
    State z(1, 1);
    Optimizer& s = z.s;
    s.scf = 0.5;
    s.gradf[1] = 3;  // objective part: 0.5 * 3 * d
    s.gres[1][1] = 2;
    s.gres[0][1] = c.sign;
    s.gresn[1] = 2;
    // Every side satisfied and unweighted, except the one under test.
    for (int k = 1; k <= 4; ++k) s.res[k] = 1;
    s.low[2] = -1;
    s.up[2] = 1;
    const int lo = 2 * c.restriction - 1;
    if (c.equality) {
      s.low[c.restriction] = s.up[c.restriction] = 0;
      s.res[lo] = c.r;
    }
    s.w[lo] = 2;
    s.w[lo + 1] = 3;
    if (c.bound_side != 0) {
      s.o8bind[lo + c.bound_side - 1] = 1;
      if (!c.equality) s.res[lo + c.bound_side - 1] = c.r;
    }
    s.d[1] = c.d;
    s.o8dird();
    EXPECT_NEAR(s.dirder - 1.5 * c.d, c.want, 1e-14) << c.what;
  }
}
