// kestrel() for R: the optimizer as a general nonlinear-programming solver
// whose objective, gradient, constraints and constraint Jacobian are R
// functions.
//
// The entry point works in two layers, like the clustering entry points.  The
// outer function (the one R calls) reads the arguments, which the R wrapper
// has already checked and brought to their full lengths, allocates the result
// objects and, at the end, raises the error of a failed run or resumes an R
// error that came out of a user function.  It owns no C++ resources.  The
// inner function runs the optimizer on an RProblem; it lets no exception out
// and reaches R only through guarded calls (r_guard.h), so an R error or an
// interrupt inside a user function unwinds the C++ frames normally, releases
// the optimizer's state, and is then resumed from the outer frame with the
// user's own condition.
//
// Calls of the user functions: each gets a fresh numeric vector (with the
// names of par), so a function may keep its argument.  A result of the wrong
// type or length is an R error naming the function (a logical NA counts as
// a missing number).  A non-finite objective value is an evaluation failure
// (ffuerr); a non-finite constraint value sets that constraint's error flag;
// the optimizer decides what follows.  The objective and the constraints are
// not called at a point with a non-finite coordinate: that is a failed
// evaluation straight away.  A non-finite analytic derivative has no error
// channel in the optimizer and is an R error.
//
// Derivatives: with neither gr nor con_jac the optimizer differentiates
// everything (analyt = 0).  When only one of them is given, analyt is 1 and
// the missing one is differenced by the optimizer's own scheme, run from the
// gradient callback.
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "host/entry_points.h"
#include "host/entry_support.h"
#include "host/r_guard.h"
#include "optimizer/framework/console.h"
#include "optimizer/framework/fatal.h"
#include "optimizer/framework/kestrel_state.h"
#include "optimizer/framework/problem.h"

