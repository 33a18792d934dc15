// The step-size search: trial sequence, acceptance, extrapolation with the
// best-point store, and the failure outcomes.
//
// One variable x, starting at 0, searched along d; optionally one nonlinear
// constraint c(x) = cap - x >= 0.  The problem records every point at which
// the objective (and the constraint) is evaluated, so the trial steps are
// x / d.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "state_support.h"

using rivulet::Optimizer;
using rivulet::Problem;

namespace {

constexpr double kBig = 1e20;

struct LineProblem : Problem {
  std::function<double(double)> f = [](double x) { return -x; };
  double fail_above = kBig;  // ef reports an error beyond this point
  double cap = kBig;
  std::vector<double> fx_at, con_at;

  void user_init_size(Optimizer&) override {}
  void user_init(Optimizer&) override {}
  void setup(Optimizer&) override {}
  void ef(Optimizer& s, double* x, double* fx) override {
    fx_at.push_back(x[1]);
    if (x[1] > fail_above) {
      s.ffuerr = 1;
      *fx = 0;
      return;
    }
    *fx = f(x[1]);
  }
  void egradf(Optimizer&, double*, double* g) override { g[1] = 0; }
  void econ(Optimizer& s, int, int*, double* x, double* con, int* err) override {
    if (s.nonlin == 0) return;
    con_at.push_back(x[1]);
    con[1] = cap - x[1];
    err[1] = 0;
  }
  void econgrad(Optimizer&, int*, int, double*, double**) override {}
  void eval_extern(Optimizer&, int) override {}
  void newx(Optimizer&, double*, double*, int, double**, int* cont) override { *cont = 1; }
  void solchk(Optimizer&) override {}
};

struct Search : statetest::SizedState {
  LineProblem p;
  Search(double dir, double dirder, int nonlin = 0, int nstep = 20)
      : SizedState(1, 0, nonlin, nstep, /*iterma=*/10) {
    s.prob = &p;
    s.silent = 1;
    s.epsmac = std::ldexp(1.0, -52);
    s.sigsm = std::sqrt(s.epsmac);
    s.sigla = 2048;
    s.delta = 0.001;
    s.delta1 = 0.9;
    s.theta = 0.9;
    s.level = 1;
    s.tau0 = 1;
    s.tauqp = 1;
    s.delmin = 1e-6;
    s.scf = 1;
    s.phase = 0;
    s.itstep = 1;
    s.xsc[1] = 1;
    s.ug[1] = s.low[1] = -kBig;
    s.og[1] = s.up[1] = 10;
    if (nonlin) {
      s.low[2] = 0;
      s.up[2] = kBig;
      s.gresn[1] = 1;
    }
    for (int k = 1; k <= 2 * s.nres; ++k) s.w[k] = 1;
    s.d[1] = dir;
    s.ddnorm = std::fabs(dir);
    s.dirder = dirder;
    s.stmaxl = 1;
  }
  // Current values at x = 0 (the constraint, if any, satisfied there).
  void start() {
    s.kestrel_x[1] = 0;
    s.fx = p.f(0);
    s.psi = s.upsi = 0;
    s.res[1] = 0 - s.ug[1];
    s.res[2] = s.og[1] - 0;
    if (s.nonlin) {
      s.res[3] = p.cap;
      s.res[4] = kBig - p.cap;
    }
    s.phi = 12345;  // overwritten by the search
  }
  std::vector<double> trials() const {
    const std::vector<double>& at = s.nonlin ? p.con_at : p.fx_at;
    std::vector<double> t;
    for (double x : at) t.push_back(x / s.d[1]);
    return t;
  }
  std::string messages() {
    if (!s.meu) return "";
    std::rewind(s.meu);
    std::string t;
    char buf[512];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, s.meu)) > 0) t.append(buf, got);
    return t;
  }
  // Messages into a temporary file (the optimizer closes it).
  void message_file() {
    s.silent = 0;
    s.meu = std::tmpfile();
  }
};

int count(const std::string& text, const std::string& what) {
  int k = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++k;
  return k;
}

void expect_trials(const std::vector<double>& got, const std::vector<double>& want,
                   const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-15) << what << " #" << i;
}

}  // namespace

