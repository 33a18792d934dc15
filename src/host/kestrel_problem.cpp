// kestrel() for R: the problem adapter (see kestrel_problem.h).
//
// Evaluations.  The objective and the constraints are not called at a point
// with a non-finite coordinate: that is a failed evaluation straight away.
// A non-finite objective value is an evaluation failure (ffuerr); a
// non-finite constraint value sets that constraint's error flag; the
// optimizer decides what follows (at a trial point it shortens the step).
//
// Derivatives.  With neither gr nor con_jac the optimizer differentiates
// everything (analyt = 0).  When only one of them is given, analyt is 1 and
// the missing one is differenced by the optimizer's scheme, run from the
// gradient callback.  In both cases the difference points stay within the
// variable bounds (diff_in_bounds, evaluation/difference_steps.h).  The
// optimizer asks for derivatives only at accepted points, never at trial
// points, so a derivative that is not finite cannot be met by shortening a
// step: it ends the run (DerivativeFailure) with the last point at which all
// derivatives were finite, and the entry point reports which derivative
// failed where.
//
// The scale factors (measured unless the caller gave them).  The optimizer
// sees z = x / sx, fs f and cs_j c_j:
//   sx_i  the size of variable i: |x0_i| (at least 1e-3 of its largest
//         finite bound), the largest finite bound when x0_i = 0, and at most
//         the width of its range (not a range of subnormal width, which the
//         driver names); a variable about which neither says anything
//         (x0_i = 0, bounds 0 or absent) takes the geometric mean of the
//         sizes of the others; where no variable has a size, the size
//         that the rows of A give a point that meets them (geometric mean
//         of |bound| / max |a_ji|), or, in a problem without general
//         constraints, |f(x0)| / |grad f(x0)|_inf (the distance over which
//         the objective's linear model changes by its own size); when
//         nothing gives a size, 1, and the solution of the run gives one
//         (run_kestrel's resizing run).  A size within 0.1..10 gives the
//         factor 1 (the optimizer's default units), any other the size.
//   fs    from g = |sx * grad f(x0)|_inf, as IPOPT's gradient-based scaling
//         but both ways: g above 100 is scaled down to 100, g below 1 up to
//         1 (an objective of 1e-20 is scaled up as one of 1e20 is scaled
//         down), but not so far that |fs f(x0)| exceeds 2^20 (a gradient
//         small by accident near a stationary point); 1 / |f(x0)| when g is
//         0.  Measured at the optimizer's first evaluation of the objective
//         (a start in the restoration phase evaluates it only later).
//   cs_j  likewise from |sx * grad c_j(x0)|_inf for the rows of A (no
//         evaluation); nonlinear constraints are only scaled down (their
//         gradient at the start may be small by accident: sum(x^2) at 0);
//         1 / max(|c_j(x0)|, |finite bounds|) (at most 1 for a nonlinear
//         one) when the gradient is 0.
// Every measured factor is a power of two, so that x = sx z, f and c are
// scaled without rounding: the optimizer's iterates for a problem multiplied
// by 2^k are those of the problem itself.  With these units the optimizer's
// absolute tolerances (epsx, the activity thresholds del0 and delmin, the
// restoration threshold tau0, taubnd) are relative to the problem's own
// sizes.
//
// The start evaluations.  Measuring the factors costs f, its gradient and the
// constraint Jacobian at the start.  The optimizer asks for the same values
// at the same point first (for difference gradients: the same difference
// points, in the same order, since those depend on the point and the bounds
// only), so they are kept and handed over instead of calling the user's
// functions again; evaluations that the optimizer did not ask for are added
// to the counts, so that the counts are the calls made.
//
// The first-order test.  After a run, at its end point and in the
// optimizer's units: the largest component of the Lagrangian's gradient
// (grad fs f - sum of the multipliers times the constraint gradients),
// of the wrong-sign multipliers times their gradients and of the
// multipliers times their slacks, each relative to the largest of the
// objective gradient at the start and at the end and the multiplier terms.
// A run that ends at a feasible point with a code of success but fails the
// test is run again from its end point, with the factors measured there, at
// most twice; kestrel() reports an honest code when the test still fails.
#include "host/kestrel_problem.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/kestrel_user_call.h"
#include "host/r_guard.h"
#include "optimizer/evaluation/difference_steps.h"
#include "optimizer/framework/console.h"
#include "optimizer/framework/kestrel_state.h"
#include "optimizer/framework/problem.h"

namespace rivulet {
namespace {

constexpr double infinite_bound = Optimizer::infinity;
// The tolerance of the feasibility verdict: a restriction is met when its
// violation is at most this times the larger of its size and |bound|.
constexpr double feasibility_tol = 1e-6;
// Runs after the first when the first-order test fails at a feasible point.
constexpr int max_restarts = 2;

// Console output of a run with its optimizer text on the console: R's
// console, under guard.
class GuardedConsole : public Sink {
 public:
  explicit GuardedConsole(SEXP token) : token_(token) {}
  void write(const char* text) override { guarded_print(token_, text); }

 private:
  SEXP token_;
};

// The optimizer's console text when it is not wanted: nothing is shown.
class Discard : public Sink {
 public:
  void write(const char*) override {}
};

// Restores the optimizer's analyt flag on every way out of a scope.
class AnalytOff {
 public:
  explicit AnalytOff(Optimizer& s) : s_(s), saved_(s.analyt) { s.analyt = 0; }
  ~AnalytOff() { s_.analyt = saved_; }
  AnalytOff(const AnalytOff&) = delete;
  AnalytOff& operator=(const AnalytOff&) = delete;

 private:
  Optimizer& s_;
  int saved_;
};

// 2^round(log2(1 / v)) for a positive finite v, within 2^-600..2^600: a
// divisor without rounding error.
double pow2_inverse(double v) {
  int e = 0;
  std::frexp(v, &e);  // v = m 2^e, m in [0.5, 1)
  // 1/v = 2^-e / m, m in [0.5, 1): nearest power 2^-e or 2^(1-e).
  double m = std::ldexp(v, -e);
  int k = m < std::sqrt(0.5) ? 1 - e : -e;
  k = std::max(-600, std::min(600, k));
  return std::ldexp(1.0, k);
}
double pow2_near(double v) { return 1.0 / pow2_inverse(v); }

bool finite_positive(double v) { return std::isfinite(v) && v > 0; }

// The ranges within which a measured size keeps the factor 1 (see the head
// of this file): the objective's and the constraints' gradients (as
// IPOPT's gradient-based scaling, which scales gradients beyond 100 down to
// 100, and here also those below 1 up to 1), and the variables' sizes
// (beyond the range the factor is the size itself, so that the variable is
// about 1 in the optimizer's units).
constexpr double gradient_low = 1, gradient_high = 100;
constexpr double size_low = 0.1, size_high = 10;

// The factor that brings a size v (> 0) into [lo, hi]: 1 inside it.
double into_range(double v, double lo, double hi) {
  if (v < lo) return pow2_inverse(v / lo);
  if (v > hi) return pow2_inverse(v / hi);
  return 1.0;
}

// Finite bounds count, bounds of the optimizer's infinity or beyond do not.
bool finite_bound(double v) { return std::isfinite(v) && std::fabs(v) < infinite_bound; }

// The sizes of the variables at the start point x0 (0-based; 0 where
// nothing says anything), by the rule at the head of this file.
std::vector<double> variable_sizes(int n, const double* x0, const double* lo, const double* hi) {
  std::vector<double> s(static_cast<std::size_t>(n), 0.0);
  for (int i = 0; i < n; ++i) {
    const bool fl = finite_bound(lo[i]), fh = finite_bound(hi[i]);
    double b = 0;
    if (fl) b = std::max(b, std::fabs(lo[i]));
    if (fh) b = std::max(b, std::fabs(hi[i]));
    double v = x0[i] != 0 ? std::max(std::fabs(x0[i]), 1e-3 * b) : b;
    // (A range of subnormal width is no size: it is left to the driver,
    // which names it.)
    if (fl && fh && hi[i] - lo[i] >= DBL_MIN && hi[i] - lo[i] < v) v = hi[i] - lo[i];
    if (fl && fh && hi[i] - lo[i] < DBL_MIN) v = 0;
    if (!finite_positive(v)) v = 0;
    s[static_cast<std::size_t>(i)] = v;
  }
  return s;
}

// Everything measured about the problem at the start of the first run that
// the verdicts keep for all runs: the sizes of the restrictions (variables'
// sizes, 1 / cs_j for the constraints), in the problem's units.
struct Yardstick {
  bool set = false;
  std::vector<double> size;  // n + nlin + nonlin
};

// What a polishing run takes over from the run before it: the scale factors
// and the optimizer's Hessian factor and penalty weights (a warm start, see
// DESIGN.md), so that it continues that run with a tighter tolerance.
struct Warm {
  bool have = false;
  std::vector<double> sx, cs, measured_x, measured_c;
  double fs = 1, measured_f = 1, g0_scaled = 0, matsc = 1;
  std::vector<double> a, diag0, w;
};

class RProblem : public Problem {
 public:
  RProblem(const KestrelInputs& in, const KestrelOutputs& out, SEXP token,
           const std::vector<double>& start, const std::vector<double>& con0,
           Yardstick& yard, double epsx, Warm* save_to, const Warm* warm_from,
           const std::vector<double>* sx_given = nullptr)
      : in_(in), out_(out), token_(token), start_(start), con0_(con0), yard_(yard), epsx_(epsx),
        save_to_(save_to), warm_from_(warm_from), sx_given_(sx_given),
        m_(in.nlin + in.nonlin),
        values_(static_cast<std::size_t>(in.nonlin > 0 ? in.nonlin : 1)),
        jac_(static_cast<std::size_t>(in.nonlin > 0 ? in.nonlin : 1) *
             static_cast<std::size_t>(in.n)),
        scaled_(static_cast<std::size_t>(in.n) + 1),
        ux_(static_cast<std::size_t>(in.n) + 1),
        sx_(static_cast<std::size_t>(in.n) + 1, 1.0),
        cs_(static_cast<std::size_t>(m_) + 1, 1.0),
        zp_(static_cast<std::size_t>(in.n) + 1, 0.0),
        good_(start) {
  }

