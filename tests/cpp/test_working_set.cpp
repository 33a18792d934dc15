// The working set of an iteration with its activity threshold, the
// projected step, the penalty weights, the rescaling of the objective at the
// iteration start, and the two-stage recovery after a failed full QP, on
// small states prepared the way the main iteration leaves them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "state_support.h"

using rivulet::Optimizer;

namespace {

// n variables with bounds only, every variable at distance 1 from both of
// its bounds, an identity Hessian factor, no output.
struct Bounds : statetest::SizedState {
  explicit Bounds(int n, int iterma = 10)
      : SizedState(n, 0, 0, /*nstep=*/2, iterma) {
    s.silent = 1;
    s.epsmac = std::ldexp(1.0, -52);
    s.tolmac = std::numeric_limits<double>::denorm_min();
    s.smallw = std::pow(s.epsmac, 2.0 / 3.0);
    s.rho = 1e-6;
    s.epsx = 1e-5;
    s.c1d = 0.01;
    s.delmin = 1e-3;
    s.del0 = 0.5;
    s.del01 = 0.05;
    s.tau0 = 10;
    s.ny = 2;
    s.tau = 0.1;
    s.scf = 1;
    s.scf0 = 1;
    s.scfmax = 1e4;
    s.clow = 1;
    s.eta = 0;
    s.matsc = 1;
    s.itstep = 1;
    s.phase = 0;
    for (int i = 1; i <= n; ++i) {
      s.xsc[i] = 1;
      s.perm[i] = s.perm1[i] = i;
      s.a[i][i] = 1;
      s.diag0[i] = 1;
      s.low[i] = s.ug[i] = -1;
      s.up[i] = s.og[i] = 1;
      slacks(i, 1, 1);
    }
    for (int k = 1; k <= 2 * n; ++k) s.w[k] = 1;
  }
  void slacks(int i, double lower, double upper) {
    s.res[2 * i - 1] = lower;
    s.res[2 * i] = upper;
  }
  // The start of an iteration as the main iteration makes it.
  void start() {
    s.nr = s.aalist[0];
    s.nrsave = s.nr;
    s.nalsave = s.alist[0];
    for (int k = 1; k <= 2 * s.nres; ++k) s.o8opti_bindba[k] = s.o8bind[k];
    for (int j = 1; j <= 32; ++j) s.accinf[s.itstep][j] = 0;
    s.gfn = Optimizer::o8vecn(1, s.n, s.gradf);
  }
  std::vector<int> working_set() {
    std::vector<int> v;
    for (int p = 1; p <= s.aalist[0]; ++p) v.push_back(s.aalist[p]);
    return v;
  }
};

}  // namespace

// The activity threshold from the progress of the last step, the sides hit
// by the last search, the restoration phase and a failed full QP before.
// With gradf = 0 the enlarged threshold equals it, so column 6 shows it and
// the rows that entered show that it was used.  Variable 1 has a lower
// slack 0.3, variable 2 two slacks of 0.04 (the lower side enters),
// variable 3 a lower slack 0.09.
TEST(WorkingSet, ActivityThreshold) {
  struct Case {
    const char* what;
    int itstep;
    double dphi;    // fx0 - fx, the decrease of the last step
    bool hit;       // violis holds the upper side of variable 1 (slack 1.7)
    bool failedqp;  // column 30 of the previous row is negative
    bool restoration;
    double delsave;
    double del;
    std::vector<int> rows;
  } cases[] = {
      {"first iteration: del01", 1, 0, false, false, false, 0.01, 0.05, {3}},
      {"large decrease, capped by del01", 2, 1, false, false, false, 0.01, 0.05, {3}},
      {"large decrease and a hit side: del0", 2, 1, true, false, false, 0.01, 0.5, {1, 3, 5}},
      {"no decrease: delmin", 2, 0, false, false, false, 0.01, 1e-3, {}},
      {"failed full QP: 10 delsave", 2, 0, false, true, false, 0.01, 0.1, {3, 5}},
      {"failed full QP: at most del0", 2, 0, false, true, false, 0.2, 0.5, {1, 3, 5}},
      {"restoration: five times the candidate", 2, 0, false, false, true, 0.01, 2.5e-4, {}},
  };
  for (const Case& c : cases) {
    Bounds b(3);
    Optimizer& s = b.s;
    b.slacks(1, 0.3, 1.7);
    b.slacks(2, 0.04, 0.04);
    b.slacks(3, 0.09, 1.91);
    s.itstep = c.itstep;
    s.upsi = 1;  // keeps the convergence test from ending the iteration
    s.fx0 = c.dphi;
    s.fx = 0;
    if (c.hit) {
      s.violis[0] = 1;
      s.violis[1] = 2;
    }
    s.delsave = c.delsave;
    if (c.failedqp) s.accinf[c.itstep - 1][30] = -2;
    if (c.restoration) {
      s.scf = 0;
      s.phase = -1;
    }
    b.start();
    EXPECT_EQ(s.iter_working_set(), Optimizer::WorkingSetOutcome::projected) << c.what;
    EXPECT_DOUBLE_EQ(s.accinf[c.itstep][6], c.del) << c.what;
    EXPECT_EQ(b.working_set(), c.rows) << c.what;
    EXPECT_EQ(s.accinf[c.itstep][9], static_cast<double>(c.rows.size())) << c.what;
    EXPECT_EQ(s.accinf[c.itstep][10], -1.0) << c.what;
    if (c.restoration) {
      EXPECT_EQ(s.b2n, -1.0) << c.what;
    }
  }
}

