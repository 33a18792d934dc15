// Dense linear algebra: the vector and triangular kernels, the Householder QR
// of the transformed active gradients with its extension, and the
// elimination of dependent linear equalities.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "state_support.h"

using rivulet::Optimizer;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// An optimizer state with its arrays allocated for n variables and nlin
// linear constraints, a unit Hessian factor, identity permutations and unit
// scaling.
struct State : statetest::SizedState {
  explicit State(int n, int nlin = 0)
      : SizedState(n, nlin, 0, /*nstep=*/4, /*iterma=*/4) {
    for (int i = 1; i <= n; ++i) {
      s.a[i][i] = 1.0;
      s.perm[i] = i;
      s.perm1[i] = i;
      s.xsc[i] = 1.0;
    }
    for (int k = 1; k <= nlin; ++k) s.gres[0][k] = 1.0;
  }
  ~State() { s.global_mem_free(); }
  // Side numbers of the working set: lower / upper side of variable bound k,
  // lower / upper side of general constraint k.
  int lower_bound(int k) const { return 2 * k - 1; }
  int upper_bound(int k) const { return 2 * k; }
  int general(int k, int sign) const {
    return 2 * s.n + 2 * k - (sign > 0 ? 1 : 0);
  }
  void set_gradient(int k, std::vector<double> g, double sign = 1.0) {
    s.gres[0][k] = sign;
    for (int r = 1; r <= s.n; ++r) s.gres[r][k] = g[r - 1];
  }
  void set_active(std::vector<int> sides, int first = 1) {
    for (size_t i = 0; i < sides.size(); ++i)
      s.aalist[first + static_cast<int>(i)] = sides[i];
    s.aalist[0] = first - 1 + static_cast<int>(sides.size());
  }
};

// Random upper triangular factor with a dominant diagonal; the strict lower
// triangle is filled with NaN so that any read of it shows in the results.
void random_factor(Optimizer& s, std::mt19937& gen) {
  std::uniform_real_distribution<double> off(-0.5, 0.5), dia(1.0, 2.0);
  for (int i = 1; i <= s.n; ++i)
    for (int j = 1; j <= s.n; ++j)
      s.a[i][j] = (j > i) ? off(gen) : (j == i ? dia(gen) : kNaN);
}

// Column of working-set position i as o8dec should form it before pivoting:
// R_H^{-T} g permuted by perm and multiplied by scale.
std::vector<double> transformed_column(Optimizer& s, int i, double scale) {
  const int n = s.n;
  std::vector<double> g(n + 1, 0.0), y(n + 1, 0.0), out(n + 1, 0.0);
  const int c = s.aalist[i];
  if (c > 2 * n) {
    const int k = (c - 2 * n + 1) / 2;
    for (int r = 1; r <= n; ++r) g[r] = s.gres[0][k] * s.gres[r][k];
  } else {
    const int k = (c + 1) / 2;
    g[k] = (c % 2 == 1) ? s.xsc[k] : -s.xsc[k];
  }
  // Forward substitution with the upper triangle, written out here so that
  // the check does not lean on o8left.
  for (int r = 1; r <= n; ++r) {
    double h = g[r];
    for (int q = 1; q < r; ++q) h -= s.a[q][r] * y[q];
    y[r] = h / s.a[r][r];
  }
  for (int r = 1; r <= n; ++r) out[r] = scale * y[s.perm[r]];
  return out;
}

double squared_length(const std::vector<double>& v) {
  double t = 0;
  for (size_t r = 1; r < v.size(); ++r) t += v[r] * v[r];
  return t;
}

// Q times the stored column of position j: R's column (qr above the
// diagonal, diag on it) for j <= rank, rows 1..rank of qr beyond.
std::vector<double> rebuilt_column(Optimizer& s, int j) {
  const int n = s.n;
  std::vector<double> v(n + 1, 0.0), out(n + 1, 0.0);
  const int top = std::min(j - 1, s.rank);
  for (int r = 1; r <= top; ++r) v[r] = s.qr[r][j];
  if (j <= s.rank) v[j] = s.diag[j];
  Optimizer::o8ht(-1, 0, 1, s.rank, n, s.qr, s.betaq, v.data(), out.data());
  return out;
}