namespace rivulet {
namespace {

constexpr double infinite_bound = 1e20;  // the optimizer's big

// Everything the problem needs, read in the outer frame.  Plain data and
// pointers into R objects that R keeps alive (the .Call arguments).
struct KestrelInputs {
  int n = 0;
  int nlin = 0;
  int nonlin = 0;
  const double* par = nullptr;
  SEXP par_names = R_NilValue;
  SEXP fn = R_NilValue, gr = R_NilValue, con = R_NilValue, jac = R_NilValue;
  const double* lower = nullptr;  // n values
  const double* upper = nullptr;
  const double* amat = nullptr;  // nlin x n, column-major
  const double* lin_lower = nullptr;  // nlin values
  const double* lin_upper = nullptr;
  const double* con_lower = nullptr;  // nonlin values
  const double* con_upper = nullptr;
  // Control values.
  int iterma = 4000;
  int nstep = 20;
  double epsx = 1e-5;
  double del0 = 0.5;
  double tau0 = 1.0;
  int difftype = 3;
  double epsfcn = 1e-16;
  double taubnd = 1.0;
  double epsdif = 1e-8;
  const double* xsc = nullptr;  // n values
  bool trace = false;
  char name[Optimizer::name_capacity] = {0};
  int te1 = 0, te2 = 0, te3 = 0, intakt = 0;
};

// Data pointers of the result objects.
struct KestrelOutputs {
  double* par;        // n
  double* value;      // 1
  int* convergence;   // 1
  int* iterations;    // 1
  int* counts;        // 4: fn, gr, con, con_jac
  double* u;          // 2*nres: side 2i-1 then 2i of each restriction
  double* lagrangian; // 1
  double* violation;  // 1
  int* feasible;      // 1 (logical)
  int* fx_known;      // 1 (logical): fx is the objective at par
};

// One call of a user function at x[1..n], under guard.  The result is checked
// and copied into out (count values, column-major for a matrix).
struct UserCall {
  SEXP f;
  const char* what;  // the argument name, for the messages
  const double* x;   // one-based
  int n;
  SEXP names;
  int rows;          // expected shape: rows x cols values (cols = 1: a vector)
  int cols;
  bool jacobian;     // a rows x cols matrix is expected
  const char* shape; // the expected result, for the messages
  double* out;
};

SEXP do_user_call(void* data) {
  UserCall* c = static_cast<UserCall*>(data);
  SEXP x = PROTECT(Rf_allocVector(REALSXP, c->n));
  double* xp = REAL(x);
  for (int i = 0; i < c->n; ++i) xp[i] = c->x[i + 1];
  if (!Rf_isNull(c->names)) Rf_setAttrib(x, R_NamesSymbol, c->names);
  SEXP call = PROTECT(Rf_lang2(c->f, x));
  SEXP v = PROTECT(Rf_eval(call, R_GlobalEnv));

  const R_xlen_t want = static_cast<R_xlen_t>(c->rows) * c->cols;
  // NA written as R's logical NA is a missing number like NA_real_.
  bool all_na = TYPEOF(v) == LGLSXP && XLENGTH(v) > 0;
  for (R_xlen_t i = 0; all_na && i < XLENGTH(v); ++i)
    all_na = LOGICAL(v)[i] == NA_LOGICAL;
  bool ok = (TYPEOF(v) == REALSXP || TYPEOF(v) == INTSXP || all_na) && XLENGTH(v) == want;
  if (ok && c->jacobian) {
    // A matrix of the right shape; a plain vector only when the shape is
    // not in doubt (one constraint or one parameter).
    SEXP dim = Rf_getAttrib(v, R_DimSymbol);
    if (!Rf_isNull(dim))
      ok = XLENGTH(dim) == 2 && INTEGER(dim)[0] == c->rows && INTEGER(dim)[1] == c->cols;
    else
      ok = c->rows == 1 || c->cols == 1;
  }
  if (!ok) {
    SEXP dim = Rf_getAttrib(v, R_DimSymbol);
    char got[160];
    if (TYPEOF(v) != REALSXP && TYPEOF(v) != INTSXP && !all_na)
      std::snprintf(got, sizeof got, "an object of type '%s'", Rf_type2char(TYPEOF(v)));
    else if (!Rf_isNull(dim) && XLENGTH(dim) == 2)
      std::snprintf(got, sizeof got, "a %d x %d matrix", INTEGER(dim)[0], INTEGER(dim)[1]);
    else
      std::snprintf(got, sizeof got, "%lld value%s", static_cast<long long>(XLENGTH(v)),
                    XLENGTH(v) == 1 ? "" : "s");
    Rf_error("'%s' must return %s; it returned %s", c->what, c->shape, got);
  }
  if (TYPEOF(v) == REALSXP) {
    const double* vp = REAL(v);
    for (R_xlen_t i = 0; i < want; ++i) c->out[i] = vp[i];
  } else if (all_na) {
    for (R_xlen_t i = 0; i < want; ++i) c->out[i] = R_NaN;
  } else {
    const int* vp = INTEGER(v);
    for (R_xlen_t i = 0; i < want; ++i)
      c->out[i] = vp[i] == NA_INTEGER ? R_NaN : static_cast<double>(vp[i]);
  }
  UNPROTECT(3);
  return R_NilValue;
}

struct DerivativeError {
  const char* what;
};

SEXP do_derivative_error(void* data) {
  const char* what = static_cast<DerivativeError*>(data)->what;
  Rf_error("'%s' returned NA, NaN or infinite values; derivatives must be "
           "finite wherever the functions are",
           what);
  return R_NilValue;
}

// Console output of a traced run: R's console, under guard.
class GuardedConsole : public Sink {
 public:
  explicit GuardedConsole(SEXP token) : token_(token) {}
  void write(const char* text) override { guarded_print(token_, text); }

 private:
  SEXP token_;
};

// Console output of a silent run: nothing is shown.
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
        scaled_(static_cast<std::size_t>(in.n) + 1) {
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
    s.iterma = in_.iterma;
    s.nstep = in_.nstep;
  }

  void user_init(Optimizer& s) override {
    const int n = in_.n;
    const int nlin = in_.nlin;
    s.big = infinite_bound;
    s.silent = in_.trace ? 0 : 1;
    s.te0 = 1;
    s.te1 = in_.te1;
    s.te2 = in_.te2;
    s.te3 = in_.te3;
    s.intakt = in_.intakt;
    std::snprintf(s.name, sizeof s.name, "%s", in_.name);
    const bool any_derivative = !Rf_isNull(in_.gr) || !Rf_isNull(in_.jac);
    s.analyt = any_derivative ? 1 : 0;
    s.difftype = in_.difftype;
    s.epsfcn = in_.epsfcn;
    s.taubnd = in_.taubnd;
    s.epsdif = in_.epsdif;
    s.tau0 = in_.tau0;
    s.del0 = in_.del0;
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

  // epsx is one of the values that start-up fixes.
  void setup(Optimizer& s) override { s.epsx = in_.epsx; }

  void ef(Optimizer& s, double* x, double* fx) override {
    // A trial point with NaN or infinite coordinates (after a difference
    // gradient that met a failing objective) is a failed evaluation; fn is
    // not shown such a point.
    if (!finite_point(x)) {
      *fx = R_NaN;
      s.ffuerr = 1;
      return;
    }
    call(in_.fn, "fn", shape_fn_, x, 1, 1, false, fx);
    if (!std::isfinite(*fx)) s.ffuerr = 1;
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
      if (!std::isfinite(grad[i])) derivative_error("gr");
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
        if (!std::isfinite(v)) derivative_error("con_jac");
        grad[i][shift + k] = v;
      }
    }
  }

