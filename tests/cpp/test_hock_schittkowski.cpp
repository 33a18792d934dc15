// The optimizer end to end on fourteen Hock-Schittkowski problems from their
// standard start points: the known optimum, feasibility and the first-order
// conditions at the solution, with analytic and with difference gradients.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "hs_problems.h"

namespace {

struct Tolerance {
  hs::Gradients grads;
  double objective;  // relative to max(1, |f*|)
  double kkt;        // Lagrangian gradient relative to 1 + |grad f|
};

void solve_all(const Tolerance& tol) {
  for (const auto& def : hs::all_problems()) {
    SCOPED_TRACE(def->name + " with " + hs::gradients_name(tol.grads) + " gradients");
    const hs::Result r = hs::solve(*def, tol.grads);
    EXPECT_GE(r.optite, 0);
    EXPECT_LE(r.optite, 7);
    const double scale = std::max(1.0, std::fabs(def->fstar));
    // The objective at the returned point, from the problem's own function,
    // and the value the optimizer reports for it.
    EXPECT_NEAR(def->f(r.x.data()), def->fstar, tol.objective * scale);
    EXPECT_NEAR(r.fx, def->f(r.x.data()), 1e-12 * scale);
    EXPECT_LE(r.violation, 1e-6);
    // First-order conditions with the returned multipliers: a stationary
    // Lagrangian and no inequality multiplier of the wrong sign.
    EXPECT_LE(r.kkt, tol.kkt);
    EXPECT_LE(r.sign_violation, tol.kkt);
  }
}

}  // namespace

TEST(HockSchittkowski, AnalyticGradients) { solve_all({hs::Gradients::analytic, 1e-6, 1e-4}); }

TEST(HockSchittkowski, CentralDifferences) { solve_all({hs::Gradients::central, 1e-5, 1e-3}); }

TEST(HockSchittkowski, SixthOrderDifferences) { solve_all({hs::Gradients::sixth, 1e-5, 1e-3}); }

// Forward differences are too coarse for the tolerances above on some
// problems; the runs are made (they must end regularly or with a failure
// code, never abnormally) and their outcome is listed.
TEST(HockSchittkowski, ForwardDifferencesAreReported) {
  std::printf("%-6s %6s %6s %14s %12s %10s\n", "prob", "code", "iter", "f - f*", "viol", "kkt");
  for (const auto& def : hs::all_problems()) {
    const hs::Result r = hs::solve(*def, hs::Gradients::forward);
    EXPECT_GE(r.optite, -10);
    EXPECT_LE(r.optite, 8);
    std::printf("%-6s %6d %6d %14.3e %12.3e %10.3e\n", def->name.c_str(), r.optite, r.itstep,
                def->f(r.x.data()) - def->fstar, r.violation, r.kkt);
  }
}

// Block mode, where the objective and the nonlinear constraints come
// together from eval_extern, also through the second-order correction and
// the update after a step: the same values give the same run, bit for bit,
// as evaluation by the single callbacks.
TEST(HockSchittkowski, BlockModeGivesTheSameRuns) {
  for (const auto& def : hs::all_problems()) {
    for (hs::Gradients g : {hs::Gradients::analytic, hs::Gradients::central}) {
      SCOPED_TRACE(def->name + " " + hs::gradients_name(g));
      rivulet::Optimizer a, b;
      rivulet::StringSink out, err;
      a.out_sink = b.out_sink = &out;
      a.err_sink = b.err_sink = &err;
      hs::Runner single(*def, g), block(*def, g);
      block.block = true;
      a.kestrel(single);
      b.kestrel(block);
      EXPECT_GT(block.extern_calls, 0);
      EXPECT_EQ(block.ef_calls, 0);
      EXPECT_EQ(block.result.optite, single.result.optite);
      EXPECT_EQ(block.result.itstep, single.result.itstep);
      EXPECT_EQ(block.result.x, single.result.x);
      EXPECT_EQ(block.result.u, single.result.u);
    }
  }
}