  void user_init_size(Optimizer& s) override {
    s.n = in_.n;
    s.nlin = in_.nlin;
    s.nonlin = in_.nonlin;
    apply_controls(in_.ctl, s, KestrelStage::sizing);
  }

  void user_init(Optimizer& s) override {
    const int n = in_.n;
    const int nlin = in_.nlin;
    s.big = infinite_bound;
    s.silent = in_.ctl.files ? 0 : 1;
    s.file_dir = in_.ctl.file_dir;
    s.te0 = 1;
    std::snprintf(s.name, sizeof s.name, "%s", in_.ctl.name);
    const bool any_derivative = !Rf_isNull(in_.gr) || !Rf_isNull(in_.jac);
    s.analyt = any_derivative ? 1 : 0;
    s.diff_in_bounds = 1;
    apply_controls(in_.ctl, s, KestrelStage::init);
    if (warm_from_ && warm_from_->have) {
      warm_init(s);
      return;
    }

    // The variables' factors, then the start and the bounds in z.
    std::vector<double> size = variable_sizes(n, start_.data(), in_.lower, in_.upper);
    for (int i = 1; i <= n; ++i) s.xsc[i] = 1.0;  // the optimizer's own scaling is not used
    // Sizes of the uninformed variables: the geometric mean of the others.
    double logsum = 0;
    int known = 0;
    for (double v : size)
      if (v > 0) {
        logsum += std::log(v);
        ++known;
      }
    double typical = known > 0 ? std::exp(logsum / known) : 0;
    if (known == 0 && !in_.xsc && nlin > 0) {
      // No variable has a size of its own: the rows of A say how large a
      // point that meets them is, |bound| / max |a_ji| (geometric mean over
      // the rows with a finite nonzero bound).
      double ls = 0;
      int rows = 0;
      for (int j = 1; j <= nlin; ++j) {
        double amax = 0;
        for (int i = 1; i <= n; ++i) amax = std::max(amax, std::fabs(a(j, i)));
        for (double b : {in_.lin_lower[j - 1], in_.lin_upper[j - 1]}) {
          if (!finite_bound(b) || b == 0 || !finite_positive(amax)) continue;
          const double v = std::fabs(b) / amax;
          if (finite_positive(v)) {
            ls += std::log(v);
            ++rows;
          }
        }
      }
      if (rows > 0) {
        typical = std::exp(ls / rows);
        known = -1;  // sizes found: not the objective's fallback below
      }
    }
    measured_x_.assign(static_cast<std::size_t>(n), 0.0);
    defaulted_.assign(static_cast<std::size_t>(n), false);
    for (int i = 0; i < n; ++i) {
      double v = size[static_cast<std::size_t>(i)];
      if (v == 0) v = typical;  // 0 when no variable has a size: decided after the probe
      defaulted_[static_cast<std::size_t>(i)] = !(v > 0) && !in_.xsc;
      measured_x_[static_cast<std::size_t>(i)] =
          v > 0 && (v < size_low || v > size_high) ? pow2_near(v) : 1.0;
    }
    for (int i = 1; i <= n; ++i)
      sx_[static_cast<std::size_t>(i)] =
          in_.xsc ? in_.xsc[i - 1]
          : sx_given_ ? (*sx_given_)[static_cast<std::size_t>(i - 1)]
                      : measured_x_[static_cast<std::size_t>(i - 1)];

    // The probe of the objective needs sx for the start point in z; the
    // fallback for a problem without any size (|f0| / |g0|) changes sx of
    // the uninformed variables after it, and with it the start point.
    // Only without general constraints: with them the start may lie where
    // the objective is not to be evaluated (the restoration phase never
    // evaluates it), and the sizes stay 1.
    const bool no_size = known == 0 && !in_.xsc && !sx_given_ && m_ == 0;
    set_z_state(s);
    if (no_size) {
      probe_objective(s, zp_.data());
      double gmax = 0;
      for (int i = 0; i < n; ++i)
        if (std::isfinite(g0_[static_cast<std::size_t>(i)]))
          gmax = std::max(gmax, std::fabs(g0_[static_cast<std::size_t>(i)]));
      if (finite_positive(gmax) && std::isfinite(f0_) && f0_ != 0) {
        const double v = pow2_near(std::fabs(f0_) / gmax);
        if (v != 1.0) {
          for (int i = 0; i < n; ++i) {
            measured_x_[static_cast<std::size_t>(i)] = v;
            sx_[static_cast<std::size_t>(i + 1)] = v;
            defaulted_[static_cast<std::size_t>(i)] = false;
          }
          // The kept start evaluations belong to the old z: a difference
          // probe is made again (its points depend on z), and the calls of
          // the first one are counted; f0 and an analytic gradient are
          // values at the same x and stay.
          set_z_state(s);
          if (Rf_isNull(in_.gr)) {
            wasted_[0] += 1;
            wasted_[1] += 1;
            probe_objective(s, zp_.data());
          }
        }
      }
      objective_factor();
    } else if (in_.fnscale_given) {
      fs_ = 1.0 / in_.fnscale;
    } else {
      // Measured at the optimizer's first evaluation of the objective (ef):
      // nothing of the objective is used before it (a start in the
      // restoration phase evaluates it only where that phase ends).
      fs_pending_ = true;
    }

    // The linear constraints: rows of A in z, their factors, their bounds.
    measured_c_.assign(static_cast<std::size_t>(m_), 1.0);
    for (int j = 1; j <= nlin; ++j) {
      double r = 0;
      for (int i = 1; i <= n; ++i)
        r = std::max(r, std::fabs(a(j, i) * sx_[static_cast<std::size_t>(i)]));
      measured_c_[static_cast<std::size_t>(j - 1)] =
          finite_positive(r) ? into_range(r, gradient_low, gradient_high)
                             : fallback_factor(0, in_.lin_lower[j - 1], in_.lin_upper[j - 1]);
    }
    // The nonlinear constraints: their Jacobian at the start.
    probe_constraints(s);
    for (int k = 1; k <= in_.nonlin; ++k) {
      double r = 0;
      for (int i = 1; i <= n; ++i) {
        const double v = jac0_[static_cast<std::size_t>(k - 1) +
                               static_cast<std::size_t>(i - 1) *
                                   static_cast<std::size_t>(in_.nonlin)] *
                         sx_[static_cast<std::size_t>(i)];
        if (std::isfinite(v)) r = std::max(r, std::fabs(v));
      }
      // Scaled down only, as IPOPT does: the gradient of a nonlinear
      // constraint at the start may be small by accident (sum(x^2) at 0).
      measured_c_[static_cast<std::size_t>(nlin + k - 1)] = std::min(
          1.0, finite_positive(r)
                   ? into_range(r, gradient_low, gradient_high)
                   : fallback_factor(con0_.empty() ? 0 : con0_[static_cast<std::size_t>(k - 1)],
                                     in_.con_lower[k - 1], in_.con_upper[k - 1]));
    }
    for (int j = 1; j <= m_; ++j)
      cs_[static_cast<std::size_t>(j)] =
          in_.consc ? 1.0 / in_.consc[j - 1] : measured_c_[static_cast<std::size_t>(j - 1)];
    if (!yard_.set) {
      yard_.size.assign(static_cast<std::size_t>(n + m_), 1.0);
      for (int i = 0; i < n; ++i) yard_.size[static_cast<std::size_t>(i)] = measured_x_[static_cast<std::size_t>(i)];
      for (int j = 0; j < m_; ++j)
        yard_.size[static_cast<std::size_t>(n + j)] = 1.0 / measured_c_[static_cast<std::size_t>(j)];
      yard_.set = true;
    }

    write_constraints(s);
  }

