// The dual QP solver and its exit processing, on states prepared the way the
// SQP iteration leaves them before the full QP.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "optimizer/framework/kestrel_state.h"

using rivulet::Optimizer;

namespace {

using Vec = std::vector<double>;
using Mat = std::vector<Vec>;

// An active side of the QP: side number and, for inequalities, its sign.
struct Side {
  int c;       // side number 2k-1 or 2k
  double res;  // residual at the current point
};

// A small problem: n variables, nlin linear constraints (gradient columns),
// which restrictions are equalities, the working set and the data of the QP.
struct Instance {
  int n = 1;
  int nlin = 0;
  std::vector<int> equality;  // by restriction 1..nres (index 0 unused)
  Mat grad;                   // grad[j] = column j of gres (rows 1..n)
  std::vector<Side> active;   // equalities first
  Mat a;                      // upper-triangular factor (1-based)
  Vec gradf, xsc;
  double scf = 1, tauqp = 1;
};

struct Qp {
  Optimizer s;
  std::FILE* mes = nullptr;

  explicit Qp(const Instance& in) {
    s.n = in.n;
    s.nlin = in.nlin;
    s.nonlin = 0;
    s.nstep = 1;
    s.iterma = 30;
    s.nres = in.n + in.nlin;
    s.ndualm = 2 * in.n + in.nlin;
    s.mdualm = 2 * s.nres;
    s.global_mem_malloc();
    s.epsmac = std::ldexp(1.0, -52);
    s.tolmac = std::numeric_limits<double>::denorm_min();
    s.rho1 = 1e-10;
    s.analyt = 1;
    s.itstep = 1;
    s.silent = 1;
    s.qpstallmax = s.nres;
    s.taufac = 10;
    s.taumax = 1e8;
    s.ny = 2;
    s.tau = 0.1;
    s.delta1 = 0.9;
    s.delmin = 1e-6;
    s.epsx = 1e-5;
    s.tau0 = 1;
    s.phase = 0;
    s.clow = 1;
    s.eta = 1;
    s.lastdw = s.lastup = s.lastch = 0;
    s.bbeta = 4;
    s.sigsm = std::sqrt(s.epsmac);
    s.scf = in.scf;
    s.tauqp = in.tauqp;
    for (int k = 1; k <= s.nres; ++k) {
      s.low[k] = 0;
      s.up[k] = in.equality[k] ? 0 : 1;
    }
    for (int i = 1; i <= in.n; ++i) {
      s.xsc[i] = in.xsc[i];
      s.gradf[i] = in.gradf[i];
      for (int j = 1; j <= in.n; ++j) s.a[i][j] = in.a[i][j];
    }
    for (int j = 1; j <= in.nlin; ++j)
      for (int i = 1; i <= in.n; ++i) s.gres[i][j] = in.grad[j][i];
    for (int i = 1; i <= 2 * s.nres; ++i) s.w[i] = 1;
    s.nr = static_cast<int>(in.active.size());
    s.aalist[0] = s.nr;
    for (int i = 1; i <= s.nr; ++i) {
      const Side& sd = in.active[i - 1];
      s.aalist[i] = sd.c;
      s.res[sd.c] = sd.res;
      s.o8bind[sd.c] = 1;
      const int k = (sd.c + 1) / 2;
      if (k > in.n) s.gres[0][k - in.n] = sd.c % 2 == 1 ? 1 : -1;
    }
    s.gfn = 0;
    for (int i = 1; i <= in.n; ++i) s.gfn += in.gradf[i] * in.gradf[i];
    s.gfn = std::sqrt(s.gfn);
  }
  // Messages into a temporary file from now on (the optimizer closes it).
  void capture() {
    s.silent = 0;
    mes = std::tmpfile();
    s.meu = mes;
  }
  std::string messages() {
    std::fflush(mes);
    std::rewind(mes);
    std::string t;
    char buf[512];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, mes)) > 0) t.append(buf, got);
    return t;
  }
  void solve_only() {
    s.o8qpdu_setup();
    s.o8qpdu_solve();
    s.o8qpdu_results();
  }
};

// J^T N = (R over 0) for the working set the solve ended with.
void expect_factors_match_working_set(Optimizer& s) {
  const int nv = s.qpnvar;
  std::vector<double> v(nv + 1);
  for (int j = 1; j <= s.qpnact; ++j) {
    s.o8qpdu_normal(s.o8qpdu_ai[j], v.data());
    for (int i = 1; i <= nv; ++i) {
      double jtn = 0;
      for (int k = 1; k <= nv; ++k) jtn += s.qpjmat[k][i] * v[k];
      ASSERT_NEAR(jtn, i <= j ? s.qprmat[i][j] : 0.0, 1e-10) << "(" << i << "," << j << ")";
    }
  }
}

int count(const std::string& text, const std::string& what) {
  int c = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++c;
  return c;
}

Instance base(int n, int nlin) {
  Instance in;
  in.n = n;
  in.nlin = nlin;
  in.equality.assign(n + nlin + 1, 0);
  in.grad.assign(nlin + 1, Vec(n + 1, 0.0));
  in.a.assign(n + 1, Vec(n + 1, 0.0));
  for (int i = 1; i <= n; ++i) in.a[i][i] = 1;
  in.gradf.assign(n + 1, 0.0);
  in.xsc.assign(n + 1, 1.0);
  return in;
}

// ---------------------------------------------------------------------------
// Independent solution of the extended QP by enumerating active sets.
// ---------------------------------------------------------------------------

struct Oracle {
  int nv = 0;
  Mat G;
  Vec g0;
  Mat eq, in;     // constraint rows (0-based, length nv)
  Vec beq, bin;   // constants: row.x + b = 0 / >= 0
  std::vector<int> eq_side, in_side;  // side number, 0 for a slack bound
  Vec x, lam, mu;

