// The quasi-Newton update of the Hessian factor.
//
// The central check: after an update of kind 1, 2 or 3 the new factor R'
// satisfies R'^T R' = H + z z^T / (z^T s) - H s s^T H / (s^T H s) with H the
// old matrix and z the vector the update meant to use (y, the damped y, or
// the Pantoja-Mayne vector), built here from its definition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "state_support.h"

using rivulet::Optimizer;

namespace {

using Vector = std::vector<double>;  // one-based, element 0 unused
using Matrix = std::vector<Vector>;

struct State : statetest::SizedState {
  State(int n, int nlin = 0)
      : SizedState(n, nlin, 0, /*nstep=*/20, /*iterma=*/5) {
    s.silent = 1;
    s.epsmac = std::ldexp(1.0, -52);
    s.tolmac = std::ldexp(1.0, -1074);
    s.rho1 = 1e-10;
    s.matsc = 1;
    s.itstep = 1;
    s.nr = 0;
    s.ddnorm = 1;
    for (int i = 1; i <= n; ++i) {
      s.a[i][i] = 1;
      s.xsc[i] = 1;
    }
    for (int j = 1; j <= nlin; ++j) s.gresn[j] = 1;
  }
  int n() const { return s.n; }
  void set_step(const Vector& step, const Vector& y) {
    for (int i = 1; i <= n(); ++i) {
      s.difx[i] = step[i];
      s.gphi0[i] = 0.25 * i;
      s.gphi1[i] = s.gphi0[i] + y[i];
    }
  }
  Matrix hessian() {
    Matrix h(n() + 1, Vector(n() + 1, 0.0));
    for (int i = 1; i <= n(); ++i)
      for (int j = 1; j <= n(); ++j)
        for (int k = 1; k <= std::min(i, j); ++k) h[i][j] += s.a[k][i] * s.a[k][j];
    return h;
  }
  double col(int c) { return s.accinf[s.itstep][c]; }
};

double dot(const Vector& a, const Vector& b) {
  double t = 0;
  for (size_t i = 1; i < a.size(); ++i) t += a[i] * b[i];
  return t;
}

Vector times(const Matrix& h, const Vector& v) {
  Vector r(v.size(), 0.0);
  for (size_t i = 1; i < v.size(); ++i)
    for (size_t j = 1; j < v.size(); ++j) r[i] += h[i][j] * v[j];
  return r;
}

// The matrix the update should produce from H, s and the intended z.
Matrix intended(const Matrix& h, const Vector& s, const Vector& z) {
  Vector hs = times(h, s);
  double zs = dot(z, s), shs = dot(s, hs);
  Matrix r = h;
  for (size_t i = 1; i < s.size(); ++i)
    for (size_t j = 1; j < s.size(); ++j) r[i][j] += z[i] * z[j] / zs - hs[i] * hs[j] / shs;
  return r;
}

void expect_matrix_near(const Matrix& got, const Matrix& want, double tol, const char* what) {
  for (size_t i = 1; i < want.size(); ++i)
    for (size_t j = 1; j < want.size(); ++j)
      EXPECT_NEAR(got[i][j], want[i][j], tol * (1 + std::fabs(want[i][j])))
          << what << " at (" << i << "," << j << ")";
}

// A random upper triangular factor with a well-sized diagonal.
void random_factor(Optimizer& s, std::mt19937& gen) {
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  for (int i = 1; i <= s.n; ++i) {
    s.a[i][i] = 1 + std::fabs(u(gen));
    for (int j = i + 1; j <= s.n; ++j) s.a[i][j] = u(gen);
  }
}

}  // namespace

TEST(Bfgs, ZeroGradientDifferenceChangesNothing) {
  State z(3);
  Optimizer& s = z.s;
  std::mt19937 gen(1);
  random_factor(s, gen);
  Matrix before = z.hessian();
  z.set_step({0, 1, -1, 2}, {0, 0, 0, 0});
  for (int c = 27; c <= 29; ++c) s.accinf[1][c] = 7;
  s.silent = 0;
  s.meu = std::tmpfile();
  ASSERT_NE(s.meu, nullptr);
  s.o8bfgs();
  for (int c = 27; c <= 29; ++c) EXPECT_EQ(z.col(c), 0.0);
  expect_matrix_near(z.hessian(), before, 0, "factor");
  std::rewind(s.meu);
  char buf[256] = {0};
  size_t got = std::fread(buf, 1, sizeof buf - 1, s.meu);
  EXPECT_EQ(std::string(buf, got), "step=1\nno update since o8bfgs_dg=0\n");
  std::fclose(s.meu);
  s.meu = nullptr;
}