  // The rows of A and the constraints' bounds in the optimizer's units.
  void write_constraints(Optimizer& s) {
    const int n = in_.n;
    const int nlin = in_.nlin;
    for (int j = 1; j <= nlin; ++j) {
      const double c = cs_[static_cast<std::size_t>(j)];
      for (int i = 1; i <= n; ++i) s.gres[i][j] = a(j, i) * sx_[static_cast<std::size_t>(i)] * c;
      s.low[n + j] = cbound(in_.lin_lower[j - 1], c);
      s.up[n + j] = cbound(in_.lin_upper[j - 1], c);
    }
    for (int k = 1; k <= in_.nonlin; ++k) {
      const double c = cs_[static_cast<std::size_t>(nlin + k)];
      s.low[n + nlin + k] = cbound(in_.con_lower[k - 1], c);
      s.up[n + nlin + k] = cbound(in_.con_upper[k - 1], c);
    }
  }

  // A polishing run: the factors, the Hessian factor and the penalty
  // weights of the run before it.
  void warm_init(Optimizer& s) {
    const Warm& w = *warm_from_;
    const int n = in_.n;
    for (int i = 1; i <= n; ++i) {
      s.xsc[i] = 1.0;
      sx_[static_cast<std::size_t>(i)] = w.sx[static_cast<std::size_t>(i)];
    }
    cs_ = w.cs;
    fs_ = w.fs;
    g0_scaled_ = w.g0_scaled;
    measured_x_ = w.measured_x;
    measured_c_ = w.measured_c;
    measured_f_ = w.measured_f;
    set_z_state(s);
    if (in_.nonlin > 0 && con0_.size() == static_cast<std::size_t>(in_.nonlin)) {
      crep_.push_back({0, 0.0});
      crep_vals_.assign(con0_.begin(), con0_.end());
      crep_live_ = true;
    }
    write_constraints(s);
    s.cold = 0;
    const std::size_t nn = static_cast<std::size_t>(n);
    for (int i = 1; i <= n; ++i) {
      for (int j = 1; j <= n; ++j)
        s.a[i][j] = w.a[static_cast<std::size_t>(i - 1) * nn + static_cast<std::size_t>(j - 1)];
      s.diag0[i] = w.diag0[static_cast<std::size_t>(i - 1)];
    }
    s.matsc = w.matsc;
    for (int k = 1; k <= 2 * (n + m_); ++k) s.w[k] = w.w[static_cast<std::size_t>(k - 1)];
  }

  // What a polishing run would take over (at the end of a run).
  void save_warm(const Optimizer& s) {
    if (!save_to_) return;
    Warm& w = *save_to_;
    const int n = in_.n;
    const std::size_t nn = static_cast<std::size_t>(n);
    w.sx = sx_;
    w.cs = cs_;
    w.fs = fs_;
    w.g0_scaled = g0_scaled_;
    w.measured_x = measured_x_;
    w.measured_c = measured_c_;
    w.measured_f = measured_f_;
    w.a.assign(nn * nn, 0.0);
    w.diag0.assign(nn, 1.0);
    for (int i = 1; i <= n; ++i) {
      for (int j = 1; j <= n; ++j)
        w.a[static_cast<std::size_t>(i - 1) * nn + static_cast<std::size_t>(j - 1)] = s.a[i][j];
      w.diag0[static_cast<std::size_t>(i - 1)] = s.diag0[i];
    }
    w.matsc = s.matsc;
    w.w.assign(s.w.data() + 1, s.w.data() + 1 + 2 * (n + m_));
    w.have = true;
  }

  // The values that start-up resets (epsx).  The start point, moved
  // into its bounds by the driver, is the first good point.
  void setup(Optimizer& s) override {
    apply_controls(in_.ctl, s, KestrelStage::setup);
    s.epsx = epsx_;  // control$epsx, or a tighter one for a polishing run
    for (int i = 1; i <= in_.n; ++i)
      good_[static_cast<std::size_t>(i - 1)] = sx_[static_cast<std::size_t>(i)] * s.xst[i];
  }

  void ef(Optimizer& s, double* x, double* fx) override {
    // A trial point with NaN or infinite coordinates is a failed
    // evaluation; fn is not shown such a point.
    if (!finite_point(x)) {
      *fx = R_NaN;
      s.ffuerr = 1;
      return;
    }
    if (fs_pending_) {
      probe_objective(s, x);
      objective_factor();
    }
    double raw;
    if (!replay_f(x, &raw)) call(in_.fn, "fn", shape_number, user_point(x), 1, 1, false, &raw);
    *fx = fs_ * raw;
    if (!std::isfinite(*fx)) {
      s.ffuerr = 1;
    } else if (!have_first_) {
      first_fx_ = *fx;
      have_first_ = true;
    }
  }

  void egradf(Optimizer& s, double* x, double* grad) override {
    if (Rf_isNull(in_.gr)) {
      // Only con_jac was given: the optimizer's difference scheme for the
      // objective, in the variables it works in (the caller applies its
      // own scale factors, which are 1, again).
      {
        AnalytOff off(s);
        s.esgradf(scaled_point(s, x), grad);
      }
      for (int i = 1; i <= in_.n; ++i) grad[i] /= s.xsc[i];
      return;
    }
    if (g0_live_ && same_point(x, zf_.data())) {
      for (int i = 1; i <= in_.n; ++i) grad[i] = g0_[static_cast<std::size_t>(i - 1)];
      g0_used_ = true;
    } else {
      call(in_.gr, "gr", shape_per_parameter, user_point(x), in_.n, 1, false, grad + 1);
    }
    g0_live_ = false;
    for (int i = 1; i <= in_.n; ++i) {
      if (!std::isfinite(grad[i])) analytic_failure(0, i, x);
      grad[i] *= fs_ * sx_[static_cast<std::size_t>(i)];
    }
  }

  void econ(Optimizer&, int type, int* liste, double* x, double* con,
            int* err) override {
    // Nothing is asked for: no call (the optimizer counts none either).
    if (in_.nonlin == 0 || (type != 1 && liste[0] == 0)) return;
    if (finite_point(x)) {
      if (!replay_con(x))
        call(in_.con, "con", shape_as_at_par, user_point(x), in_.nonlin, 1, false, values_.data());
    } else {
      std::fill(values_.begin(), values_.end(), R_NaN);  // failed, as in ef
    }
    auto put = [&](int k) {
      const double v = values_[static_cast<std::size_t>(k - 1)] *
                       cs_[static_cast<std::size_t>(in_.nlin + k)];
      con[k] = v;
      err[k] = std::isfinite(v) ? 0 : 1;
    };
    if (type == 1) {
      for (int k = 1; k <= in_.nonlin; ++k) put(k);
    } else {
      for (int p = 1; p <= liste[0]; ++p) put(liste[p]);
    }
  }

  void econgrad(Optimizer& s, int* liste, int shift, double* x,
                double** grad) override {
    if (in_.nonlin == 0) return;
    if (Rf_isNull(in_.jac)) {
      // Only gr was given: the optimizer's difference scheme for the listed
      // constraints (see egradf).
      {
        AnalytOff off(s);
        s.escongrad(liste, shift, scaled_point(s, x), grad);
      }
      for (int p = 1; p <= liste[0]; ++p)
        for (int i = 1; i <= in_.n; ++i) grad[i][shift + liste[p]] /= s.xsc[i];
      return;
    }
    if (liste[0] == 0) return;
    const double* jac;
    if (jac0_live_ && same_point(x, zp_.data())) {
      jac = jac0_.data();
      jac0_used_ = true;
    } else {
      call(in_.jac, "con_jac", shape_jacobian, user_point(x), in_.nonlin, in_.n, true, jac_.data());
      jac = jac_.data();
    }
    jac0_live_ = false;
    const std::size_t rows = static_cast<std::size_t>(in_.nonlin);
    for (int p = 1; p <= liste[0]; ++p) {
      const int k = liste[p];
      const double c = cs_[static_cast<std::size_t>(in_.nlin + k)];
      for (int i = 1; i <= in_.n; ++i) {
        const double v = jac[static_cast<std::size_t>(k - 1) +
                             static_cast<std::size_t>(i - 1) * rows];
        if (!std::isfinite(v)) analytic_failure(k, i, x);
        grad[i][shift + k] = v * c * sx_[static_cast<std::size_t>(i)];
      }
    }
  }

