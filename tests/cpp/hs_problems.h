// Fourteen problems of the Hock-Schittkowski collection as optimizer
// problems, and a runner that solves one of them and reports the outcome.
// Shared by the test suite (test_hock_schittkowski.cpp) and the benchmark
// table (bench/cpp/bench_hs.cpp).
//
// Every problem is written in the problem's own variables, one-based, with
// bounds, linear constraints (coefficient rows) and nonlinear constraints
// (value and gradient) as in the collection.  The runner computes the final
// constraint violation and the stationarity of the Lagrangian from these
// definitions, independently of the optimizer's own bookkeeping.
#ifndef RIVULET_TESTS_HS_PROBLEMS_H
#define RIVULET_TESTS_HS_PROBLEMS_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "optimizer/framework/kestrel_state.h"

namespace hs {

// Turns constrained minimisation problems into callbacks for the optimizer and measures the answer
// it comes back with. A Runner wraps one Definition: user_init_size passes on the sizes, user_init
// then copies start point, bounds and linear rows into the optimizer's arrays, and the evaluation
// callbacks forward to f, grad, con and congrad. When solchk is called, it copies the final point
// and multipliers into the Result and scores them against the Definition alone. solve does all
// this in one call. A bound of magnitude 1e20 or more counts as absent throughout the scoring.
constexpr double kNone = 1e20;  // an absent bound

// How the optimizer gets its gradients: analytic, or differences of scheme
// 1 (forward), 2 (central) or 3 (sixth order).
enum class Gradients { analytic = 0, forward = 1, central = 2, sixth = 3 };

// The number in each difference label equals the enumerator's value, which user_init also stores
// as difftype. The final return covers a value cast from outside the enumeration.
inline const char* gradients_name(Gradients g) {
  switch (g) {
    case Gradients::analytic: return "analytic";
    case Gradients::forward: return "diff-1";
    case Gradients::central: return "diff-2";
    case Gradients::sixth: return "diff-3";
  }
  return "?";
}

// A problem of the collection.  Vectors are one-based (element 0 unused).
struct Definition {
  std::string name;
  int n = 0;
  // Both bound vectors need n + 1 elements even for free variables, because the runner reads
  // lower[i] and upper[i] for each i up to n; a free side holds -kNone or kNone.
  std::vector<double> start, lower, upper;    // 1..n
  std::vector<std::vector<double>> lin_rows;  // each 1..n
  // Row j - 1 holds linear constraint j, while the coefficients inside the row still start at
  // index 1. Equal lower and upper values make the constraint an equality.
  std::vector<double> lin_lower, lin_upper;   // 0-based per linear constraint
  int nonlin = 0;
  std::vector<double> con_lower, con_upper;   // 0-based per nonlinear one
  // Reference value of the objective at the solution. It stays 0 in a definition that does not set
  // it, so 0 is a real optimum only where a constructor says so.
  double fstar = 0;

  virtual ~Definition() = default;
  // x[1] is the first variable, so callers pass a pointer to an array with an unused element 0.
  // grad must likewise write g[1] to g[n] and leave g[0] alone.
  virtual double f(const double* x) const = 0;
  virtual void grad(const double* x, double* g) const = 0;
  // Nonlinear constraint j = 1..nonlin and its gradient (g[1..n]).
  virtual double con(int, const double*) const { return 0; }
  // The default leaves g untouched, which is enough only while nonlin is 0. An override has to
  // write all n components, since callers reuse one buffer for several constraints.
  virtual void congrad(int, const double*, double*) const {}
};

// What one run produced.
struct Result {
  int optite = 0;
  int itstep = 0;
  int icf = 0;
  int icgf = 0;
  double fx = 0;
  std::vector<double> x;  // 1..n, problem's variables
  // Restriction i owns two entries, 2i-1 for its lower and 2i for its upper side. Restrictions are
  // numbered variables first, then linear, then nonlinear constraints.
  std::vector<double> u;  // 1..2*nres, multipliers relative to scf = 1
  double violation = 0;   // largest violation of any bound or constraint
  double kkt = 0;         // relative norm of the Lagrangian gradient
  double sign_violation = 0;  // most negative inequality multiplier (as >= 0)
};

// The optimizer's view of a definition.
class Runner : public rivulet::Problem {
 public:
  // Only a reference to the definition is kept, so the definition must outlive the runner; a
  // temporary passed here would dangle.
  Runner(const Definition& def, Gradients g) : def_(def), grads_(g) {}

