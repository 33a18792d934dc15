// Edge cases of the SQP main iteration: the iteration limit, a stop asked
// for by the problem, the restoration phase, the start with both sides of a
// restriction binding, a restarted iteration, the constraint evaluations of
// a bounds-only problem, and a run that writes its files and summary lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hs_problems.h"

using rivulet::FatalError;
using rivulet::Optimizer;
using rivulet::StringSink;

namespace {

struct Session {
  Optimizer opt;
  StringSink out, err;
  hs::Runner runner;
  std::vector<int> newx_steps;

  Session(const hs::Definition& def, hs::Gradients g = hs::Gradients::analytic)
      : runner(def, g) {
    opt.out_sink = &out;
    opt.err_sink = &err;
    runner.newx_hook = [this](Optimizer&, int itstep) {
      newx_steps.push_back(itstep);
      return 1;
    };
  }
  const hs::Result& solve() {
    opt.kestrel(runner);
    return runner.result;
  }
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(MainIteration, IterationLimitEndsWithMinus3AtIterma) {
  hs::Hs1 def;  // needs far more than three iterations
  Session run(def);
  run.runner.iterma = 3;
  double b2n = 0, row3 = -7;
  run.runner.solchk_hook = [&](Optimizer& s) {
    b2n = s.b2n;
    row3 = s.accinf[3][8];
  };
  const hs::Result& r = run.solve();
  EXPECT_EQ(r.optite, -3);
  EXPECT_EQ(r.itstep, 3);
  EXPECT_EQ(run.newx_steps, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(b2n, row3);  // the values of the last counted iteration
}

TEST(MainIteration, NewxStopsTheRunAndIsNotCalledBeforeTheFirstIteration) {
  hs::Hs1 def;
  Session run(def);
  run.runner.newx_hook = [&](Optimizer&, int itstep) {
    run.newx_steps.push_back(itstep);
    return 0;
  };
  const hs::Result& r = run.solve();
  EXPECT_EQ(r.optite, 8);
  EXPECT_EQ(r.itstep, 1);
  EXPECT_EQ(run.newx_steps, (std::vector<int>{1}));

  // A start at the solution (hs4's corner, both lower bounds active with
  // positive multipliers) converges in the first iteration: newx is never
  // called.
  hs::Hs4 corner;
  Session at_solution(corner);
  at_solution.runner.init_hook = [](Optimizer& s) {
    s.kestrel_x[1] = 1;
    s.kestrel_x[2] = 0;
  };
  const hs::Result& c = at_solution.solve();
  EXPECT_EQ(c.optite, 0);
  EXPECT_EQ(c.itstep, 1);
  EXPECT_TRUE(at_solution.newx_steps.empty());
}

TEST(MainIteration, RestorationPhaseEvaluatesTheObjectiveOnlyWhenNearlyFeasible) {
  hs::Hs6 def;  // the start violates the equality by 4.4, tau0 is 1
  Session run(def);
  double tau0 = 0;
  int ef_before_feasible = 0;
  run.runner.setup_hook = [&](Optimizer& s) { tau0 = s.tau0; };
  run.runner.ef_hook = [&](Optimizer&, const double* x) {
    if (run.runner.total_violation(x) > tau0 * (1 + 1e-12)) ++ef_before_feasible;
  };
  double scf1 = -1, fx1 = -1, phase1 = 7;
  run.runner.solchk_hook = [&](Optimizer& s) {
    scf1 = s.accinf[1][3];
    fx1 = s.accinf[1][2];
    phase1 = s.accinf[1][18];
  };
  const hs::Result& r = run.solve();
  EXPECT_EQ(tau0, 1.0);
  EXPECT_EQ(ef_before_feasible, 0);
  EXPECT_GT(run.runner.ef_calls, 0);
  EXPECT_EQ(scf1, 0.0);
  EXPECT_EQ(fx1, 0.0);
  EXPECT_EQ(phase1, -1.0);
  EXPECT_GE(r.optite, 0);
  EXPECT_LE(r.optite, 7);
  EXPECT_NEAR(def.f(r.x.data()), def.fstar, 1e-6);
  EXPECT_LE(r.violation, 1e-6);
}

TEST(MainIteration, ObjectiveToleranceOfTheSlowProgressTestsIsSetAtTheStart) {
  // ftol is max(1000 epsmac, min(t, 0.001)), t = min(epsx, sqrt(epsmac))
  // with analytic gradients, t = epsdif with differences, which also raise
  // epsx to epsdif squared when that is larger.
  const double epsmac = std::ldexp(1.0, -52);
  struct Case {
    hs::Gradients g;
    double epsx, epsdif;
    double want_epsx, want_ftol;
  } cases[] = {
      {hs::Gradients::analytic, 1e-5, 1e-8, 1e-5, std::sqrt(epsmac)},
      {hs::Gradients::analytic, 1e-12, 1e-8, 1e-12, 1e-12},
      {hs::Gradients::analytic, 1e-14, 1e-8, 1e-14, 1000 * epsmac},
      {hs::Gradients::forward, 1e-5, 1e-8, 1e-5, 1e-8},
      {hs::Gradients::central, 1e-5, 1e-2, 1e-4, 1e-3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(hs::gradients_name(c.g)) + " epsx " + std::to_string(c.epsx) +
                 " epsdif " + std::to_string(c.epsdif));
    hs::Hs1 def;
    Session run(def, c.g);
    run.runner.init_hook = [&](Optimizer& s) { s.epsdif = c.epsdif; };
    run.runner.setup_hook = [&](Optimizer& s) { s.epsx = c.epsx; };
    double epsx = -1, ftol = -1;
    run.runner.newx_hook = [&](Optimizer& s, int) {
      epsx = s.epsx;
      ftol = s.ftol;
      return 0;
    };
    run.solve();
    EXPECT_DOUBLE_EQ(epsx, c.want_epsx);
    EXPECT_DOUBLE_EQ(ftol, c.want_ftol);
  }
}

TEST(MainIteration, BothSidesBindingAtTheStartIsFatal) {
  hs::Hs5 def;  // -1.5 <= x1 <= 4, start 0
  Session run(def);
  run.runner.setup_hook = [](Optimizer& s) { s.delmin = 10; };
  try {
    run.solve();
    FAIL() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.status(), 1);
    EXPECT_EQ(e.text(), " kestrel: lower and upper bound are binding ");
  }
  EXPECT_EQ(run.err.text(), " kestrel: lower and upper bound are binding ");
  EXPECT_EQ(run.out.text(), " decrease delmin !\n ");
  EXPECT_EQ(run.runner.ef_calls, 0);
  EXPECT_FALSE(run.opt.kestrel_x.allocated());
}

TEST(MainIteration, RestartedIterationKeepsItsNumber) {
  hs::Hs1 def;
  Session run(def);
  // Every trial point of the search in iteration 2 fails to evaluate, so
  // that search fails and iteration 2 is repeated; newx reports the number of
  // the iteration being repeated at the restart.
  bool failing = false;
  run.runner.newx_hook = [&](Optimizer&, int itstep) {
    run.newx_steps.push_back(itstep);
    failing = itstep == 1;
    return 1;
  };
  run.runner.ef_hook = [&](Optimizer& s, const double*) {
    if (failing) s.ffuerr = 1;
  };
  std::vector<double> rows;
  run.runner.solchk_hook = [&](Optimizer& s) {
    for (int i = 1; i <= s.itstep; ++i) rows.push_back(s.accinf[i][1]);
  };
  const hs::Result& r = run.solve();
  ASSERT_GE(run.newx_steps.size(), 4u);
  EXPECT_EQ(run.newx_steps[0], 1);
  EXPECT_EQ(run.newx_steps[1], 2);
  EXPECT_EQ(run.newx_steps[2], 2);
  EXPECT_EQ(run.newx_steps[3], 3);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], static_cast<double>(i + 1));
  EXPECT_GE(r.optite, 0);
  EXPECT_LE(r.optite, 7);
  EXPECT_NEAR(def.f(r.x.data()), def.fstar, 1e-6);
}

