// Scaled evaluation, finite-difference gradients and block evaluation.
//
// The three difference schemes serve three callers (objective gradient,
// constraint gradients, block gradients) through one difference loop; the
// scheme tests run every case through all three callers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "eval_support.h"

using evaltest::EvalState;
using evaltest::expect_fatal;
using evaltest::FatalError;
using evaltest::Optimizer;
using evaltest::Point;

namespace {

enum class Via { objective, constraint, block };
const Via kVias[] = {Via::objective, Via::constraint, Via::block};
const char* via_name(Via v) {
  return v == Via::objective ? "esgradf" : v == Via::constraint ? "escongrad" : "user_eval";
}
int scheme_of(int difftype) { return (difftype == 1 || difftype == 2) ? difftype : 3; }
int points_per_variable(int scheme) { return scheme == 1 ? 1 : scheme == 2 ? 2 : 6; }
// The evaluation at the point itself that precedes the perturbed ones.
bool has_base(Via via, int scheme) { return scheme == 1 || via == Via::block; }

struct Gradient {
  std::vector<Point> points;  // every point the problem was evaluated at
  std::vector<double> g;      // g[1..n], with respect to the scaled variables
};

// The difference gradient at x of the function f of the problem, which is
// the objective, nonlinear constraint 1 or the block objective depending on
// via.  Checks on the way that xtr ends as the unscaled x, bit for bit.
Gradient diff_gradient(EvalState& z, Via via, std::vector<double> x) {
  Optimizer& s = z.s;
  z.p.c = [&z](int, const double* y) { return z.p.f(y); };
  z.p.clear_log();
  s.analyt = 0;
  Gradient r;
  r.g.assign(static_cast<size_t>(s.n) + 1, 0.0);
  if (via == Via::objective) {
    s.esgradf(x.data(), r.g.data());
    r.points = z.p.ef_points;
  } else if (via == Via::constraint) {
    int list[2] = {1, 1};
    s.escongrad(list, s.nlin, x.data(), s.gres);
    for (int i = 1; i <= s.n; ++i) r.g[i] = s.gres[i][s.nlin + 1];
    r.points = z.p.econ_points;
  } else {
    s.bloc = 1;
    s.valid = 0;
    s.user_eval(x.data(), 1);
    EXPECT_EQ(s.valid, 1);
    s.esgradf(x.data(), r.g.data());
    s.bloc = 0;
    r.points = z.p.extern_points;
  }
  for (int i = 1; i <= s.n; ++i)
    EXPECT_EQ(s.xtr[i], s.xsc[i] * x[i]) << via_name(via) << " xtr[" << i << "]";
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Analytic gradients and pass-through.
// ---------------------------------------------------------------------------

TEST(ScaledEval, AnalyticWrappersUnscaleThePointAndScaleTheGradients) {
  // n = 3, one linear and three nonlinear constraints: nonlinear k lives in
  // column nlin + k of gres.
  EvalState z(3, 1, 3);
  Optimizer& s = z.s;
  const double xsc[] = {0, 2.0, 0.5, -3.0};
  std::vector<double> x = {0, 1.5, -4.0, 0.25};
  for (int i = 1; i <= 3; ++i) s.xsc[i] = xsc[i];
  // F(y) = y1^2 + 3 y2 + y1 y3; constraint k: k * y1 * y2 + y3.
  z.p.f = [](const double* y) { return y[1] * y[1] + 3 * y[2] + y[1] * y[3]; };
  z.p.fgrad = [](const double* y, double* g) {
    g[1] = 2 * y[1] + y[3];
    g[2] = 3;
    g[3] = y[1];
  };
  z.p.c = [](int k, const double* y) { return k * y[1] * y[2] + y[3]; };
  z.p.cgrad = [](int k, const double* y, double* g) {
    g[1] = k * y[2];
    g[2] = k * y[1];
    g[3] = 1;
  };
  z.p.c_fails = [](int k, const double*) { return k == 2; };
  z.p.f_fails = [](const double*) { return true; };
  const double y[] = {0, 3.0, -2.0, -0.75};

  double fx = 0;
  s.esf(x.data(), &fx);
  EXPECT_EQ(z.p.ef_points.at(0), (Point{y[1], y[2], y[3]}));
  EXPECT_DOUBLE_EQ(fx, 9.0 - 6.0 - 2.25);
  EXPECT_EQ(s.ffuerr, 1);  // left for the caller to read
  EXPECT_EQ(s.icf, 0);     // the wrappers count nothing

  double g[4] = {0, 0, 0, 0};
  s.esgradf(x.data(), g);
  EXPECT_DOUBLE_EQ(g[1], (2 * y[1] + y[3]) * 2.0);
  EXPECT_DOUBLE_EQ(g[2], 3.0 * 0.5);
  EXPECT_DOUBLE_EQ(g[3], y[1] * -3.0);

  double con[4] = {0, -1, -1, -1};
  int err[4] = {0, 0, 0, 0};
  int list[3] = {2, 3, 2};
  s.escon(2, list, x.data(), con, err);
  EXPECT_EQ(z.p.econ_types.at(0), 2);
  EXPECT_EQ(z.p.econ_points.at(0), (Point{y[1], y[2], y[3]}));
  EXPECT_EQ(con[1], -1.0);  // not listed
  EXPECT_DOUBLE_EQ(con[2], 2 * y[1] * y[2] + y[3]);
  EXPECT_DOUBLE_EQ(con[3], 3 * y[1] * y[2] + y[3]);
  EXPECT_EQ(err[2], 1);  // passed through, no action taken
  EXPECT_EQ(err[3], 0);

  // Only the listed columns are scaled; the others keep what they held.
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 4; ++j) s.gres[i][j] = 7.0;
  int glist[3] = {2, 3, 1};
  s.escongrad(glist, s.nlin, x.data(), s.gres);
  for (int i = 1; i <= 3; ++i) {
    double gk[4];
    for (int k : {1, 3}) {
      z.p.cgrad(k, y, gk);
      EXPECT_DOUBLE_EQ(s.gres[i][1 + k], gk[i] * xsc[i]) << i << "," << k;
    }
    EXPECT_EQ(s.gres[i][1], 7.0);  // linear column
    EXPECT_EQ(s.gres[i][3], 7.0);  // constraint 2, not listed
  }
}

// ---------------------------------------------------------------------------
// Difference schemes.
// ---------------------------------------------------------------------------

TEST(DifferenceSchemes, StepLengthDirectionAndOrderOfThePoints) {
  struct Case {
    int difftype;
    double epsfcn, taubnd, v;
    double step;   // expected step in the problem's coordinate
    double rtol;   // relative tolerance on it
    const char* what;
  } cases[] = {
      {1, 1e-16, 1.0, 0.0, 1e-9, 1e-9, "scheme 1 at v = 0: up by deldif"},
      {2, 1e-16, 1.0, 0.0, 4.6416e-7, 1e-4, "scheme 2 at v = 0: deldif"},
      {3, 1e-16, 1.0, 0.0, 5.1795e-4, 1e-4, "scheme 3 at v = 0: deldif"},
      {1, 1e-4, 1.0, -5.0, 0.006, 1e-9, "scheme 1 at v < 0 steps down"},
      {1, 1e-4, 0.001, 10.0, 0.001, 1e-9, "scheme 1 limited by taubnd"},
      {2, 1e-4, 0.001, 10.0, 0.001, 1e-9, "scheme 2 limited by taubnd"},
      {3, 1e-4, 0.001, 10.0, 0.00025, 1e-9, "scheme 3 limited by taubnd/4"},
      {2, 1e-2, 1.0, 3.0, 0.01, 1e-9, "scheme 2 limited by 0.01"},
      {0, 1e-4, 0.001, 10.0, 0.00025, 1e-9, "difftype 0 acts as 3"},
      {7, 1e-4, 0.001, 10.0, 0.00025, 1e-9, "difftype 7 acts as 3"},
      // A meaningless accuracy must not give a NaN step.
      {1, -1.0, 1.0, 0.0, 0.01, 1e-12, "negative epsfcn: base step 0.01"},
      {3, std::nan(""), 1.0, 0.0, 0.01, 1e-12, "NaN epsfcn: base step 0.01"},
  };
  for (const Case& c : cases) {
    for (Via via : kVias) {
      SCOPED_TRACE(std::string(c.what) + " via " + via_name(via));
      EvalState z(2, 0, 1);
      z.s.difftype = c.difftype;
      z.s.epsfcn = c.epsfcn;
      z.s.taubnd = c.taubnd;
      z.s.xsc[1] = 2.0;  // steps are taken in the problem's coordinates
      const double v = c.v, v2 = 0.3;
      z.p.f = [](const double* y) { return y[1] + y[2]; };
      Gradient r = diff_gradient(z, via, {0, v / 2, v2});

      const int sch = scheme_of(c.difftype), per = points_per_variable(sch);
      const int base = has_base(via, sch) ? 1 : 0;
      ASSERT_EQ(static_cast<int>(r.points.size()), base + 2 * per);
      if (base) {
        EXPECT_EQ(r.points[0], (Point{v, v2}));
      }
      if (v == 0.0) {
        EXPECT_NEAR(z.s.deldif, c.step, c.step * c.rtol);
      }

      std::vector<double> mult;
      if (sch == 1) mult = {v >= 0 ? 1.0 : -1.0};
      else if (sch == 2) mult = {1, -1};
      else mult = {-1, 1, -2, 2, -4, 4};
      for (int l = 0; l < per; ++l) {
        const Point& p = r.points[static_cast<size_t>(base + l)];
        EXPECT_NEAR(p[0] - v, mult[static_cast<size_t>(l)] * c.step,
                    c.step * c.rtol + 1e-14 * std::fabs(v)) << "point " << l;
        EXPECT_LE(std::fabs(p[0] - v), c.taubnd * (1 + 1e-12));
        EXPECT_EQ(p[1], v2);  // one variable at a time
      }
      // Variable 1 is back at v exactly while variable 2 is perturbed.
      for (int l = 0; l < per; ++l)
        EXPECT_EQ(r.points[static_cast<size_t>(base + per + l)][0], v);
    }
  }
}

TEST(DifferenceSchemes, ExactOnPolynomialsTheSchemeIntegrates) {
  // Scaled point x, problem point y = xsc * x = (1.4, -0.95).
  const std::vector<double> x = {0, 0.7, 1.9};
  const double xsc1 = 2.0, xsc2 = -0.5, y1 = 1.4, y2 = -0.95;

  // Quadratic: central differences are exact up to rounding.
  auto quad = [](const double* y) {
    return 1.5 * y[1] * y[1] - y[1] * y[2] + 0.25 * y[2] * y[2] + 2 * y[1] - 3 * y[2] + 1;
  };
  const double q1 = 3 * y1 - y2 + 2, q2 = -y1 + 0.5 * y2 - 3;
  // Degree 6 along each coordinate: only the extrapolated scheme is exact;
  // the central difference with the same step is visibly off.
  auto sext = [](const double* y) {
    const double a = y[1], b = y[2];
    return std::pow(a, 6) - 2 * std::pow(a, 5) + 3 * a * a * a * b * b - std::pow(b, 6) + a * b;
  };
  const double s1 = 6 * std::pow(y1, 5) - 10 * std::pow(y1, 4) + 9 * y1 * y1 * y2 * y2 + y2;
  const double s2 = 6 * y1 * y1 * y1 * y2 - 6 * std::pow(y2, 5) + y1;

  for (Via via : kVias) {
    SCOPED_TRACE(via_name(via));
    EvalState z(2, 0, 1);
    z.s.xsc[1] = xsc1;
    z.s.xsc[2] = xsc2;

    z.p.f = quad;
    for (int difftype : {2, 3, 0}) {
      z.s.difftype = difftype;
      Gradient r = diff_gradient(z, via, x);
      const double tol = difftype == 2 ? 2e-8 : 1e-10;
      EXPECT_NEAR(r.g[1], q1 * xsc1, tol) << difftype;
      EXPECT_NEAR(r.g[2], q2 * xsc2, tol) << difftype;
    }

    // One-sided: the quotient over the step actually taken, h, carries the
    // error F_ii/2 * h, including its sign when the step goes down.
    z.s.difftype = 1;
    z.s.epsfcn = 1e-6;
    Gradient r = diff_gradient(z, via, x);
    ASSERT_EQ(r.points.size(), 3u);
    const double h1 = r.points[1][0] - y1, h2 = r.points[2][1] - y2;
    EXPECT_GT(h1, 0);
    EXPECT_LT(h2, 0);  // y2 < 0: away from zero
    EXPECT_NEAR(r.g[1], (q1 + 1.5 * h1) * xsc1, 1e-9);
    EXPECT_NEAR(r.g[2], (q2 + 0.25 * h2) * xsc2, 1e-9);

    z.p.f = sext;
    z.s.epsfcn = 1e-2;  // steps of 0.01: large enough to show the orders
    z.s.difftype = 3;
    r = diff_gradient(z, via, x);
    EXPECT_NEAR(r.g[1], s1 * xsc1, 1e-9);
    EXPECT_NEAR(r.g[2], s2 * xsc2, 1e-9);
    z.s.difftype = 2;
    r = diff_gradient(z, via, x);
    EXPECT_GT(std::fabs(r.g[1] - s1 * xsc1), 1e-4);
  }
}

TEST(DifferenceSchemes, PointComesBackBitForBitWithAwkwardCoordinates) {
  // Problem coordinates 1, -1, -2, 2 and -46/3: next to a power of two a
  // step and its way back round differently (v - s + s differs from v for
  // scheme 2 at -1, for scheme 1 at -2, v + 4s - 4s for scheme 3 at 1), so
  // a scheme that steps back instead of restoring the saved value fails.
  const std::vector<double> x = {0, 1.0 / 3, -2.0, 0.5, 2.0, -46.0 / 3};
  const double xsc[] = {0, 3.0, 0.5, -4.0, 1.0, 1.0};
  for (Via via : kVias)
    for (int difftype : {1, 2, 3}) {
      SCOPED_TRACE(std::string(via_name(via)) + " scheme " + std::to_string(difftype));
      EvalState z(5, 0, 1);
      for (int i = 1; i <= 5; ++i) z.s.xsc[i] = xsc[i];
      z.s.difftype = difftype;
      z.p.f = [](const double* y) { return y[1] * y[2] + y[3] * y[4] * y[5]; };
      diff_gradient(z, via, x);  // checks xtr
    }
}

// ---------------------------------------------------------------------------
// Constraint gradients by differences: lists and errors.
// ---------------------------------------------------------------------------

TEST(ConstraintDifferences, ListedColumnsOnlyAndEmptyListStillEvaluates) {
  for (int difftype : {1, 2, 3}) {
    SCOPED_TRACE(difftype);
    EvalState z(2, 1, 3);
    Optimizer& s = z.s;
    s.analyt = 0;
    s.difftype = difftype;
    s.xsc[2] = 4.0;
    z.p.c = [](int k, const double* y) { return k * y[1] + y[2] * y[2]; };
    std::vector<double> x = {0, 0.5, 0.25};  // y = (0.5, 1)
    for (int i = 1; i <= 2; ++i)
      for (int j = 1; j <= 4; ++j) s.gres[i][j] = -7.0;

    int list[3] = {2, 3, 1};
    s.escongrad(list, s.nlin, x.data(), s.gres);
    const int per = points_per_variable(difftype), base = difftype == 1 ? 1 : 0;
    EXPECT_EQ(z.p.n_econ, base + 2 * per);
    for (size_t c = 0; c < z.p.econ_types.size(); ++c) {
      EXPECT_EQ(z.p.econ_types[c], 2);
      EXPECT_EQ(z.p.econ_counts[c], 2);
    }
    const double tol = difftype == 1 ? 1e-5 : 1e-8;
    for (int k : {1, 3}) {
      EXPECT_NEAR(s.gres[1][1 + k], k, tol);
      EXPECT_NEAR(s.gres[2][1 + k], 2.0 * 4.0, tol);
    }
    for (int i = 1; i <= 2; ++i) {
      EXPECT_EQ(s.gres[i][1], -7.0);
      EXPECT_EQ(s.gres[i][3], -7.0);
    }

    z.p.clear_log();
    int empty[1] = {0};
    s.escongrad(empty, s.nlin, x.data(), s.gres);
    EXPECT_EQ(z.p.n_econ, base + 2 * per);
    for (int c : z.p.econ_counts) EXPECT_EQ(c, 0);
    for (int i = 1; i <= 2; ++i) {
      EXPECT_EQ(s.gres[i][1], -7.0);
      EXPECT_EQ(s.gres[i][3], -7.0);
    }
  }
}

TEST(ConstraintDifferences, FailureAtAnyDifferencePointIsFatal) {
  const std::string head = "kestrel: error in evaluating \nnonlinear user function ";
  const std::string tail = " \nduring numerical differentiation \n";
  // y = (1, 2); list {3, 1} of three constraints.
  struct Case {
    int difftype;
    std::function<bool(int, const double*)> fails;
    int reported;
    const char* what;
  } cases[] = {
      {1, [](int k, const double* y) { return k == 1 && y[1] == 1.0 && y[2] == 2.0; }, 1,
       "scheme 1, base point"},
      {1, [](int k, const double* y) { return k != 2 && y[2] > 2.0; }, 3,
       "scheme 1, second variable: first in list order"},
      {2, [](int k, const double* y) { return k == 1 && y[1] < 1.0; }, 1,
       "scheme 2, the point below"},
      {3, [](int k, const double* y) { return k == 3 && y[2] > 2.0 + 0.005; }, 3,
       "scheme 3, only the farthest point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EvalState z(2, 0, 3);
    z.s.analyt = 0;
    z.s.difftype = c.difftype;
    z.p.c_fails = c.fails;
    std::vector<double> x = {0, 1.0, 2.0};
    int list[3] = {2, 3, 1};
    FatalError e = expect_fatal([&] { z.s.escongrad(list, 0, x.data(), z.s.gres); });
    EXPECT_EQ(e.status(), 1);
    EXPECT_EQ(e.text(), head + std::to_string(c.reported) + tail);
    EXPECT_EQ(z.err.text(), e.text());
    EXPECT_EQ(z.s.xtr[1], 1.0);  // the perturbed coordinate is put back
    EXPECT_EQ(z.s.xtr[2], 2.0);
  }
  // The difference gradient of the objective does not look at ffuerr.
  EvalState z(2, 0, 0);
  z.s.analyt = 0;
  z.p.f = [](const double* y) { return 5 * y[1]; };
  z.p.f_fails = [](const double*) { return true; };
  double g[3] = {0, 0, 0};
  double x[3] = {0, 1.0, 2.0};
  z.s.esgradf(x, g);
  EXPECT_NEAR(g[1], 5.0, 1e-9);
  EXPECT_TRUE(z.err.text().empty());
}

// ---------------------------------------------------------------------------
// Block mode of the wrappers.
// ---------------------------------------------------------------------------

TEST(BlockWrappers, InvalidBlockInfoIsFatalFromEveryWrapper) {
  const std::string f_text = "kestrel: bloc-call, function info invalid\n";
  const std::string text = "kestrel: bloc call with function info invalid\n";
  EvalState z(2, 0, 2);
  Optimizer& s = z.s;
  s.bloc = 1;
  s.valid = 0;
  for (int k = 0; k <= 2; ++k) s.fu[k] = 1.0 + k;  // numbers present anyway
  double x[3] = {0, 1, 2}, fx = 0, g[3], con[3];
  int err[3], list[2] = {1, 1};
  struct Case {
    const char* what;
    std::function<void()> call;
    const std::string& want;
  } cases[] = {
      {"esf", [&] { s.esf(x, &fx); }, f_text},
      {"esgradf", [&] { s.esgradf(x, g); }, text},
      {"escon", [&] { s.escon(1, list, x, con, err); }, text},
      {"escongrad", [&] { s.escongrad(list, 0, x, s.gres); }, text},
  };
  for (const Case& c : cases) {
    z.err.clear();
    FatalError e = expect_fatal(c.call);
    EXPECT_EQ(e.status(), 1) << c.what;
    EXPECT_EQ(e.text(), c.want) << c.what;
    EXPECT_EQ(z.err.text(), c.want) << c.what;
  }
  EXPECT_EQ(z.p.n_ef + z.p.n_econ + z.p.n_extern, 0);
}

TEST(BlockWrappers, ValidBlockInfoIsCopiedWithoutCallingAnything) {
  EvalState z(2, 1, 3);
  Optimizer& s = z.s;
  s.bloc = 1;
  s.valid = 1;
  s.analyt = 0;  // ignored in block mode
  s.xsc[1] = 2.0;
  s.xsc[2] = -1.0;
  s.xtr[1] = 11.0;
  s.xtr[2] = 12.0;
  for (int k = 0; k <= 3; ++k) {
    s.fu[k] = 10.0 * k + 1;
    s.fugrad[1][k] = k + 0.5;
    s.fugrad[2][k] = -k - 0.25;
  }
  s.confuerr[2] = 1;
  double x[3] = {0, 5, 6}, fx = 0, g[3] = {0, 0, 0};
  s.esf(x, &fx);
  EXPECT_EQ(fx, 1.0);
  s.esgradf(x, g);
  EXPECT_EQ(g[1], 0.5 * 2.0);
  EXPECT_EQ(g[2], -0.25 * -1.0);

  double con[4] = {-1, -1, -1, -1};
  int err[4] = {-1, -1, -1, -1};
  s.escon(1, nullptr, x, con, err);  // type 1 takes no list
  for (int k = 1; k <= 3; ++k) {
    EXPECT_EQ(con[k], 10.0 * k + 1);
    EXPECT_EQ(err[k], k == 2 ? 1 : 0);
  }
  double con2[4] = {-1, -1, -1, -1};
  int err2[4] = {-1, -1, -1, -1};
  int list[2] = {1, 3};
  s.escon(2, list, x, con2, err2);
  EXPECT_EQ(con2[3], 31.0);
  EXPECT_EQ(err2[3], 0);
  EXPECT_EQ(con2[1], -1.0);
  EXPECT_EQ(err2[2], -1);

  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 4; ++j) s.gres[i][j] = -7.0;
  int glist[3] = {2, 3, 1};
  s.escongrad(glist, s.nlin, x, s.gres);
  for (int k : {1, 3}) {
    EXPECT_EQ(s.gres[1][1 + k], (k + 0.5) * 2.0);
    EXPECT_EQ(s.gres[2][1 + k], (-k - 0.25) * -1.0);
  }
  EXPECT_EQ(s.gres[1][3], -7.0);
  EXPECT_EQ(s.gres[1][1], -7.0);

  EXPECT_EQ(z.p.n_ef + z.p.n_egradf + z.p.n_econ + z.p.n_econgrad + z.p.n_extern, 0);
  EXPECT_EQ(s.xtr[1], 11.0);
  EXPECT_EQ(s.xtr[2], 12.0);
}

// ---------------------------------------------------------------------------
// user_eval.
// ---------------------------------------------------------------------------

TEST(UserEval, ValuesAreEvaluatedOnlyWhenNotValidForThePoint) {
  EvalState z(2, 0, 1);
  Optimizer& s = z.s;
  s.bloc = 1;
  s.xsc[1] = 3.0;
  z.p.f = [](const double* y) { return y[1] - y[2]; };
  double a[3] = {0, 1.0 / 3, 2.0}, b[3] = {0, 1.0 / 3, 2.5};
  struct Step {
    double* x;
    int clear_valid;
    int calls_after;
  } steps[] = {
      {a, 1, 1},  // first time
      {a, 0, 1},  // same point, still valid: nothing
      {a, 1, 2},  // same point, caller cleared valid
      {b, 0, 3},  // new point while valid
  };
  for (const Step& st : steps) {
    if (st.clear_valid) s.valid = 0;
    s.user_eval(st.x, -1);
    EXPECT_EQ(z.p.n_extern, st.calls_after);
    EXPECT_EQ(s.valid, 1);
    EXPECT_EQ(s.xtr[1], st.x[1] * 3.0);
    EXPECT_EQ(s.fu[0], st.x[1] * 3.0 - st.x[2]);
  }
  for (int m : z.p.extern_modes) EXPECT_EQ(m, 1);
}

TEST(UserEval, UndefinedModeIsFatal) {
  for (int mode : {0, 3, -2}) {
    EvalState z(2, 0, 1);
    z.s.bloc = 1;
    double x[3] = {0, 1, 2};
    FatalError e = expect_fatal([&] { z.s.user_eval(x, mode); });
    EXPECT_EQ(e.status(), 1);
    EXPECT_EQ(e.text(), "kestrel: call of user_eval with undefined mode\n");
    EXPECT_EQ(z.err.text(), e.text());
    EXPECT_EQ(z.p.n_extern, 0);
  }
}

TEST(UserEval, GradientModesCallsAndValuesRestored) {
  // F = y1^2 + y2, constraint 1 = y1 y2, at y = (1.5, -2).
  auto setup = [](EvalState& z) {
    z.s.bloc = 1;
    z.p.f = [](const double* y) { return y[1] * y[1] + y[2]; };
    z.p.c = [](int, const double* y) { return y[1] * y[2]; };
    z.p.fgrad = [](const double* y, double* g) {
      g[1] = 2 * y[1];
      g[2] = 1;
    };
    z.p.cgrad = [](int, const double* y, double* g) {
      g[1] = y[2];
      g[2] = y[1];
    };
  };
  double x[3] = {0, 1.5, -2.0};
  const double f_at_x = 0.25, c_at_x = -3.0;

  for (int mode : {1, 2}) {  // analytic: one block call with gradients
    EvalState z(2, 0, 1);
    setup(z);
    z.s.user_eval(x, mode);
    EXPECT_EQ(z.p.extern_modes, std::vector<int>{2});
    EXPECT_EQ(z.s.valid, 1);
    EXPECT_EQ(z.s.fugrad[1][0], 3.0);
    EXPECT_EQ(z.s.fugrad[2][1], 1.5);
  }

  struct Case {
    int difftype, mode, calls;
  } cases[] = {
      {1, 1, 3}, {1, 2, 3}, {2, 1, 5}, {2, 2, 4}, {3, 1, 13}, {3, 2, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("scheme " + std::to_string(c.difftype) + " mode " + std::to_string(c.mode));
    EvalState z(2, 0, 1);
    setup(z);
    z.s.analyt = 0;
    z.s.difftype = c.difftype;
    // In mode 2 the values in fu are taken as those of x; schemes 2 and 3
    // do not evaluate there and must give back exactly what they found.
    const bool found = c.mode == 2 && c.difftype != 1;
    z.s.fu[0] = found ? 123.0 : -1.0;
    z.s.fu[1] = found ? -456.0 : -1.0;
    z.s.valid = 0;
    z.s.user_eval(x, c.mode);
    EXPECT_EQ(z.p.n_extern, c.calls);
    for (int m : z.p.extern_modes) EXPECT_EQ(m, 1);
    EXPECT_EQ(z.s.valid, 1);
    EXPECT_EQ(z.s.fu[0], found ? 123.0 : f_at_x);
    EXPECT_EQ(z.s.fu[1], found ? -456.0 : c_at_x);
    const double tol = c.difftype == 1 ? 1e-5 : 1e-8;
    EXPECT_NEAR(z.s.fugrad[1][0], 3.0, tol);
    EXPECT_NEAR(z.s.fugrad[2][0], 1.0, tol);
    EXPECT_NEAR(z.s.fugrad[1][1], -2.0, tol);
    EXPECT_NEAR(z.s.fugrad[2][1], 1.5, tol);
    EXPECT_EQ(z.s.xtr[1], 1.5);
    EXPECT_EQ(z.s.xtr[2], -2.0);
  }
}

TEST(UserEval, LaterRunWithMoreConstraintsFits) {
  // The copy of the base values follows the dimensions of each run on the
  // same optimizer, in both directions.
  EvalState z(2, 0, 1);
  double x[3] = {0, 0.5, 0.75};
  z.p.f = [](const double* y) { return y[1] + y[2]; };
  z.p.c = [](int k, const double* y) { return k * y[1] - y[2]; };
  for (int nonlin : {1, 5, 2}) {
    SCOPED_TRACE(nonlin);
    z.resize(2, 1, nonlin);
    z.s.bloc = 1;
    z.s.analyt = 0;
    z.s.difftype = 2;
    for (int k = 0; k <= nonlin; ++k) z.s.fu[k] = 100.0 + k;
    z.s.user_eval(x, 2);
    EXPECT_GE(z.s.fusave.size(), 1 + 1 + nonlin);
    for (int k = 0; k <= nonlin; ++k) EXPECT_EQ(z.s.fu[k], 100.0 + k);
    for (int k = 1; k <= nonlin; ++k) EXPECT_NEAR(z.s.fugrad[1][k], k, 1e-8);
  }
}
