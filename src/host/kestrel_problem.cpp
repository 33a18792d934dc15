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
#include "host/kestrel_problem.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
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

class RProblem : public Problem {
 public:
  RProblem(const KestrelInputs& in, const KestrelOutputs& out, SEXP token)
      : in_(in), out_(out), token_(token),
        values_(static_cast<std::size_t>(in.nonlin > 0 ? in.nonlin : 1)),
        jac_(static_cast<std::size_t>(in.nonlin > 0 ? in.nonlin : 1) *
             static_cast<std::size_t>(in.n)),
        scaled_(static_cast<std::size_t>(in.n) + 1),
        good_(in.par, in.par + in.n) {
    std::snprintf(shape_gr_, sizeof shape_gr_,
                  "a numeric vector of length %d (one value per parameter)", in.n);
    std::snprintf(shape_con_, sizeof shape_con_,
                  "a numeric vector of length %d (as many values as at 'par')", in.nonlin);
    std::snprintf(shape_jac_, sizeof shape_jac_,
                  "a %d x %d numeric matrix (one row per constraint, one column per "
                  "parameter)",
                  in.nonlin, in.n);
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
    for (int i = 1; i <= n; ++i) {
      s.kestrel_x[i] = in_.par[i - 1];
      s.low[i] = bound(in_.lower[i - 1]);
      s.up[i] = bound(in_.upper[i - 1]);
      s.xsc[i] = in_.xsc[i - 1];
    }
    for (int j = 1; j <= nlin; ++j) {
      for (int i = 1; i <= n; ++i)
        s.gres[i][j] = in_.amat[static_cast<std::size_t>(j - 1) +
                                static_cast<std::size_t>(i - 1) *
                                    static_cast<std::size_t>(nlin)];
      s.low[n + j] = bound(in_.lin_lower[j - 1]);
      s.up[n + j] = bound(in_.lin_upper[j - 1]);
    }
    for (int k = 1; k <= in_.nonlin; ++k) {
      s.low[n + nlin + k] = bound(in_.con_lower[k - 1]);
      s.up[n + nlin + k] = bound(in_.con_upper[k - 1]);
    }
  }

  // The values that start-up resets (epsx).  The start point, moved
  // into its bounds by the driver, is the first good point.
  void setup(Optimizer& s) override {
    apply_controls(in_.ctl, s, KestrelStage::setup);
    for (int i = 1; i <= in_.n; ++i) good_[static_cast<std::size_t>(i - 1)] = s.xst[i];
  }

