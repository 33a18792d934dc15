// Small problems that reach the termination codes of the optimizer, each by
// the path named in its row, and what carries over between runs on one
// optimizer object, on the seeded problems of random_qcqp.h.  The seeds
// were picked from a sweep over the family so that each row reaches its
// path.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "framework_fixture.h"
#include "hs_problems.h"
#include "random_qcqp.h"

namespace {

using qcqp::RandomQcqp;

// What a run went through, as far as the problem can see it: the iterations
// in which the full QP was solved (accounting column 10), the calls of newx
// (one per iteration after the first, and one more for every iteration
// repeated) and those calls that saw the restoration phase.
struct Trail {
  int full_qp = 0, newx_calls = 0, restoration = 0;
};

// The settings of kestrel() in R: tau0 = 1, del0 = tau0/2.
hs::Result run_on(rivulet::Optimizer& opt, const hs::Definition& def, Trail* trail = nullptr) {
  hs::Runner run(def, hs::Gradients::analytic);
  run.iterma = 200;
  run.init_hook = [](rivulet::Optimizer& s) {
    s.tau0 = 1;
    s.del0 = 0.5;
  };
  if (trail) {
    run.newx_hook = [&](rivulet::Optimizer& s, int) {
      ++trail->newx_calls;
      if (s.phase == -1) ++trail->restoration;
      return 1;
    };
    run.solchk_hook = [&](rivulet::Optimizer& s) {
      for (int i = 1; i <= s.itstep; ++i) trail->full_qp += s.accinf[i][10] == 1.0;
    };
  }
  opt.kestrel(run);
  return run.result;
}

struct Path {
  const char* what;
  unsigned seed;
  int code;
};

const Path paths[] = {
    {"KKT conditions at a full step", 2, 0},
    {"KKT conditions with a small correction", 48, 1},
    {"directional derivative very small at a feasible point", 93, 2},
    {"KKT (relaxed) at a singular point: the QP's optimality shortcut", 97, 3},
    {"very slow primal progress after an accepted step", 31, 4},
    {"very slow primal progress seen by the working set", 5234, 4},
    {"very slow progress in x on an accepted step", 42, 5},
    {"penalty function no longer changes", 27, 7},
    {"full QP: negligible direction at an infeasible point", 73, -5},
    {"full QP failed twice: no descent direction with tauqp at its limit", 1826, -6},
    {"full QP failed twice at an infeasible point", 43, -1},
    {"step decision: tiny directional derivative, infeasible", 1108, -1},
    {"step search failed after the fallbacks: no descent direction", 7, -4},
    {"step search failed after the fallbacks: no acceptable step", 1, -2},
    {"iteration limit", 8, -3},
};

}  // namespace

TEST(TerminationPaths, EachCodeByItsPath) {
  for (const Path& p : paths) {
    SCOPED_TRACE(p.what);
    RandomQcqp def(p.seed);
    rivulet::Optimizer opt;
    rivulet::StringSink out, err;
    opt.out_sink = &out;
    opt.err_sink = &err;
    const hs::Result r = run_on(opt, def);
    EXPECT_EQ(r.optite, p.code) << "seed " << p.seed;
    for (int i = 1; i <= def.n; ++i) EXPECT_TRUE(std::isfinite(r.x[i]));
    // A claimed KKT point is one: feasible and stationary.
    if (p.code == 0 || p.code == 1) {
      EXPECT_LT(r.violation, 1e-6);
      EXPECT_LT(r.kkt, 1e-4);
      EXPECT_LT(r.sign_violation, 1e-8);
    }
  }
}