// The invariants of a decomposition of positions 1..nr: colno is a
// permutation, Q is orthogonal (and o8ht forwards undoes o8ht backwards),
// columns beyond rank are zero below row rank, and Q times the stored
// columns gives back the scaled, permuted, transformed gradients.
void expect_decomposition(Optimizer& s, int nr) {
  const int n = s.n;
  std::vector<int> seen(nr + 1, 0);
  for (int j = 1; j <= nr; ++j) {
    ASSERT_GE(s.colno[j], 1);
    ASSERT_LE(s.colno[j], nr);
    ++seen[s.colno[j]];
  }
  for (int i = 1; i <= nr; ++i) EXPECT_EQ(seen[i], 1) << "colno entry " << i;

  std::vector<std::vector<double>> q(n + 1);
  for (int k = 1; k <= n; ++k) {
    std::vector<double> e(n + 1, 0.0), back(n + 1, 0.0);
    e[k] = 1.0;
    q[k].assign(n + 1, 0.0);
    Optimizer::o8ht(-1, 0, 1, s.rank, n, s.qr, s.betaq, e.data(), q[k].data());
    Optimizer::o8ht(1, 0, 1, s.rank, n, s.qr, s.betaq, q[k].data(), back.data());
    for (int r = 1; r <= n; ++r) EXPECT_NEAR(back[r], e[r], 1e-14);
  }
  for (int k = 1; k <= n; ++k)
    for (int l = 1; l <= n; ++l) {
      double dot = 0;
      for (int r = 1; r <= n; ++r) dot += q[k][r] * q[l][r];
      EXPECT_NEAR(dot, k == l ? 1.0 : 0.0, 1e-14) << "Q^T Q at " << k << "," << l;
    }

  for (int j = s.rank + 1; j <= nr; ++j)
    for (int r = s.rank + 1; r <= n; ++r)
      EXPECT_EQ(s.qr[r][j], 0.0) << "row " << r << " of column " << j;

  for (int j = 1; j <= nr; ++j) {
    const int c = s.colno[j];
    std::vector<double> want = transformed_column(s, c, s.cscal[c]);
    std::vector<double> got = rebuilt_column(s, j);
    for (int r = 1; r <= n; ++r)
      EXPECT_NEAR(got[r], want[r], 1e-12) << "position " << j << " row " << r;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Kernels.

TEST(Kernels, VecnIsTheEuclideanNormWithoutOverflowOrUnderflow) {
  const double huge = DBL_MAX / 2;
  const double tiny = 3 * DBL_MIN * DBL_EPSILON;  // squares underflow to 0
  struct Case {
    const char* what;
    std::vector<double> x;  // element 0 is not part of the range
    int first, last;
    double want;
  } cases[] = {
      {"empty range", {kNaN, 1, 2}, 2, 1, 0.0},
      {"all zero", {kNaN, 0, 0, 0}, 1, 3, 0.0},
      {"3-4-5", {kNaN, 3, -4}, 1, 2, 5.0},
      {"sub-range", {kNaN, 100, 3, 4, 100}, 2, 3, 5.0},
      {"near the largest double", {kNaN, huge, -huge}, 1, 2,
       huge * std::sqrt(2.0)},
      {"near the smallest double", {kNaN, tiny, tiny, tiny, tiny}, 1, 4,
       2 * tiny},
  };
  for (const Case& c : cases) {
    double got = Optimizer::o8vecn(c.first, c.last, c.x.data());
    EXPECT_TRUE(std::isfinite(got)) << c.what;
    EXPECT_NEAR(got, c.want, 4 * DBL_EPSILON * c.want) << c.what;
  }
  // The naive sum of squares would overflow for the large case.
  EXPECT_TRUE(std::isinf(huge * huge + huge * huge));
}

TEST(Kernels, Dsq1) {
  const double x = 0.7;
  struct Case {
    double a, b, want;
  } cases[] = {
      {0, 0, 0},
      {3, 4, 5},
      {-4, 3, 5},
      {x, -x, std::fabs(x) * 1.4142135623730951},
      {1e300, 1e300, 1e300 * 1.4142135623730951},
      {1e-300, -1e-310, 1e-300},
  };
  for (const Case& c : cases) {
    double got = Optimizer::o8dsq1(c.a, c.b);
    EXPECT_NEAR(got, c.want, 2 * DBL_EPSILON * c.want) << c.a << ", " << c.b;
  }
  // Equal moduli use the fixed constant, exactly.
  EXPECT_EQ(Optimizer::o8dsq1(x, x), x * 1.4142135623730951);
}

TEST(Kernels, InnerProductsTakeRowsAndColumnsOverTheirRanges) {
  State st(4);
  Optimizer& s = st.s;
  // m[i][j] = 10 i + j, b[i] = i.
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j) s.a[i][j] = 10 * i + j;
  double b[] = {kNaN, 1, 2, 3, 4};
  double c[] = {kNaN, 1, -1, 2, 0.5};
  EXPECT_EQ(Optimizer::o8sc1(2, 4, b, c), -2 + 6 + 2);
  EXPECT_EQ(Optimizer::o8sc2(2, 3, 4, s.a, b), 42 * 2 + 43 * 3);  // row 4
  EXPECT_EQ(Optimizer::o8sc3(2, 3, 4, s.a, b), 24 * 2 + 34 * 3);  // column 4
  EXPECT_EQ(Optimizer::o8sc3_(2, 3, 4, s.a, b), Optimizer::o8sc3(2, 3, 4, s.a, b));
  EXPECT_EQ(Optimizer::o8sc3b(2, 3, 4, s.a, b), Optimizer::o8sc3(2, 3, 4, s.a, b));
  EXPECT_EQ(Optimizer::o8sc4(3, 4, 1, s.a), 31 * 31 + 41 * 41);
  // Empty ranges.
  EXPECT_EQ(Optimizer::o8sc1(3, 2, b, c), 0.0);
  EXPECT_EQ(Optimizer::o8sc2(3, 2, 1, s.a, b), 0.0);
  EXPECT_EQ(Optimizer::o8sc3(3, 2, 1, s.a, b), 0.0);
  EXPECT_EQ(Optimizer::o8sc4(3, 2, 1, s.a), 0.0);
}

TEST(Kernels, TriangularSolvesUseOnlyTheUpperTriangle) {
  for (int n : {1, 2, 5}) {
    State st(n);
    Optimizer& s = st.s;
    std::mt19937 gen(17 + n);
    random_factor(s, gen);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> b(n + 1), y(n + 1), x(n + 1);
    for (int i = 1; i <= n; ++i) b[i] = u(gen);
    double yl = -1, xl = -1;
    Optimizer::o8left(s.a, b.data(), y.data(), &yl, n);
    Optimizer::o8rght(s.a, b.data(), x.data(), &xl, n);
    double ysq = 0, xsq = 0;
    for (int i = 1; i <= n; ++i) {
      double rty = 0, rx = 0;  // (R^T y)_i and (R x)_i
      for (int k = 1; k <= i; ++k) rty += s.a[k][i] * y[k];
      for (int k = i; k <= n; ++k) rx += s.a[i][k] * x[k];
      EXPECT_NEAR(rty, b[i], 1e-14) << "n=" << n << " i=" << i;
      EXPECT_NEAR(rx, b[i], 1e-14) << "n=" << n << " i=" << i;
      ysq += y[i] * y[i];
      xsq += x[i] * x[i];
    }
    EXPECT_NEAR(yl, ysq, 1e-14);
    EXPECT_NEAR(xl, xsq, 1e-14);
    if (n == 1) {
      EXPECT_EQ(y[1], b[1] / s.a[1][1]);
      EXPECT_EQ(x[1], b[1] / s.a[1][1]);
      EXPECT_EQ(yl, y[1] * y[1]);
    }
  }
}

// The forward solve reads the factor by rows; its sums still add their terms
// in column order from 0, so it matches the column-wise form bit for bit,
// also with b and y the same vector.  Entries of very different magnitudes
// make any change of the order show in the last bits.
TEST(Kernels, ForwardSolveMatchesTheColumnWiseFormBitForBit) {
  std::mt19937 gen(99);
  std::uniform_real_distribution<double> u(-1, 1), e(-8, 8);
  for (int n : {1, 2, 7, 40}) {
    State st(n);
    Optimizer& s = st.s;
    for (int i = 1; i <= n; ++i) {
      for (int j = i; j <= n; ++j) s.a[i][j] = u(gen) * std::pow(10.0, e(gen));
      s.a[i][i] = std::fabs(s.a[i][i]) + 1e-3;
    }
    std::vector<double> b(n + 1), want(n + 1), y(n + 1);
    for (int i = 1; i <= n; ++i) b[i] = u(gen) * std::pow(10.0, e(gen));
    double wl = 0;
    for (int i = 1; i <= n; ++i) {
      double sum = 0;
      for (int j = 1; j < i; ++j) sum += s.a[j][i] * want[j];
      want[i] = (b[i] - sum) / s.a[i][i];
      wl += want[i] * want[i];
    }
    double yl = -1;
    Optimizer::o8left(s.a, b.data(), y.data(), &yl, n);
    EXPECT_EQ(y, want) << "n=" << n;
    EXPECT_EQ(yl, wl) << "n=" << n;
    std::vector<double> inplace = b;
    Optimizer::o8left(s.a, inplace.data(), inplace.data(), &yl, n);
    EXPECT_EQ(inplace, want) << "n=" << n;
  }
}

// Both solves subtract the whole sum of the known terms from b[i], not one
// product after the other: with b[i] = 1 and the terms 1e16 and -1e16 the
// sum form gives 1, the term-by-term form loses the 1 and gives 0.  The
// back substitution may be called in place (b and y the same vector).
TEST(Kernels, TriangularSolvesSubtractTheSum) {
  State st(3);
  Optimizer& s = st.s;
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) s.a[i][j] = i == j ? 1.0 : 0.0;
  double yl = 0;
  std::vector<double> b = {0, 1, 1, 1}, y(4);
  s.a[1][3] = 1e16;
  s.a[2][3] = -1e16;
  Optimizer::o8left(s.a, b.data(), y.data(), &yl, 3);
  EXPECT_EQ(y[3], 1.0);
  s.a[1][3] = -1e16;
  s.a[2][3] = 0;
  s.a[1][2] = 1e16;
  Optimizer::o8rght(s.a, b.data(), y.data(), &yl, 3);
  EXPECT_EQ(y[1], 1.0);
  Optimizer::o8rght(s.a, b.data(), b.data(), &yl, 3);
  EXPECT_EQ(b, y);
}

