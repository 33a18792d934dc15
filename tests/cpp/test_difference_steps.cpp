// Difference points within the bounds (difference_steps.h): every point
// stays inside, the one-sided stencils keep the order of their scheme, and
// where the central stencil fits nothing differs from the placement that
// ignores the bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "optimizer/evaluation/difference_steps.h"

namespace {

using rivulet::diffsteps::Plan;
using rivulet::diffsteps::plan;
using rivulet::diffsteps::quotient;

// The derivative at v of a polynomial of degree `degree` (coefficients 1)
// by the plan's points.
double derivative(const Plan& p, int degree) {
  auto f = [&](double x) {
    double s = 0, t = 1;
    for (int k = 0; k <= degree; ++k, t *= x) s += t;
    return s;
  };
  const double h = p.at[1] - p.at[0];
  return quotient(p, h, [&](int slot) { return f(p.at[slot]); });
}

double exact(double v, int degree) {
  double s = 0, t = 1;
  for (int k = 1; k <= degree; ++k, t *= v) s += k * t;
  return s;
}

TEST(DifferenceSteps, PointsStayWithinTheBounds) {
  const double taubnd = 1.0;
  for (int sch = 1; sch <= 3; ++sch) {
    const double deldif = rivulet::diffsteps::base_step(sch, 1e-16);
    for (double lo : {0.0, -1.0, 0.3}) {
      for (double width : {0.0, 1e-9, 1e-4, 1e-2, 10.0}) {
        const double hi = lo + width;
        for (double t : {0.0, 0.5, 1.0, 1e-7, 1.0 - 1e-7}) {
          const double v = lo + t * width;
          const Plan p = plan(sch, deldif, v, taubnd, true, lo, hi);
          for (int k = 0; k <= p.points; ++k) {
            EXPECT_GE(p.at[k], lo) << sch << " " << lo << " " << width << " " << t;
            EXPECT_LE(p.at[k], hi) << sch << " " << lo << " " << width << " " << t;
          }
          EXPECT_EQ(p.fixed, width == 0.0);
        }
      }
    }
  }
}

TEST(DifferenceSteps, OneSidedStencilsKeepTheOrder) {
  // At a lower bound 0: scheme 2 one-sided is exact for quadratics, scheme 3
  // for polynomials of degree 6, from the point on the bound.
  const Plan p2 = plan(2, 1e-3, 0.0, 1.0, true, 0.0, 1e20);
  ASSERT_TRUE(p2.one_sided);
  EXPECT_NEAR(derivative(p2, 2), exact(0.0, 2), 1e-9);
  const Plan p3 = plan(3, 1e-2, 0.0, 1.0, true, 0.0, 1e20);
  ASSERT_TRUE(p3.one_sided);
  EXPECT_NEAR(derivative(p3, 6), exact(0.0, 6), 1e-8);
  // At an upper bound, toward lower values.
  const Plan q3 = plan(3, 1e-2, 1.0, 1.0, true, -1e20, 1.0);
  ASSERT_TRUE(q3.one_sided);
  EXPECT_LT(q3.dir, 0);
  EXPECT_NEAR(derivative(q3, 6), exact(1.0, 6), 1e-7);
  // Scheme 1 at a bound steps to the side with room.
  const Plan q1 = plan(1, 1e-9, 1.0, 1.0, true, -1e20, 1.0);
  EXPECT_LT(q1.at[1], 1.0);
}

TEST(DifferenceSteps, NearABoundTheCentralStencilShrinks) {
  // v = 1e-4 above a lower bound 0: scheme 3's reach 4s (s about 5e-4) does
  // not fit; half the distance allows s = 1.25e-5, which is kept central.
  const double deldif = rivulet::diffsteps::base_step(3, 1e-16);
  const Plan p = plan(3, deldif, 1e-4, 1.0, true, 0.0, 1e20);
  EXPECT_FALSE(p.one_sided);
  EXPECT_DOUBLE_EQ(p.s, 1e-4 / 8);
  EXPECT_NEAR(derivative(p, 5), exact(1e-4, 5), 1e-9);
}

TEST(DifferenceSteps, InsideTheBoundsThePlacementsAgreeBitForBit) {
  for (int sch = 1; sch <= 3; ++sch) {
    const double deldif = rivulet::diffsteps::base_step(sch, 1e-16);
    for (double v : {-3.0, 0.0, 0.7, 12.5}) {
      const Plan a = plan(sch, deldif, v, 1.0, false, 0, 0);
      const Plan b = plan(sch, deldif, v, 1.0, true, -100.0, 100.0);
      EXPECT_EQ(a.points, b.points);
      EXPECT_EQ(a.one_sided, b.one_sided);
      for (int k = 0; k <= a.points; ++k) EXPECT_EQ(a.at[k], b.at[k]);
    }
  }
}

}  // namespace