// Without active rows the projected step is the quasi-Newton step scaled by
// scf0 scf: d = -scf0 scf H^-1 gradf with H = R^T R.
TEST(WorkingSet, EmptyWorkingSetGivesTheScaledQuasiNewtonStep) {
  Bounds b(2);
  Optimizer& s = b.s;
  for (int i = 1; i <= 2; ++i) {
    s.low[i] = s.ug[i] = -100;
    s.up[i] = s.og[i] = 100;
    b.slacks(i, 100, 100);
  }
  s.a[1][1] = 2;
  s.a[2][2] = 4;
  s.gradf[1] = 4;
  s.gradf[2] = 16;
  s.scf = 2;
  b.start();
  ASSERT_EQ(s.iter_working_set(), Optimizer::WorkingSetOutcome::projected);
  ASSERT_FALSE(s.iter_after_working_set());
  EXPECT_EQ(s.nr, 0);
  EXPECT_EQ(s.rank, 0);
  EXPECT_DOUBLE_EQ(s.b2n0, std::sqrt(20.0));  // |R^-T gradf| = |(2, 4)|
  EXPECT_DOUBLE_EQ(s.b2n, std::sqrt(272.0));
  EXPECT_EQ(s.accinf[1][13], -1.0);
  EXPECT_DOUBLE_EQ(s.accinf[1][14], 4.0);
  EXPECT_EQ(s.scf0, 1.0);
  s.scf0 = 0.5;
  s.iter_projected_step();
  EXPECT_DOUBLE_EQ(s.d[1], -1.0);
  EXPECT_DOUBLE_EQ(s.d[2], -1.0);
}

// The proposal of o8sce side by side: a weight that meets its demand
// t = ny |u| + tau keeps its value; one above twice its demand moves half
// way towards it only when its side is in the working set; a weight below
// its demand is raised to t + tau.  Weights rise at once; they are not
// lowered here because the decrease needs more than five iterations since
// the last one.
TEST(PenaltyWeights, ProposalFromTheMultipliers) {
  struct Case {
    double w, u;
    int bound;
    double w1, after;
  } cases[] = {
      {1.0, 0.375, 1, 1.0, 1.0},     // t = 1 = w
      {1.0, 0.125, 1, 1.0, 1.0},     // t = 0.5 = w/2: not below half
      {1.0, 0.0, 1, 0.625, 1.0},     // t = 0.25 in the working set
      {1.0, 0.0, 0, 1.0, 1.0},       // t = 0.25 outside it
      {1.0, 1.0, 0, 2.5, 2.5},       // t = 2.25 > w
      {1.0, -1.0, 1, 2.5, 2.5},      // the sign of u does not count
  };
  Bounds b(3);
  Optimizer& s = b.s;
  s.tau = 0.25;
  s.itstep = 3;
  s.lastdw = 0;
  // Six sides of three variables carry the six cases.
  for (int k = 1; k <= 6; ++k) {
    s.w[k] = cases[k - 1].w;
    s.u[k] = cases[k - 1].u;
    s.o8bind[k] = cases[k - 1].bound;
  }
  s.o8sce();
  for (int k = 1; k <= 6; ++k) {
    EXPECT_EQ(s.w1[k], cases[k - 1].w1) << "side " << k;
    EXPECT_EQ(s.w[k], cases[k - 1].after) << "side " << k;
  }
  EXPECT_EQ(s.clow, 1);
  EXPECT_EQ(s.lastup, 3);
  EXPECT_EQ(s.lastch, 3);
  EXPECT_EQ(s.accinf[3][19], 1.0);
  EXPECT_EQ(s.accinf[3][20], 2.5);
}