  void eval_extern(Optimizer&, int) override {}

  // Called at every accepted point after the first, once its derivatives
  // are known: the point becomes the last good one, the trace line of the
  // iteration that led to it is shown, and an objective that has fallen
  // beyond the limit ends the run.
  void newx(Optimizer& s, double* x, double*, int itstep, double**, int* cont) override {
    guarded_check_interrupt(token_);
    *cont = 1;
    if (!have_scale_ && s.phase >= 0 && have_first_) {
      // The size of the objective near the start (in the optimizer's units):
      // its first value, and its gradient (at the first accepted point)
      // times the size of the start point; read before good_ moves on from
      // the start.
      double g = 0, xn = 1;
      for (int i = 1; i <= in_.n; ++i) {
        if (std::isfinite(s.gradf[i])) g = std::max(g, std::fabs(s.gradf[i]));
        xn = std::max(xn, std::fabs(good_[static_cast<std::size_t>(i - 1)] /
                                    sx_[static_cast<std::size_t>(i)]));
      }
      scale_ = std::max(std::max(1.0, std::fabs(first_fx_)), g * xn);
      have_scale_ = true;
    }
    for (int i = 1; i <= in_.n; ++i)
      good_[static_cast<std::size_t>(i - 1)] = sx_[static_cast<std::size_t>(i)] * x[i];
    iterations_ = itstep;
    // The bounds in the working set of the iteration that led here.
    int bounds = 0;
    for (int p = 1; p <= s.aalist[0]; ++p)
      if (s.aalist[p] <= 2 * in_.n) ++bounds;
    ws_max_ = std::max(ws_max_, bounds);
    ws_sum_ += bounds;
    ws_count_ += 1;
    count_full_qp(s, itstep);
    snapshot_counts(s);
    if (in_.ctl.trace > 0 && itstep % in_.ctl.report == 0) trace_line(s, itstep);
    if (s.phase >= 0 && have_first_ && std::isfinite(s.fx)) {
      if (s.fx < -in_.ctl.unbounded * scale_) {
        *out_.stop = stop_unbounded;
        *cont = 0;
      }
    }
  }

  void solchk(Optimizer& s) override {
    const int n = s.n;
    if (fs_pending_) fs_pending_ = false;  // never evaluated: fs stays 1
    for (int i = 1; i <= n; ++i)
      out_.par[i - 1] = sx_[static_cast<std::size_t>(i)] * s.kestrel_x[i];
    *out_.value = s.fx / fs_;
    // In the restoration phase the objective is not evaluated (fx is 0 at
    // accepted points), and a run can end before its first evaluation.
    *out_.fx_known = (s.icf > 0 && s.phase != -1) ? 1 : 0;
    *out_.code = static_cast<int>(s.optite);
    *out_.iterations = s.itstep;
    count_full_qp(s, s.itstep);
    first_order_test(s);
    snapshot_counts(s);
    for (int i = 0; i < 4; ++i) out_.counts[i] = counts_[i] + extra_counts(i);
    // Multipliers in the problem's units, of the problem min f / |fnscale|
    // (with the sign of fnscale): bounds 1 / (|fs| sx_i), constraints
    // cs_j / |fs|.
    const double afs = std::fabs(fs_);
    for (int r = 1; r <= s.nres; ++r) {
      const double f = r <= n ? 1.0 / (afs * sx_[static_cast<std::size_t>(r)])
                              : cs_[static_cast<std::size_t>(r - n)] / afs;
      out_.u[r - 1] = s.u[2 * r - 1] * f;
      out_.u[s.nres + r - 1] = s.u[2 * r] * f;
    }
    *out_.lagrangian = s.b2n;
    save_warm(s);
    for (int i = 0; i < n; ++i) out_.scale_x[i] = sx_[static_cast<std::size_t>(i + 1)];
    *out_.scale_f = 1.0 / fs_;
    for (int j = 0; j < m_; ++j) out_.scale_con[j] = 1.0 / cs_[static_cast<std::size_t>(j + 1)];
    if (in_.ctl.hessian) hessian(s);
  }

  // After a derivative failure: the last good point and what is known of
  // the run up to it.
  void failed(const DerivativeFailure& e) {
    for (int i = 0; i < in_.n; ++i) out_.par[i] = good_[static_cast<std::size_t>(i)];
    *out_.fx_known = 0;
    *out_.code = NA_INTEGER;
    *out_.iterations = iterations_;
    for (int i = 0; i < 4; ++i) out_.counts[i] = counts_[i] + extra_counts(i);
    *out_.stop = stop_derivative;
    *out_.stop_function = e.function;
    *out_.stop_variable = e.variable;
    *out_.stop_analytic = e.differenced ? 0 : 1;
    for (int i = 1; i <= in_.n && static_cast<std::size_t>(i) < e.x.size(); ++i)
      out_.stop_point[i - 1] = sx_[static_cast<std::size_t>(i)] * e.x[static_cast<std::size_t>(i)];
    for (int i = 0; i < in_.n; ++i) out_.scale_x[i] = sx_[static_cast<std::size_t>(i + 1)];
    *out_.scale_f = 1.0 / fs_;
    for (int j = 0; j < m_; ++j) out_.scale_con[j] = 1.0 / cs_[static_cast<std::size_t>(j + 1)];
  }

  // The start evaluations the optimizer did not ask for, added to count i
  // of counts_ (fn, gr, con, con_jac) once the run is over.
  int extra_counts(int i) const {
    switch (i) {
      case 0: return wasted_[0] + (f0_used_ || !f0_made_ ? 0 : 1);
      case 1:
        return wasted_[1] + (gradient_probe_ && !g0_used_ && !frep_done_ ? 1 : 0);
      case 3:
        if (jac_probe_ == 1) return jac0_used_ ? 0 : in_.nonlin;
        if (jac_probe_ == 2) return crep_done_ ? 0 : in_.nonlin;
        return 0;
      default: return 0;
    }
  }

  bool kkt_known() const { return kkt_known_; }
  const double* kkt() const { return kkt_; }
  double ws_max() const { return ws_max_; }
  double ws_sum() const { return ws_sum_; }
  int ws_count() const { return ws_count_; }
  int full_qp() const { return full_qp_; }
  // The variables to which nothing at the start gave a size (factor 1).
  const std::vector<bool>& defaulted() const { return defaulted_; }
  // The variables' factors used (0-based).
  std::vector<double> factors() const { return std::vector<double>(sx_.begin() + 1, sx_.end()); }

 private:
  double a(int j, int i) const {
    return in_.amat[static_cast<std::size_t>(j - 1) +
                    static_cast<std::size_t>(i - 1) * static_cast<std::size_t>(in_.nlin)];
  }

  // A variable bound in z (sx_ is set before it is called for real).
  static double zbound(double v, double sx) {
    if (v <= -infinite_bound) return -infinite_bound;
    if (v >= infinite_bound) return infinite_bound;
    return v / sx;
  }
  // A constraint bound times its factor c > 0.
  static double cbound(double v, double c) {
    if (v <= -infinite_bound) return -infinite_bound;
    if (v >= infinite_bound) return infinite_bound;
    const double w = v * c;
    return std::max(-infinite_bound * 0.5, std::min(infinite_bound * 0.5, w));
  }
  // The factor of a constraint whose gradient at the start is 0.
  static double fallback_factor(double c0, double lo, double hi) {
    double b = std::isfinite(c0) ? std::fabs(c0) : 0;
    if (finite_bound(lo)) b = std::max(b, std::fabs(lo));
    if (finite_bound(hi)) b = std::max(b, std::fabs(hi));
    return finite_positive(b) ? pow2_inverse(b) : 1.0;
  }

  // The start point and the bounds in z, and the probe point zp_ (the start
  // brought into its bounds, where kestrel() called con).
  void set_z_state(Optimizer& s) {
    for (int i = 1; i <= in_.n; ++i) {
      const double sx = sx_[static_cast<std::size_t>(i)];
      s.low[i] = zbound(in_.lower[i - 1], sx);
      s.up[i] = zbound(in_.upper[i - 1], sx);
      s.kestrel_x[i] = start_[static_cast<std::size_t>(i - 1)] / sx;
      double z = s.kestrel_x[i];
      // The bounds in x: the clamped point is the same in both units.
      double xc = std::min(std::max(start_[static_cast<std::size_t>(i - 1)], in_.lower[i - 1]),
                           in_.upper[i - 1]);
      if (xc != start_[static_cast<std::size_t>(i - 1)]) z = xc / sx;
      zp_[static_cast<std::size_t>(i)] = z;
    }
  }

