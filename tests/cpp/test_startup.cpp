// Start-up: machine constants, parameters, the initial factor, weights and
// counters, the first block evaluation and the banner.
#include <cmath>
#include <string>

#include "framework_fixture.h"

using fwtest::Optimizer;
using fwtest::read_file;
using fwtest::ScratchDir;
using fwtest::State;
using fwtest::TestProblem;

TEST(StartUp, MachineConstantsAndFixedParameters) {
  State st;
  st.size(2, 0, 0);
  Optimizer& s = st.s;
  s.silent = 1;
  s.o8st();
  EXPECT_EQ(s.epsmac, std::ldexp(1.0, -52));
  EXPECT_EQ(s.tolmac, std::ldexp(1.0, -1072));
  EXPECT_GT(s.tolmac, 0.0);
  // 2^-1072 / 16 would be 2^-1076, below the smallest subnormal 2^-1074, and rounds to 0.
  EXPECT_EQ(s.tolmac / 16, 0.0);  // the last nonzero power reached
  EXPECT_EQ(s.sigsm, std::ldexp(1.0, -26));
  // smallw = epsmac^(2/3), about 3.67e-11.
  EXPECT_NEAR(s.smallw * s.smallw * s.smallw / (s.epsmac * s.epsmac), 1.0,
              1e-12);
  EXPECT_NEAR(s.smallw, 3.67e-11, 0.005e-11);
  struct Fixed {
    const char* name;
    double got, want;
  } fixed[] = {
      {"tau", s.tau, 0.1},       {"epsx", s.epsx, 1e-5},
      {"level", s.level, 1},     {"smalld", s.smalld, 0.1},
      {"rho1", s.rho1, 1e-10},   {"rho", s.rho, 1e-6},
      {"c1d", s.c1d, 0.01},      {"scfmax", s.scfmax, 1e4},
      {"taufac", s.taufac, 10},  {"taumax", s.taumax, 1e8},
      {"delta", s.delta, 0.001}, {"ny", s.ny, 2},
      {"scf", s.scf, 1},         {"scf0", s.scf0, 1},
      {"sigla", s.sigla, 2048},  {"bbeta", s.bbeta, 4},
      {"delta1", s.delta1, 0.9}, {"theta", s.theta, 0.9},
  };
  for (const Fixed& f : fixed) EXPECT_EQ(f.got, f.want) << f.name;
  EXPECT_EQ(s.clow, 1);
  // nres counts variables and general constraints together: 2 + 0 + 0 here, and 4 with n = 2 and
  // one constraint of each kind.
  EXPECT_EQ(s.nres, 2);
}

// With no del0 given it is half of tau0, and del01 is a tenth of del0. delmin is 1e-6 * del0,
// raised to smallw or, with finite differences, to epsdif, and capped at del01: del0 = 0.5 gives
// 5e-7, epsdif = 1e-6 lifts that to 1e-6, and epsdif = 1.0 is cut to 0.05.
TEST(StartUp, Tau0Del0AndActivityThresholds) {
  struct Case {
    int analyt;
    double epsdif, tau0, del0;
    double want_tau0, want_del0, want_del01, want_delmin;
  } cases[] = {
      // tau0 = del0 = 0 from the problem: 1 and 0.5.
      {1, 1e-8, 0, 0, 1, 0.5, 0.05, 5e-7},
      {1, 1e-8, 4, 0, 4, 2, 0.2, 2e-6},
      {1, 1e-8, 0, 0.1, 1, 0.1, 0.01, 1e-7},
      // Finite differences: epsdif enters only when larger.
      {0, 1e-8, 0, 0.5, 1, 0.5, 0.05, 5e-7},
      {0, 1e-6, 0, 0.5, 1, 0.5, 0.05, 1e-6},
      {0, 1.0, 0, 0.5, 1, 0.5, 0.05, 0.05},
  };
  for (const Case& c : cases) {
    State st;
    st.size(2, 0, 0);
    Optimizer& s = st.s;
    s.silent = 1;
    s.analyt = c.analyt;
    s.epsdif = c.epsdif;
    s.tau0 = c.tau0;
    s.del0 = c.del0;
    s.o8st();
    EXPECT_EQ(s.tau0, c.want_tau0);
    EXPECT_EQ(s.del0, c.want_del0);
    EXPECT_DOUBLE_EQ(s.del01, c.want_del01);
    EXPECT_DOUBLE_EQ(s.delmin, c.want_delmin)
        << "analyt " << c.analyt << " epsdif " << c.epsdif;
  }
  // A tiny del0: delmin falls to smallw.
  State st;
  st.size(2, 0, 0);
  st.s.silent = 1;
  st.s.del0 = 1e-6;
  st.s.o8st();
  // 1e-6 * 1e-6 = 1e-12 lies under smallw, about 3.67e-11, so the floor applies.
  EXPECT_EQ(st.s.delmin, st.s.smallw);
}