  // Counts of the callbacks, for the tests of the iteration.
  int ef_calls = 0, econ_calls = 0, econgrad_calls = 0, newx_calls = 0, extern_calls = 0;
  // The callbacks in the order of their calls: F ef, C econ of all
  // constraints, c econ of listed ones, G econgrad, N newx.
  std::string events;
  // iterma and nstep are handed over in user_init_size, so changing them has an effect only before
  // the optimizer makes that call.
  int iterma = 400;
  int nstep = 20;
  // Evaluate in blocks: objective and nonlinear constraints together through
  // eval_extern (bloc = 1) instead of ef, egradf, econ and econgrad.
  bool block = false;
  // Filled in by solchk alone. If the optimizer ends without calling solchk, the defaults remain
  // and x and u are empty.
  Result result;

  // These sizes fix the layout of everything user_init writes, so they have to agree with the
  // lengths of the definition's vectors.
  void user_init_size(rivulet::Optimizer& s) override {
    s.n = def_.n;
    s.nlin = static_cast<int>(def_.lin_rows.size());
    s.nonlin = def_.nonlin;
    s.iterma = iterma;
    s.nstep = nstep;
  }
  // Restrictions share one index range in low and up: 1..n for the variables, n+1..n+nlin for the
  // linear ones, then the nonlinear ones. For hs14, with n = 2 and one constraint of each kind,
  // the linear equality sits at index 3 and the nonlinear inequality at 4.
  void user_init(rivulet::Optimizer& s) override {
    const int n = def_.n;
    const int nlin = s.nlin;
    // The size limit cuts an overlong name short and still terminates it.
    std::snprintf(s.name, sizeof s.name, "%s", def_.name.c_str());
    s.silent = 1;
    s.bloc = block ? 1 : 0;
    s.analyt = grads_ == Gradients::analytic ? 1 : 0;
    // With analytic gradients difftype keeps whatever value the optimizer gave it, because the
    // enumerator 0 is not a difference scheme.
    if (grads_ != Gradients::analytic) s.difftype = static_cast<int>(grads_);
    s.tau0 = 0;
    s.del0 = 0;
    for (int i = 1; i <= n; ++i) {
      s.kestrel_x[i] = def_.start[i];
      s.low[i] = def_.lower[i];
      s.up[i] = def_.upper[i];
    }
    for (int j = 1; j <= nlin; ++j) {
      // gres is indexed by variable first and constraint second, the transpose of lin_rows, and
      // its constraint index starts at 1.
      for (int i = 1; i <= n; ++i) s.gres[i][j] = def_.lin_rows[j - 1][i];
      s.low[n + j] = def_.lin_lower[j - 1];
      s.up[n + j] = def_.lin_upper[j - 1];
    }
    for (int j = 1; j <= def_.nonlin; ++j) {
      s.low[n + nlin + j] = def_.con_lower[j - 1];
      s.up[n + nlin + j] = def_.con_upper[j - 1];
    }
    // Runs last so that a test can override any setting or bound made above.
    if (init_hook) init_hook(s);
  }
  void setup(rivulet::Optimizer& s) override {
    if (setup_hook) setup_hook(s);
  }
  // The hook runs after the value is stored and receives x as read-only, so it can observe the
  // point or change the optimizer's state at a chosen evaluation.
  void ef(rivulet::Optimizer& s, double* x, double* fx) override {
    ++ef_calls;
    events += 'F';
    *fx = def_.f(x);
    if (ef_hook) ef_hook(s, x);
  }
  // Objective gradients are neither counted nor recorded in events, so a test cannot read their
  // number from this class.
  void egradf(rivulet::Optimizer&, double* x, double* g) override { def_.grad(x, g); }
  // With type 1 all constraints are evaluated and liste is not read. Otherwise liste[0] is the
  // number of entries and the constraint numbers follow: a liste of 2, 1, 3 evaluates constraints
  // 1 and 3. Results go to the constraint's own index, not to its position in the list, and err is
  // set to 0 for each one evaluated.
  void econ(rivulet::Optimizer&, int type, int* liste, double* x, double* con,
            int* err) override {
    ++econ_calls;
    events += type == 1 ? 'C' : 'c';
    if (type == 1) {
      for (int j = 1; j <= def_.nonlin; ++j) {
        con[j] = def_.con(j, x);
        err[j] = 0;
      }
    } else {
      for (int p = 1; p <= liste[0]; ++p) {
        con[liste[p]] = def_.con(liste[p], x);
        err[liste[p]] = 0;
      }
    }
  }
  // Each listed constraint fills one column of grad, displaced by shift: constraint 1 with shift 3
  // goes to column 4. The gradient is built in a local vector first because congrad writes
  // consecutive elements, whereas grad is indexed by variable first.
  void econgrad(rivulet::Optimizer&, int* liste, int shift, double* x,
                double** grad) override {
    ++econgrad_calls;
    events += 'G';
    std::vector<double> g(def_.n + 1);
    for (int p = 1; p <= liste[0]; ++p) {
      def_.congrad(liste[p], x, g.data());
      for (int i = 1; i <= def_.n; ++i) grad[i][liste[p] + shift] = g[i];
    }
  }
  // Block mode: values at s.xtr into fu (0 the objective, j nonlinear
  // constraint j), with mode 2 also their gradients into fugrad.
  void eval_extern(rivulet::Optimizer& s, int mode) override {
    // Values are computed for every mode, gradients for mode 2 only. The call is counted but adds
    // no letter to events.
    ++extern_calls;
    const double* x = s.xtr;
    s.fu[0] = def_.f(x);
    for (int j = 1; j <= def_.nonlin; ++j) s.fu[j] = def_.con(j, x);
    if (mode != 2) return;
    std::vector<double> g(def_.n + 1);
    def_.grad(x, g.data());
    // Column 0 belongs to the objective and column j to nonlinear constraint j, matching fu;
    // unlike econgrad there is no shift.
    for (int i = 1; i <= def_.n; ++i) s.fugrad[i][0] = g[i];
    for (int j = 1; j <= def_.nonlin; ++j) {
      def_.congrad(j, x, g.data());
      for (int i = 1; i <= def_.n; ++i) s.fugrad[i][j] = g[i];
    }
  }
  // cont is always written: the hook's return value if a hook is set, otherwise 1.
  void newx(rivulet::Optimizer& s, double*, double*, int itstep, double**,
            int* cont) override {
    ++newx_calls;
    events += 'N';
    *cont = newx_hook ? newx_hook(s, itstep) : 1;
  }
  // Copies what the tests need out of the optimizer's state, so the Result stays usable after the
  // optimizer is gone.
  void solchk(rivulet::Optimizer& s) override {
    const int n = def_.n;
    const int nres = s.nres;
    Result& r = result;
    r.optite = static_cast<int>(s.optite);
    r.itstep = s.itstep;
    r.icf = s.icf;
    r.icgf = s.icgf;
    r.fx = s.fx;
    r.x.assign(n + 1, 0.0);
    // The optimizer's variables are scaled, and multiplying by xsc gives back the problem's own: a
    // stored 0.5 with a scale of 4 is reported as 2. The Definition can only be evaluated at these
    // unscaled values.
    for (int i = 1; i <= n; ++i) r.x[i] = s.kestrel_x[i] * s.xsc[i];
    r.u.assign(2 * nres + 1, 0.0);
    for (int i = 1; i <= 2 * nres; ++i) r.u[i] = s.u[i];
    // Has to follow the copying of x and u, which it reads from r. The hook comes after it and so
    // finds a complete result.
    evaluate(r);
    if (solchk_hook) solchk_hook(s);
  }