  // The objective's factor from the probe.
  void objective_factor() {
    double gmax = 0;
    for (int i = 0; i < in_.n; ++i) {
      const double g = g0_[static_cast<std::size_t>(i)] * sx_[static_cast<std::size_t>(i + 1)];
      if (std::isfinite(g)) gmax = std::max(gmax, std::fabs(g));
    }
    if (finite_positive(gmax))
      measured_f_ = into_range(gmax, gradient_low, gradient_high);
    else if (std::isfinite(f0_) && f0_ != 0)
      measured_f_ = pow2_inverse(std::fabs(f0_));
    else
      measured_f_ = 1.0;
    // A gradient small by accident (a start near a stationary point) is not
    // scaled up beyond making the objective's value 1e6 (fs |f0| <= 2^20).
    if (measured_f_ > 1 && std::isfinite(f0_) && f0_ != 0)
      measured_f_ = std::min(measured_f_, std::max(1.0, std::ldexp(pow2_inverse(std::fabs(f0_)), 20)));
    // At a start whose objective is 0 the value gives no scale to bound
    // that by, and a small gradient there is most often one of a minimum (a
    // difference gradient of the size of its rounding): it is not scaled up.
    if (measured_f_ > 1 && f0_ == 0) measured_f_ = 1.0;
    fs_ = in_.fnscale_given ? 1.0 / in_.fnscale : measured_f_;
    g0_scaled_ = std::fabs(fs_) * gmax;
    fs_pending_ = false;
  }

  // f and its gradient at zbase (problem's units, raw), kept for the
  // optimizer's first requests.
  void probe_objective(Optimizer& s, const double* zbase) {
    const int n = in_.n;
    zf_.assign(zbase, zbase + n + 1);
    frep_.clear();
    fpos_ = 0;
    frep_live_ = true;
    f0_ = user_f(zf_.data());
    f0_made_ = true;
    frep_.push_back({0, 0.0, f0_});
    g0_.assign(static_cast<std::size_t>(n), 0.0);
    gradient_probe_ = true;
    if (!Rf_isNull(in_.gr)) {
      std::vector<double> g(static_cast<std::size_t>(n));
      call(in_.gr, "gr", shape_per_parameter, user_point(zf_.data()), n, 1, false, g.data());
      g0_ = g;
      g0_live_ = true;
      return;
    }
    // The optimizer's own difference scheme at the same point with the same
    // bounds: the same points in the same order.
    const int sch = diffsteps::scheme(s.difftype);
    const double deldif = diffsteps::base_step(sch, s.epsfcn);
    std::vector<double> z(zf_);
    double f[7] = {0, 0, 0, 0, 0, 0, 0};
    diffsteps::gradient(
        sch, deldif, s.taubnd, n, z.data(), s.low.data(), s.up.data(), true,
        [&](int slot, int i, double) {
          f[slot] = user_f(z.data());
          frep_.push_back({i, i > 0 ? z[static_cast<std::size_t>(i)] : 0.0, f[slot]});
        },
        [&](int i, const diffsteps::Plan& p, double h) {
          g0_[static_cast<std::size_t>(i - 1)] =
              diffsteps::quotient(p, h, [&](int slot) { return f[slot]; }) /
              sx_[static_cast<std::size_t>(i)];
        });
  }

  // The Jacobian of the nonlinear constraints at zp_ (problem's units), kept
  // for the optimizer's first requests.
  void probe_constraints(Optimizer& s) {
    const int n = in_.n;
    const int nl = in_.nonlin;
    jac0_.assign(static_cast<std::size_t>(nl) * static_cast<std::size_t>(n), 0.0);
    crep_.clear();
    crep_vals_.clear();
    cpos_ = 0;
    crep_live_ = false;
    if (nl == 0) return;
    // The values at the probe point that kestrel() has (its call of con for
    // the length of its result) serve the optimizer's first evaluation.
    if (con0_.size() == static_cast<std::size_t>(nl)) {
      crep_.push_back({0, 0.0});
      crep_vals_.assign(con0_.begin(), con0_.end());
      crep_live_ = true;
    }
    if (!Rf_isNull(in_.jac)) {
      jac_probe_ = 1;
      call(in_.jac, "con_jac", shape_jacobian, user_point(zp_.data()), nl, n, true, jac0_.data());
      jac0_live_ = true;
      return;
    }
    jac_probe_ = 2;
    const int sch = diffsteps::scheme(s.difftype);
    const double deldif = diffsteps::base_step(sch, s.epsfcn);
    // Kept values are bounded (7 n points of nonlin values at most); beyond
    // some 2^24 of them the probe is made without keeping them.
    const bool keep = static_cast<double>(nl) * (6.0 * n + 1) <= 16777216.0;
    if (!keep) crep_live_ = false;
    const std::size_t first_point = crep_.size();
    std::vector<double> z(zp_);
    std::vector<std::vector<double>> vals(7, std::vector<double>(static_cast<std::size_t>(nl)));
    diffsteps::gradient(
        sch, deldif, s.taubnd, n, z.data(), s.low.data(), s.up.data(), true,
        [&](int slot, int i, double) {
          call(in_.con, "con", shape_as_at_par, user_point(z.data()), nl, 1, false,
               vals[static_cast<std::size_t>(slot)].data());
          if (keep) {
            crep_.push_back({i, i > 0 ? z[static_cast<std::size_t>(i)] : 0.0});
            crep_vals_.insert(crep_vals_.end(), vals[static_cast<std::size_t>(slot)].begin(),
                              vals[static_cast<std::size_t>(slot)].end());
          }
        },
        [&](int i, const diffsteps::Plan& p, double h) {
          (void)first_point;
          for (int k = 0; k < nl; ++k)
            jac0_[static_cast<std::size_t>(k) + static_cast<std::size_t>(i - 1) *
                                                     static_cast<std::size_t>(nl)] =
                diffsteps::quotient(p, h, [&](int slot) {
                  return vals[static_cast<std::size_t>(slot)][static_cast<std::size_t>(k)];
                }) /
                sx_[static_cast<std::size_t>(i)];
        });
  }

  // A kept evaluation matches the point z when z is the probe point with
  // coordinate `coord` (0: none) at `at`.
  bool matches(const double* z, const std::vector<double>& base, int coord, double at) const {
    for (int i = 1; i <= in_.n; ++i) {
      const double want = i == coord ? at : base[static_cast<std::size_t>(i)];
      if (z[i] != want) return false;
    }
    return true;
  }
  bool same_point(const double* z, const double* w) const {
    for (int i = 1; i <= in_.n; ++i)
      if (z[i] != w[i]) return false;
    return true;
  }

  // The next kept objective value when the optimizer asks for it at its
  // point; otherwise nothing more is kept.
  bool replay_f(const double* z, double* raw) {
    if (!frep_live_ || fpos_ >= frep_.size()) {
      frep_live_ = false;
      return false;
    }
    const Entry& e = frep_[fpos_];
    if (!matches(z, zf_, e.coord, e.at)) {
      frep_live_ = false;
      return false;
    }
    *raw = e.f;
    if (fpos_ == 0) f0_used_ = true;
    ++fpos_;
    if (fpos_ >= frep_.size() && frep_.size() > 1) frep_done_ = true;
    return true;
  }

  bool replay_con(const double* z) {
    if (!crep_live_ || cpos_ >= crep_.size()) {
      crep_live_ = false;
      return false;
    }
    const CEntry& e = crep_[cpos_];
    if (!matches(z, zp_, e.coord, e.at)) {
      crep_live_ = false;
      return false;
    }
    const std::size_t nl = static_cast<std::size_t>(in_.nonlin);
    std::copy(crep_vals_.begin() + static_cast<std::ptrdiff_t>(cpos_ * nl),
              crep_vals_.begin() + static_cast<std::ptrdiff_t>((cpos_ + 1) * nl), values_.begin());
    ++cpos_;
    if (cpos_ >= crep_.size() && jac_probe_ == 2) crep_done_ = true;
    return true;
  }

  double user_f(const double* z) {
    double v;
    call(in_.fn, "fn", shape_number, user_point(z), 1, 1, false, &v);
    return v;
  }