  void eval_extern(Optimizer&, int) override {}

  void newx(Optimizer&, double*, double*, int, double**, int* cont) override {
    guarded_check_interrupt(token_);
    *cont = 1;
  }

  void solchk(Optimizer& s) override {
    const int n = s.n;
    for (int i = 1; i <= n; ++i) out_.par[i - 1] = s.xsc[i] * s.kestrel_x[i];
    *out_.value = s.fx;
    // In the restoration phase the objective is not evaluated (fx is 0 at
    // accepted points), and a run can end before its first evaluation.
    *out_.fx_known = (s.icf > 0 && s.phase != -1) ? 1 : 0;
    *out_.convergence = static_cast<int>(s.optite);
    *out_.iterations = s.itstep;
    const int m = s.nlin + s.nonlin;
    long long cres = 0, cgres = 0;
    for (int j = 1; j <= m; ++j) {
      cres += s.cres[j];
      cgres += s.cgres[j];
    }
    out_.counts[0] = s.icf;
    out_.counts[1] = s.icgf;
    out_.counts[2] = static_cast<int>(cres);
    out_.counts[3] = static_cast<int>(cgres);
    for (int i = 1; i <= 2 * s.nres; ++i) out_.u[i - 1] = s.u[i];
    *out_.lagrangian = s.b2n;
    *out_.violation = s.upsi;
    *out_.feasible = s.upsi <= s.nres * s.delmin ? 1 : 0;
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

  [[noreturn]] void derivative_error(const char* what) {
    DerivativeError e{what};
    guarded_call(token_, do_derivative_error, &e);
    throw RUnwind();  // not reached: the guarded call always jumps
  }

  const KestrelInputs& in_;
  const KestrelOutputs& out_;
  SEXP token_;
  std::vector<double> values_;
  std::vector<double> jac_;
  std::vector<double> scaled_;
  const char* shape_fn_ = "a single number";
  char shape_gr_[96];
  char shape_con_[96];
  char shape_jac_[128];
};

// Runs the optimizer once; lets no exception out.  On failure msg holds the
// error text; warn receives the optimizer's non-fatal error-sink text.
Outcome run_kestrel(const KestrelInputs& in, const KestrelOutputs& out,
                    SEXP token, char* msg, char* warn) noexcept {
  try {
    GuardedConsole console(token);
    Discard discard;
    StringSink errors;
    Optimizer opt;
    opt.out_sink = in.trace ? static_cast<Sink*>(&console) : &discard;
    opt.err_sink = &errors;
    opt.check_interrupt = [token] { guarded_check_interrupt(token); };
    RProblem problem(in, out, token);
    opt.kestrel(problem);
    if (!errors.text().empty()) copy_message(warn, errors.text().c_str());
    return Outcome::ok;
  } catch (...) {
    return failed_outcome(msg, "in the optimizer");
  }
}

// A double vector argument of the given length (the R wrapper has recycled
// it); anything else is an internal error.
const double* real_arg(SEXP x, R_xlen_t len, const char* what) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != len)
    Rf_error("internal: '%s' must be a double vector of length %lld", what,
             static_cast<long long>(len));
  return REAL(x);
}

SEXP list_elt(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < XLENGTH(list); ++i)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  Rf_error("internal: control entry '%s' is missing", name);
  return R_NilValue;
}

double control_real(SEXP control, const char* name) {
  SEXP v = list_elt(control, name);
  if (TYPEOF(v) != REALSXP || XLENGTH(v) != 1)
    Rf_error("internal: control entry '%s' must be one double", name);
  return REAL(v)[0];
}

int control_int(SEXP control, const char* name) {
  SEXP v = list_elt(control, name);
  if (TYPEOF(v) != INTSXP || XLENGTH(v) != 1)
    Rf_error("internal: control entry '%s' must be one integer", name);
  return INTEGER(v)[0];
}