  // Sum of the violations of all bounds and constraints at x (the
  // optimizer's upsi when the variables are unscaled).
  double total_violation(const double* x) const {
    const int n = def_.n;
    // An equality counts its distance from the target once; the other branch tests each side that
    // is present. At the start (-1, -1) of hs21, x1 misses its lower bound 2 by 3 and the linear
    // form gives -9 against a lower limit of 10, which adds 19, so the total is 22.
    auto viol = [](double v, double lo, double hi) {
      if (lo == hi) return std::fabs(v - lo);
      double t = 0;
      if (lo > -kNone && v < lo) t += lo - v;
      if (hi < kNone && v > hi) t += v - hi;
      return t;
    };
    double t = 0;
    for (int i = 1; i <= n; ++i) t += viol(x[i], def_.lower[i], def_.upper[i]);
    for (size_t j = 0; j < def_.lin_rows.size(); ++j) {
      double c = 0;
      for (int i = 1; i <= n; ++i) c += def_.lin_rows[j][i] * x[i];
      t += viol(c, def_.lin_lower[j], def_.lin_upper[j]);
    }
    for (int j = 1; j <= def_.nonlin; ++j)
      t += viol(def_.con(j, x), def_.con_lower[j - 1], def_.con_upper[j - 1]);
    return t;
  }

  // Optional hooks of the edge-case tests.
  std::function<void(rivulet::Optimizer&)> init_hook, setup_hook, solchk_hook;
  std::function<void(rivulet::Optimizer&, const double*)> ef_hook;
  // The returned number is passed on through cont, so a hook that only observes should return 1,
  // the value used without a hook.
  std::function<int(rivulet::Optimizer&, int)> newx_hook;