// The weights fall as a whole only after a decrease of at least clow eta
// since the phase start and more than L iterations after the last decrease
// (L = 5 for up to 49 variables, n div 10 up to 20 beyond).
TEST(PenaltyWeights, DecreaseNeedsProgressAndSpacing) {
  struct Case {
    int n, itstep, lastdw, clow;
    double eta, dec;
    bool lowered;
  } cases[] = {
      {2, 6, 0, 1, 0.0, 0.0, true},     // eta 0: dec >= 0 suffices
      {2, 6, 0, 1, 0.0, -0.01, false},
      {2, 5, 0, 1, 0.0, 1.0, false},    // five iterations: not more than L
      {45, 5, 0, 1, 0.0, 1.0, false},   // n div 10 = 4: still L = 5
      {45, 6, 0, 1, 0.0, 1.0, true},
      {2, 16, 10, 2, 0.5, 1.0, true},   // dec = clow eta
      {2, 16, 10, 2, 0.5, 0.99, false},
      {70, 7, 0, 1, 0.0, 1.0, false},   // L = 7
      {70, 8, 0, 1, 0.0, 1.0, true},
  };
  for (const Case& c : cases) {
    Bounds b(c.n, 20);
    Optimizer& s = b.s;
    s.itstep = c.itstep;
    s.lastdw = c.lastdw;
    s.clow = c.clow;
    s.eta = c.eta;
    s.fxst = c.dec;  // feasible throughout: dec = fxst - fx
    s.fx = 0;
    s.w[1] = 4;  // demand 0.1 with u = 0, in the working set
    s.o8bind[1] = 1;
    s.o8sce();
    const char* what = c.lowered ? "lowered" : "kept";
    EXPECT_DOUBLE_EQ(s.w[1], c.lowered ? 2.05 : 4.0) << what << " n=" << c.n << " it=" << c.itstep;
    EXPECT_EQ(s.clow, c.clow + (c.lowered ? 1 : 0)) << what << " it=" << c.itstep;
    EXPECT_EQ(s.lastdw, c.lowered ? c.itstep : c.lastdw) << what << " it=" << c.itstep;
    if (c.lowered) {
      EXPECT_DOUBLE_EQ(s.level, c.dec / 20);
      // The required decrease grows while itstep div 10 < clow.
      EXPECT_DOUBLE_EQ(s.eta, c.itstep / 10 < c.clow ? 1.3 * c.eta : c.eta);
    }
  }
}

// The rescaling at the iteration start of a problem with bounds only
// proposes 1/scfmax; it is made only four or more iterations after the
// last change, after a full QP or a projected step with scf0 = 1, and when
// the penalty function has decreased enough.  The change scales the
// multipliers and penalty terms with f and the Hessian factor with sqrt(f).
TEST(ObjectiveScaling, RescalingAtTheIterationStart) {
  struct Case {
    const char* what;
    int lastch;
    double col10, scf0, eta;
    bool made;
  } cases[] = {
      {"four iterations after the change", 2, -1, 1, 0, true},
      {"three iterations after the change", 3, -1, 1, 0, false},
      {"after a full QP", 2, 1, 0.5, 0, true},
      {"projected step with scf0 < 1", 2, -1, 0.5, 0, false},
      {"too little decrease", 2, -1, 1, 2e4, false},
  };
  for (const Case& c : cases) {
    Bounds b(2);
    Optimizer& s = b.s;
    s.itstep = 6;
    s.lastch = c.lastch;
    s.accinf[5][10] = c.col10;
    s.scf0 = c.scf0;
    s.eta = c.eta;
    s.gfn = 3;
    s.fxst = 1;  // decrease (fxst - fx) scfnew = 1e-4 against clow eta 1e-4
    s.fx = 0;
    s.psi = s.psist = 2;
    s.u[1] = 5;
    s.a[1][2] = 3;
    s.iter_rescale_objective();
    const double f = c.made ? 1e-4 : 1;
    EXPECT_EQ(s.scf, f) << c.what;
    EXPECT_EQ(s.clow, c.made ? 2 : 1) << c.what;
    EXPECT_EQ(s.lastch, c.made ? 6 : c.lastch) << c.what;
    EXPECT_DOUBLE_EQ(s.u[1], 5 * f) << c.what;
    EXPECT_DOUBLE_EQ(s.psi, 2 * f) << c.what;
    EXPECT_DOUBLE_EQ(s.psist, 2 * f) << c.what;
    EXPECT_DOUBLE_EQ(s.a[1][1], std::sqrt(f)) << c.what;
    EXPECT_DOUBLE_EQ(s.a[1][2], 3 * std::sqrt(f)) << c.what;
    EXPECT_DOUBLE_EQ(s.matsc, std::sqrt(f)) << c.what;
    EXPECT_DOUBLE_EQ(s.diag0[2], std::sqrt(f)) << c.what;
  }
}