TEST(Bfgs, UnconstrainedUpdatesReproduceTheIntendedMatrix) {
  struct Case {
    const char* what;
    Vector step, y;
    double kind, ratio, thet;
    bool identity;  // R = I, else a random factor
  } cases[] = {
      // R = I, s = e1, y = 2 e1: plain BFGS, H' = diag(2, 1, 1).
      {"plain", {0, 1, 0, 0}, {0, 2, 0, 0}, 2, 2, 1, true},
      // y orthogonal to s: y^T s = 0 < 0.2, thet = 0.8 / (1 - 0).
      {"damped, orthogonal y", {0, 1, 0, 0}, {0, 0, 1, 0}, 3, 0.2, 0.8, true},
      // Negative curvature, thet = 0.8 / (1 + 1) = 0.4.
      {"damped, negative curvature", {0, 1, 0, 0}, {0, -1, 0.5, 0}, 3, 0.2, 0.4, true},
      {"plain, general factor", {0, 0.3, -0.7, 0.2}, {0, 0.9, -1.1, 0.6}, 2, -1, 1, false},
  };
  for (const Case& c : cases) {
    State z(3);
    Optimizer& s = z.s;
    std::mt19937 gen(3);
    if (!c.identity) random_factor(s, gen);
    Matrix h = z.hessian();
    z.set_step(c.step, c.y);
    s.o8bfgs();
    EXPECT_EQ(z.col(27), c.kind) << c.what;
    EXPECT_NEAR(z.col(29), c.thet, 1e-15) << c.what;
    Vector hs = times(h, c.step);
    double den1 = dot(c.step, hs);
    if (c.ratio >= 0) {
      EXPECT_NEAR(z.col(28), c.ratio, 1e-15) << c.what;
    }
    // The intended vector: y, or y damped towards H s.
    Vector want = c.y;
    for (size_t i = 1; i < want.size(); ++i) want[i] = (1 - c.thet) * hs[i] + c.thet * c.y[i];
    EXPECT_NEAR(z.col(28), dot(want, c.step) / den1, 1e-14) << c.what;
    Matrix got = z.hessian();
    expect_matrix_near(got, intended(h, c.step, want), 1e-13, c.what);
    // Secant condition.
    Vector gs = times(got, c.step);
    for (size_t i = 1; i < want.size(); ++i) EXPECT_NEAR(gs[i], want[i], 1e-13) << c.what;
  }
  // The worked case exactly: diag(2, 1, 1).
  State z(3);
  z.set_step({0, 1, 0, 0}, {0, 2, 0, 0});
  z.s.o8bfgs();
  Matrix want(4, Vector(4, 0.0));
  want[1][1] = 2;
  want[2][2] = want[3][3] = 1;
  expect_matrix_near(z.hessian(), want, 1e-15, "diag(2, 1, 1)");
}

TEST(Bfgs, BadlyConditionedFactorsAreReset) {
  struct Case {
    const char* what;
    double a11, a22;
    Vector step, y;
  } cases[] = {
      // Smallest diagonal modulus 0: acond = epsmac / tolmac, no division.
      {"singular old factor", 1, 0, {0, 1, 0}, {0, 1, 0}},
      {"zero step", 1, 1, {0, 0, 0}, {0, 1, 0}},
      // R = diag(1, 1e-4) passes (acond 1e8); the update makes H11 = 1e4,
      // and (1e-4)^2 <= rho1 * 100^2.
      {"ill-conditioned new factor", 1, 1e-4, {0, 1, 0}, {0, 1e4, 0}},
  };
  for (const Case& c : cases) {
    State z(2);
    Optimizer& s = z.s;
    s.matsc = 3;
    s.a[1][1] = c.a11;
    s.a[2][2] = c.a22;
    s.a[1][2] = 0.5;
    s.accinf[1][14] = 99;
    z.set_step(c.step, c.y);
    s.o8bfgs();
    EXPECT_EQ(z.col(27), -1.0) << c.what;
    EXPECT_EQ(z.col(14), 1.0) << c.what;
    for (int i = 1; i <= 2; ++i) {
      EXPECT_EQ(s.diag0[i], 3.0) << c.what;
      for (int j = 1; j <= 2; ++j) EXPECT_EQ(s.a[i][j], i == j ? 3.0 : 0.0) << c.what;
    }
  }
}