// The value is limited to n first and then raised to 4, so 4 wins for small problems: n = 2 gives
// 4 although n is smaller.
TEST(StartUp, NresetClamps) {
  struct Case {
    int n, nreset, want;
  } cases[] = {{2, 2, 4}, {10, 10, 10}, {10, 3, 4}, {6, 20, 6}, {5, 5, 5}};
  for (const Case& c : cases) {
    State st;
    st.size(c.n, 0, 0);
    st.s.silent = 1;
    st.s.nreset = c.nreset;
    st.s.o8st();
    EXPECT_EQ(st.s.nreset, c.want) << "n " << c.n << " nreset " << c.nreset;
  }
}

TEST(StartUp, ColdAndWarmStart) {
  for (int cold : {1, 0}) {
    State st;
    st.size(2, 1, 1);  // one linear, one nonlinear constraint: nres = 4
    Optimizer& s = st.s;
    s.silent = 1;
    s.cold = cold;
    // The filler 7 shows which fields start-up writes: a field still at 7 afterwards was left
    // alone. Constraint data go up to 2 * nres = 8 because each constraint has a lower and an
    // upper side.
    s.matsc = 7;
    for (int i = 1; i <= 2; ++i) {
      s.diag0[i] = 7;
      s.diag[i] = 7;
      for (int j = 1; j <= 2; ++j) s.a[i][j] = 7;
      for (int j = 1; j <= 4; ++j) s.qr[i][j] = 7;
    }
    for (int i = 1; i <= 8; ++i) {
      s.w[i] = 7;
      s.u[i] = s.u0[i] = 7;
      s.o8bind[i] = s.o8bind0[i] = 1;
    }
    for (int i = 0; i <= 2; ++i) s.gres[i][1] = s.gres[i][2] = 7;
    s.val[1] = s.val[2] = 1;
    s.cres[1] = s.cres[2] = s.cgres[1] = s.cgres[2] = 7;
    s.icf = s.icgf = 7;
    s.fx = s.b2n = s.b2n0 = 7;
    s.o8st();
    const double f = cold ? 1 : 7;  // kept on a warm start
    EXPECT_EQ(s.a[1][1], f);
    EXPECT_EQ(s.a[2][2], f);
    EXPECT_EQ(s.a[1][2], cold ? 0 : 7);
    EXPECT_EQ(s.a[2][1], cold ? 0 : 7);
    EXPECT_EQ(s.diag0[2], f);
    EXPECT_EQ(s.matsc, f);
    for (int i = 1; i <= 8; ++i) {
      EXPECT_EQ(s.w[i], f);
      // Multipliers, activity flags, the QR data and the counters are reset on both kinds of
      // start, whereas a, diag0, matsc and w survive a warm one.
      EXPECT_EQ(s.u[i], 0);
      EXPECT_EQ(s.u0[i], 0);
      EXPECT_EQ(s.o8bind[i], 0);
      EXPECT_EQ(s.o8bind0[i], 0);
    }
    for (int i = 1; i <= 2; ++i) {
      EXPECT_EQ(s.diag[i], 0);
      for (int j = 1; j <= 4; ++j) EXPECT_EQ(s.qr[i][j], 0);
    }
    // The linear constraint keeps its gradient and flag, the nonlinear one
    // is reset with the sign row at 1.
    for (int i = 0; i <= 2; ++i) EXPECT_EQ(s.gres[i][1], 7);
    EXPECT_EQ(s.val[1], 1);
    EXPECT_EQ(s.gres[0][2], 1);
    EXPECT_EQ(s.gres[1][2], 0);
    EXPECT_EQ(s.gres[2][2], 0);
    EXPECT_EQ(s.val[2], 0);
    // Each of these was 7 before, so one that was missed shows up in the sum.
    EXPECT_EQ(s.cres[1] + s.cres[2] + s.cgres[1] + s.cgres[2], 0);
    EXPECT_EQ(s.icf + s.icgf, 0);
    EXPECT_EQ(s.fx + s.b2n + s.b2n0, 0);
  }
}

