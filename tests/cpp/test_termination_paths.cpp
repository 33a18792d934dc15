// Small problems that reach the termination codes of the optimizer, each by
// the path named in its row, and what carries over between runs on one
// optimizer object.  The problems are quadratic programs with quadratic
// constraints made from a seed (a portable generator: the raw output of
// mt19937), on two or three variables, with box bounds on some variables,
// and up to three constraints that are equalities, one- or two-sided, and
// at times scaled copies of the one before.  The seeds were picked from a
// sweep over the family so that each row reaches its path.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "hs_problems.h"

namespace {

class Seeded {
 public:
  explicit Seeded(unsigned seed) : g_(seed) {}
  double unit() { return g_() / 4294967296.0; }
  double sym() { return 2 * unit() - 1; }
  int below(int k) { return static_cast<int>(g_() % static_cast<unsigned>(k)); }

 private:
  std::mt19937 g_;
};

using Matrix = std::vector<std::vector<double>>;

// 0.5 x'Mx + v'x and its gradient (x one-based).
double quad(const Matrix& M, const std::vector<double>& v, const double* x) {
  double q = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    q += v[i] * x[i + 1];
    for (size_t j = 0; j < v.size(); ++j) q += 0.5 * x[i + 1] * M[i][j] * x[j + 1];
  }
  return q;
}
void quad_grad(const Matrix& M, const std::vector<double>& v, const double* x, double* g) {
  for (size_t i = 0; i < v.size(); ++i) {
    g[i + 1] = v[i];
    for (size_t j = 0; j < v.size(); ++j) g[i + 1] += M[i][j] * x[j + 1];
  }
}

struct RandomQcqp : hs::Definition {
  Matrix Q;
  std::vector<double> c;
  std::vector<Matrix> P;
  std::vector<std::vector<double>> b;

  explicit RandomQcqp(unsigned seed) {
    Seeded r(seed);
    name = "qcqp";
    n = 2 + r.below(2);
    const size_t nn = static_cast<size_t>(n);
    Q.assign(nn, std::vector<double>(nn));
    c.resize(nn);
    for (size_t i = 0; i < nn; ++i)
      for (size_t j = i; j < nn; ++j) Q[i][j] = Q[j][i] = 2 * r.sym();
    for (size_t i = 0; i < nn; ++i) c[i] = 2 * r.sym();
    start.assign(nn + 1, 0);
    lower.assign(nn + 1, -hs::kNone);
    upper.assign(nn + 1, hs::kNone);
    for (int i = 1; i <= n; ++i) {
      start[i] = 3 * r.sym();
      if (r.unit() < 0.3) {
        lower[i] = -1 - r.unit();
        upper[i] = 1 + r.unit();
      }
    }
    nonlin = r.below(4);
    for (int j = 0; j < nonlin; ++j) {
      Matrix p(nn, std::vector<double>(nn));
      std::vector<double> bb(nn);
      for (size_t i = 0; i < nn; ++i)
        for (size_t k = i; k < nn; ++k) p[i][k] = p[k][i] = 0.5 * r.sym() * (r.unit() < 0.5);
      for (size_t i = 0; i < nn; ++i) bb[i] = r.sym();
      if (j > 0 && r.unit() < 0.3) {
        const double scale = 1 + r.below(3);
        p = P[j - 1];
        bb = b[j - 1];
        for (auto& row : p)
          for (double& v : row) v *= scale;
        for (double& v : bb) v *= scale;
      }
      P.push_back(p);
      b.push_back(bb);
      const double lo = -r.unit(), hi = r.unit();
      switch (r.below(4)) {
        case 0: con_lower.push_back(lo); con_upper.push_back(lo); break;
        case 1: con_lower.push_back(lo); con_upper.push_back(hs::kNone); break;
        case 2: con_lower.push_back(-hs::kNone); con_upper.push_back(hi); break;
        default: con_lower.push_back(lo); con_upper.push_back(hi); break;
      }
    }
  }
  double f(const double* x) const override { return quad(Q, c, x); }
  void grad(const double* x, double* g) const override { quad_grad(Q, c, x, g); }
  double con(int j, const double* x) const override { return quad(P[j - 1], b[j - 1], x); }
  void congrad(int j, const double* x, double* g) const override {
    quad_grad(P[j - 1], b[j - 1], x, g);
  }
};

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
// iteration falls back to the full QP; a repeated iteration that starts
// too far from feasibility restarts in the restoration phase.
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