TEST(StepSearch, FullStepAcceptedWithOneEvaluation) {
  struct Case {
    const char* what;
    double curvature, stmaxl;
  } cases[] = {
      {"no room to extrapolate", 0, 1},
      // f falls by 1.5 over the full step, below 0.9 |dirder| = 1.8, so the
      // step stands although stmaxl would allow more.
      {"decrease too small to extrapolate", 0.5, 10},
  };
  for (const Case& c : cases) {
    Search z(2, -2);
    const double k = c.curvature;
    z.p.f = [k](double x) { return -x + k * x * x / 4; };  // along d = 2
    z.s.stmaxl = c.stmaxl;
    z.start();
    z.s.ug[1] = -3;  // a lower bound, to see res follow the point
    z.s.res[1] = 3;
    z.s.xnorm = 0.25;
    z.s.o8unim(1);
    expect_trials(z.trials(), {1}, c.what);
    EXPECT_EQ(z.s.stptrm, 1.0) << c.what;
    EXPECT_EQ(z.s.sig, 1.0) << c.what;
    EXPECT_EQ(z.s.sig0, 1.0) << c.what;
    EXPECT_EQ(z.s.kestrel_x[1], 2.0) << c.what;
    EXPECT_EQ(z.s.x0[1], 0.0) << c.what;
    EXPECT_EQ(z.s.difx[1], 2.0) << c.what;
    EXPECT_EQ(z.s.d0[1], 2.0) << c.what;
    EXPECT_EQ(z.s.d0norm, 2.0) << c.what;
    EXPECT_EQ(z.s.x0norm, 0.25) << c.what;
    EXPECT_EQ(z.s.fx0, 0.0) << c.what;
    EXPECT_DOUBLE_EQ(z.s.fx, -2 + k) << c.what;
    EXPECT_EQ(z.s.res[1], 5.0) << c.what;
    EXPECT_EQ(z.s.phi, 0.0) << c.what;  // phi of the start point
  }
}

TEST(StepSearch, RejectedTrialsShrinkByTheFactorTable) {
  // Trials at 1, 0.5 (factor 0.5), 0.125 (0.25), 0.0125 (0.1).
  for (bool by_error : {false, true}) {
    const char* what = by_error ? "evaluation errors" : "violation above tau0";
    Search z(1, -1, by_error ? 0 : 1);
    if (by_error) {
      z.p.fail_above = 0.02;
      z.message_file();
    } else {
      z.p.cap = 0.02;
      z.s.tau0 = 0.01;
    }
    z.start();
    z.s.violis[0] = 9;
    z.s.o8unim(1);
    expect_trials(z.trials(), {1, 0.5, 0.125, 0.0125}, what);
    EXPECT_EQ(z.s.stptrm, 1.0) << what;
    EXPECT_NEAR(z.s.sig, 0.0125, 1e-17) << what;
    EXPECT_NEAR(z.s.kestrel_x[1], 0.0125, 1e-17) << what;
    if (by_error) {
      EXPECT_EQ(z.s.icf, 4);
      EXPECT_EQ(count(z.messages(), "reduce stepsize due to error-indicator set\n"), 3);
    } else {
      EXPECT_TRUE(z.p.fx_at.size() == 1u) << "the objective only at the accepted trial";
      // The constraint's lower side, newly violated by each rejected trial.
      ASSERT_EQ(z.s.violis[0], 3);
      for (int k = 1; k <= 3; ++k) EXPECT_EQ(z.s.violis[k], 3);
    }
  }
}