// A full QP that yields no direction: the first failure resets the
// weights, tauqp and the Hessian factor, restores the working set of the
// iteration start and repeats the iteration; a second failure in the same
// iteration ends the run with -1 when upsi >= nres delmin, else with
// qpterm - 5.
// One variable, one linear inequality 0 <= x <= 1 violated by 5 at its
// lower side, gradf = 1: the QP raises tauqp to its limit and returns
// qpterm = -1 with d = 0.
TEST(FullQp, TwoStageRecoveryAfterFailures) {
  struct Case {
    double upsi;  // at the second failure; 0 stands for nres delmin
    float optite;
  } cases[] = {{5, -1}, {0, -1}, {1e-7, -6}};
  for (const Case& c : cases) {
    statetest::SizedState st(1, 1, 0, /*nstep=*/1, /*iterma=*/30);
    Optimizer& s = st.s;
    s.silent = 1;
    s.epsmac = std::ldexp(1.0, -52);
    s.tolmac = s.epsmac;
    s.rho1 = 1e-10;
    s.qpstallmax = s.nres;
    s.taufac = 10;
    s.taumax = 1e8;
    s.ny = 2;
    s.tau = 0.1;
    s.delta1 = 0.9;
    s.delmin = 1e-6;
    s.epsx = 1e-5;
    s.tau0 = 1;
    s.clow = 1;
    s.eta = 1;
    s.bbeta = 4;
    s.sigsm = std::sqrt(s.epsmac);
    s.scf = 1;
    s.scfmax = 1e4;
    s.matsc = 1;
    s.itstep = 4;
    s.phase = 1;
    s.low[1] = s.ug[1] = -10;
    s.up[1] = s.og[1] = 10;
    s.low[2] = 0;
    s.up[2] = 1;
    s.xsc[1] = 1;
    s.perm[1] = s.perm1[1] = 1;
    s.a[1][1] = 1;
    s.gres[1][1] = 1;
    s.gres[0][1] = 1;
    s.gresn[1] = 1;
    s.gradf[1] = 1;
    s.gfn = 1;
    s.res[1] = s.res[2] = 10;
    s.res[3] = -5;
    s.res[4] = 6;
    // Iteration start: side 3 active; the iteration then added side 1.
    s.aalist[0] = 1;
    s.aalist[1] = 3;
    s.o8bind[3] = 1;
    s.nrsave = 1;
    s.nalsave = 1;
    s.alist[0] = 1;
    s.alist[1] = 1;
    for (int k = 1; k <= 4; ++k) s.o8opti_bindba[k] = s.o8bind[k];
    s.aalist[0] = 2;
    s.aalist[2] = 1;
    s.o8bind[1] = 1;
    s.nr = 2;
    for (int k = 1; k <= 4; ++k) s.w[k] = 3;
    s.tauqp = 10;
    s.upsi = 5;

    ASSERT_EQ(s.iter_full_qp(), Optimizer::FullQpOutcome::restart);
    EXPECT_EQ(s.qpterm, -1);
    EXPECT_EQ(s.singul, 1);
    EXPECT_EQ(s.phase, 0);
    EXPECT_EQ(s.qpretry, 1);
    EXPECT_EQ(s.ident, 1);
    for (int k = 1; k <= 4; ++k) EXPECT_EQ(s.w[k], 1.0) << k;
    EXPECT_EQ(s.tauqp, 1.0);
    EXPECT_EQ(s.lastch, 4);
    EXPECT_EQ(s.aalist[0], 1);
    EXPECT_EQ(s.aalist[1], 3);
    EXPECT_EQ(s.o8bind[1], 0);
    EXPECT_EQ(s.o8bind[3], 1);
    EXPECT_EQ(s.accinf[4][10], 1.0);
    EXPECT_EQ(s.accinf[4][27], -1.0);  // Hessian factor reset
    EXPECT_EQ(s.optite, 0.0f);

    // The repeated attempt fails the same way.
    s.nr = s.aalist[0];
    s.upsi = c.upsi == 0 ? s.nres * s.delmin : c.upsi;
    ASSERT_EQ(s.iter_full_qp(), Optimizer::FullQpOutcome::end);
    EXPECT_EQ(s.qpterm, -1);
    EXPECT_EQ(s.optite, c.optite) << c.upsi;
  }
}