  // The problem's point sx z (one-based) in ux_.
  const double* user_point(const double* z) {
    for (int i = 1; i <= in_.n; ++i)
      ux_[static_cast<std::size_t>(i)] = sx_[static_cast<std::size_t>(i)] * z[i];
    return ux_.data();
  }

  // x taken to the optimizer's scaled variables (x / xsc), in which its
  // difference schemes work; held in scaled_.
  double* scaled_point(const Optimizer& s, const double* x) {
    for (int i = 1; i <= in_.n; ++i) scaled_[static_cast<std::size_t>(i)] = x[i] / s.xsc[i];
    return scaled_.data();
  }

  bool finite_point(const double* x) const {
    for (int i = 1; i <= in_.n; ++i)
      if (!std::isfinite(x[i])) return false;
    return true;
  }

  void call(SEXP f, const char* what, int shape, const double* x, int rows,
            int cols, bool jacobian, double* out) {
    UserCall c{f, what, x, in_.n, in_.par_names, rows, cols, jacobian, shape, out};
    guarded_call(token_, do_user_call, &c);
  }

  [[noreturn]] void analytic_failure(int function, int variable, const double* x) {
    DerivativeFailure e;
    e.function = function;
    e.variable = variable;
    e.differenced = false;
    e.x.assign(x, x + in_.n + 1);
    throw e;
  }

  void snapshot_counts(const Optimizer& s) {
    const int m = s.nlin + s.nonlin;
    long long cres = 0, cgres = 0;
    for (int j = 1; j <= m; ++j) {
      cres += s.cres[j];
      cgres += s.cgres[j];
    }
    counts_[0] = s.icf;
    counts_[1] = s.icgf;
    counts_[2] = static_cast<int>(std::min<long long>(cres, 2147483647LL));
    counts_[3] = static_cast<int>(std::min<long long>(cgres, 2147483647LL));
  }

  // The first-order test at the end point (see the head of this file).
  void first_order_test(Optimizer& s) {
    kkt_known_ = false;
    kkt_[0] = kkt_[1] = kkt_[2] = NA_REAL;
    if (s.phase < 0 || s.icf == 0 || s.val[0] == 0) return;
    const int n = s.n;
    const int m = s.nlin + s.nonlin;
    for (int i = 1; i <= n; ++i)
      if (!std::isfinite(s.gradf[i])) return;
    // Gradients of the nonlinear constraints with a multiplier, at the end
    // point (the optimizer keeps those of its working set).
    std::vector<int> list(static_cast<std::size_t>(s.nonlin) + 1, 0);
    for (int k = 1; k <= s.nonlin; ++k) {
      const int r = n + s.nlin + k;
      if ((s.u[2 * r - 1] != 0 || s.u[2 * r] != 0) && s.val[s.nlin + k] == 0) {
        list[0] += 1;
        list[static_cast<std::size_t>(list[0])] = k;
      }
    }
    if (list[0] > 0) {
      s.escongrad(list.data(), s.nlin, s.kestrel_x, s.gres);
      for (int p = 1; p <= list[0]; ++p) {
        s.cgres[s.nlin + list[static_cast<std::size_t>(p)]] += 1;
        s.val[s.nlin + list[static_cast<std::size_t>(p)]] = 1;
      }
    }
    double gnorm = 0;
    for (int i = 1; i <= n; ++i) gnorm = std::max(gnorm, std::fabs(s.gradf[i]));
    double ref = std::max(g0_scaled_, gnorm);
    std::vector<double> colmax(static_cast<std::size_t>(m) + 1, 0.0);
    for (int j = 1; j <= m; ++j) {
      double c = 0;
      for (int i = 1; i <= n; ++i) c = std::max(c, std::fabs(s.gres[i][j]));
      colmax[static_cast<std::size_t>(j)] = c;
    }
    auto norm_of = [&](int r) { return r <= n ? 1.0 : colmax[static_cast<std::size_t>(r - n)]; };
    for (int r = 1; r <= s.nres; ++r)
      ref = std::max(ref, std::fabs(s.u[2 * r - 1] - s.u[2 * r]) * norm_of(r));
    if (!(ref > 0) || !std::isfinite(ref)) ref = 1;
    // A start whose objective is 0 and whose gradient is of the size of
    // rounding (a minimum, see objective_factor()) gives no size to measure
    // against: the optimizer's units, where a gradient of 1 is that of the
    // objective over the variables' sizes, give it.
    if (f0_made_ && f0_ == 0) ref = std::max(ref, 1.0);
    double stat = 0;
    for (int i = 1; i <= n; ++i) {
      double v = s.gradf[i] - (s.u[2 * i - 1] - s.u[2 * i]);
      for (int j = 1; j <= m; ++j) v -= (s.u[2 * (n + j) - 1] - s.u[2 * (n + j)]) * s.gres[i][j];
      stat = std::max(stat, std::fabs(v));
    }
    double sign = 0, compl_ = 0;
    for (int r = 1; r <= s.nres; ++r) {
      if (s.low[r] == s.up[r]) continue;
      for (int k = 2 * r - 1; k <= 2 * r; ++k) {
        const double u = s.u[k];
        if (u < 0) sign = std::max(sign, -u * norm_of(r));
        if (u > 0 && std::isfinite(s.res[k])) compl_ = std::max(compl_, u * std::fabs(s.res[k]));
      }
    }
    kkt_[0] = stat / ref;
    kkt_[1] = sign / ref;
    kkt_[2] = compl_ / ref;
    kkt_known_ = std::isfinite(kkt_[0]) && std::isfinite(kkt_[1]) && std::isfinite(kkt_[2]);
    if (!kkt_known_) kkt_[0] = kkt_[1] = kkt_[2] = NA_REAL;
  }

  // One console line: the iteration, the objective on the user's scale
  // ("-" in the restoration phase, where it is not evaluated), the
  // optimizer's constraint violation (in its units), the norm of the
  // Lagrangian's gradient at the start of the iteration ("-" where the
  // optimizer has none: the restoration phase, or before its first
  // estimate) and the step size taken.
  void trace_line(const Optimizer& s, int itstep) {
    char line[200];
    if (!header_shown_) {
      guarded_print(token_,
                    "  iter              f    violation     kkt norm    step size\n");
      header_shown_ = true;
    }
    char f[32];
    if (s.phase == -1)
      std::snprintf(f, sizeof f, "%14s", "-");
    else
      std::snprintf(f, sizeof f, "%14.7e", s.fx / fs_);
    char k[32];
    if (s.phase == -1 || !(s.b2n >= 0) || !std::isfinite(s.b2n) || s.b2n > 1e300)
      std::snprintf(k, sizeof k, "%12s", "-");
    else
      std::snprintf(k, sizeof k, "%12.4e", s.b2n);
    std::snprintf(line, sizeof line, "%6d %s %12.4e %s %12.4e\n", itstep, f, s.upsi, k, s.sig);
    guarded_print(token_, line);
  }

