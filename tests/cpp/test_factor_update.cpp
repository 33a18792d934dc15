// Rank-two change of an upper triangular factor: R'^T R' = R^T R + z z^T -
// y y^T, the failure flag when the result is not positive definite, and the
// entries below the diagonal that must survive the call.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "state_support.h"

using rivulet::Optimizer;

namespace {

using Matrix = std::vector<std::vector<double>>;  // one-based, (n+1)^2

struct State : statetest::SizedState {
  explicit State(int n) : SizedState(n, 0, 0, /*nstep=*/4, /*iterma=*/4) {}
  ~State() { s.global_mem_free(); }
  void load(const Matrix& m) {
    for (int i = 1; i <= s.n; ++i)
      for (int j = 1; j <= s.n; ++j) s.a[i][j] = m[i][j];
  }
  Matrix dump() const {
    Matrix m(s.n + 1, std::vector<double>(s.n + 1, 0.0));
    for (int i = 1; i <= s.n; ++i)
      for (int j = 1; j <= s.n; ++j) m[i][j] = s.a[i][j];
    return m;
  }
  int update(std::vector<double> z, std::vector<double> y) {
    int fail = -1;
    s.o8upd(s.a, z.data(), y.data(), s.n, &fail);
    return fail;
  }
};

// R^T R + z z^T - y y^T from the upper triangle of r.
Matrix gram(const Matrix& r, int n, const std::vector<double>& z,
            const std::vector<double>& y) {
  Matrix g(n + 1, std::vector<double>(n + 1, 0.0));
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      double t = 0;
      for (int k = 1; k <= std::min(i, j); ++k) t += r[k][i] * r[k][j];
      g[i][j] = t + z[i] * z[j] - y[i] * y[j];
    }
  return g;
}

void expect_same_gram(const Matrix& got_r, const Matrix& want, int n,
                      double tol) {
  std::vector<double> none(n + 1, 0.0);
  Matrix got = gram(got_r, n, none, none);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j)
      EXPECT_NEAR(got[i][j], want[i][j], tol) << "entry " << i << "," << j;
}

// A random upper triangle with a dominant diagonal; below the diagonal every
// entry holds a distinct marker value that the update must leave alone.
Matrix random_factor(int n, std::mt19937& gen) {
  std::uniform_real_distribution<double> off(-0.5, 0.5), dia(1.0, 2.0);
  Matrix r(n + 1, std::vector<double>(n + 1, 0.0));
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j)
      r[i][j] = j > i ? off(gen) : (j == i ? dia(gen) : 1000.0 * i + j);
  return r;
}

void expect_lower_untouched(const Matrix& got, const Matrix& before, int n) {
  for (int i = 2; i <= n; ++i)
    for (int j = 1; j < i; ++j)
      EXPECT_EQ(got[i][j], before[i][j]) << "below the diagonal at " << i
                                         << "," << j;
}

// y = R^T u with ||u|| = len: ||R^{-T} y|| = len.
std::vector<double> through_factor(const Matrix& r, int n,
                                   std::vector<double> u, double len) {
  double nu = 0;
  for (int i = 1; i <= n; ++i) nu += u[i] * u[i];
  nu = std::sqrt(nu);
  std::vector<double> y(n + 1, 0.0);
  for (int j = 1; j <= n; ++j)
    for (int k = 1; k <= j; ++k) y[j] += r[k][j] * u[k] * len / nu;
  return y;
}

}  // namespace