int control_flag(SEXP control, const char* name) {
  SEXP v = list_elt(control, name);
  if (TYPEOF(v) != LGLSXP || XLENGTH(v) != 1 || LOGICAL(v)[0] == NA_LOGICAL)
    Rf_error("internal: control entry '%s' must be TRUE or FALSE", name);
  return LOGICAL(v)[0] ? 1 : 0;
}

bool is_function_or_null(SEXP f) { return Rf_isNull(f) || Rf_isFunction(f); }

}  // namespace
}  // namespace rivulet

extern "C" SEXP rivulet_kestrel_c(SEXP par, SEXP fn, SEXP gr, SEXP con,
                                  SEXP con_jac, SEXP bounds, SEXP amat,
                                  SEXP control) {
  using rivulet::control_flag;
  using rivulet::control_int;
  using rivulet::control_real;
  using rivulet::list_elt;
  using rivulet::protect_counted;
  using rivulet::real_arg;
  int nprot = 0;
  rivulet::KestrelInputs in;

  if (TYPEOF(par) != REALSXP || XLENGTH(par) < 1 || XLENGTH(par) > 1000000)
    Rf_error("internal: 'par' must be a double vector of length at least 1");
  const int n = static_cast<int>(XLENGTH(par));
  if (!Rf_isFunction(fn)) Rf_error("internal: 'fn' must be a function");
  if (!rivulet::is_function_or_null(gr) || !rivulet::is_function_or_null(con) ||
      !rivulet::is_function_or_null(con_jac))
    Rf_error("internal: 'gr', 'con' and 'con_jac' must be functions or NULL");
  if (TYPEOF(bounds) != VECSXP || TYPEOF(control) != VECSXP)
    Rf_error("internal: 'bounds' and 'control' must be lists");

  int nlin = 0;
  if (!Rf_isNull(amat)) {
    SEXP dim = Rf_getAttrib(amat, R_DimSymbol);
    if (TYPEOF(amat) != REALSXP || Rf_isNull(dim) || XLENGTH(dim) != 2 ||
        INTEGER(dim)[1] != n)
      Rf_error("internal: 'A' must be a double matrix with one column per parameter");
    nlin = INTEGER(dim)[0];
    in.amat = REAL(amat);
  }
  SEXP con_lower = list_elt(bounds, "con_lower");
  const int nonlin = Rf_isNull(con) ? 0 : static_cast<int>(XLENGTH(con_lower));
  if (nonlin == 0 && !Rf_isNull(con))
    Rf_error("internal: nonlinear constraints need their bounds");

  in.n = n;
  in.nlin = nlin;
  in.nonlin = nonlin;
  in.par = REAL(par);
  in.par_names = Rf_getAttrib(par, R_NamesSymbol);
  in.fn = fn;
  in.gr = gr;
  in.con = con;
  in.jac = nonlin > 0 ? con_jac : R_NilValue;
  in.lower = real_arg(list_elt(bounds, "lower"), n, "lower");
  in.upper = real_arg(list_elt(bounds, "upper"), n, "upper");
  in.lin_lower = real_arg(list_elt(bounds, "lin_lower"), nlin, "lin_lower");
  in.lin_upper = real_arg(list_elt(bounds, "lin_upper"), nlin, "lin_upper");
  in.con_lower = real_arg(con_lower, nonlin, "con_lower");
  in.con_upper = real_arg(list_elt(bounds, "con_upper"), nonlin, "con_upper");

  in.iterma = control_int(control, "maxit");
  in.nstep = control_int(control, "nstep");
  in.epsx = control_real(control, "epsx");
  in.del0 = control_real(control, "del0");
  in.tau0 = control_real(control, "tau0");
  in.difftype = control_int(control, "difftype");
  in.epsfcn = control_real(control, "epsfcn");
  in.taubnd = control_real(control, "taubnd");
  in.epsdif = control_real(control, "epsdif");
  in.xsc = real_arg(list_elt(control, "xsc"), n, "xsc");
  in.trace = control_flag(control, "trace") != 0;
  in.te1 = control_flag(control, "te1");
  in.te2 = control_flag(control, "te2");
  in.te3 = control_flag(control, "te3");
  in.intakt = control_flag(control, "intakt");
  SEXP name = list_elt(control, "name");
  if (TYPEOF(name) != STRSXP || XLENGTH(name) != 1 || STRING_ELT(name, 0) == NA_STRING)
    Rf_error("internal: control entry 'name' must be one string");
  std::snprintf(in.name, sizeof in.name, "%s", Rf_translateCharUTF8(STRING_ELT(name, 0)));
  if (in.iterma < 1 || in.nstep < 1 || !(in.taubnd > 0) || !(in.tau0 > 0) ||
      !(in.del0 > 0))
    Rf_error("internal: invalid control values");
  for (int i = 0; i < n; ++i)
    if (!(in.xsc[i] > 0) || !std::isfinite(in.xsc[i]))
      Rf_error("internal: scale factors must be positive and finite");

  char too_big[rivulet::message_capacity];
  if (rivulet::Optimizer::exceeds_memory(n, nlin, nonlin, in.iterma, in.nstep, too_big,
                                         sizeof too_big))
    Rf_error("%s", too_big);

  const int nres = n + nlin + nonlin;
  static const char* const names[] = {"par",           "value",    "convergence",
                                      "iterations",    "counts",   "u",
                                      "lagrangian_norm", "violation", "feasible",
                                      "value_known", "message"};
  const int nout = 11;
  SEXP rpar = protect_counted(Rf_allocVector(REALSXP, n), &nprot);
  SEXP value = protect_counted(Rf_allocVector(REALSXP, 1), &nprot);
  SEXP conv = protect_counted(Rf_allocVector(INTSXP, 1), &nprot);
  SEXP iter = protect_counted(Rf_allocVector(INTSXP, 1), &nprot);
  SEXP counts = protect_counted(Rf_allocVector(INTSXP, 4), &nprot);
  SEXP u = protect_counted(Rf_allocVector(REALSXP, 2 * static_cast<R_xlen_t>(nres)), &nprot);
  SEXP lag = protect_counted(Rf_allocVector(REALSXP, 1), &nprot);
  SEXP viol = protect_counted(Rf_allocVector(REALSXP, 1), &nprot);
  SEXP feas = protect_counted(Rf_allocVector(LGLSXP, 1), &nprot);
  SEXP known = protect_counted(Rf_allocVector(LGLSXP, 1), &nprot);
  SEXP message = protect_counted(Rf_allocVector(STRSXP, 1), &nprot);
  SEXP list = protect_counted(Rf_allocVector(VECSXP, nout), &nprot);
  SEXP nms = protect_counted(Rf_allocVector(STRSXP, nout), &nprot);
  SEXP token = protect_counted(R_MakeUnwindCont(), &nprot);
  for (int i = 0; i < nout; ++i) SET_STRING_ELT(nms, i, Rf_mkChar(names[i]));

  rivulet::KestrelOutputs out{REAL(rpar),    REAL(value),   INTEGER(conv),
                              INTEGER(iter), INTEGER(counts), REAL(u),
                              REAL(lag),     REAL(viol),    LOGICAL(feas),
                              LOGICAL(known)};
  // Nothing is left undefined should the run end before the solution is
  // handed over.
  for (int i = 0; i < n; ++i) out.par[i] = in.par[i];
  *out.value = NA_REAL;
  *out.convergence = NA_INTEGER;
  *out.iterations = 0;
  for (int i = 0; i < 4; ++i) out.counts[i] = 0;
  for (int i = 0; i < 2 * nres; ++i) out.u[i] = 0;
  *out.lagrangian = NA_REAL;
  *out.violation = NA_REAL;
  *out.feasible = 0;
  *out.fx_known = 0;

  char msg[rivulet::message_capacity] = {0};
  char warn[rivulet::message_capacity] = {0};
  rivulet::finish_outcome(rivulet::run_kestrel(in, out, token, msg, warn), token, msg);
  if (warn[0] != '\0') Rf_warning("%s", warn);

  SET_VECTOR_ELT(list, 0, rpar);
  SET_VECTOR_ELT(list, 1, value);
  SET_VECTOR_ELT(list, 2, conv);
  SET_VECTOR_ELT(list, 3, iter);
  SET_VECTOR_ELT(list, 4, counts);
  SET_VECTOR_ELT(list, 5, u);
  SET_VECTOR_ELT(list, 6, lag);
  SET_VECTOR_ELT(list, 7, viol);
  SET_VECTOR_ELT(list, 8, feas);
  SET_VECTOR_ELT(list, 9, known);
  // The termination text as the optimizer's final report words it.
  SET_STRING_ELT(message, 0,
                 Rf_mkChar(rivulet::Optimizer::termination_text(
                     *out.convergence == NA_INTEGER ? 1e9f
                                                    : static_cast<float>(*out.convergence))));
  SET_VECTOR_ELT(list, 10, message);
  Rf_setAttrib(list, R_NamesSymbol, nms);
  UNPROTECT(nprot);
  return list;
}