  // The Hessian of the Lagrangian f - sum (u_lower - u_upper) c over the
  // nonlinear constraints (linear constraints and bounds add nothing), in
  // the problem's variables, at the final point: central differences of its
  // gradient in the optimizer's units (second-order one-sided ones near a
  // bound, so that no point leaves the bounds), the gradient being gr and
  // con_jac or difference gradients of the sixth-order scheme, then
  // symmetrised and taken back to the problem's units.  A gradient that
  // fails on the way leaves the matrix NaN.
  void hessian(Optimizer& s) {
    const int n = s.n;
    const int nl = s.nonlin;
    const std::size_t nn = static_cast<std::size_t>(n);
    std::vector<double> x(nn + 1), lo(nn + 1), hi(nn + 1), net(static_cast<std::size_t>(nl) + 1);
    for (int i = 1; i <= n; ++i) {
      x[static_cast<std::size_t>(i)] = s.xsc[i] * s.kestrel_x[i];
      lo[static_cast<std::size_t>(i)] = s.low[i];
      hi[static_cast<std::size_t>(i)] = s.up[i];
    }
    for (int k = 1; k <= nl; ++k) {
      const int r = n + s.nlin + k;
      net[static_cast<std::size_t>(k)] = s.u[2 * r - 1] - s.u[2 * r];
    }
    std::vector<double> xs(nn + 1), g(nn + 1);
    std::vector<int> list(static_cast<std::size_t>(nl) + 1);
    list[0] = nl;
    for (int k = 1; k <= nl; ++k) list[static_cast<std::size_t>(k)] = k;
    std::vector<std::vector<double>> table(nn + 1,
                                           std::vector<double>(static_cast<std::size_t>(nl) + 1));
    std::vector<double*> rows(nn + 1);
    for (std::size_t i = 0; i <= nn; ++i) rows[i] = table[i].data();
    // The gradient of the Lagrangian at xp (the optimizer's units) into out.
    auto lagrangian_gradient = [&](const double* xp, double* outg) {
      for (int i = 1; i <= n; ++i) xs[static_cast<std::size_t>(i)] = xp[i] / s.xsc[i];
      s.esgradf(xs.data(), g.data());
      if (nl > 0) s.escongrad(list.data(), 0, xs.data(), rows.data());
      for (int i = 1; i <= n; ++i) {
        double v = g[static_cast<std::size_t>(i)];
        for (int k = 1; k <= nl; ++k)
          v -= net[static_cast<std::size_t>(k)] * table[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)];
        outg[i - 1] = v / s.xsc[i];
      }
    };
    // Difference gradients by the sixth-order scheme whatever the run used:
    // differences of differences need the accurate ones.
    struct KeepScheme {
      Optimizer& s;
      int saved;
      ~KeepScheme() { s.difftype = saved; }
    } keep{s, s.difftype};
    s.difftype = 3;
    std::vector<double> slots(7 * nn);
    std::vector<double> h(nn * nn);
    bool ok = true;
    try {
      diffsteps::gradient(
          2, 1e-4, s.taubnd, n, x.data(), lo.data(), hi.data(), true,
          [&](int slot, int, double) {
            lagrangian_gradient(x.data(), &slots[static_cast<std::size_t>(slot) * nn]);
          },
          [&](int i, const diffsteps::Plan& p, double hstep) {
            for (std::size_t j = 0; j < nn; ++j)
              h[j + static_cast<std::size_t>(i - 1) * nn] = diffsteps::quotient(
                  p, hstep, [&](int slot) { return slots[static_cast<std::size_t>(slot) * nn + j]; });
          });
    } catch (const DerivativeFailure&) {
      ok = false;
    }
    // The symmetrised matrix when every entry is finite, else NaN throughout
    // (whichever variable the failure came from); in the problem's units
    // H_x = H_z / (fs sx_i sx_j).
    for (std::size_t i = 0; i < nn && ok; ++i)
      for (std::size_t j = 0; j < nn && ok; ++j)
        if (!std::isfinite(0.5 * (h[i + j * nn] + h[j + i * nn]))) ok = false;
    for (std::size_t i = 0; i < nn; ++i)
      for (std::size_t j = 0; j < nn; ++j)
        out_.hessian[i + j * nn] =
            ok ? 0.5 * (h[i + j * nn] + h[j + i * nn]) /
                     (fs_ * sx_[i + 1] * sx_[j + 1])
               : R_NaN;
    *out_.hessian_ok = ok ? 1 : 0;
  }

  struct Entry {
    int coord;
    double at;
    double f;
  };
  struct CEntry {
    int coord;
    double at;
  };

  const KestrelInputs& in_;
  const KestrelOutputs& out_;
  SEXP token_;
  const std::vector<double>& start_;  // the start point (problem's units, 0-based)
  const std::vector<double>& con0_;   // con at the start brought into its bounds
  Yardstick& yard_;
  double epsx_;
  Warm* save_to_;
  const Warm* warm_from_;
  const std::vector<double>* sx_given_;  // the variables' factors of a resizing run
  int m_;
  std::vector<double> values_;
  std::vector<double> jac_;
  std::vector<double> scaled_;
  std::vector<double> ux_;
  std::vector<double> sx_;   // 1-based
  std::vector<double> cs_;   // 1-based over the general constraints
  double fs_ = 1;
  std::vector<double> measured_x_, measured_c_;
  double measured_f_ = 1;
  std::vector<double> zp_;   // the probe point of the constraints in z, 1-based
  std::vector<double> zf_;   // the probe point of the objective in z, 1-based
  bool fs_pending_ = false;
  double f0_ = 0;
  bool f0_made_ = false, f0_used_ = false;
  std::vector<double> g0_;   // grad f at the probe point (problem's units)
  double g0_scaled_ = 0;     // |fs sx g0|_inf
  bool gradient_probe_ = false, g0_live_ = false, g0_used_ = false;
  int wasted_[2] = {0, 0};  // fn and gr evaluations of a start probe made again
  std::vector<Entry> frep_;
  std::size_t fpos_ = 0;
  bool frep_live_ = false, frep_done_ = false;
  std::vector<double> jac0_; // nonlin x n, column-major (problem's units)
  int jac_probe_ = 0;  // 0 none, 1 con_jac, 2 differences
  bool jac0_live_ = false, jac0_used_ = false;
  std::vector<CEntry> crep_;
  std::vector<double> crep_vals_;
  std::size_t cpos_ = 0;
  bool crep_live_ = false, crep_done_ = false;
  std::vector<double> good_;  // the last point with finite derivatives (problem's variables)
  int iterations_ = 0;
  int counts_[4] = {0, 0, 0, 0};
  bool have_first_ = false;
  double first_fx_ = 0;   // the first finite value of the objective
  bool have_scale_ = false;
  double scale_ = 1;      // the size of the objective, for the unbounded test
  bool header_shown_ = false;
  bool kkt_known_ = false;
  double kkt_[3] = {0, 0, 0};
  // The iterations that went to the full QP (accounting column 10 is 1),
  // each counted once.
  void count_full_qp(const Optimizer& s, int itstep) {
    if (itstep > qp_counted_ && itstep >= 1 && itstep < s.accinf.nrows()) {
      if (s.accinf[itstep][acc::si] == 1) ++full_qp_;
      qp_counted_ = itstep;
    }
  }
  int full_qp_ = 0, qp_counted_ = 0;
  std::vector<bool> defaulted_;
  int ws_max_ = 0;
  double ws_sum_ = 0;
  int ws_count_ = 0;
};

// The violations at par of every restriction, each against the bound it
// violates, measured against the larger of the restriction's size and
// |bound|; writes out.viol, out.worst, out.feasible.  The nonlinear values
// are in out.con_final (NaN where con gave no number: not met).
void verdict_feasibility(const KestrelInputs& in, const KestrelOutputs& out,
                         const Yardstick& yard) {
  const int n = in.n;
  double sum = 0, worst = 0, worst_raw = 0;
  int worst_at = 0;
  bool unknown = false;
  auto check = [&](int r, double v, double lo, double hi) {
    if (!std::isfinite(v)) {
      if (!unknown) {
        worst = INFINITY;
        worst_at = r;
        worst_raw = NA_REAL;
      }
      unknown = true;
      return;
    }
    const double below = lo > -infinite_bound ? std::max(lo - v, 0.0) : 0.0;
    const double above = hi < infinite_bound ? std::max(v - hi, 0.0) : 0.0;
    const double viol = std::max(below, above);
    if (viol <= 0) return;
    const double bound = below >= above ? lo : hi;
    const double size = yard.set ? yard.size[static_cast<std::size_t>(r - 1)] : 1.0;
    const double scaled = viol / std::max(size, std::fabs(bound));
    sum += viol;
    if (scaled > worst && !unknown) {
      worst = scaled;
      worst_at = r;
      worst_raw = viol;
    }
  };
  for (int i = 0; i < n; ++i) check(i + 1, out.par[i], in.lower[i], in.upper[i]);
  for (int j = 0; j < in.nlin; ++j) {
    double v = 0;
    for (int i = 0; i < n; ++i)
      v += in.amat[static_cast<std::size_t>(j) + static_cast<std::size_t>(i) *
                                                     static_cast<std::size_t>(in.nlin)] *
           out.par[i];
    check(n + j + 1, v, in.lin_lower[j], in.lin_upper[j]);
  }
  for (int k = 0; k < in.nonlin; ++k)
    check(n + in.nlin + k + 1, out.con_final[k], in.con_lower[k], in.con_upper[k]);
  out.viol[0] = unknown ? NA_REAL : sum;
  out.viol[1] = worst;
  out.viol[2] = worst_raw;
  *out.worst = worst > feasibility_tol ? worst_at : 0;
  *out.feasible = worst <= feasibility_tol ? 1 : 0;
}

// The outputs of a run, kept while a polishing run (below) tries to do
// better, and put back when it does not.
struct Snapshot {
  std::vector<double> par, u, hessian, scale_x, scale_con, con_final;
  double value = 0, lagrangian = 0, scale_f = 1, kkt[3] = {0, 0, 0}, viol[3] = {0, 0, 0};
  int code = 0, fx_known = 0, hessian_ok = 0, worst = 0, feasible = 0;