TEST(Kernels, QrSolvesWithAnEmptyRangeWriteNothing) {
  State st(3);
  Optimizer& s = st.s;
  double b[] = {0, 1, 2, 3};
  double x[] = {7, 7, 7, 7};
  s.o8sol(3, 2, b, x);
  s.o8solt(3, 2, b, x);
  for (double v : x) EXPECT_EQ(v, 7.0);
}

// ---------------------------------------------------------------------------
// Householder QR of the active gradients.

TEST(Householder, InvariantsOfFullRankAndDependentSets) {
  // n = 4 with a general Hessian factor, a nontrivial variable order and
  // scaling.  General constraint 2 is twice constraint 1, so after scaling
  // their columns coincide.
  struct Case {
    const char* what;
    std::vector<int> sides;  // built from the helpers below
    int rank;
  };
  State st(4, 3);
  Optimizer& s = st.s;
  std::mt19937 gen(5);
  random_factor(s, gen);
  int p[] = {0, 3, 1, 4, 2};
  double xs[] = {0, 1, 2, 0.5, 3};
  for (int i = 1; i <= 4; ++i) {
    s.perm[i] = p[i];
    s.xsc[i] = xs[i];
  }
  st.set_gradient(1, {1, -2, 0.5, 1});
  st.set_gradient(2, {2, -4, 1, 2});
  st.set_gradient(3, {0.3, 1, -1, 2}, -1.0);
  Case cases[] = {
      {"three independent",
       {st.lower_bound(2), st.general(1, +1), st.general(3, -1)}, 3},
      {"four independent",
       {st.upper_bound(4), st.general(3, -1), st.lower_bound(2),
        st.general(1, +1)},
       4},
      {"one pair dependent",
       {st.general(1, +1), st.lower_bound(3), st.general(2, +1)}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    st.set_active(c.sides);
    const int nr = static_cast<int>(c.sides.size());
    s.o8dec(1, nr);
    EXPECT_EQ(s.rank, c.rank);
    for (int i = 1; i <= nr; ++i) {
      double t = squared_length(transformed_column(s, i, 1.0));
      EXPECT_NEAR(s.cscal[i], 1 / std::sqrt(t), 1e-14 / std::sqrt(t));
    }
    expect_decomposition(s, nr);
  }
}

TEST(Householder, LeastSquaresSolvesWithTheFactors) {
  // Three independent columns in four variables: rank 3 < n.  o8sol after
  // Q^T recovers the coefficients of a combination of the unscaled columns;
  // o8solt followed by Q gives a vector with prescribed inner products.
  // Constraint 2 is so short that it is scaled by 1/rho and pivoted late, so
  // the pivoted order differs from the given one.
  State st(4, 2);
  Optimizer& s = st.s;
  std::mt19937 gen(11);
  random_factor(s, gen);
  int p[] = {0, 2, 4, 1, 3};
  for (int i = 1; i <= 4; ++i) s.perm[i] = p[i];
  s.xsc[3] = 4.0;
  st.set_gradient(1, {1, 2, 3, 4});
  st.set_gradient(2, {-2e-7, 1e-7, 0, 3e-7}, -1.0);
  st.set_active({st.general(2, -1), st.upper_bound(3), st.general(1, +1)});
  s.o8dec(1, 3);
  ASSERT_EQ(s.rank, 3);
  ASSERT_NE(s.colno[1], 1);

  std::vector<std::vector<double>> g(4);
  for (int i = 1; i <= 3; ++i) g[i] = transformed_column(s, i, 1.0);
  const double lambda[] = {0, 0.5, -2, 1.25};  // by unpivoted position
  std::vector<double> v(5, 0.0), qtv(5, 0.0), x(5, 0.0);
  for (int i = 1; i <= 3; ++i)
    for (int r = 1; r <= 4; ++r) v[r] += lambda[i] * g[i][r];
  Optimizer::o8ht(1, 0, 1, 3, 4, s.qr, s.betaq, v.data(), qtv.data());
  EXPECT_NEAR(qtv[4], 0.0, 1e-13);  // v lies in the range
  s.o8sol(1, 3, qtv.data(), x.data());
  for (int i = 1; i <= 3; ++i) EXPECT_NEAR(x[i], lambda[s.colno[i]], 1e-8);

  std::vector<double> b = {0, 1, -1, 3}, y(5, 0.0), z(5, 0.0);
  s.o8solt(1, 3, b.data(), y.data());
  y[4] = 0;
  Optimizer::o8ht(-1, 0, 1, 3, 4, s.qr, s.betaq, y.data(), z.data());
  for (int i = 1; i <= 3; ++i) {
    double dot = 0;
    for (int r = 1; r <= 4; ++r) dot += g[s.colno[i]][r] * z[r];
    EXPECT_NEAR(dot, b[i], 1e-8) << "position " << i;
  }
}

TEST(Householder, ExtensionAfterARankDeficientStart) {
  // General constraint 2 is twice constraint 1: after scaling their columns
  // coincide and the later one is dependent.  The extension moves the
  // dependent column to the end and pivots the new ones right after the
  // first rank positions.
  struct Case {
    const char* what;
    int first_count;  // positions of the first call (the rest come after)
    int rank1;
    int dependent_at;  // its position after the extension
  } cases[] = {
      {"rank 1 of 2, then 3 more", 2, 1, 5},
      {"rank 2 of 3, then 2 more", 3, 2, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    State st(4, 3);
    Optimizer& s = st.s;
    std::mt19937 gen(23);
    random_factor(s, gen);
    int p[] = {0, 4, 3, 1, 2};
    for (int i = 1; i <= 4; ++i) s.perm[i] = p[i];
    s.xsc[1] = 0.5;
    st.set_gradient(1, {1, -2, 0.5, 1});
    st.set_gradient(2, {2, -4, 1, 2});
    st.set_gradient(3, {0.3, 1, -1, 2});
    std::vector<int> sides =
        c.first_count == 2
            ? std::vector<int>{st.general(1, +1), st.general(2, +1),
                               st.lower_bound(1), st.upper_bound(3),
                               st.general(3, +1)}
            : std::vector<int>{st.general(1, +1), st.upper_bound(3),
                               st.general(2, +1), st.lower_bound(1),
                               st.general(3, +1)};
    st.set_active(std::vector<int>(sides.begin(), sides.begin() + c.first_count));
    s.o8dec(1, c.first_count);
    ASSERT_EQ(s.rank, c.rank1);
    const int dep = s.colno[c.first_count];
    EXPECT_EQ(s.aalist[dep], st.general(2, +1));
    for (int r = c.rank1 + 1; r <= 4; ++r) EXPECT_EQ(s.qr[r][c.first_count], 0.0);
    expect_decomposition(s, c.first_count);

    st.set_active(std::vector<int>(sides.begin() + c.first_count, sides.end()),
                  c.first_count + 1);
    s.o8dec(c.first_count + 1, 5);
    EXPECT_EQ(s.rank, 4);
    EXPECT_EQ(s.colno[c.dependent_at], dep);
    expect_decomposition(s, 5);

    // An empty range changes nothing, in particular not the rank.
    const double q23 = s.qr[2][3];
    s.o8dec(6, 5);
    EXPECT_EQ(s.rank, 4);
    EXPECT_EQ(s.qr[2][3], q23);
  }
}

TEST(Householder, ExtensionWithFewerNewColumnsThanDependentOnes) {
  // Three equal columns leave two dependent positions; one new column
  // takes the first of their places.
  State st(3, 4);
  Optimizer& s = st.s;
  std::mt19937 gen(31);
  random_factor(s, gen);
  st.set_gradient(1, {1, 1, 0});
  st.set_gradient(2, {3, 3, 0});
  st.set_gradient(3, {0.5, 0.5, 0});
  st.set_gradient(4, {0, 1, 2});
  st.set_active({st.general(1, +1), st.general(2, +1), st.general(3, +1)});
  s.o8dec(1, 3);
  ASSERT_EQ(s.rank, 1);
  st.set_active({st.general(4, +1)}, 4);
  s.o8dec(4, 4);
  EXPECT_EQ(s.rank, 2);
  EXPECT_EQ(s.colno[2], 4);
  expect_decomposition(s, 4);
}

TEST(Householder, PivotIsTheFirstColumnWithinAFactorThreeOfTheLongest) {
  // With R_H = I and unit permutation, a gradient of length below rho is
  // scaled by 1/rho, so its squared stored length is (length/rho)^2 < 1;
  // unit-scaled columns have squared length 1.
  struct Case {
    double first;          // squared stored length of position 1
    std::vector<int> order;  // colno after the decomposition
  } cases[] = {
      {0.30, {2, 3, 1}},  // 0.30 < 1/3: skip; 0.9 >= 1/3: take position 2
      {0.34, {1, 2, 3}},  // 0.34 >= 1/3: keep the given order
  };
  for (const Case& c : cases) {
    State st(3, 3);
    Optimizer& s = st.s;
    const double rho = s.rho;
    st.set_gradient(1, {std::sqrt(c.first) * rho, 0, 0});
    st.set_gradient(2, {0, std::sqrt(0.9) * rho, 0});
    st.set_gradient(3, {0, 0, 5});
    st.set_active({st.general(1, +1), st.general(2, +1), st.general(3, +1)});
    s.o8dec(1, 3);
    EXPECT_EQ(s.rank, 3);
    EXPECT_EQ(s.cscal[1], 1 / rho);
    EXPECT_EQ(s.cscal[2], 1 / rho);
    EXPECT_NEAR(s.cscal[3], 0.2, 1e-16);
    std::vector<int> got = {s.colno[1], s.colno[2], s.colno[3]};
    EXPECT_EQ(got, c.order) << "first length " << c.first;
    expect_decomposition(s, 3);
  }
}

TEST(Householder, ExtensionPivotsOnTheLengthBelowTheRank) {
  // After e_1 is decomposed, a new unit column that lies mostly along e_1
  // has only 0.19 of its squared length left below row 1, less than a third
  // of the other new column's, so it is pivoted second.
  State st(3, 3);
  Optimizer& s = st.s;
  st.set_gradient(1, {1, 0, 0});
  st.set_gradient(2, {0.9, std::sqrt(0.19), 0});
  st.set_gradient(3, {0, 0, 1});
  st.set_active({st.general(1, +1)});
  s.o8dec(1, 1);
  st.set_active({st.general(2, +1), st.general(3, +1)}, 2);
  s.o8dec(2, 3);
  EXPECT_EQ(s.rank, 3);
  std::vector<int> got = {s.colno[1], s.colno[2], s.colno[3]};
  EXPECT_EQ(got, (std::vector<int>{1, 3, 2}));
  expect_decomposition(s, 3);
}

TEST(Householder, SmallPivotSignAndRowRecommendation) {
  // n = 4, R_H = I: kappa = 1/12.  A diagonal candidate h with
  // |h| <= kappa*s recommends the row with the largest entry below it.
  struct Case {
    std::vector<double> g;
    double diag;             // of the unit-scaled column
    std::vector<int> perm1;  // recommended order afterwards
  } cases[] = {
      {{0, 1, 0, -3}, -1, {4, 2, 3, 1}},      // h exactly 0 counts as >= 0
      {{0, 2, 0, -2}, -1, {2, 1, 3, 4}},      // tie: the first row wins
      {{0.05, 1, 0, 0}, -1, {2, 1, 3, 4}},    // small positive h
      {{-0.05, 0, 1, 0}, 1, {3, 2, 1, 4}},    // small negative h
      {{-0.5, 1, 0, 0}, 1, {1, 2, 3, 4}},     // h not small: no change
  };
  for (const Case& c : cases) {
    State st(4, 1);
    Optimizer& s = st.s;
    st.set_gradient(1, c.g);
    st.set_active({st.general(1, +1)});
    s.o8dec(1, 1);
    EXPECT_EQ(s.rank, 1);
    EXPECT_NEAR(s.diag[1], c.diag, 1e-15);
    std::vector<int> got = {s.perm1[1], s.perm1[2], s.perm1[3], s.perm1[4]};
    EXPECT_EQ(got, c.perm1) << "g = " << c.g[0] << " " << c.g[1];
    // perm itself is left alone.
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(s.perm[i], i);
    expect_decomposition(s, 1);
  }
}

TEST(Householder, ZeroTransformedGradientGivesAZeroColumnAndRankZero) {
  State st(3, 1);
  Optimizer& s = st.s;
  st.set_gradient(1, {0, 0, 0});
  st.set_active({st.general(1, +1)});
  s.colle[1] = 9;
  s.qr[2][1] = 9;
  s.o8dec(1, 1);
  EXPECT_EQ(s.rank, 0);
  EXPECT_EQ(s.cscal[1], 1.0);
  EXPECT_EQ(s.colle[1], 0.0);
  for (int r = 1; r <= 3; ++r) EXPECT_EQ(s.qr[r][1], 0.0);
}

TEST(Householder, HtWithAnEmptyStepRangeOnlyCopies) {
  State st(3, 1);
  Optimizer& s = st.s;
  st.set_gradient(1, {1, 2, 2});
  st.set_active({st.general(1, +1)});
  s.o8dec(1, 1);
  double b[] = {kNaN, 1, 2, 3};
  for (int dir : {1, -1}) {
    double c[] = {5, 0, 0, 0};
    Optimizer::o8ht(dir, 0, 2, 1, 3, s.qr, s.betaq, b, c);  // last < first
    EXPECT_EQ(c[0], 5.0);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(c[i], b[i]);
    Optimizer::o8ht(dir, 0, 1, 1, 0, s.qr, s.betaq, b, c);  // m < first
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(c[i], b[i]);
  }
}

// ---------------------------------------------------------------------------
// Elimination of dependent linear equalities.

namespace {

// n variables and nlin linear constraints, no bounds but those set by the
// test; messages go to a scratch file so the test can see that none is
// written.
struct Elim : State {
  std::FILE* mes;
  Elim(int n, int nlin) : State(n, nlin), mes(std::tmpfile()) {
    s.meu = mes;
    s.silent = 0;
    for (int k = 1; k <= s.nres; ++k) {
      s.low[k] = -s.big;
      s.up[k] = s.big;
    }
  }
  ~Elim() {
    s.meu = nullptr;
    if (mes) std::fclose(mes);
  }
  void equal(int k, double v) { s.low[k] = s.up[k] = v; }
  bool is_free(int k) const { return s.low[k] == -s.big && s.up[k] == s.big; }
  long message_bytes() {
    std::fflush(mes);
    return std::ftell(mes);
  }
};

}  // namespace

TEST(Elimination, DependentAndIndependentEqualitySets) {
  // n = 3, two linear constraints (gradients already in scaled variables).
  // Variable 1 has scale 2, so its bound's gradient is 2 e_1.
  struct Case {
    const char* what;
    std::vector<double> g1, g2;
    std::vector<std::pair<int, double>> equalities;  // constraint, value
    float optite;
    std::vector<int> freed;
  } cases[] = {
      {"no equality", {1, 0, 0}, {0, 1, 0}, {}, 0, {}},
      {"independent", {1, 1, 0}, {0, 1, 1}, {{1, 3}, {4, 1}, {5, 2}}, 0, {}},
      // 6 x1s = 6 with x1s = x1/2: x1 = 2 agrees with the fixed variable.
      {"fixed variable and parallel equality", {6, 0, 0}, {0, 1, 0},
       {{1, 2}, {4, 6}}, 0, {4}},
      {"the same pair, incompatible", {6, 0, 0}, {0, 1, 0},
       {{1, 2}, {4, 7}}, 8, {}},
      {"g and 2g with b and 2b", {1, -2, 2}, {2, -4, 4}, {{4, 1.5}, {5, 3}},
       0, {5}},
      // Normalised residuals just inside and just outside 2*n*rho = 6e-6.
      {"residual below the tolerance", {0, 0, 2}, {0, 0, 1},
       {{4, 2}, {5, 1 + 5e-6}}, 0, {5}},
      {"residual above the tolerance", {0, 0, 2}, {0, 0, 1},
       {{4, 2}, {5, 1 + 7e-6}}, 8, {}},
      // Parallel equalities at an infinite right-hand side: the residual is
      // inf - inf = NaN, which must count as inconsistent, not as small.
      {"NaN residual", {0, 0, 2}, {0, 0, 1},
       {{4, HUGE_VAL}, {5, HUGE_VAL}}, 8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Elim e(3, 2);
    Optimizer& s = e.s;
    s.xsc[1] = 2;
    e.set_gradient(1, c.g1);
    e.set_gradient(2, c.g2);
    for (auto& q : c.equalities) e.equal(q.first, q.second);
    s.optite = 3;
    s.o8elim();
    EXPECT_EQ(s.optite, c.optite);
    for (auto& q : c.equalities) {
      bool want_free = false;
      for (int f : c.freed) want_free |= (f == q.first);
      if (want_free) {
        EXPECT_TRUE(e.is_free(q.first)) << "constraint " << q.first;
      } else {
        EXPECT_EQ(s.low[q.first], q.second) << "constraint " << q.first;
        EXPECT_EQ(s.up[q.first], q.second) << "constraint " << q.first;
      }
    }
    EXPECT_EQ(e.message_bytes(), 0);
  }
}

TEST(Elimination, MoreEqualitiesThanVariables) {
  // Both variables fixed and x1 + x2 fixed to their sum: the linear
  // equality comes last in pivot order and is freed.
  Elim e(2, 1);
  Optimizer& s = e.s;
  e.set_gradient(1, {1, 1});
  e.equal(1, 0.5);
  e.equal(2, -2);
  e.equal(3, -1.5);
  s.o8elim();
  EXPECT_EQ(s.optite, 0);
  EXPECT_EQ(s.rank, 2);
  EXPECT_TRUE(e.is_free(3));
  EXPECT_EQ(s.low[1], 0.5);
  EXPECT_EQ(s.low[2], -2);
}

TEST(Elimination, EqualityWithZeroGradient) {
  // 0 = b holds only for b = 0.  The zero column lies between the two
  // others in the collection order and must not disturb their
  // decomposition.
  for (double b : {0.0, 1e-12, 1.0}) {
    SCOPED_TRACE(b);
    Elim e(2, 2);
    Optimizer& s = e.s;
    e.set_gradient(1, {0, 0});
    e.set_gradient(2, {1, 1});
    e.equal(3, b);
    e.equal(4, 1);
    e.equal(1, 0.25);
    s.o8elim();
    for (int i = 1; i <= 2; ++i) EXPECT_TRUE(std::isfinite(s.qr[1][i]));
    EXPECT_EQ(s.rank, 2);
    if (b == 0.0) {
      EXPECT_EQ(s.optite, 0);
      EXPECT_TRUE(e.is_free(3));
    } else {
      EXPECT_EQ(s.optite, 8);
      EXPECT_EQ(s.low[3], b);
    }
    EXPECT_EQ(s.low[4], 1);
    EXPECT_EQ(s.low[1], 0.25);
  }
}