// What the working set must satisfy between iterations, also after a
// restart has put back the working set of the iteration start: the sides in
// the order of their restrictions, as the rebuild after a step lists them
// (the dual QP puts its slacks of equalities first on its own), alist
// holding each active general constraint once with the sign of its active
// side in row 0 of gres, and the binding flags matching the list.
namespace {
std::string working_set_fault(Optimizer& s) {
  std::vector<int> from_aalist, from_alist;
  std::vector<int> flags(2 * s.nres + 1, 0);
  int previous = 0;
  for (int p = 1; p <= s.aalist[0]; ++p) {
    const int k = s.aalist[p];
    const int i = (k + 1) / 2;
    if (i <= previous) return "sides out of the order of their restrictions";
    previous = i;
    flags[k] = 1;
    if (i > s.n) {
      from_aalist.push_back(i - s.n);
      if (s.gres[0][i - s.n] != (k % 2 == 1 ? 1.0 : -1.0)) return "sign of the active side";
    }
  }
  for (int p = 1; p <= s.alist[0]; ++p) from_alist.push_back(s.alist[p]);
  std::sort(from_aalist.begin(), from_aalist.end());
  std::sort(from_alist.begin(), from_alist.end());
  if (from_aalist != from_alist) return "alist does not match the working set";
  for (int k = 1; k <= 2 * s.nres; ++k)
    if (s.o8bind[k] != flags[k]) return "binding flags do not match the working set";
  return "";
}
}  // namespace