  void save(const KestrelInputs& in, const KestrelOutputs& out) {
    const std::size_t n = static_cast<std::size_t>(in.n);
    const std::size_t nres = n + static_cast<std::size_t>(in.nlin + in.nonlin);
    par.assign(out.par, out.par + n);
    u.assign(out.u, out.u + 2 * nres);
    if (out.hessian) hessian.assign(out.hessian, out.hessian + n * n);
    scale_x.assign(out.scale_x, out.scale_x + n);
    scale_con.assign(out.scale_con, out.scale_con + (nres - n));
    con_final.assign(out.con_final, out.con_final + in.nonlin);
    value = *out.value;
    lagrangian = *out.lagrangian;
    scale_f = *out.scale_f;
    for (int i = 0; i < 3; ++i) {
      kkt[i] = out.kkt[i];
      viol[i] = out.viol[i];
    }
    code = *out.code;
    fx_known = *out.fx_known;
    hessian_ok = *out.hessian_ok;
    worst = *out.worst;
    feasible = *out.feasible;
  }
  void restore(const KestrelOutputs& out) const {
    std::copy(par.begin(), par.end(), out.par);
    std::copy(u.begin(), u.end(), out.u);
    if (out.hessian) std::copy(hessian.begin(), hessian.end(), out.hessian);
    std::copy(scale_x.begin(), scale_x.end(), out.scale_x);
    std::copy(scale_con.begin(), scale_con.end(), out.scale_con);
    std::copy(con_final.begin(), con_final.end(), out.con_final);
    *out.value = value;
    *out.lagrangian = lagrangian;
    *out.scale_f = scale_f;
    for (int i = 0; i < 3; ++i) {
      out.kkt[i] = kkt[i];
      out.viol[i] = viol[i];
    }
    *out.code = code;
    *out.fx_known = fx_known;
    *out.hessian_ok = hessian_ok;
    *out.worst = worst;
    *out.feasible = feasible;
  }
};

// con at the final point, into out.con_final (NaN where it fails).
void final_constraints(const KestrelInputs& in, const KestrelOutputs& out, SEXP token) {
  if (in.nonlin == 0) return;
  bool finite = true;
  for (int i = 0; i < in.n; ++i) finite = finite && std::isfinite(out.par[i]);
  if (!finite) {
    for (int k = 0; k < in.nonlin; ++k) out.con_final[k] = R_NaN;
    return;
  }
  std::vector<double> x(static_cast<std::size_t>(in.n) + 1);
  for (int i = 0; i < in.n; ++i) x[static_cast<std::size_t>(i + 1)] = out.par[i];
  UserCall c{in.con, "con", x.data(), in.n, in.par_names, in.nonlin, 1, false, shape_as_at_par,
             out.con_final};
  guarded_call(token, do_user_call, &c);
}

}  // namespace

Outcome run_kestrel(const KestrelInputs& in, const KestrelOutputs& out, SEXP token,
                    char* msg, char* warn) noexcept {
  try {
    GuardedConsole console(token);
    Discard discard;
    StringSink errors;
    Yardstick yard;
    std::vector<double> start(in.par, in.par + in.n);
    std::vector<double> con0;
    if (in.con0) con0.assign(in.con0, in.con0 + in.nonlin);
    int total[4] = {0, 0, 0, 0};
    int iterations = 0;
    double ws_max = 0, ws_sum = 0;
    int ws_count = 0;
    int full_qp = 0;
    // A run that passes the first-order test (at most 100 epsx) but not by
    // epsx itself is polished once: run again from its end point with
    // epsx / 100, and kept only when that run ends as a success with a
    // smaller stationarity (the optimizer's own test, b2n <= (|grad| + 1)
    // epsx in the 2-norm, can stop a constrained run at a relative
    // stationarity a little above epsx).
    //
    // A run that passes but began with variables of no size (start 0, no
    // bounds, nothing else to go by: factor 1) whose end point has a size
    // outside 0.1..10 is run again from there with the factors measured
    // there (difference steps and activity thresholds then fit the
    // variables), and kept only when that run passes too.
    Snapshot kept;
    bool polishing = false, resizing = false, resized = false;
    Warm warm;
    std::vector<double> sx_resized;
    for (int run = 0;; ++run) {
      Optimizer opt;
      opt.out_sink = in.ctl.files && in.ctl.intakt ? static_cast<Sink*>(&console) : &discard;
      opt.err_sink = &errors;
      // The dual QP's loop checks for a user interrupt through this.
      opt.check_interrupt = [token] { guarded_check_interrupt(token); };
      *out.stop = stop_none;
      // The Hessian factor is kept for a polishing run only when it is small
      // enough to copy without a thought (n <= 2000).
      Warm* save = !polishing && in.n <= 2000 ? &warm : nullptr;
      if (save) warm.have = false;
      RProblem problem(in, out, token, start, con0, yard,
                       polishing ? in.ctl.epsx / 100 : in.ctl.epsx, save,
                       polishing ? &warm : nullptr, resizing ? &sx_resized : nullptr);
      bool derivative_failed = false;
      try {
        opt.kestrel(problem);
      } catch (const DerivativeFailure& e) {
        problem.failed(e);
        derivative_failed = true;
      }
      for (int i = 0; i < 4; ++i) total[i] += out.counts[i];
      iterations += *out.iterations;
      ws_max = std::max(ws_max, problem.ws_max());
      ws_sum += problem.ws_sum();
      ws_count += problem.ws_count();
      full_qp += problem.full_qp();
      if (problem.kkt_known())
        for (int i = 0; i < 3; ++i) out.kkt[i] = problem.kkt()[i];
      else
        for (int i = 0; i < 3; ++i) out.kkt[i] = NA_REAL;
      final_constraints(in, out, token);
      verdict_feasibility(in, out, yard);
      const int code = *out.code;
      const double eps = 100 * in.ctl.epsx;
      const bool kkt_fails = problem.kkt_known() &&
                             (out.kkt[0] > eps || out.kkt[1] > eps || out.kkt[2] > eps);
      *out.restarts = run;
      const bool ended_well = !derivative_failed && *out.stop == stop_none &&
                              code != NA_INTEGER && code >= 0 && code <= 7 && *out.feasible &&
                              problem.kkt_known();
      if (polishing) {
        if (!ended_well || kkt_fails || !(out.kkt[0] < kept.kkt[0])) kept.restore(out);
        break;
      }
      if (resizing) {
        resizing = false;
        if (!ended_well || kkt_fails) {
          kept.restore(out);
          break;
        }
      }
      if (!ended_well || run >= max_restarts) break;
      if (!kkt_fails) {
        // The size of the solution in the variables that had none: the
        // geometric mean of |x_i| over those not close to 0 (at least 1e-3
        // of the largest); the others keep their factors.
        bool resize = false;
        if (!resized) {
          const std::vector<bool>& def = problem.defaulted();
          double big = 0;
          for (int i = 0; i < in.n; ++i)
            if (def[static_cast<std::size_t>(i)]) big = std::max(big, std::fabs(out.par[i]));
          double ls = 0;
          int cnt = 0;
          for (int i = 0; i < in.n; ++i)
            if (def[static_cast<std::size_t>(i)] && std::fabs(out.par[i]) >= 1e-3 * big &&
                finite_positive(std::fabs(out.par[i]))) {
              ls += std::log(std::fabs(out.par[i]));
              ++cnt;
            }
          const double typ = cnt > 0 ? std::exp(ls / cnt) : 0;
          if (finite_positive(typ) && (typ < size_low || typ > size_high)) {
            resize = true;
            sx_resized = problem.factors();
            for (int i = 0; i < in.n; ++i)
              if (def[static_cast<std::size_t>(i)]) sx_resized[static_cast<std::size_t>(i)] = pow2_near(typ);
          }
        }
        if (resize) {
          kept.save(in, out);
          resizing = resized = true;
        } else {
          if (!(out.kkt[0] > in.ctl.epsx / 10) || !std::isfinite(*out.value)) break;
          kept.save(in, out);
          polishing = true;
        }
      }
      // Again from the end point, with the factors measured there.
      start.assign(out.par, out.par + in.n);
      con0.assign(out.con_final, out.con_final + in.nonlin);
    }
    for (int i = 0; i < 4; ++i) out.counts[i] = total[i];
    *out.iterations = iterations;
    out.ws_bounds[0] = ws_max;
    out.ws_bounds[1] = ws_count > 0 ? ws_sum / ws_count : 0;
    out.ws_bounds[2] = full_qp;
    if (!errors.text().empty()) copy_message(warn, errors.text().c_str());
    return Outcome::ok;
  } catch (...) {
    return failed_outcome(msg, "in the optimizer");
  }
}

}  // namespace rivulet