TEST(FactorUpdate, RankTwoChangeOnRandomFactors) {
  // y = R^T u with ||u|| < 1 keeps R^T R + z z^T - y y^T positive definite
  // whatever z is, since adding z z^T only shrinks ||R^{-T} y||.  z equal to
  // the first row of R makes R^{-T} z = e_1, so the first rotations are all
  // skipped and the subdiagonal must have been cleared for the second ones.
  enum Z { no_z, random_z, first_row_z };
  struct Case {
    int n;
    Z z;
    bool with_y;
  } cases[] = {{1, random_z, true},     {2, random_z, true},
               {3, random_z, false},    {3, no_z, true},
               {5, random_z, true},     {8, random_z, true},
               {4, first_row_z, false}, {4, first_row_z, true},
               {8, no_z, false}};
  std::mt19937 gen(2024);
  std::uniform_real_distribution<double> u(-1, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " z kind=" << c.z
                                    << " y=" << c.with_y);
    const int n = c.n;
    State st(n);
    Matrix r = random_factor(n, gen);
    std::vector<double> z(n + 1, 0.0), y(n + 1, 0.0), v(n + 1, 0.0);
    for (int i = 1; i <= n; ++i) {
      if (c.z == random_z) z[i] = 2 * u(gen);
      if (c.z == first_row_z) z[i] = r[1][i];
      v[i] = u(gen);
    }
    if (c.with_y) y = through_factor(r, n, v, 0.8);
    st.load(r);
    const std::vector<double> z0 = z, y0 = y;
    EXPECT_EQ(st.update(z, y), 0);
    Matrix got = st.dump();
    expect_same_gram(got, gram(r, n, z, y), n, 1e-12);
    expect_lower_untouched(got, r, n);
    if (c.z == no_z && !c.with_y) {
      EXPECT_EQ(got, r);
    }
    EXPECT_EQ(z, z0);
    EXPECT_EQ(y, y0);
  }
}

TEST(FactorUpdate, SmallCasesWithKnownResults) {
  struct Case {
    const char* what;
    double r, z, y;
    int fail;
    double want;
  } cases[] = {
      {"nothing to change", 2, 0, 0, 0, 2},
      {"add 1", 2, 1, 0, 0, std::sqrt(5.0)},
      {"remove 1", 2, 0, 1, 0, std::sqrt(3.0)},
      {"remove 4: singular", 2, 0, 2, 1, 2},
      {"remove 9: indefinite", 2, 0, 3, 1, 2},
      {"add 1, remove 4", 2, 1, 2, 0, 1},
      {"add 1, remove 9", 2, 1, 3, 1, std::sqrt(5.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    State st(1);
    st.s.a[1][1] = c.r;
    EXPECT_EQ(st.update({0, c.z}, {0, c.y}), c.fail);
    EXPECT_NEAR(std::fabs(st.s.a[1][1]), c.want, 1e-15);
  }

  // R = I of order 2 and z = (1, 1): R'^T R' = [[2, 1], [1, 2]].
  State st(2);
  st.load({{0, 0, 0}, {0, 1, 0}, {0, -7, 1}});
  EXPECT_EQ(st.update({0, 1, 1}, {0, 0, 0}), 0);
  expect_same_gram(st.dump(), {{0, 0, 0}, {0, 2, 1}, {0, 1, 2}}, 2, 1e-15);
  EXPECT_EQ(st.s.a[2][1], -7.0);
}

TEST(FactorUpdate, FailureKeepsTheFactorWithZAdded) {
  // ||R1^{-T} y|| >= 1 for the factor R1 of R^T R + z z^T: nothing is
  // removed and the factor is that of R^T R + z z^T.
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(-1, 1);
  for (double len : {1.0, 1.5}) {
    SCOPED_TRACE(len);
    const int n = 4;
    State st(n);
    Matrix r = random_factor(n, gen);
    std::vector<double> z(n + 1, 0.0), none(n + 1, 0.0), v(n + 1, 0.0);
    for (int i = 1; i <= n; ++i) {
      z[i] = u(gen);
      v[i] = u(gen);
    }
    st.load(r);
    ASSERT_EQ(st.update(z, none), 0);
    Matrix r1 = st.dump();
    std::vector<double> y = through_factor(r1, n, v, len);
    st.load(r);
    EXPECT_EQ(st.update(z, y), 1);
    Matrix got = st.dump();
    expect_same_gram(got, gram(r, n, z, none), n, 1e-12);
    expect_lower_untouched(got, r, n);
  }
}

TEST(FactorUpdate, SingularFactorReportsFailureInsteadOfNaN) {
  // R = [[1, 1], [0, 0]] and y = (1, 1): the solve R^T w = y meets 0/0.
  // The update must say it failed and leave the factor as it was.
  State st(2);
  Matrix r = {{0, 0, 0}, {0, 1, 1}, {0, 5, 0}};
  st.load(r);
  EXPECT_EQ(st.update({0, 0, 0}, {0, 1, 1}), 1);
  EXPECT_EQ(st.dump(), r);
}