TEST(MainIteration, WorkingSetInvariantsHoldBetweenIterationsAndAfterRestarts) {
  // Each case fails the step search of one iteration (every trial point
  // reports an evaluation error), so that the iteration is repeated from its
  // initial working set after rows were added to it.
  struct Case {
    std::shared_ptr<hs::Definition> def;
    int failing_iteration;
  } cases[] = {{std::make_shared<hs::Hs43>(), 2},
               {std::make_shared<hs::Hs71>(), 3},
               {std::make_shared<hs::Hs76>(), 2},
               {std::make_shared<hs::Hs100>(), 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.def->name);
    Session run(*c.def);
    bool failing = false;
    int restarts = 0;
    std::vector<std::string> faults;
    run.runner.newx_hook = [&](Optimizer& s, int itstep) {
      if (!run.newx_steps.empty() && run.newx_steps.back() == itstep) ++restarts;
      run.newx_steps.push_back(itstep);
      failing = itstep == c.failing_iteration - 1;
      const std::string f = working_set_fault(s);
      if (!f.empty()) faults.push_back("at " + std::to_string(itstep) + ": " + f);
      return 1;
    };
    run.runner.ef_hook = [&](Optimizer& s, const double*) {
      if (failing) s.ffuerr = 1;
    };
    const hs::Result& r = run.solve();
    EXPECT_EQ(restarts, 1);
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_NEAR(c.def->f(r.x.data()), c.def->fstar, 1e-6 * std::max(1.0, std::fabs(c.def->fstar)));
  }
}