// With active constraints.  Two general constraints (columns of gres) next
// to three variables; each case lists its working set.
TEST(Bfgs, ActiveConstraintsModifyTheGradientDifference) {
  struct Case {
    const char* what;
    std::vector<int> active;  // sides
    Vector step, y;
    double ddnorm;
    bool modified;  // negative curvature: xsik > 1
  } cases[] = {
      {"lower bound, s = e1, y = -e1", {1}, {0, 1, 0, 0}, {0, -1, 0, 0}, 1, true},
      {"upper bound with scale 2", {4}, {0, 0.3, -0.5, 0.2}, {0, -0.1, 0.4, 0}, 0.6, true},
      {"general upper side and a lower bound", {5, 10}, {0, 0.4, 0.1, -0.3},
       {0, -0.5, 0.2, 0.3}, 0.2, true},
      {"general lower side, enough curvature", {7}, {0, 0.4, 0.1, -0.3},
       {0, 0.8, 0.1, -0.5}, 0.5, false},
  };
  for (const Case& c : cases) {
    State z(3, 2);
    Optimizer& s = z.s;
    std::mt19937 gen(11);
    random_factor(s, gen);
    if (c.active[0] == 1) {  // the worked case keeps R = I
      for (int i = 1; i <= 3; ++i)
        for (int j = i + 1; j <= 3; ++j) s.a[i][j] = 0;
      for (int i = 1; i <= 3; ++i) s.a[i][i] = 1;
    }
    s.xsc[2] = 2;
    // General constraint 1 (sides 7, 8) and 2 (sides 9, 10).
    const double g1[] = {0, 1, 2, -1}, g2[] = {0, 0.5, 0, 1};
    for (int i = 1; i <= 3; ++i) {
      s.gres[i][1] = g1[i];
      s.gres[i][2] = g2[i];
    }
    s.gresn[1] = std::sqrt(6.0);
    s.gresn[2] = 1;
    s.aalist[0] = static_cast<int>(c.active.size());
    for (size_t l = 0; l < c.active.size(); ++l) {
      const int e = c.active[l];
      s.aalist[l + 1] = e;
      if (e > 6) s.gres[0][(e - 5) / 2] = e % 2 == 0 ? -1 : 1;
    }
    s.nr = s.aalist[0];
    s.ddnorm = c.ddnorm;
    Matrix h = z.hessian();
    z.set_step(c.step, c.y);
    s.o8bfgs();

    // The normalised, signed active gradients, from their definition.
    std::vector<Vector> g;
    for (int e : c.active) {
      Vector v(4, 0.0);
      const int i = (e + 1) / 2;
      if (i <= 3) {
        v[i] = (e % 2 == 0 ? -1 : 1) * s.xsc[i];
      } else {
        const int k = i - 3;
        for (int r = 1; r <= 3; ++r) v[r] = s.gres[0][k] * s.gres[r][k] / s.gresn[k];
      }
      g.push_back(v);
    }
    const double ss = dot(c.step, c.step);
    const double tk = std::min(0.5, c.ddnorm * c.ddnorm);
    double gts2 = 0;
    for (const Vector& v : g) gts2 += dot(v, c.step) * dot(v, c.step);
    const double den2 = dot(c.y, c.step);
    const double xsik = c.modified ? (std::fabs(den2) + tk * ss) / (tk * ss + gts2) + 1 : 0;
    Vector want = c.y;
    for (int i = 1; i <= 3; ++i) {
      double m = tk * c.step[i];
      for (const Vector& v : g) m += dot(v, c.step) * v[i];
      want[i] += xsik * m;
    }

    EXPECT_EQ(z.col(27), 1.0) << c.what;
    EXPECT_NEAR(z.col(28), tk, 1e-15) << c.what;
    EXPECT_NEAR(z.col(29), xsik, 1e-13) << c.what;
    if (c.modified) {
      EXPECT_GT(xsik, 1.0) << c.what;
      EXPECT_LT(den2, 0.0) << c.what;
      EXPECT_GT(dot(want, c.step), 0.0) << c.what;
    }
    Matrix got = z.hessian();
    expect_matrix_near(got, intended(h, c.step, want), 1e-12, c.what);
    Vector gs = times(got, c.step);
    for (int i = 1; i <= 3; ++i) EXPECT_NEAR(gs[i], want[i], 1e-12) << c.what;
  }
}