TEST(StepSearch, FirstUnacceptableTrialIsHalved) {
  // The first reduction is exactly 0.5 sig whatever the interpolation or a
  // constraint crossing suggest; later ones use them.
  struct Case {
    const char* what;
    bool crossing;
    std::vector<double> want;
  } cases[] = {
      // f = -x + 1.5 x^2: the interpolation gives q = 0.5, the step is
      // still 0.4, which is accepted.
      {"interpolation", false, {0.8, 0.4}},
      // c = 0.1 - x with weight 2 crosses zero at 0.1 (sigcross 0.1 at both
      // trials): 0.8, then 0.4, then max(0.1, 0.25 * 0.4) = 0.1.
      {"constraint crossing", true, {0.8, 0.4, 0.1}},
  };
  for (const Case& c : cases) {
    Search z(1, -1, c.crossing ? 1 : 0);
    if (c.crossing) {
      z.p.cap = 0.1;
      z.s.tau0 = 10;
      z.s.w[3] = 2;
    } else {
      z.p.f = [](double x) { return -x + 1.5 * x * x; };
    }
    z.s.stmaxl = 0.8;
    z.start();
    z.s.o8unim(0.8);
    expect_trials(z.trials(), c.want, c.what);
    EXPECT_EQ(z.s.stptrm, 1.0) << c.what;
    EXPECT_NEAR(z.s.sig, c.want.back(), 1e-15) << c.what;
  }
}

TEST(StepSearch, ExtrapolationKeepsTheBestPoint) {
  struct Case {
    const char* what;
    int kind;  // 0 f = -x, 1 f rises beyond 1.5, 2 f fails beyond 1.5
    double stmaxl;
    int nstep;
    std::vector<double> want;
    double sig;
  } cases[] = {
      {"worse at 2: back to 1", 1, 4, 20, {1, 2}, 1},
      {"error at 2: back to 1", 2, 4, 20, {1, 2}, 1},
      {"improving up to stmaxl", 0, 5, 20, {1, 2, 4, 5}, 5},
      // Out of trials while the doubled steps still improve: the best one
      // is accepted instead of the search failing.
      {"trials run out while extrapolating", 0, 8, 2, {1, 2}, 2},
  };
  for (const Case& c : cases) {
    Search z(1, -1, 0, c.nstep);
    if (c.kind == 1) z.p.f = [](double x) { return x <= 1.5 ? -x : -x + 10 * (x - 1.5) * (x - 1.5); };
    if (c.kind == 2) z.p.fail_above = 1.5;
    z.s.stmaxl = c.stmaxl;
    z.start();
    z.s.o8unim(1);
    expect_trials(z.trials(), c.want, c.what);
    EXPECT_EQ(z.s.stptrm, 1.0) << c.what;
    EXPECT_EQ(z.s.sig, c.sig) << c.what;
    EXPECT_EQ(z.s.sig0, c.sig) << c.what;
    EXPECT_EQ(z.s.kestrel_x[1], c.sig) << c.what;
    EXPECT_EQ(z.s.difx[1], c.sig) << c.what;
    EXPECT_EQ(z.s.fx, -c.sig) << c.what;
    EXPECT_EQ(z.s.res[2], 10 - c.sig) << c.what;
  }
}

TEST(StepSearch, FailedSearchLeavesThePointAlone) {
  struct Case {
    const char* what;
    int way;  // 0 rejections, 1 evaluation errors, 2 steps below sigsm
    int nstep;
    std::vector<double> want;
    bool message24;
  } cases[] = {
      {"two rejections, nstep 2", 0, 2, {1, 0.5}, false},
      {"two evaluation errors, nstep 2", 1, 2, {1, 0.5}, true},
      // d = 10, sigsm = 1e-3, f rising although dirder claims descent: the
      // reduction below 1e-4 ends the search, without a message.
      {"step below sigsm", 2, 20, {1, 0.5, 0.125, 0.0125, 0.00125, 0.000125}, false},
  };
  for (const Case& c : cases) {
    const double dir = c.way == 2 ? 10 : 1;
    Search z(dir, -1, c.way == 0 ? 1 : 0, c.nstep);
    z.message_file();
    if (c.way == 0) {
      z.p.cap = 0.02;
      z.s.tau0 = 0.01;
    }
    if (c.way == 1) z.p.fail_above = 0.02;
    if (c.way == 2) {
      z.p.f = [](double x) { return x; };
      z.s.sigsm = 1e-3;
    }
    z.start();
    const double fx = z.s.fx, r1 = z.s.res[1];
    z.s.o8unim(1);
    expect_trials(z.trials(), c.want, c.what);
    EXPECT_EQ(z.s.stptrm, -1.0) << c.what;
    EXPECT_EQ(z.s.sig, 0.0) << c.what;
    EXPECT_EQ(z.s.kestrel_x[1], 0.0) << c.what;
    EXPECT_EQ(z.s.fx, fx) << c.what;
    EXPECT_EQ(z.s.res[1], r1) << c.what;
    const std::string m = z.messages();
    EXPECT_EQ(count(m, "current point cannot be changed in current\n"), c.message24 ? 1 : 0)
        << c.what << ": " << m;
    if (c.way == 0) {
      EXPECT_EQ(z.s.violis[0], 2) << c.what;
    }
  }
}