 private:
  // Violation and stationarity from the problem's own definitions.  The
  // multipliers of side 2i-1 (lower) and 2i (upper) of restriction i give
  // the Lagrangian gradient grad f - sum (u_lower - u_upper) grad c_i.
  void evaluate(Result& r) const {
    const int n = def_.n;
    const int nlin = static_cast<int>(def_.lin_rows.size());
    const double* x = r.x.data();
    // Unlike total_violation, this feeds a maximum and not a sum. An equality needs no special
    // case, since the larger of lo - v and v - hi is then the absolute distance.
    auto viol = [](double v, double lo, double hi) {
      double t = 0;
      if (lo > -kNone) t = std::max(t, lo - v);
      if (hi < kNone) t = std::max(t, v - hi);
      return t;
    };
    // lag begins as the objective gradient, and the loops below subtract each restriction's
    // multiplier times its gradient. At a stationary point nothing but rounding and solver
    // tolerance is left.
    std::vector<double> lag(n + 1), g(n + 1);
    def_.grad(x, lag.data());
    double gnorm = 0;
    // Taken before any multiplier term is subtracted, because it is the scale for the final
    // residual.
    for (int i = 1; i <= n; ++i) gnorm = std::max(gnorm, std::fabs(lag[i]));
    double v = 0, sv = 0;
    auto side = [&](int k) { return r.u[k]; };
    // Inequality multipliers should be nonnegative, so a value of -0.2 on either side records 0.2.
    // Equalities are skipped because their multiplier may have either sign.
    auto sign_check = [&](int i, double lo, double hi) {
      if (lo == hi) return;
      sv = std::max(sv, std::max(-side(2 * i - 1), -side(2 * i)));
    };
    for (int i = 1; i <= n; ++i) {
      v = std::max(v, viol(x[i], def_.lower[i], def_.upper[i]));
      // The gradient of a simple bound is a unit vector, so only component i changes.
      lag[i] -= side(2 * i - 1) - side(2 * i);
      sign_check(i, def_.lower[i], def_.upper[i]);
    }
    for (int j = 1; j <= nlin; ++j) {
      const std::vector<double>& row = def_.lin_rows[j - 1];
      double c = 0;
      for (int i = 1; i <= n; ++i) c += row[i] * x[i];
      v = std::max(v, viol(c, def_.lin_lower[j - 1], def_.lin_upper[j - 1]));
      // Position of the linear constraint among all restrictions. In hs76, with n = 4, the second
      // row has k = 6 and its multipliers are u[11] and u[12].
      const int k = n + j;
      for (int i = 1; i <= n; ++i) lag[i] -= (side(2 * k - 1) - side(2 * k)) * row[i];
      sign_check(k, def_.lin_lower[j - 1], def_.lin_upper[j - 1]);
    }
    for (int j = 1; j <= def_.nonlin; ++j) {
      v = std::max(v, viol(def_.con(j, x), def_.con_lower[j - 1], def_.con_upper[j - 1]));
      def_.congrad(j, x, g.data());
      const int k = n + nlin + j;
      for (int i = 1; i <= n; ++i) lag[i] -= (side(2 * k - 1) - side(2 * k)) * g[i];
      sign_check(k, def_.con_lower[j - 1], def_.con_upper[j - 1]);
    }
    double lnorm = 0;
    for (int i = 1; i <= n; ++i) lnorm = std::max(lnorm, std::fabs(lag[i]));
    r.violation = v;
    // The added 1 keeps the quotient defined when the objective gradient vanishes, as it does at
    // the solution (1, 1) of hs6, and makes the measure absolute for small gradients.
    r.kkt = lnorm / (1.0 + gnorm);
    r.sign_violation = sv;
  }

