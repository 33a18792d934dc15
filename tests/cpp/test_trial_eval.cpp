// Trial-point evaluation: projection, residuals, violation sums with
// rejection, newly violated sides, the crossing step, errors, objective.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "eval_support.h"

using evaltest::EvalState;
using evaltest::Optimizer;

namespace {

// Two variables y1 in [0, 10], y2 in [-5, 5]; restriction 3 the linear
// constraint 2 y1 - y2, restriction 4 the nonlinear constraint y1 y2, both
// in [-100, 100] unless a test says otherwise.  Objective y1^2 + y2.  The
// current point is (1, 1); sides 5, 6 belong to the linear constraint.
struct Trial {
  EvalState z{2, 1, 1};
  Optimizer& s = z.s;
  double sigcross = -1;
  int reject = -1, error = -1;

  Trial() {
    const double lo[] = {0, 0, -5, -100, -100}, hi[] = {0, 10, 5, 100, 100};
    for (int i = 1; i <= 4; ++i) {
      s.low[i] = lo[i];
      s.up[i] = hi[i];
    }
    for (int i = 1; i <= 2; ++i) {
      s.ug[i] = lo[i];
      s.og[i] = hi[i];
      s.kestrel_x[i] = 1.0;
    }
    s.gres[1][1] = 2.0;
    s.gres[2][1] = -1.0;
    for (int k = 1; k <= 8; ++k) s.w[k] = 1.0;
    s.tau0 = 100;
    s.delmin = 1e-6;
    s.phase = 0;
    s.scf = 1;
    z.p.f = [](const double* y) { return y[1] * y[1] + y[2]; };
    z.p.c = [](int, const double* y) { return y[1] * y[2]; };
  }
  void run(double sig) { s.o8eval(sig, &sigcross, &reject, &error); }
  // Makes the residuals of the current point (those of a zero step) the
  // reference res and clears what that evaluation counted.
  void settle() {
    run(0);
    for (int k = 1; k <= 8; ++k) s.res[k] = s.res1[k];
    s.icf = 0;
    for (int j = 1; j <= 2; ++j) s.cres[j] = 0;
    s.violis[0] = 0;
    z.p.clear_log();
  }
};

}  // namespace