  explicit Oracle(const Instance& q) {
    const int n = q.n, nr = static_cast<int>(q.active.size());
    nv = nr + n;
    double sumsq = 0;
    for (int i = 1; i <= n; ++i)
      for (int j = i; j <= n; ++j) sumsq += q.a[i][j] * q.a[i][j];
    const double sigma = sumsq / n;
    G.assign(nv, Vec(nv, 0.0));
    for (int i = 0; i < nr; ++i) G[i][i] = sigma;
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) {
        double h = 0;
        for (int k = 1; k <= n; ++k) h += q.a[k][i] * q.a[k][j];
        G[nr + i - 1][nr + j - 1] = h;
      }
    g0.assign(nv, 0.0);
    for (int i = 0; i < nr; ++i) g0[i] = q.tauqp;
    for (int i = 1; i <= n; ++i) g0[nr + i - 1] = q.scf * q.gradf[i];
    for (int i = 0; i < nr; ++i) {
      const Side& sd = q.active[i];
      const int k = (sd.c + 1) / 2;
      Vec g(n, 0.0);
      if (k <= n) {
        g[k - 1] = q.xsc[k];
      } else {
        for (int r = 1; r <= n; ++r) g[r - 1] = q.grad[k - n][r];
      }
      Vec row(nv, 0.0);
      if (q.equality[k]) {
        row[i] = sd.res > 0 ? -1 : 1;
        for (int r = 0; r < n; ++r) row[nr + r] = g[r];
        eq.push_back(row);
        beq.push_back(sd.res);
        eq_side.push_back(sd.c);
      } else {
        row[i] = 1;
        const double sg = sd.c % 2 == 1 ? 1 : -1;
        for (int r = 0; r < n; ++r) row[nr + r] = sg * g[r];
        in.push_back(row);
        bin.push_back(sd.res);
        in_side.push_back(sd.c);
      }
      Vec sb(nv, 0.0);
      sb[i] = 1;
      in.push_back(sb);
      bin.push_back(0);
      in_side.push_back(0);
    }
    solve();
  }

  static bool linsolve(Mat m, Vec b, Vec& out) {
    const int k = static_cast<int>(b.size());
    for (int c = 0; c < k; ++c) {
      int piv = c;
      for (int r = c + 1; r < k; ++r)
        if (std::fabs(m[r][c]) > std::fabs(m[piv][c])) piv = r;
      if (std::fabs(m[piv][c]) < 1e-11) return false;
      std::swap(m[piv], m[c]);
      std::swap(b[piv], b[c]);
      for (int r = c + 1; r < k; ++r) {
        const double f = m[r][c] / m[c][c];
        for (int j = c; j < k; ++j) m[r][j] -= f * m[c][j];
        b[r] -= f * b[c];
      }
    }
    out.assign(k, 0.0);
    for (int r = k - 1; r >= 0; --r) {
      double v = b[r];
      for (int j = r + 1; j < k; ++j) v -= m[r][j] * out[j];
      out[r] = v / m[r][r];
    }
    return true;
  }

  void solve() {
    const int ne = static_cast<int>(eq.size()), ni = static_cast<int>(in.size());
    for (unsigned mask = 0; mask < (1u << ni); ++mask) {
      std::vector<int> act;
      for (int i = 0; i < ni; ++i)
        if (mask & (1u << i)) act.push_back(i);
      const int na = static_cast<int>(act.size());
      const int k = nv + ne + na;
      Mat m(k, Vec(k, 0.0));
      Vec b(k, 0.0);
      for (int i = 0; i < nv; ++i) {
        for (int j = 0; j < nv; ++j) m[i][j] = G[i][j];
        b[i] = -g0[i];
        for (int e = 0; e < ne; ++e) m[i][nv + e] = -eq[e][i];
        for (int a = 0; a < na; ++a) m[i][nv + ne + a] = -in[act[a]][i];
      }
      for (int e = 0; e < ne; ++e) {
        for (int j = 0; j < nv; ++j) m[nv + e][j] = eq[e][j];
        b[nv + e] = -beq[e];
      }
      for (int a = 0; a < na; ++a) {
        for (int j = 0; j < nv; ++j) m[nv + ne + a][j] = in[act[a]][j];
        b[nv + ne + a] = -bin[act[a]];
      }
      Vec sol;
      if (!linsolve(m, b, sol)) continue;
      bool ok = true;
      for (int a = 0; a < na && ok; ++a) ok = sol[nv + ne + a] >= -1e-10;
      for (int i = 0; i < ni && ok; ++i) {
        double v = bin[i];
        for (int j = 0; j < nv; ++j) v += in[i][j] * sol[j];
        ok = v >= -1e-10;
      }
      if (!ok) continue;
      x.assign(sol.begin(), sol.begin() + nv);
      lam.assign(sol.begin() + nv, sol.begin() + nv + ne);
      mu.assign(ni, 0.0);
      for (int a = 0; a < na; ++a) mu[act[a]] = sol[nv + ne + a];
      return;
    }
    ADD_FAILURE() << "no KKT point found";
  }
};