TEST(StepSearch, CloseToASolutionTheLastThreeIterationsSetTheReference) {
  // f = x rises along d although dirder says otherwise, so the trial at 1 is
  // acceptable only against the worst penalty value of iterations 2 to 4,
  // recomputed with the present scf = 2: 2 * 1 + 1 = 3 at iteration 3.
  struct Case {
    const char* what;
    int lastch, phase, singul;
    double recent, old;  // objective (and violation) of iteration 3; objective of iteration 1
    bool accepted;
  } cases[] = {
      {"worst of the last three at the present scf", 0, 2, 0, 1, 0, true},
      {"weights last changed four iterations back", 1, 2, 0, 1, 0, true},
      {"weights changed three iterations back", 2, 2, 0, 1, 0, false},
      {"not in phase 2", 0, 1, 0, 1, 0, false},
      {"after a singular projection", 0, 2, 1, 1, 0, false},
      {"four iterations back does not count", 0, 2, 0, 0, 100, false},
  };
  for (const Case& c : cases) {
    Search z(1, -1);
    z.p.f = [](double x) { return x; };
    z.s.scf = 2;
    z.s.itstep = 5;
    z.s.lastch = c.lastch;
    z.s.phase = c.phase;
    z.s.singul = c.singul;
    z.s.accinf[3][2] = c.recent;
    z.s.accinf[3][4] = c.recent;
    z.s.accinf[1][2] = c.old;
    z.start();
    z.s.o8unim(1);
    const std::vector<double> t = z.trials();
    if (c.accepted) {
      expect_trials(t, {1}, c.what);
      EXPECT_EQ(z.s.stptrm, 1.0) << c.what;
      EXPECT_EQ(z.s.sig, 1.0) << c.what;
    } else {
      ASSERT_GE(t.size(), 2u) << c.what;
      EXPECT_EQ(t[1], 0.5) << c.what;
      EXPECT_EQ(z.s.stptrm, -1.0) << c.what;
    }
  }
}

TEST(StepSearch, AboveHalfTau0TheViolationMustFall) {
  // The constraint cap - x >= 0 is violated by -cap at the start; tau0 = 1.
  // The objective falls steeply along d, so only the violation decides.
  struct Case {
    const char* what;
    double cap, dir, tauqp;
    bool accepted;
  } cases[] = {
      {"below tau0/2 the violation may grow", -0.4, 0.1, 1, true},
      {"above tau0/2 a growing violation is refused", -0.8, 0.1, 1, false},
      {"above tau0/2 a falling violation is enough", -0.8, -0.1, 1, true},
      // The decrease 0.1 must reach delta^2 sig upsi / tauqp = 8.
      {"the decrease needed grows as tauqp shrinks", -0.8, -0.1, 1e-7, false},
  };
  for (const Case& c : cases) {
    Search z(c.dir, -10, 1);
    const double dir = c.dir;
    z.p.f = [dir](double x) { return -100 * x / dir; };
    z.p.cap = c.cap;
    z.s.tau0 = 1;
    z.s.tauqp = c.tauqp;
    z.start();
    z.s.upsi = z.s.psi = -c.cap;
    z.s.o8unim(1);
    const std::vector<double> t = z.trials();
    if (c.accepted) {
      expect_trials(t, {1}, c.what);
      EXPECT_EQ(z.s.stptrm, 1.0) << c.what;
      EXPECT_NEAR(z.s.upsi, -c.cap + c.dir, 1e-15) << c.what;
    } else {
      ASSERT_GE(t.size(), 2u) << c.what;
      EXPECT_NEAR(t[1], 0.5, 1e-15) << c.what;
      EXPECT_EQ(z.s.stptrm, -1.0) << c.what;
      EXPECT_EQ(z.s.upsi, -c.cap) << c.what;
    }
  }
}