TEST(MainIteration, InfeasibleProblemEndsWithAFailureAtTheLeastViolation) {
  // x1 + x2 >= 3 cannot meet x1^2 + x2^2 <= 1; the sum of the violations is
  // smallest at (1, 1)/sqrt(2).  The run must not end as a success.
  struct Infeasible : hs::Definition {
    Infeasible() {
      name = "infeasible";
      n = 2;
      start = hs::v1({0.5, 0.5});
      lower = hs::v1({-hs::kNone, -hs::kNone});
      upper = hs::v1({hs::kNone, hs::kNone});
      lin_rows = {hs::v1({1, 1})};
      lin_lower = {3};
      lin_upper = {hs::kNone};
      nonlin = 1;
      con_lower = {-hs::kNone};
      con_upper = {1};
    }
    double f(const double* x) const override { return x[1] * x[1] + 2 * x[2] * x[2]; }
    void grad(const double* x, double* g) const override {
      g[1] = 2 * x[1];
      g[2] = 4 * x[2];
    }
    double con(int, const double* x) const override { return x[1] * x[1] + x[2] * x[2]; }
    void congrad(int, const double* x, double* g) const override {
      g[1] = 2 * x[1];
      g[2] = 2 * x[2];
    }
  } def;
  Session run(def);
  const hs::Result& r = run.solve();
  EXPECT_LT(r.optite, 0);
  EXPECT_NEAR(r.x[1], std::sqrt(0.5), 1e-6);
  EXPECT_NEAR(r.x[2], std::sqrt(0.5), 1e-6);
  EXPECT_NEAR(run.runner.total_violation(r.x.data()), 3 - std::sqrt(2.0), 1e-6);
}

TEST(MainIteration, BoundsOnlyProblemEvaluatesConstraintsOnceAtTheStart) {
  // The run initialisation asks for all constraint values and for the
  // gradients of the (empty) list of active nonlinear constraints even
  // without general constraints; the iteration never asks for gradients
  // again.  (Trial points ask for constraint values on their own.)
  hs::Hs5 def;
  Session run(def);
  const hs::Result& r = run.solve();
  EXPECT_GT(r.itstep, 2);
  const std::string& ev = run.runner.events;
  EXPECT_EQ(ev.substr(0, 3), "CGF") << ev;
  EXPECT_EQ(run.runner.econgrad_calls, 1) << ev;
}

TEST(MainIteration, ProtocolMessagesAndSummaryLinesAreWritten) {
  char dir_template[] = "/tmp/kestrel_iter_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_template), 0);

  hs::Hs71 def;  // nonlinear equality and inequality, active bounds
  Session run(def);
  run.runner.init_hook = [](Optimizer& s) {
    s.silent = 0;
    s.te0 = s.te1 = s.te2 = s.te3 = 1;
    s.intakt = 1;
  };
  const hs::Result& r = run.solve();
  const std::string pro = read_file("hs71xxxx.pro");
  const std::string mes = read_file("hs71xxxx.mes");
  ASSERT_EQ(chdir(cwd), 0);

  EXPECT_GE(r.optite, 0);
  EXPECT_LE(r.optite, 7);
  EXPECT_FALSE(mes.empty());
  EXPECT_EQ(run.err.text(), "");
  // One summary line per projected step or full QP, on the console and in
  // the protocol alike.
  const std::string first = "    1 fx= ";
  const size_t at = run.out.text().find(first);
  ASSERT_NE(at, std::string::npos);
  const std::string line = run.out.text().substr(at, run.out.text().find('\n', at) - at + 1);
  EXPECT_NE(pro.find(line), std::string::npos) << line;
  static const char* texts[] = {
      "KT-conditions satisfied, no further correction computed",
      "KT-conditions satisfied, computed correction small",
      "stepsizeselection: kestrel_x (almost) feasible, dir. deriv. very small",
      "KT-conditions (relaxed) satisfied, singular point",
      "very slow primal progress, singular or illconditoned problem",
      "very slow progress in kestrel_x, singular problem",
      "correction very small, almost feasible but singular point",
      "max(n,10) small differences in penalty function,terminate"};
  ASSERT_GE(r.optite, 0);
  ASSERT_LE(r.optite, 7);
  EXPECT_NE(pro.find(std::string("\n termination reason:\n ") + texts[r.optite] + "\n"),
            std::string::npos);
}