Instance random_instance(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1, 1), pos(0.5, 2);
  const int n = 1 + static_cast<int>(rng() % 4);
  const int nlin = static_cast<int>(rng() % 4);
  Instance in = base(n, nlin);
  for (int k = 1; k <= n + nlin; ++k)
    in.equality[k] = rng() % 10 < (k > n ? 3u : 1u);
  for (int i = 1; i <= n; ++i) {
    in.a[i][i] = pos(rng);
    for (int j = i + 1; j <= n; ++j) in.a[i][j] = 0.5 * u(rng);
    in.gradf[i] = 2 * u(rng);
    in.xsc[i] = pos(rng);
  }
  for (int j = 1; j <= nlin; ++j)
    for (int i = 1; i <= n; ++i) in.grad[j][i] = u(rng);
  const double taus[] = {0.05, 0.5, 5, 50};
  in.tauqp = taus[rng() % 4];
  in.scf = rng() % 3 == 0 ? 0.5 : 1.0;
  std::vector<Side> eqs, ineqs;
  for (int k = 1; k <= n + nlin; ++k) {
    if (eqs.size() + ineqs.size() == 4) break;
    if (rng() % 10 < 4) continue;
    if (in.equality[k]) {
      eqs.push_back({2 * k - 1, u(rng)});
    } else {
      ineqs.push_back({2 * k - static_cast<int>(rng() % 2), u(rng)});
    }
  }
  std::shuffle(ineqs.begin(), ineqs.end(), rng);
  in.active = eqs;
  in.active.insert(in.active.end(), ineqs.begin(), ineqs.end());
  return in;
}

}  // namespace

// The solution of the extended QP, compared with an independent solution by
// enumeration of active sets, and the optimality conditions checked on what
// the solver returns: the Lagrangian gradient equals -H d (stationarity in d),
// the slack condition tauqp + sigma*s_i >= coefficient*multiplier with
// equality for a positive slack, feasibility, signs and complementarity;
// and the objective value the solver tracks for its stall test.
TEST(DualQp, SolutionsMatchEnumeratedActiveSets) {
  std::mt19937 rng(31337);
  int with_slack = 0, with_equality = 0;
  for (int trial = 0; trial < 600; ++trial) {
    const Instance in = random_instance(rng);
    Qp q(in);
    q.solve_only();
    Optimizer& s = q.s;
    SCOPED_TRACE("trial " + std::to_string(trial));
    ASSERT_EQ(s.qpterm, 1);
    ASSERT_NO_FATAL_FAILURE(expect_factors_match_working_set(s));
    Oracle o(in);
    const int nr = s.nr, n = s.n;
    for (int i = 1; i <= nr + n; ++i)
      ASSERT_NEAR(s.o8qpdu_xd[i], o.x[i - 1], 1e-8 * (1 + std::fabs(o.x[i - 1])));
    for (int i = 1; i <= n; ++i) ASSERT_EQ(s.d[i], s.o8qpdu_xd[nr + i]);
    // The objective tracked along the steps counts every step with the
    // entering multiplier after it, i.e. t^2*zn (> 0) more than the exact
    // change: it never lies below the objective at x.
    double qx = 0;
    for (int i = 0; i < nr + n; ++i) {
      qx += o.g0[i] * o.x[i];
      for (int j = 0; j < nr + n; ++j) qx += 0.5 * o.x[i] * o.G[i][j] * o.x[j];
    }
    ASSERT_GE(s.qprun.f, qx - 1e-9 * (1 + std::fabs(qx)));

    // Multipliers of the constraint sides.
    for (size_t e = 0; e < o.eq.size(); ++e)
      ASSERT_NEAR(s.u[o.eq_side[e]], o.lam[e], 1e-7 * (1 + std::fabs(o.lam[e])));
    for (size_t i = 0; i < o.in.size(); ++i) {
      if (o.in_side[i] == 0) continue;
      ASSERT_NEAR(s.u[o.in_side[i]], o.mu[i], 1e-7 * (1 + std::fabs(o.mu[i])));
      ASSERT_GE(s.u[o.in_side[i]], 0.0);
    }

    // Stationarity in d: scf*gradf - sum (u_lo - u_hi) grad = -H d.
    for (int i = 1; i <= n; ++i) {
      double hd = 0;
      for (int j = 1; j <= n; ++j) hd += o.G[nr + i - 1][nr + j - 1] * s.d[j];
      ASSERT_NEAR(s.qpnormal[i], -hd, 1e-8);
    }
    double ln = 0;
    for (int i = 1; i <= n; ++i) ln += s.qpnormal[i] * s.qpnormal[i];
    ASSERT_NEAR(s.b2n, std::sqrt(ln) / s.scf, 1e-12);

    double sl = 0;
    for (int i = 1; i <= nr; ++i) {
      const double si = s.o8qpdu_xd[i];
      sl += std::fabs(si);
      ASSERT_GE(si, -1e-12);
      const int c = s.aalist[i];
      const int k = (c + 1) / 2;
      const double coef = in.equality[k] ? (in.active[i - 1].res > 0 ? -1 : 1) : 1;
      const double lhs = s.tauqp + o.G[i - 1][i - 1] * si;
      ASSERT_LE(coef * s.u[c], lhs + 1e-8);
      if (si > 1e-8) {
        ASSERT_NEAR(coef * s.u[c], lhs, 1e-7);
        ++with_slack;
      }
      if (in.equality[k]) ++with_equality;
    }
    ASSERT_DOUBLE_EQ(s.infeas, sl);
    // Linearised constraints with their slacks: equalities hold, active
    // inequalities with a positive multiplier hold with equality.
    for (size_t e = 0; e < o.eq.size(); ++e) {
      double v = o.beq[e];
      for (int j = 0; j < nr + n; ++j) v += o.eq[e][j] * s.o8qpdu_xd[j + 1];
      ASSERT_NEAR(v, 0.0, 1e-9);
    }
    for (size_t i = 0; i < o.in.size(); ++i) {
      double v = o.bin[i];
      for (int j = 0; j < nr + n; ++j) v += o.in[i][j] * s.o8qpdu_xd[j + 1];
      ASSERT_GE(v, -1e-9);
      if (o.in_side[i] != 0 && s.u[o.in_side[i]] > 1e-8) {
        ASSERT_NEAR(v, 0.0, 1e-9);
      }
    }
  }
  // The sample exercises slacks that absorb violations and equalities.
  EXPECT_GT(with_slack, 50);
  EXPECT_GT(with_equality, 50);
}