// A run on an optimizer object that ran other problems before gives the
// same result, bit for bit, as a run on a fresh object: whatever state
// carries over (the scalars keep their values between runs) is set again
// before it is used.
TEST(TerminationPaths, NothingCarriesOverBetweenRuns) {
  rivulet::Optimizer shared;
  rivulet::StringSink out, err;
  shared.out_sink = &out;
  shared.err_sink = &err;
  for (const Path& p : paths) {
    RandomQcqp def(p.seed);
    rivulet::Optimizer fresh;
    fresh.out_sink = &out;
    fresh.err_sink = &err;
    const hs::Result a = run_on(shared, def);
    const hs::Result b = run_on(fresh, def);
    EXPECT_EQ(a.optite, b.optite) << p.what;
    EXPECT_EQ(a.itstep, b.itstep) << p.what;
    EXPECT_EQ(a.x, b.x) << p.what;
    EXPECT_EQ(a.u, b.u) << p.what;
  }
}

// The fallbacks of the step decision, each seen from the problem's side:
// after a tiny step with nearly dependent active gradients the full QP
// follows without a new search; a search that fails again in a repeated
// iteration falls back to the full QP; a repeated iteration too far from
// feasibility restarts in the restoration phase.  (A sweep of 100,000
// problems found that restart only in runs already in the restoration
// phase: in the other phases the point stays within tau0.)
TEST(TerminationPaths, FallbacksOfTheStepDecision) {
  struct Case {
    const char* what;
    unsigned seed;
    int code;
    bool repeated;
    bool restoration;  // newx saw the restoration phase
  } cases[] = {
      // Starts in the restoration phase (violation above tau0).
      {"tiny step: full QP, then a KKT point", 113, 0, false, true},
      {"failed search in a repeated iteration: full QP", 23937, -1, true, false},
      {"repeated iteration restarts in the restoration phase", 6813, -2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RandomQcqp def(c.seed);
    rivulet::Optimizer opt;
    rivulet::StringSink out, err;
    opt.out_sink = &out;
    opt.err_sink = &err;
    Trail t;
    const hs::Result r = run_on(opt, def, &t);
    EXPECT_EQ(r.optite, c.code);
    EXPECT_GE(t.full_qp, 1);
    const int repeats = t.newx_calls - (r.itstep - 1);
    EXPECT_EQ(repeats > 0, c.repeated);
    EXPECT_EQ(t.restoration > 0, c.restoration);
    if (c.code == 0) {
      EXPECT_LT(r.kkt, 1e-4);
    }
  }
}

// Paths seen in the message file of a run that writes its files: a
// second-order correction longer than half the step is rejected (message
// 6), and the objective is rescaled on the way to the full QP (message 2,
// with the new scf recorded in column scf0 of an iteration that solved the
// full QP).
TEST(TerminationPaths, RejectedCorrectionAndRescalingBeforeTheQp) {
  struct Case {
    const char* what;
    unsigned seed;
    int code;
    const char* message;
    bool rescaled_for_qp;
  } cases[] = {
      {"second-order correction rejected, then a KKT point", 301, 0,
       "second order correction suppressed! \n", false},
      {"objective rescaled on the way to the full QP", 798, -5,
       "rescaling of objective function scf=", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fwtest::ScratchDir dir;
    RandomQcqp def(c.seed);
    rivulet::Optimizer opt;
    rivulet::StringSink out, err;
    opt.out_sink = &out;
    opt.err_sink = &err;
    hs::Runner run(def, hs::Gradients::analytic);
    run.iterma = 200;
    run.init_hook = [](rivulet::Optimizer& s) {
      s.tau0 = 1;
      s.del0 = 0.5;
      s.silent = 0;
    };
    bool rescaled = false;
    run.solchk_hook = [&](rivulet::Optimizer& s) {
      for (int i = 1; i <= s.itstep; ++i)
        rescaled |= s.accinf[i][rivulet::acc::si] == 1.0 && s.accinf[i][rivulet::acc::scf0] != 0.0;
    };
    opt.kestrel(run);
    EXPECT_EQ(run.result.optite, c.code);
    EXPECT_NE(fwtest::read_file("qcqpxxxx.mes").find(c.message), std::string::npos);
    EXPECT_EQ(rescaled, c.rescaled_for_qp);
  }
}