TEST(StartUp, BlockProblemIsEvaluatedOnceAtTheStartPoint) {
  State st;
  st.size(2, 0, 1);
  Optimizer& s = st.s;
  TestProblem p;
  s.prob = &p;
  s.silent = 1;
  s.bloc = 1;
  s.analyt = 1;
  s.valid = 1;  // stale: start-up must not trust it
  s.kestrel_x[1] = 1.5;
  s.kestrel_x[2] = -2;
  s.xsc[1] = 2;
  s.xsc[2] = 0.5;
  s.o8st();
  // Exactly one call, with mode 2; the separate function and constraint callbacks stay unused.
  EXPECT_EQ(p.extern_modes, std::vector<int>{2});  // values and gradients
  // The point handed out is x times xsc: 1.5 * 2 = 3 and -2 * 0.5 = -1.
  EXPECT_EQ(s.xtr[1], 3);
  EXPECT_EQ(s.xtr[2], -1);
  EXPECT_EQ(s.valid, 1);
  EXPECT_EQ(p.n_ef + p.n_econ, 0);

  // Without bloc the block evaluation must not be called at all.
  State plain;
  plain.size(2, 0, 1);
  TestProblem q;
  plain.s.prob = &q;
  plain.s.silent = 1;
  plain.s.o8st();
  EXPECT_EQ(q.n_extern, 0);
}

TEST(StartUp, BannerInBothFilesUnlessSilent) {
  ScratchDir dir;
  for (int silent : {0, 1}) {
    State st;
    st.size(1, 0, 0);
    Optimizer& s = st.s;
    s.silent = silent;
    std::snprintf(s.name, sizeof s.name, "banner test");
    // Mode w empties what the previous pass left, so the silent pass starts from empty files.
    s.prou = std::fopen("b.pro", "w");
    s.meu = std::fopen("b.mes", "w");
    s.o8st();
    // Closing flushes the streams; reading before that could miss text.
    s.close_files();
    const std::string pro = read_file("b.pro");
    const std::string mes = read_file("b.mes");
    EXPECT_EQ(st.out.text(), "");
    if (silent) {
      EXPECT_EQ(pro, "");
      EXPECT_EQ(mes, "");
      continue;
    }
    // The comparison includes the time line, so both files must receive the same time text.
    EXPECT_EQ(pro, mes);
    // Banner naming the solver, the ctime line (24 characters and a line
    // end), the name.
    const size_t l1 = pro.find('\n');
    ASSERT_NE(l1, std::string::npos);
    EXPECT_NE(pro.substr(0, l1).find("kestrel"), std::string::npos);
    const size_t l2 = pro.find('\n', l1 + 1);
    ASSERT_NE(l2, std::string::npos);
    EXPECT_EQ(l2 - l1 - 1, 24u);
    EXPECT_EQ(pro.substr(l2 + 1), "banner test\n");
  }
}