TEST(TrialEval, PointOnThePathProjectedOntoTheBoundsAndItsResiduals) {
  struct Case {
    double sig, d1, d2, dd1, dd2, x11, x12;
    const char* what;
  } cases[] = {
      {1, -2, 0.5, 0, 0.25, 0, 1.75, "below the lower bound: on it"},
      {2, 0.5, 0.5, 0.25, -1, 3, -2, "curved path at sig 2"},
      {1, 0, 7, 0, 0, 1, 5, "above the upper bound: on it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Trial t;
    t.s.d[1] = c.d1;
    t.s.d[2] = c.d2;
    t.s.dd[1] = c.dd1;
    t.s.dd[2] = c.dd2;
    t.run(c.sig);
    EXPECT_EQ(t.s.sig, c.sig);
    EXPECT_EQ(t.s.x1[1], c.x11);
    EXPECT_EQ(t.s.x1[2], c.x12);
    EXPECT_EQ(t.s.res1[1], c.x11 - 0);
    EXPECT_EQ(t.s.res1[2], 10 - c.x11);
    EXPECT_EQ(t.s.res1[3], c.x12 + 5);
    EXPECT_EQ(t.s.res1[4], 5 - c.x12);
    const double lin = 2 * c.x11 - c.x12, non = c.x11 * c.x12;
    EXPECT_EQ(t.s.res1[5], lin + 100);
    EXPECT_EQ(t.s.res1[6], 100 - lin);
    EXPECT_EQ(t.s.res1[7], non + 100);
    EXPECT_EQ(t.s.res1[8], 100 - non);
    EXPECT_EQ(t.s.o8eval_con[1], non);
    EXPECT_EQ(t.reject + t.error, 0);
    EXPECT_EQ(t.s.upsi1, 0.0);
    EXPECT_EQ(t.s.fx1, c.x11 * c.x11 + c.x12);
  }
}

TEST(TrialEval, CountsObjectiveAndPenaltyOnTheNormalPath) {
  Trial t;
  t.s.scf = 0.5;
  t.s.low[3] = 2;  // lower side of the linear constraint violated by 1
  t.s.w[5] = 3;
  t.run(1);
  EXPECT_EQ(t.error, 0);
  EXPECT_EQ(t.reject, 0);
  EXPECT_EQ(t.z.p.econ_types, std::vector<int>{1});
  EXPECT_EQ(t.z.p.econ_counts, std::vector<int>{0});
  EXPECT_EQ(t.s.cres[1], 1);
  EXPECT_EQ(t.s.cres[2], 1);
  EXPECT_EQ(t.s.icf, 1);
  EXPECT_EQ(t.s.upsi1, 1.0);
  EXPECT_EQ(t.s.psi1, 3.0);
  EXPECT_EQ(t.s.fx1, 2.0);
  EXPECT_EQ(t.s.phi1, 2.0 * 0.5 + 3.0);
}

TEST(TrialEval, RejectedAboveTau0WithoutObjectiveExceptInRestoration) {
  for (int phase : {0, -1}) {
    SCOPED_TRACE(phase);
    Trial t;
    t.s.tau0 = 1;
    t.s.phase = phase;
    t.s.low[3] = 3;   // linear: value 1, lower side violated by 2
    t.s.up[4] = -4;   // nonlinear: value 1, upper side violated by 5
    t.s.w[5] = 2;
    t.s.w[8] = 10;
    t.s.fx1 = -9;
    t.run(1);
    EXPECT_EQ(t.z.p.n_ef, 0);
    EXPECT_EQ(t.s.icf, 0);
    EXPECT_EQ(t.error, 0);
    EXPECT_EQ(t.s.res1[8], -5.0);  // every residual is formed first
    if (phase == 0) {
      // Stopped at the side that crossed tau0: its weight and the later
      // restrictions are not summed.
      EXPECT_EQ(t.reject, 1);
      EXPECT_EQ(t.s.upsi1, 2.0);
      EXPECT_EQ(t.s.psi1, 0.0);
      EXPECT_EQ(t.s.fx1, -9.0);
      EXPECT_EQ(t.s.violis[0], 1);  // recorded before the test
    } else {
      EXPECT_EQ(t.reject, 0);
      EXPECT_EQ(t.s.upsi1, 7.0);
      EXPECT_EQ(t.s.psi1, 2.0 * 2 + 5.0 * 10);
      EXPECT_EQ(t.s.fx1, 0.0);
      EXPECT_EQ(t.s.phi1, t.s.psi1);
      EXPECT_EQ(t.s.violis[0], 2);
    }
  }
  // A violation of exactly tau0 is still admissible.
  Trial t;
  t.s.tau0 = 2;
  t.s.low[3] = 3;  // violated by 2
  t.run(1);
  EXPECT_EQ(t.reject, 0);
  EXPECT_EQ(t.s.upsi1, 2.0);
  EXPECT_EQ(t.s.icf, 1);
}

TEST(TrialEval, NewlyViolatedSidesAccumulateAcrossCalls) {
  struct Case {
    double low3, up3;
    int bind5, bind6;
    std::vector<int> listed;  // after two calls
    const char* what;
  } cases[] = {
      {2, 100, 0, 0, {5, 5}, "lower side violated, not binding"},
      {-100, 0.5, 0, 0, {6, 6}, "upper side violated"},
      {2, 100, 1, 0, {}, "binding side not listed"},
      {1 + 5e-7, 100, 0, 0, {}, "violated by less than delmin"},
      {2, 2, 0, 0, {}, "equality never listed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Trial t;
    t.s.low[3] = c.low3;
    t.s.up[3] = c.up3;
    t.s.o8bind[5] = c.bind5;
    t.s.o8bind[6] = c.bind6;
    t.run(1);
    t.run(1);
    std::vector<int> got(t.s.violis.data() + 1, t.s.violis.data() + 1 + t.s.violis[0]);
    EXPECT_EQ(got, c.listed);
  }
}

TEST(TrialEval, EqualityAddsItsAbsoluteResidualWithTheLowerWeight) {
  for (double value : {2.5, 1.5}) {  // linear value at x1 is 2
    Trial t;
    t.s.kestrel_x[1] = 1.5;
    t.s.low[3] = t.s.up[3] = value;
    t.s.w[5] = 3;
    t.s.w[6] = 100;
    t.run(1);
    EXPECT_EQ(t.s.upsi1, 0.5) << value;
    EXPECT_EQ(t.s.psi1, 1.5) << value;
    EXPECT_EQ(t.s.violis[0], 0);
  }
}

TEST(TrialEval, CrossingStepOfSidesThatChangeSign) {
  // Side 5 (linear, value 1 at x1) or side 1 (lower bound of y1, x1 = 1).
  // r0 is the residual at the current point, r that at x1.
  // 2^-40 = 9.1e-13: below 1000 epsmac = 2.2e-13 only after division by
  // 10; exact in all the sums below.
  const double tiny = 0x1p-40;
  struct Case {
    int side;
    bool equality;
    int bind;
    double scale;  // gresn[1] for side 5, xsc[1] for side 1
    double r0, r, sig;
    double want;  // < 0: stays sig
    const char* what;
  } cases[] = {
      {5, false, 0, 1, 1, -1, 1, 0.5, "1 to -1 at sig 1"},
      {5, false, 0, 1, 3, -1, 0.5, 0.375, "interpolated at sig 0.5"},
      {5, false, 0, 1, 1, -1, 2, -1, "extrapolation: stays 2"},
      {5, false, 0, 1, -1, 0.5, 1, 2.0 / 3, "from violated to satisfied"},
      {5, false, 1, 10, tiny, -tiny, 1, -1, "binding, both tiny against scale 10"},
      {5, false, 1, 1, tiny, -tiny, 1, 0.5, "binding, not tiny against scale 1"},
      {5, false, 1, 10, 1, -tiny, 1, 1.0 / (1 + tiny), "binding, r0 large"},
      {5, false, 0, 10, tiny, -tiny, 1, 0.5, "not binding: always counts"},
      {5, true, 0, 10, tiny, -tiny, 1, -1, "equality, both tiny"},
      {5, true, 0, 10, 1, -1, 1, 0.5, "equality, large"},
      {1, false, 1, 10, -tiny, tiny, 1, -1, "bound, binding, tiny against xsc 10"},
      {1, false, 1, 0.1, -tiny, tiny, 1, 0.5, "bound, binding, not tiny against xsc 0.1"},
      {1, false, 1, 0.1, -0x1p-45, 0x1p-45, 1, -1, "bound, xsc 0.1 counts as scale 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Trial t;
    if (c.side == 5) {
      t.s.gresn[1] = c.scale;
      t.s.low[3] = 1 - c.r;
      if (c.equality) t.s.up[3] = t.s.low[3];
    } else {
      t.s.xsc[1] = c.scale;
      t.s.ug[1] = 1 - c.r;
    }
    t.settle();
    t.s.res[c.side] = c.r0;
    t.s.o8bind[c.side] = c.bind;
    t.run(c.sig);
    ASSERT_EQ(t.reject + t.error, 0);
    ASSERT_EQ(t.s.res1[c.side], c.r);
    if (c.want < 0)
      EXPECT_EQ(t.sigcross, c.sig);
    else
      EXPECT_NEAR(t.sigcross, c.want, 1e-15);
  }
}

TEST(TrialEval, SmallestCrossingOfSeveralSides) {
  Trial t;
  t.s.low[3] = 2;   // side 5: r = -1
  t.s.up[4] = 0;    // side 8: value 1, r = -1
  t.settle();
  t.s.res[5] = 1;   // crosses at 0.5
  t.s.res[8] = 0.25;  // crosses at 0.2
  t.run(1);
  EXPECT_DOUBLE_EQ(t.sigcross, 0.2);
}

TEST(TrialEval, EvaluationErrors) {
  {  // Nonlinear constraint fails: nothing summed, no objective.
    Trial t;
    t.s.low[3] = 50;
    t.z.p.c_fails = [](int, const double*) { return true; };
    t.run(1);
    EXPECT_EQ(t.error, 1);
    EXPECT_EQ(t.s.upsi1, 0.0);
    EXPECT_EQ(t.s.psi1, 0.0);
    EXPECT_EQ(t.s.cres[1], 1);
    EXPECT_EQ(t.s.cres[2], 1);
    EXPECT_EQ(t.z.p.n_ef, 0);
    EXPECT_EQ(t.s.icf, 0);
  }
  {  // Objective fails: sums complete, phi1 untouched.
    Trial t;
    t.s.low[3] = 3;
    t.s.phi1 = -42;
    t.z.p.f_fails = [](const double*) { return true; };
    t.run(1);
    EXPECT_EQ(t.error, 1);
    EXPECT_EQ(t.s.upsi1, 2.0);
    EXPECT_EQ(t.s.psi1, 2.0);
    EXPECT_EQ(t.s.icf, 1);
    EXPECT_EQ(t.s.phi1, -42.0);
  }
}

TEST(TrialEval, BlockModeEvaluatesOnceAtTheUnscaledPointAndIgnoresItsFlags) {
  Trial t;
  t.s.bloc = 1;
  t.s.valid = 1;  // stale: the trial point is always evaluated anew
  t.s.xsc[1] = 2.0;
  t.s.d[2] = 0.5;
  t.z.p.after_extern = [](Optimizer& s, int) {
    s.ffuerr = 1;
    s.confuerr[1] = 1;
  };
  t.run(1);  // x1 = (1, 1.5), problem point (2, 1.5)
  EXPECT_EQ(t.z.p.extern_modes, std::vector<int>{1});
  EXPECT_EQ(t.z.p.extern_points.at(0), (evaltest::Point{2.0, 1.5}));
  EXPECT_EQ(t.z.p.n_ef + t.z.p.n_econ, 0);
  EXPECT_EQ(t.error, 0);
  EXPECT_EQ(t.s.o8eval_con[1], 3.0);
  EXPECT_EQ(t.s.res1[8], 100 - 3.0);
  EXPECT_EQ(t.s.fx1, 4.0 + 1.5);
  EXPECT_EQ(t.s.icf, 1);
  EXPECT_EQ(t.s.cres[2], 1);
}