  const Definition& def_;
  Gradients grads_;
};

// Runs the optimizer silently on a definition.
inline Result solve(const Definition& def, Gradients g) {
  // The sinks capture console output and error, and their text is dropped on return; only the
  // Result is copied out.
  rivulet::Optimizer opt;
  rivulet::StringSink out, err;
  opt.out_sink = &out;
  opt.err_sink = &err;
  Runner run(def, g);
  opt.kestrel(run);
  return run.result;
}

// ---------------------------------------------------------------------------
// The problems.
// ---------------------------------------------------------------------------

inline std::vector<double> v1(std::initializer_list<double> l) {
  // Puts an unused 0 in front to make the list one-based: v1({-2, 1}) yields 0, -2, 1, so element
  // 1 is -2.
  std::vector<double> v(1, 0.0);
  v.insert(v.end(), l);
  return v;
}

// Rosenbrock's curved valley with its minimum at (1, 1). The bound x2 >= -1.5 is inactive there,
// and the start (-2, 1) has the value 909.
struct Hs1 : Definition {
  Hs1() {
    name = "hs1";
    n = 2;
    start = v1({-2, 1});
    lower = v1({-kNone, -1.5});
    upper = v1({kNone, kNone});
    fstar = 0;
  }
  double f(const double* x) const override {
    return 100 * std::pow(x[2] - x[1] * x[1], 2) + std::pow(1 - x[1], 2);
  }
  void grad(const double* x, double* g) const override {
    g[1] = -400 * x[1] * (x[2] - x[1] * x[1]) - 2 * (1 - x[1]);
    g[2] = 200 * (x[2] - x[1] * x[1]);
  }
};

// The minimum (0, 0) lies on the bound x2 = 0, whose multiplier is 1. The factor 1e-5 makes the
// objective almost flat in x1, so a point far from 0 in x1 can still have a value near the
// optimum.
struct Hs3 : Definition {
  Hs3() {
    name = "hs3";
    n = 2;
    start = v1({10, 1});
    lower = v1({-kNone, 0});
    upper = v1({kNone, kNone});
    fstar = 0;
  }
  double f(const double* x) const override { return x[2] + 1e-5 * std::pow(x[2] - x[1], 2); }
  void grad(const double* x, double* g) const override {
    g[1] = -2e-5 * (x[2] - x[1]);
    g[2] = 1 + 2e-5 * (x[2] - x[1]);
  }
};

// Both lower bounds are active at the solution (1, 0), where the objective is 8/3 and its gradient
// (4, 1) equals the two multipliers.
struct Hs4 : Definition {
  Hs4() {
    name = "hs4";
    n = 2;
    start = v1({1.125, 0.125});
    lower = v1({1, 0});
    upper = v1({kNone, kNone});
    fstar = 8.0 / 3.0;
  }
  double f(const double* x) const override { return std::pow(x[1] + 1, 3) / 3 + x[2]; }
  void grad(const double* x, double* g) const override {
    g[1] = std::pow(x[1] + 1, 2);
    g[2] = 1;
  }
};

struct Hs5 : Definition {
  Hs5() {
    name = "hs5";
    n = 2;
    start = v1({0, 0});
    lower = v1({-1.5, -3});
    upper = v1({4, 3});
    // acos(-1) is pi, so the value is about -1.9132. It is reached inside the box, where x1 - x2 =
    // 1 and x1 + x2 = -2 pi / 3.
    fstar = -std::sqrt(3.0) / 2 - std::acos(-1.0) / 3;
  }
  double f(const double* x) const override {
    return std::sin(x[1] + x[2]) + std::pow(x[1] - x[2], 2) - 1.5 * x[1] + 2.5 * x[2] + 1;
  }
  void grad(const double* x, double* g) const override {
    const double c = std::cos(x[1] + x[2]);
    g[1] = c + 2 * (x[1] - x[2]) - 1.5;
    g[2] = c - 2 * (x[1] - x[2]) + 2.5;
  }
};

// Equal limits of 0 force x2 = x1 squared. The start (-1.2, 1) breaks this, with a constraint
// value of -4.4, and the solution is (1, 1).
struct Hs6 : Definition {
  Hs6() {
    name = "hs6";
    n = 2;
    start = v1({-1.2, 1});
    lower = v1({-kNone, -kNone});
    upper = v1({kNone, kNone});
    nonlin = 1;
    con_lower = {0};
    con_upper = {0};
    fstar = 0;
  }
  double f(const double* x) const override { return std::pow(1 - x[1], 2); }
  void grad(const double* x, double* g) const override {
    g[1] = -2 * (1 - x[1]);
    g[2] = 0;
  }
  double con(int, const double* x) const override { return 10 * (x[2] - x[1] * x[1]); }
  void congrad(int, const double* x, double* g) const override {
    g[1] = -20 * x[1];
    g[2] = 10;
  }
};

// Combines a linear equality with a nonlinear inequality. At the start (2, 2) the linear form is
// -2 instead of -1 and the nonlinear value is -4, so neither holds at first.
struct Hs14 : Definition {
  Hs14() {
    name = "hs14";
    n = 2;
    start = v1({2, 2});
    lower = v1({-kNone, -kNone});
    upper = v1({kNone, kNone});
    lin_rows = {v1({1, -2})};
    lin_lower = {-1};
    lin_upper = {-1};
    nonlin = 1;
    con_lower = {0};
    con_upper = {kNone};
    fstar = 9 - 23 * std::sqrt(7.0) / 8;
  }
  double f(const double* x) const override {
    return std::pow(x[1] - 2, 2) + std::pow(x[2] - 1, 2);
  }
  void grad(const double* x, double* g) const override {
    g[1] = 2 * (x[1] - 2);
    g[2] = 2 * (x[2] - 1);
  }
  double con(int, const double* x) const override { return 1 - x[1] * x[1] / 4 - x[2] * x[2]; }
  void congrad(int, const double* x, double* g) const override {
    g[1] = -x[1] / 2;
    g[2] = -2 * x[2];
  }
};

// The start violates both the bound on x1 and the linear constraint. At the solution (2, 0) only
// the bound x1 >= 2 is active, since the linear form is 20 there, well above 10.
struct Hs21 : Definition {
  Hs21() {
    name = "hs21";
    n = 2;
    start = v1({-1, -1});
    lower = v1({2, -50});
    upper = v1({50, 50});
    lin_rows = {v1({10, -1})};
    lin_lower = {10};
    lin_upper = {kNone};
    fstar = -99.96;
  }
  double f(const double* x) const override { return 0.01 * x[1] * x[1] + x[2] * x[2] - 100; }
  void grad(const double* x, double* g) const override {
    g[1] = 0.02 * x[1];
    g[2] = 2 * x[2];
  }
};

// The start satisfies the equality, as -4 + 2 + 3 = 1. Both squares vanish at (0.5, -0.5, 0.5), so
// the objective gradient and the multiplier are 0 at the solution.
struct Hs28 : Definition {
  Hs28() {
    name = "hs28";
    n = 3;
    start = v1({-4, 1, 1});
    lower = v1({-kNone, -kNone, -kNone});
    upper = v1({kNone, kNone, kNone});
    lin_rows = {v1({1, 2, 3})};
    lin_lower = {1};
    lin_upper = {1};
    fstar = 0;
  }
  double f(const double* x) const override {
    return std::pow(x[1] + x[2], 2) + std::pow(x[2] + x[3], 2);
  }
  void grad(const double* x, double* g) const override {
    g[1] = 2 * (x[1] + x[2]);
    g[2] = 2 * (x[1] + x[2]) + 2 * (x[2] + x[3]);
    g[3] = 2 * (x[2] + x[3]);
  }
};

// The single constraint has only an upper limit, hence -kNone below. It is active at the solution
// (4/3, 7/9, 4/9), where the row sums to 3.
struct Hs35 : Definition {
  Hs35() {
    name = "hs35";
    n = 3;
    start = v1({0.5, 0.5, 0.5});
    lower = v1({0, 0, 0});
    upper = v1({kNone, kNone, kNone});
    lin_rows = {v1({1, 1, 2})};
    lin_lower = {-kNone};
    lin_upper = {3};
    fstar = 1.0 / 9.0;
  }
  double f(const double* x) const override {
    return 9 - 8 * x[1] - 6 * x[2] - 4 * x[3] + 2 * x[1] * x[1] + 2 * x[2] * x[2] +
           x[3] * x[3] + 2 * x[1] * x[2] + 2 * x[1] * x[3];
  }
  void grad(const double* x, double* g) const override {
    g[1] = -8 + 4 * x[1] + 2 * x[2] + 2 * x[3];
    g[2] = -6 + 4 * x[2] + 2 * x[1];
    g[3] = -4 + 2 * x[3] + 2 * x[1];
  }
};

// x3 and x4 enter the constraints only as squares and act as slacks: x2 must be at least x1 cubed
// and at most x1 squared. That limits x1 to 1 and gives the optimum -1 at (1, 1, 0, 0).
struct Hs39 : Definition {
  Hs39() {
    name = "hs39";
    n = 4;
    start = v1({2, 2, 2, 2});
    lower = v1({-kNone, -kNone, -kNone, -kNone});
    upper = v1({kNone, kNone, kNone, kNone});
    nonlin = 2;
    con_lower = {0, 0};
    con_upper = {0, 0};
    fstar = -1;
  }
  double f(const double* x) const override { return -x[1]; }
  void grad(const double*, double* g) const override {
    g[1] = -1;
    g[2] = g[3] = g[4] = 0;
  }
  double con(int j, const double* x) const override {
    if (j == 1) return x[2] - x[1] * x[1] * x[1] - x[3] * x[3];
    return x[1] * x[1] - x[2] - x[4] * x[4];
  }
  void congrad(int j, const double* x, double* g) const override {
    if (j == 1) {
      g[1] = -3 * x[1] * x[1];
      g[2] = 1;
      g[3] = -2 * x[3];
      g[4] = 0;
    } else {
      g[1] = 2 * x[1];
      g[2] = -1;
      g[3] = 0;
      g[4] = -2 * x[4];
    }
  }
};

// At the solution (0, 1, 2, -1) the constraints have the values 0, 1 and 0, so the first and third
// are active and the second is slack.
struct Hs43 : Definition {
  Hs43() {
    name = "hs43";
    n = 4;
    start = v1({0, 0, 0, 0});
    lower = v1({-kNone, -kNone, -kNone, -kNone});
    upper = v1({kNone, kNone, kNone, kNone});
    nonlin = 3;
    con_lower = {0, 0, 0};
    con_upper = {kNone, kNone, kNone};
    fstar = -44;
  }
  double f(const double* x) const override {
    return x[1] * x[1] + x[2] * x[2] + 2 * x[3] * x[3] + x[4] * x[4] - 5 * x[1] - 5 * x[2] -
           21 * x[3] + 7 * x[4];
  }
  void grad(const double* x, double* g) const override {
    g[1] = 2 * x[1] - 5;
    g[2] = 2 * x[2] - 5;
    g[3] = 4 * x[3] - 21;
    g[4] = 2 * x[4] + 7;
  }
  double con(int j, const double* x) const override {
    const double a = x[1] * x[1], b = x[2] * x[2], c = x[3] * x[3], d = x[4] * x[4];
    if (j == 1) return 8 - a - b - c - d - x[1] + x[2] - x[3] + x[4];
    if (j == 2) return 10 - a - 2 * b - c - 2 * d + x[1] + x[4];
    return 5 - 2 * a - b - c - 2 * x[1] + x[2] + x[4];
  }
  void congrad(int j, const double* x, double* g) const override {
    if (j == 1) {
      g[1] = -2 * x[1] - 1;
      g[2] = -2 * x[2] + 1;
      g[3] = -2 * x[3] - 1;
      g[4] = -2 * x[4] + 1;
    } else if (j == 2) {
      g[1] = -2 * x[1] + 1;
      g[2] = -4 * x[2];
      g[3] = -2 * x[3];
      g[4] = -4 * x[4] + 1;
    } else {
      g[1] = -4 * x[1] - 2;
      g[2] = -2 * x[2] + 1;
      g[3] = -2 * x[3];
      g[4] = 1;
    }
  }
};

// The start (1, 5, 5, 1) meets the product limit of 25 exactly but has a sum of squares of 52
// instead of 40. Its objective of 16 is therefore below fstar without being a better solution.
struct Hs71 : Definition {
  Hs71() {
    name = "hs71";
    n = 4;
    start = v1({1, 5, 5, 1});
    lower = v1({1, 1, 1, 1});
    upper = v1({5, 5, 5, 5});
    nonlin = 2;
    con_lower = {25, 40};
    con_upper = {kNone, 40};
    // A rounded decimal, unlike the closed forms used in other problems, so a comparison cannot be
    // tighter than its seven decimals.
    fstar = 17.0140173;
  }
  double f(const double* x) const override {
    return x[1] * x[4] * (x[1] + x[2] + x[3]) + x[3];
  }
  void grad(const double* x, double* g) const override {
    // x1 occurs both as a factor and inside the sum, which is why it counts twice here.
    g[1] = x[4] * (2 * x[1] + x[2] + x[3]);
    g[2] = x[1] * x[4];
    g[3] = x[1] * x[4] + 1;
    g[4] = x[1] * (x[1] + x[2] + x[3]);
  }
  double con(int j, const double* x) const override {
    if (j == 1) return x[1] * x[2] * x[3] * x[4];
    return x[1] * x[1] + x[2] * x[2] + x[3] * x[3] + x[4] * x[4];
  }
  void congrad(int j, const double* x, double* g) const override {
    if (j == 1) {
      g[1] = x[2] * x[3] * x[4];
      g[2] = x[1] * x[3] * x[4];
      g[3] = x[1] * x[2] * x[4];
      g[4] = x[1] * x[2] * x[3];
    } else {
      for (int i = 1; i <= 4; ++i) g[i] = 2 * x[i];
    }
  }
};

struct Hs76 : Definition {
  Hs76() {
    name = "hs76";
    n = 4;
    start = v1({0.5, 0.5, 0.5, 0.5});
    lower = v1({0, 0, 0, 0});
    upper = v1({kNone, kNone, kNone, kNone});
    // Three rows with mixed directions: the first two have upper limits only and the third a lower
    // limit only. The start gives 2.5 in each row, so it satisfies 5, 4 and 1.5 alike.
    lin_rows = {v1({1, 2, 1, 1}), v1({3, 1, 2, -1}), v1({0, 1, 4, 0})};
    lin_lower = {-kNone, -kNone, 1.5};
    lin_upper = {5, 4, kNone};
    fstar = -103.0 / 22.0;
  }
  double f(const double* x) const override {
    return x[1] * x[1] + x[2] * x[2] / 2 + x[3] * x[3] + x[4] * x[4] / 2 - x[1] * x[3] +
           x[3] * x[4] - x[1] - 3 * x[2] + x[3] - x[4];
  }
  void grad(const double* x, double* g) const override {
    g[1] = 2 * x[1] - x[3] - 1;
    g[2] = x[2] - 3;
    g[3] = 2 * x[3] - x[1] + x[4] + 1;
    g[4] = x[4] + x[3] - 1;
  }
};

// The start is feasible, with constraint values 13, 265, 171 and 4 and an objective of 714.
struct Hs100 : Definition {
  Hs100() {
    name = "hs100";
    n = 7;
    start = v1({1, 2, 0, 4, 0, 1, 1});
    lower = v1({-kNone, -kNone, -kNone, -kNone, -kNone, -kNone, -kNone});
    upper = v1({kNone, kNone, kNone, kNone, kNone, kNone, kNone});
    nonlin = 4;
    con_lower = {0, 0, 0, 0};
    con_upper = {kNone, kNone, kNone, kNone};
    fstar = 680.6300573;
  }
  double f(const double* x) const override {
    return std::pow(x[1] - 10, 2) + 5 * std::pow(x[2] - 12, 2) + std::pow(x[3], 4) +
           3 * std::pow(x[4] - 11, 2) + 10 * std::pow(x[5], 6) + 7 * x[6] * x[6] +
           std::pow(x[7], 4) - 4 * x[6] * x[7] - 10 * x[6] - 8 * x[7];
  }
  void grad(const double* x, double* g) const override {
    g[1] = 2 * (x[1] - 10);
    g[2] = 10 * (x[2] - 12);
    g[3] = 4 * std::pow(x[3], 3);
    g[4] = 6 * (x[4] - 11);
    g[5] = 60 * std::pow(x[5], 5);
    g[6] = 14 * x[6] - 4 * x[7] - 10;
    g[7] = 4 * std::pow(x[7], 3) - 4 * x[6] - 8;
  }
  double con(int j, const double* x) const override {
    switch (j) {
      case 1:
        return 127 - 2 * x[1] * x[1] - 3 * std::pow(x[2], 4) - x[3] - 4 * x[4] * x[4] - 5 * x[5];
      case 2:
        return 282 - 7 * x[1] - 3 * x[2] - 10 * x[3] * x[3] - x[4] + x[5];
      case 3:
        return 196 - 23 * x[1] - x[2] * x[2] - 6 * x[6] * x[6] + 8 * x[7];
      default:
        return -4 * x[1] * x[1] - x[2] * x[2] + 3 * x[1] * x[2] - 2 * x[3] * x[3] - 5 * x[6] +
               11 * x[7];
    }
  }
  void congrad(int j, const double* x, double* g) const override {
    // The cases below set only the components that can be nonzero. Without this reset a reused
    // buffer would carry entries over, such as g[5] = 1 from constraint 2 into constraint 3.
    for (int i = 1; i <= 7; ++i) g[i] = 0;
    switch (j) {
      case 1:
        g[1] = -4 * x[1];
        g[2] = -12 * std::pow(x[2], 3);
        g[3] = -1;
        g[4] = -8 * x[4];
        g[5] = -5;
        break;
      case 2:
        g[1] = -7;
        g[2] = -3;
        g[3] = -20 * x[3];
        g[4] = -1;
        g[5] = 1;
        break;
      case 3:
        g[1] = -23;
        g[2] = -2 * x[2];
        g[6] = -12 * x[6];
        g[7] = 8;
        break;
      default:
        g[1] = -8 * x[1] + 3 * x[2];
        g[2] = -2 * x[2] + 3 * x[1];
        g[3] = -4 * x[3];
        g[6] = -5;
        g[7] = 11;
        break;
    }
  }
};

// All fourteen, in the order of the collection.
inline std::vector<std::shared_ptr<Definition>> all_problems() {
  // Each call builds new objects, and the returned pointers own them. A Runner holds only a
  // reference, so the caller must keep the vector or a pointer from it alive during a run.
  return {std::make_shared<Hs1>(),  std::make_shared<Hs3>(),  std::make_shared<Hs4>(),
          std::make_shared<Hs5>(),  std::make_shared<Hs6>(),  std::make_shared<Hs14>(),
          std::make_shared<Hs21>(), std::make_shared<Hs28>(), std::make_shared<Hs35>(),
          std::make_shared<Hs39>(), std::make_shared<Hs43>(), std::make_shared<Hs71>(),
          std::make_shared<Hs76>(), std::make_shared<Hs100>()};
}

}  // namespace hs

#endif