// A slack-bound multiplier reaches zero exactly when the entering
// constraint is met (t1 = t2): the bound leaves the working set from the
// front, which rotates J, and the constraint is then added with J^T*normal
// taken after that rotation; the next side is added on top of the result.
// Inequality phase: lower bound of x2 (res -2, tauqp 2), then a linear
// constraint on x1.  Equality phase: equality side 3 (gradient 1, res -2,
// tauqp 2) frees slack 1 at t = 2, then the upper side 6 (gradient 1,
// res 1) enters: d = 1 with slack 1 for the equality (u = 3, u[6] = 2).
TEST(DualQp, DeletionJustBeforeAnAddition) {
  struct Case {
    const char* what;
    int n, nlin, equality;  // restriction that is an equality (0: none)
    Vec grad1, grad2;       // gradient columns of the linear constraints
    std::vector<Side> active;
    Vec x;                  // QP point (slacks, then d)
    std::vector<std::pair<int, double>> u;
  } cases[] = {
      {"inequality", 2, 1, 0, {0, 1, 0}, {}, {{3, -2.0}, {5, -1.0}}, {0, 0, 1, 2},
       {{3, 2.0}, {5, 1.0}}},
      {"equality", 1, 2, 2, {0, 1}, {0, 1}, {{3, -2.0}, {6, 1.0}}, {1, 0, 1},
       {{3, 3.0}, {6, 2.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Instance in = base(c.n, c.nlin);
    if (c.equality) in.equality[c.equality] = 1;
    in.grad[1] = c.grad1;
    if (c.nlin > 1) in.grad[2] = c.grad2;
    in.tauqp = 2;
    in.active = c.active;
    Qp q(in);
    q.solve_only();
    Optimizer& s = q.s;
    EXPECT_EQ(s.qpterm, 1);
    for (size_t i = 0; i < c.x.size(); ++i)
      EXPECT_NEAR(s.o8qpdu_xd[i + 1], c.x[i], 1e-14) << i + 1;
    for (const auto& [side, val] : c.u) EXPECT_NEAR(s.u[side], val, 1e-14) << side;
    expect_factors_match_working_set(s);
  }
}

// A solve that fails part way hands its current point to the exit
// processing, and its multipliers must belong to that point.  Equality 1
// (side 3, gradient 1, res 0.5) enters with multiplier 0.5; equality 2
// (side 5, zero gradient, res 0) first frees its slack by a step in dual
// space only, which removes slack bound 2 from the middle of the working
// set, and then takes a step of length zero, which stalls (qpstallmax = 0).
// The multiplier of equality 1 is 0.5, so the Lagrangian gradient
// 1 - 0.5 equals -H d = 0.5.
TEST(DualQp, FailedSolveKeepsMultipliersOfItsPoint) {
  Instance in = base(1, 2);
  in.equality[2] = in.equality[3] = 1;
  in.grad[1][1] = 1;
  in.gradf[1] = 1;
  in.active = {{3, 0.5}, {5, 0.0}};
  Qp q(in);
  Optimizer& s = q.s;
  s.qpstallmax = 0;
  q.solve_only();
  EXPECT_EQ(s.qpterm, -3);
  EXPECT_EQ(s.qpnact, 2);
  EXPECT_DOUBLE_EQ(s.d[1], -0.5);
  EXPECT_DOUBLE_EQ(s.u[3], 0.5);
  EXPECT_DOUBLE_EQ(s.u[5], 1.0);  // the entering equality's multiplier
  EXPECT_DOUBLE_EQ(s.qpnormal[1], 0.5);
}

// A degenerate addition: with the dependence threshold qprmax*epsmac raised
// to 10, linear constraint A (side 3, gradient 1, res -2) counts as
// dependent on the working set whenever it is added, while B (side 5,
// gradient 100, res -1) does not.  A's first partial step removes its slack
// bound; the degenerate full step then restores point, multipliers and the
// list of the last addition, and J and R are rebuilt for that list.  B is
// added, A is tried once more and excluded again, and the solve ends with
// the violation of A left (message 10).
TEST(DualQp, DegenerateAdditionRestoresListAndFactors) {
  Instance in = base(1, 2);
  in.grad[1][1] = 1;
  in.grad[2][1] = 100;
  in.tauqp = 0.1;
  in.active = {{3, -2.0}, {5, -1.0}};
  Qp q(in);
  Optimizer& s = q.s;
  q.capture();
  s.o8qpdu_setup();
  s.epsmac = 10;
  s.tolmac = 1e-300;
  s.qpstallmax = 1000;
  s.o8qpdu_solve();
  s.o8qpdu_results();
  EXPECT_EQ(s.qpterm, 1);
  ASSERT_EQ(s.qpnact, 3);
  EXPECT_EQ(s.o8qpdu_ai[1], 1);
  EXPECT_EQ(s.o8qpdu_ai[2], 2);
  EXPECT_EQ(s.o8qpdu_ai[3], 4);
  expect_factors_match_working_set(s);
  // B holds with equality, A's slack stays 0.
  EXPECT_NEAR(s.o8qpdu_xd[1], 0.0, 1e-15);
  EXPECT_NEAR(s.o8qpdu_xd[2], 0.0, 1e-15);
  EXPECT_NEAR(s.d[1], 0.01, 1e-15);
  EXPECT_NEAR(s.u[5], 1e-4, 1e-18);  // H d = 100 u
  const std::string m = q.messages();
  EXPECT_EQ(count(m, "degeneracy in dual QP\n"), 2);
  EXPECT_NE(m.find("restr. 3 to be added\nnew rii= 1.41421356237309"), std::string::npos);
  EXPECT_NE(m.find("length of current working set=1\nworking set\n   2 \n"
                   "primal feasibility violation is= -2.000000000000000e+00\n"),
            std::string::npos);
  EXPECT_EQ(count(m, "QPsolver did not complete, try d anyway, may fail\n"), 1);
}

// Without active constraints the direction is the quasi-Newton step.
TEST(DualQp, NoActiveConstraintsGivesTheQuasiNewtonStep) {
  Instance in = base(3, 0);
  in.a = {{0, 0, 0, 0}, {0, 2, 0.5, -1}, {0, 0, 1.5, 0.25}, {0, 0, 0, 0.75}};
  in.gradf = {0, 0.3, -0.2, 0.1};
  in.scf = 0.5;
  Qp q(in);
  q.s.o8qpdu();
  Optimizer& s = q.s;
  EXPECT_EQ(s.qpterm, 1);
  EXPECT_EQ(s.qprun.eps, 0.0);
  EXPECT_EQ(s.infeas, 0.0);
  EXPECT_EQ(s.accinf[1][30], 1.0);
  // H d = -scf*gradf with H = a^T a.
  for (int i = 1; i <= 3; ++i) {
    double hd = 0;
    for (int j = 1; j <= 3; ++j)
      for (int k = 1; k <= 3; ++k) hd += s.a[k][i] * s.a[k][j] * s.d[j];
    EXPECT_NEAR(hd, -0.5 * in.gradf[i], 1e-14);
  }
  EXPECT_LT(s.dirder, 0.0);
}

// A diagonal element below sqrt(rho1)*10*max|a_ii| is raised in a itself; a
// second call starts from the raised factor and gives the same direction.
TEST(DualQp, RaisedDiagonalStaysInTheFactor) {
  Instance in = base(2, 0);
  in.a[2][2] = 1e-8;
  in.a[1][2] = 0.5;
  in.gradf = {0, 0, -1e-2};
  Qp q(in);
  Optimizer& s = q.s;
  const double floor = std::sqrt(s.rho1) * 10;
  s.o8qpdu();
  EXPECT_EQ(s.a[2][2], floor);
  EXPECT_EQ(s.a[1][1], 1.0);
  EXPECT_EQ(s.a[1][2], 0.5);
  // The QP point solves a^T a x = -gradf with the raised element.
  EXPECT_NEAR(s.o8qpdu_xd[2], 1e-2 / (floor * floor), 1e-6);
  EXPECT_NEAR(s.o8qpdu_xd[1], -0.5 * s.o8qpdu_xd[2], 1e-6);
  const double x1 = s.o8qpdu_xd[1], x2 = s.o8qpdu_xd[2];
  s.o8qpdu();
  EXPECT_EQ(s.a[2][2], floor);
  EXPECT_EQ(s.o8qpdu_xd[1], x1);
  EXPECT_EQ(s.o8qpdu_xd[2], x2);
}

// An active lower bound that the unconstrained minimiser violates: with a
// large tauqp the linearised bound holds, with a small one a slack absorbs
// part of the violation.  Here H = 1, sigma = 1, gradf = 1, res = 0.
TEST(DualQp, ViolatedBoundEntersOrIsRelaxed) {
  struct Case {
    double tauqp, d, slack, u;
  } cases[] = {{10, 0, 0, 1}, {0.25, -0.375, 0.375, 0.625}};
  for (const Case& c : cases) {
    Instance in = base(1, 0);
    in.gradf[1] = 1;
    in.tauqp = c.tauqp;
    in.active = {{1, 0.0}};
    Qp q(in);
    q.solve_only();
    EXPECT_EQ(q.s.qpterm, 1);
    EXPECT_NEAR(q.s.d[1], c.d, 1e-14) << c.tauqp;
    EXPECT_NEAR(q.s.o8qpdu_xd[1], c.slack, 1e-14) << c.tauqp;
    EXPECT_NEAR(q.s.u[1], c.u, 1e-14) << c.tauqp;
    EXPECT_EQ(q.s.u[2], 0.0);
  }
}

// Three equalities already satisfied by the start point give three steps of
// length zero, at a negative objective (-50).  The solve stalls when the
// count of such steps in a row exceeds qpstallmax.
TEST(DualQp, StallCounterEndsTheSolve) {
  struct Case {
    int stallmax, qpterm;
  } cases[] = {{2, -3}, {3, 1}};
  for (const Case& c : cases) {
    Instance in = base(4, 3);
    in.gradf = {0, 10, 0, 0, 0};
    for (int j = 1; j <= 3; ++j) {
      in.equality[4 + j] = 1;
      in.grad[j][j + 1] = 1;
      in.active.push_back({2 * (4 + j) - 1, 0.0});
    }
    Qp q(in);
    q.capture();
    q.s.qpstallmax = c.stallmax;
    q.solve_only();
    EXPECT_EQ(q.s.qpterm, c.qpterm) << c.stallmax;
    EXPECT_EQ(count(q.messages(), "dual qp: no increase in primal objective: terminate\n"),
              c.qpterm == -3 ? 1 : 0);
  }
}

// A stalled solve still delivers its direction when that is a descent
// direction: qpterm stays -3, column 30 records -2.
TEST(DualQp, StalledSolveReturnsItsDirection) {
  Instance in = base(4, 3);
  in.gradf = {0, 1, 0, 0, 0};
  for (int j = 1; j <= 3; ++j) {
    in.equality[4 + j] = 1;
    in.grad[j][j + 1] = 1;
    in.active.push_back({2 * (4 + j) - 1, 0.0});
  }
  Qp q(in);
  q.s.qpstallmax = 1;
  q.s.o8qpdu();
  EXPECT_EQ(q.s.qpterm, -3);
  EXPECT_EQ(q.s.accinf[1][30], -2.0);
  EXPECT_EQ(q.s.d[1], -1.0);
  EXPECT_EQ(q.s.dirder, -1.0);
}

// With Omega = epsmac/tolmac = 1 every step of length 1 or more counts as
// infinite.  One violated linear inequality (gradient 1, res = -5).
// The same exit in the equality phase: an equality whose residual needs a
// step of 5 > Omega = 1.
TEST(DualQp, InfiniteStepInTheEqualityPhase) {
  Instance in = base(1, 1);
  in.grad[1][1] = 1;
  in.gradf[1] = -1;
  in.equality[2] = 1;
  in.active = {{3, -5.0}};
  Qp q(in);
  q.capture();
  q.s.tolmac = q.s.epsmac;
  q.s.o8qpdu_setup();
  q.s.o8qpdu_solve();
  EXPECT_EQ(q.s.qpterm, -2);
  EXPECT_EQ(q.s.qpnact, 1);  // the slack bound only: the equality never entered
  EXPECT_EQ(q.messages(), "step=1\ndual QP seemingly infeasible \ntheoretically impossible\n");
}

TEST(DualQp, InfiniteStepFailsWithCodeMinusTwo) {
  Instance in = base(1, 1);
  in.grad[1][1] = 1;
  in.gradf[1] = -1;  // d = 1 at the start: still a descent direction
  in.tauqp = 10;
  in.active = {{3, -5.0}};
  Qp q(in);
  Optimizer& s = q.s;
  q.capture();
  s.tolmac = s.epsmac;
  s.upsi = 5;
  s.slack[3] = 42;  // left over from an earlier call
  s.o8qpdu();
  EXPECT_EQ(s.qpterm, -2);
  EXPECT_EQ(s.accinf[1][30], -2.0);
  EXPECT_EQ(s.d[1], 1.0);
  EXPECT_EQ(s.slack[3], 0.0);  // the slack of this solve
  // Binding side with a small slack and u = 0 <= w: weight w + 2 tau.
  EXPECT_DOUBLE_EQ(s.w[3], 1.2);
  EXPECT_DOUBLE_EQ(s.psi, 1.2 * 5);
  EXPECT_EQ(s.lastch, 1);
  EXPECT_DOUBLE_EQ(s.dirder, -1 - 1.2);
  EXPECT_EQ(q.messages(), "step=1\ndual QP seemingly infeasible \ntheoretically impossible\n");
}

// No descent direction after any solve: tauqp is raised until it reaches
// its limit, then qpterm = -1 and d = 0, with message 18 before message 5.
TEST(DualQp, TauqpAtItsLimitGivesNoDirection) {
  Instance in = base(1, 1);
  in.grad[1][1] = 1;
  in.gradf[1] = 1;
  in.tauqp = 10;
  in.active = {{3, -5.0}};
  Qp q(in);
  Optimizer& s = q.s;
  q.capture();
  s.tolmac = s.epsmac;
  s.upsi = 5;
  s.o8qpdu();
  EXPECT_EQ(s.qpterm, -1);
  EXPECT_EQ(s.d[1], 0.0);
  EXPECT_EQ(s.ddnorm, 0.0);
  EXPECT_EQ(s.accinf[1][30], -1.0);
  EXPECT_EQ(s.accinf[1][31], s.tauqp);
  EXPECT_EQ(s.tauqp, 1e8);
  const std::string m = q.messages();
  EXPECT_EQ(count(m, "since no direction of descent has been obtained\n"), 8);
  const std::string tail =
      "since no direction of descent has been obtained\n"
      "qpterm<0: no dir. of. desc., tauqp max\n";
  ASSERT_GE(m.size(), tail.size());
  EXPECT_EQ(m.substr(m.size() - tail.size()), tail);
}

// A slack that keeps most of the violation: tauqp is raised and the solve
// repeated until the QP removes enough of it; at the limit message 17 is
// followed by message 5.  One violated linear inequality, gradf = 0, H = 1:
// the slack is (5 - tauqp)/2 while tauqp < 5.
TEST(DualQp, LargeRemainingSlackRaisesTauqp) {
  struct Case {
    double taumax;
    int qpterm, raised;
  } cases[] = {{1e8, 1, 3}, {0.05, -1, 0}};
  for (const Case& c : cases) {
    Instance in = base(1, 1);
    in.grad[1][1] = 1;
    in.tauqp = 0.01;
    in.active = {{3, -5.0}};
    Qp q(in);
    Optimizer& s = q.s;
    q.capture();
    s.upsi = 5;
    s.taumax = c.taumax;
    s.o8qpdu();
    EXPECT_EQ(s.qpterm, c.qpterm) << c.taumax;
    double tq = 0.01;
    for (int i = 0; i < c.raised; ++i) tq *= 10;
    EXPECT_EQ(s.tauqp, tq) << c.taumax;
    const std::string m = q.messages();
    EXPECT_EQ(count(m, "and incompatibility large\n"), c.qpterm == 1 ? 3 : 1);
    EXPECT_EQ(count(m, "qpterm<0: no dir. of. desc., tauqp max\n"), c.qpterm == 1 ? 0 : 1);
    if (c.qpterm == 1) {
      EXPECT_EQ(s.infeas, 0.0);
      EXPECT_EQ(s.slack[3], 0.0);
      EXPECT_DOUBLE_EQ(s.u[3], 5.0);
      EXPECT_EQ(s.d[1], 4.0);  // cut to bbeta*(|x| + 1)
      EXPECT_LT(s.dirder, 0.0);
    } else {
      EXPECT_EQ(s.d[1], 0.0);
      for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(s.u[i], 0.0);
        EXPECT_EQ(s.slack[i], 0.0);
      }
    }
  }
}

// At a point that satisfies the optimality conditions the call returns d = 0
// and optite = 3 before any weight changes.  The active lower bound carries
// the gradient (u = 1); the inactive general constraint would otherwise have
// its weight lowered.
TEST(DualQp, OptimalityShortcutLeavesTheWeights) {
  Instance in = base(1, 1);
  in.gradf[1] = 1;
  in.grad[1][1] = 1;
  in.tauqp = 10;
  in.active = {{1, 0.0}};
  Qp q(in);
  Optimizer& s = q.s;
  s.w[3] = s.w[4] = 5;
  s.dirder = 7;
  s.o8qpdu();
  EXPECT_EQ(s.optite, 3.0f);
  EXPECT_EQ(s.qpterm, 1);
  EXPECT_EQ(s.d[1], 0.0);
  EXPECT_EQ(s.ddnorm, 0.0);
  EXPECT_EQ(s.dirder, 0.0);
  EXPECT_EQ(s.w[3], 5.0);
  EXPECT_EQ(s.w[4], 5.0);
  EXPECT_EQ(s.lastch, 0);
}

// A general constraint with a zero gradient: message 8, and its slack is
// left out of the slack sum of the exit processing.
TEST(DualQp, ZeroGradientConstraintIsReported) {
  Instance in = base(1, 1);
  in.gradf[1] = -1;
  in.active = {{3, 0.5}};
  Qp q(in);
  q.capture();
  q.s.o8qpdu_setup();
  EXPECT_EQ(q.s.o8qpdu_mult[1], 0.0);
  EXPECT_EQ(q.messages(),
            "step=1\nsome constraint has gradient equal to zero \n"
            "resulting d may be no direction of descent\n");
}

// More equalities in the working set than variables.
TEST(DualQp, MoreEqualitiesThanVariables) {
  Instance in = base(1, 3);
  in.gradf[1] = 1;
  for (int j = 1; j <= 3; ++j) {
    in.equality[1 + j] = 1;
    in.grad[j][1] = j;
    in.active.push_back({2 * (1 + j) - 1, 0.5 * j});
  }
  Qp q(in);
  q.solve_only();
  EXPECT_EQ(q.s.qpterm, 1);
  Oracle o(in);
  for (int i = 1; i <= 4; ++i) EXPECT_NEAR(q.s.o8qpdu_xd[i], o.x[i - 1], 1e-9);
}

// The main iteration keeps its working set in the order of entry, which may
// put an inequality ahead of an equality; the QP numbers its slacks
// equalities first on its own.  Both orders of one working set give the same
// direction, multipliers and slack of every side.
TEST(DualQp, WorkingSetOrderDoesNotMatter) {
  Instance in = base(2, 2);
  in.gradf = {0, 1, -2};
  in.equality[3] = 1;
  in.grad[1] = {0, 1, 1};
  in.grad[2] = {0, 1, -1};
  // Violations large enough that the slacks take part of them.
  const Side eq = {5, -5}, ineq = {7, -4}, bound = {1, -0.25};
  Instance mixed = in;
  mixed.active = {ineq, eq, bound};
  in.active = {eq, ineq, bound};
  Qp a(in), b(mixed);
  a.s.upsi = b.s.upsi = 100;
  a.s.o8qpdu();
  b.s.o8qpdu();
  EXPECT_EQ(a.s.qpterm, 1);
  EXPECT_EQ(b.s.qpterm, a.s.qpterm);
  for (int i = 1; i <= 2; ++i) EXPECT_NEAR(b.s.d[i], a.s.d[i], 1e-14);
  for (int k = 1; k <= 2 * a.s.nres; ++k) {
    EXPECT_NEAR(b.s.u[k], a.s.u[k], 1e-14) << k;
    EXPECT_NEAR(b.s.slack[k], a.s.slack[k], 1e-14) << k;
  }
  EXPECT_GT(a.s.slack[5], 0.1);
  EXPECT_GT(a.s.slack[7], 0.1);
  EXPECT_NE(a.s.slack[5], a.s.slack[7]);
}

// Every step of a solve counts against its step limit; beyond the limit the
// solve fails like a stalled one (qpterm -3) with its own message.  Three
// equalities take three steps.
TEST(DualQp, StepLimitEndsTheSolve) {
  struct Case {
    long long limit;
    int qpterm;
  } cases[] = {{2, -3}, {3, 1}};
  for (const Case& c : cases) {
    Instance in = base(4, 3);
    in.gradf = {0, 10, 0, 0, 0};
    for (int j = 1; j <= 3; ++j) {
      in.equality[4 + j] = 1;
      in.grad[j][j + 1] = 1;
      in.active.push_back({2 * (4 + j) - 1, 1.0});
    }
    Qp q(in);
    q.capture();
    q.s.o8qpdu_setup();
    EXPECT_EQ(q.s.qprun.step_limit, Optimizer::qp_step_limit(3, 3));
    q.s.qprun.step_limit = c.limit;
    q.s.o8qpdu_solve();
    EXPECT_EQ(q.s.qpterm, c.qpterm) << c.limit;
    EXPECT_EQ(count(q.messages(), "dual qp: step limit of one solve reached: terminate\n"),
              c.qpterm == -3 ? 1 : 0);
  }
}

// The host's interrupt check is called every qp_interrupt_interval steps of
// a solve, and what it throws leaves the solve.  70 equalities on two
// variables take at least 70 steps.
TEST(DualQp, InterruptCheckReachesTheSolve) {
  struct Stop {};
  for (bool interrupt : {false, true}) {
    const int m = 70;
    Instance in = base(2, m);
    in.gradf[1] = 1;
    for (int j = 1; j <= m; ++j) {
      in.equality[2 + j] = 1;
      in.grad[j][1] = 1;
      in.grad[j][2] = j;
      in.active.push_back({2 * (2 + j) - 1, 0.01 * j});
    }
    Qp q(in);
    int calls = 0;
    q.s.check_interrupt = [&] {
      ++calls;
      if (interrupt) throw Stop();
    };
    if (interrupt) {
      EXPECT_THROW(q.solve_only(), Stop);
      EXPECT_EQ(calls, 1);
    } else {
      q.solve_only();
      EXPECT_GE(calls, m / Optimizer::qp_interrupt_interval);
    }
  }
}

// ---------------------------------------------------------------------------
// Penalty weights.
// ---------------------------------------------------------------------------

// One restriction, a general inequality or equality; each row sets the
// side, its binding flag, residual, slack, multiplier and weight, and gives
// the weight of the first rule set (may decrease) and of the second (raises
// small-slack sides).  tau = 0.1, ny = 2, eps_QP = 0.
TEST(DualQpWeights, RuleSets) {
  struct Case {
    bool eq;
    int side;  // 3 lower, 4 upper
    int bind;
    double res, slack, u, w;
    double lowered, raised;
  } cases[] = {
      // not binding: 20 % lower, never below tau; second set leaves it
      {false, 3, 0, 0.5, 0, 0, 1.0, 0.8, 1.0},
      {false, 4, 0, 0.5, 0, 0, 0.11, 0.1, 0.11},
      {false, 3, 0, 0.5, 0, 0, 0.05, 0.1, 0.05},
      // binding, satisfied, no slack
      {false, 3, 1, 0.2, 0, 3, 1.0, 6.1, 6.1},
      {false, 3, 1, 0.2, 0, 0.5, 4.0, 2.25, 4.2},
      // binding, slack left: |u|
      {false, 4, 1, 0.2, 0.3, -2, 5.0, 2.0, 2.0},
      // binding, violated: the slack is compared with -res
      {false, 3, 1, -0.5, 0.4, 1, 1.0, 2.1, 1.2},
      {false, 3, 1, -0.5, 0.6, 1, 1.0, 1.0, 1.0},
      // equality: small slack
      {true, 3, 1, -0.5, 0.4, 1, 2.0, 2.1, 2.1},
      {true, 3, 1, -0.5, 0.4, 2.05, 2.0, 4.2, 2.2},
      {true, 3, 1, 0.5, 0.4, 3, 2.0, 6.1, 6.1},
      // equality: slack beyond |res|
      {true, 3, 1, 0.5, 0.6, -3, 2.0, 3.0, 3.0},
  };
  for (const Case& c : cases) {
    Instance in = base(1, 1);
    in.equality[2] = c.eq;
    in.grad[1][1] = 1;
    Qp q(in);
    Optimizer& s = q.s;
    s.qprun.eps = 0;
    for (int j = 1; j <= 4; ++j) {
      s.w[j] = 1;
      s.o8bind[j] = 0;
    }
    s.o8bind[c.side] = c.bind;
    s.res[c.side] = c.res;
    s.slack[c.side] = c.slack;
    s.u[c.side] = c.u;
    s.w[c.side] = c.w;
    s.o8qpdu_lower_weights();
    EXPECT_NEAR(s.w1[c.side], c.lowered, 1e-15) << c.side << " " << c.res << " " << c.u;
    s.o8qpdu_raise_weights();
    EXPECT_NEAR(s.w1[c.side], c.raised, 1e-15) << c.side << " " << c.res << " " << c.u;
  }
}

// Decreasing weights needs enough decrease since the start point and enough
// iterations since the last decrease: more than 4 for n <= 49, n div 10 up to
// 20 beyond.  No constraints are active, so the first rule set lowers every
// weight by 20 % and the second leaves them alone.
TEST(DualQpWeights, DecreaseNeedsSpacing) {
  struct Case {
    int n, since;
    double fdec;
    bool lowered;
  } cases[] = {
      {1, 4, 10, false}, {1, 5, 10, true},    {49, 5, 10, true},
      {60, 5, 10, false}, {60, 6, 10, true},  {200, 19, 10, false},
      {200, 20, 10, true}, {300, 20, 10, true}, {1, 5, 0.5, false},
  };
  for (const Case& c : cases) {
    Instance in = base(c.n, 0);
    for (int i = 1; i <= c.n; ++i) in.gradf[i] = 1;
    Qp q(in);
    Optimizer& s = q.s;
    s.itstep = 1 + c.since;
    s.lastdw = 1;
    s.fxst = c.fdec;
    s.fx = 0;
    s.o8qpdu();
    SCOPED_TRACE(std::to_string(c.n) + " " + std::to_string(c.since));
    EXPECT_EQ(s.qpterm, 1);
    EXPECT_DOUBLE_EQ(s.w[1], c.lowered ? 0.8 : 1.0);
    EXPECT_EQ(s.clow, c.lowered ? 2 : 1);
    EXPECT_EQ(s.lastdw, c.lowered ? s.itstep : 1);
    EXPECT_DOUBLE_EQ(s.eta, c.lowered && s.itstep / 10 < 2 ? 1.3 : 1.0);
    if (c.lowered) {
      EXPECT_DOUBLE_EQ(s.level, c.fdec / s.iterma);
    }
  }
}