TEST(Bfgs, TraceBlockDescribesEveryKind) {
  struct Case {
    const char* what;
    int nr;
    Vector y;
    double a22;
    double kind;
    const char* heading;  // start of the block on console output
  } cases[] = {
      {"none", 0, {0, 0, 0}, 1, 0, "update suppressed\n"},
      {"Pantoja-Mayne", 1, {0, -1, 0}, 1, 1, "BFGS-update"},
      {"plain", 0, {0, 2, 0}, 1, 2, nullptr},
      {"damped", 0, {0, 0, 1}, 1, 3, nullptr},
      {"reset", 0, {0, 1, 0}, 0, -1, "restart with scaled unit matrix\n"},
  };
  std::vector<std::string> texts;
  for (const Case& c : cases) {
    State z(2);
    Optimizer& s = z.s;
    s.a[2][2] = c.a22;
    s.nr = c.nr;
    s.aalist[0] = c.nr;
    s.aalist[1] = 1;
    z.set_step({0, 1, 0}, c.y);
    s.silent = 0;
    s.te2 = 1;
    s.intakt = 1;
    s.o8bfgs();
    ASSERT_EQ(z.col(27), c.kind) << c.what;
    z.out.clear();
    s.o8info(14);
    const std::string& t = z.out.text();
    EXPECT_FALSE(t.empty()) << c.what;
    if (c.heading) {
      EXPECT_EQ(t.rfind(c.heading, 0), 0u) << c.what << ": " << t;
    }
    texts.push_back(t);
  }
  EXPECT_NE(texts[2], texts[3]);  // plain and damped updates are told apart
}

// The less travelled branches of the update with active constraints; one
// active lower bound in each case, R = I, two variables.
TEST(Bfgs, ActiveConstraintBranches) {
  struct Case {
    const char* what;
    int side;  // the active side
    Vector step, y;
    double ddnorm;
    double kind, col29;
  } cases[] = {
      // Enough curvature for y^T s >= rho1 y^T y, but y so short against s
      // that the modification is made all the same, with xsik = 1:
      // z = y + 0.5 s + e1 (e1 s), H' = diag(1.5 + 1e-10, 1).
      {"short gradient difference", 1, {0, 1, 0}, {0, 1e-10, 0}, 1, 1, 1},
      // tk = 0 and s orthogonal to the active gradient: the modification
      // term vanishes, z = y has negative curvature and nothing is updated
      // (no 0/0 on the way).
      {"modification term zero", 3, {0, 1, 0}, {0, -1, 0}, 0, 0, 0},
      // A large y across s makes the modified z (normalised by a tiny z^T s)
      // dwarf the damped y, which is used instead: kind 3 with
      // thet = 0.8 s^T s / (s^T s - y^T s).
      {"modified vector dwarfs the damped one", 3, {0, 1, 1e-4}, {0, -200, 1e6}, 1e-4, 3, -1},
  };
  for (const Case& c : cases) {
    State z(2);
    Optimizer& s = z.s;
    s.nr = 1;
    s.aalist[0] = 1;
    s.aalist[1] = c.side;
    s.ddnorm = c.ddnorm;
    for (int k = 27; k <= 29; ++k) s.accinf[1][k] = 0;
    Matrix h = z.hessian();
    z.set_step(c.step, c.y);
    s.o8bfgs();
    EXPECT_EQ(z.col(27), c.kind) << c.what;
    const double ss = dot(c.step, c.step), ys = dot(c.y, c.step);
    Vector want = c.y;
    if (c.kind == 1) {
      EXPECT_EQ(z.col(28), std::min(0.5, c.ddnorm * c.ddnorm)) << c.what;
      EXPECT_EQ(z.col(29), c.col29) << c.what;
      want = {0, 1.5 + 1e-10, 0};
    } else if (c.kind == 3) {
      const double thet = 0.8 * ss / (ss - ys);
      for (int i = 1; i <= 2; ++i) want[i] = (1 - thet) * c.step[i] + thet * c.y[i];
      EXPECT_NEAR(z.col(28), 0.2, 1e-12) << c.what;
      EXPECT_NEAR(z.col(29), thet, 1e-15) << c.what;
    } else {
      for (int k = 28; k <= 29; ++k) EXPECT_EQ(z.col(k), 0.0) << c.what;
    }
    Matrix got = z.hessian();
    for (int i = 1; i <= 2; ++i)
      for (int j = 1; j <= 2; ++j) ASSERT_TRUE(std::isfinite(got[i][j])) << c.what;
    expect_matrix_near(got, c.kind == 0 ? h : intended(h, c.step, want), 1e-12, c.what);
  }
}