  void ef(Optimizer& s, double* x, double* fx) override {
    // A trial point with NaN or infinite coordinates is a failed
    // evaluation; fn is not shown such a point.
    if (!finite_point(x)) {
      *fx = R_NaN;
      s.ffuerr = 1;
      return;
    }
    call(in_.fn, "fn", shape_fn_, x, 1, 1, false, fx);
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
      // objective, in the scaled variables it works in, taken back to the
      // problem's variables (the caller applies the scale factors again).
      {
        AnalytOff off(s);
        s.esgradf(scaled_point(s, x), grad);
      }
      for (int i = 1; i <= in_.n; ++i) grad[i] /= s.xsc[i];
      return;
    }
    call(in_.gr, "gr", shape_gr_, x, in_.n, 1, false, grad + 1);
    for (int i = 1; i <= in_.n; ++i)
      if (!std::isfinite(grad[i])) analytic_failure(0, i, x);
  }

  void econ(Optimizer&, int type, int* liste, double* x, double* con,
            int* err) override {
    // Nothing is asked for: no call (the optimizer counts none either).
    if (in_.nonlin == 0 || (type != 1 && liste[0] == 0)) return;
    if (finite_point(x))
      call(in_.con, "con", shape_con_, x, in_.nonlin, 1, false, values_.data());
    else
      std::fill(values_.begin(), values_.end(), R_NaN);  // failed, as in ef
    auto put = [&](int k) {
      const double v = values_[static_cast<std::size_t>(k - 1)];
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
    call(in_.jac, "con_jac", shape_jac_, x, in_.nonlin, in_.n, true, jac_.data());
    const std::size_t rows = static_cast<std::size_t>(in_.nonlin);
    for (int p = 1; p <= liste[0]; ++p) {
      const int k = liste[p];
      for (int i = 1; i <= in_.n; ++i) {
        const double v = jac_[static_cast<std::size_t>(k - 1) +
                              static_cast<std::size_t>(i - 1) * rows];
        if (!std::isfinite(v)) analytic_failure(k, i, x);
        grad[i][shift + k] = v;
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
      // The size of the objective near the start: its first value, and its
      // gradient (at the first accepted point) times the size of the start
      // point (in the scaled variables, the same as in the problem's); read
      // before good_ moves on from the start.
      double g = 0, xn = 1;
      for (int i = 1; i <= in_.n; ++i) {
        if (std::isfinite(s.gradf[i])) g = std::max(g, std::fabs(s.gradf[i]));
        xn = std::max(xn, std::fabs(good_[static_cast<std::size_t>(i - 1)] / s.xsc[i]));
      }
      scale_ = std::max(std::max(1.0, std::fabs(first_fx_)), g * xn);
      have_scale_ = true;
    }
    for (int i = 1; i <= in_.n; ++i)
      good_[static_cast<std::size_t>(i - 1)] = s.xsc[i] * x[i];
    iterations_ = itstep;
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
    for (int i = 1; i <= n; ++i) out_.par[i - 1] = s.xsc[i] * s.kestrel_x[i];
    *out_.value = s.fx;
    // In the restoration phase the objective is not evaluated (fx is 0 at
    // accepted points), and a run can end before its first evaluation.
    *out_.fx_known = (s.icf > 0 && s.phase != -1) ? 1 : 0;
    *out_.code = static_cast<int>(s.optite);
    *out_.iterations = s.itstep;
    snapshot_counts(s);
    for (int i = 0; i < 4; ++i) out_.counts[i] = counts_[i];
    for (int i = 1; i <= 2 * s.nres; ++i) out_.u[i - 1] = s.u[i];
    *out_.lagrangian = s.b2n;
    if (in_.ctl.hessian) hessian(s);
  }

  // After a derivative failure: the last good point and what is known of
  // the run up to it.
  void failed(const DerivativeFailure& e) {
    for (int i = 0; i < in_.n; ++i) out_.par[i] = good_[static_cast<std::size_t>(i)];
    *out_.fx_known = 0;
    *out_.code = NA_INTEGER;
    *out_.iterations = iterations_;
    for (int i = 0; i < 4; ++i) out_.counts[i] = counts_[i];
    *out_.stop = stop_derivative;
    *out_.stop_function = e.function;
    *out_.stop_variable = e.variable;
    *out_.stop_analytic = e.differenced ? 0 : 1;
    for (int i = 1; i <= in_.n && static_cast<std::size_t>(i) < e.x.size(); ++i)
      out_.stop_point[i - 1] = e.x[static_cast<std::size_t>(i)];
  }

 private:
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

  static double bound(double v) {
    if (v <= -infinite_bound) return -infinite_bound;
    if (v >= infinite_bound) return infinite_bound;
    return v;
  }

  void call(SEXP f, const char* what, const char* shape, const double* x, int rows,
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

  // One console line: the iteration, the objective on the user's scale (NA
  // in the restoration phase, where it is not evaluated), the optimizer's
  // constraint violation, the norm of the Lagrangian's gradient at the start
  // of the iteration and the step size taken.
  void trace_line(const Optimizer& s, int itstep) {
    char line[200];
    if (!header_shown_) {
      guarded_print(token_,
                    "  iter              f    violation     kkt norm    step size\n");
      header_shown_ = true;
    }
    char f[32];
    if (s.phase == -1)
      std::snprintf(f, sizeof f, "%14s", "NA");
    else
      std::snprintf(f, sizeof f, "%14.7e", s.fx * in_.ctl.fnscale);
    std::snprintf(line, sizeof line, "%6d %s %12.4e %12.4e %12.4e\n", itstep, f, s.upsi,
                  s.b2n, s.sig);
    guarded_print(token_, line);
  }

  // The Hessian of the Lagrangian f - sum (u_lower - u_upper) c over the
  // nonlinear constraints (linear constraints and bounds add nothing), in
  // the problem's variables, at the final point: central differences of its
  // gradient (second-order one-sided ones near a bound, so that no point
  // leaves the bounds), the gradient being gr and con_jac or difference
  // gradients of the sixth-order scheme, then symmetrised.  A gradient that fails on the way
  // leaves the matrix NaN.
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
    // The gradient of the Lagrangian at xp (problem's variables) into out.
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
    // (whichever variable the failure came from).
    for (std::size_t i = 0; i < nn && ok; ++i)
      for (std::size_t j = 0; j < nn && ok; ++j)
        if (!std::isfinite(0.5 * (h[i + j * nn] + h[j + i * nn]))) ok = false;
    for (std::size_t i = 0; i < nn; ++i)
      for (std::size_t j = 0; j < nn; ++j)
        out_.hessian[i + j * nn] = ok ? 0.5 * (h[i + j * nn] + h[j + i * nn]) : R_NaN;
    *out_.hessian_ok = ok ? 1 : 0;
  }

  const KestrelInputs& in_;
  const KestrelOutputs& out_;
  SEXP token_;
  std::vector<double> values_;
  std::vector<double> jac_;
  std::vector<double> scaled_;
  std::vector<double> good_;  // the last point with finite derivatives (problem's variables)
  int iterations_ = 0;
  int counts_[4] = {0, 0, 0, 0};
  bool have_first_ = false;
  double first_fx_ = 0;   // the first finite value of the objective
  bool have_scale_ = false;
  double scale_ = 1;      // the size of the objective, for the unbounded test
  bool header_shown_ = false;
  const char* shape_fn_ = "a single number";
  char shape_gr_[96];
  char shape_con_[96];
  char shape_jac_[128];
};

}  // namespace

Outcome run_kestrel(const KestrelInputs& in, const KestrelOutputs& out, SEXP token,
                    char* msg, char* warn) noexcept {
  try {
    GuardedConsole console(token);
    Discard discard;
    StringSink errors;
    Optimizer opt;
    opt.out_sink = in.ctl.files && in.ctl.intakt ? static_cast<Sink*>(&console) : &discard;
    opt.err_sink = &errors;
    // The dual QP's loop checks for a user interrupt through this.
    opt.check_interrupt = [token] { guarded_check_interrupt(token); };
    RProblem problem(in, out, token);
    try {
      opt.kestrel(problem);
    } catch (const DerivativeFailure& e) {
      problem.failed(e);
    }
    if (!errors.text().empty()) copy_message(warn, errors.text().c_str());
    return Outcome::ok;
  } catch (...) {
    return failed_outcome(msg, "in the optimizer");
  }
}

}  // namespace rivulet
