// The clustering entry points rivulet_c, rivulet_fit_c and rivulet_vp_eval_c.
//
// Each is built in the two frames described in r_guard.h: an outer function
// that does all the work with R and owns no C++ resources, and an inner one
// that runs the fit with C++ objects and reaches R only through the guarded
// calls.
#include <Rinternals.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "host/reference/reference_state.h"
#include "host/entry_points.h"
#include "host/entry_support.h"
#include "host/reference/reference_loop.h"
#include "host/r_guard.h"
#include "host/reference/reference_variance.h"
#include "optimizer/framework/console.h"
#include "optimizer/framework/fatal.h"
#include "optimizer/framework/kestrel_state.h"

namespace rivulet {
namespace {

// The checked, coerced arguments shared by the entry points.  Plain data
// only: it lives in the outer frame.
struct Inputs {
  int nrow;
  int ncol;
  int nclust;
  const double* xdata;
  const double* xvar;
  const double* centres;
  const double* sigma;
  double convtol;
  double del0start;
  double xvar_min;
  double xvar_max;
};

// Data pointers of the result objects.
struct Outputs {
  int* cluster;
  double* centres;
  double* sigma2;
  double* member;
  double* score;
  // Set when the loop was ended by the pass limit.
  bool* pass_limit;
  // Extras of the fit entry point (null for rivulet_c).
  double* loglik;
  int* passes;
  int* converged;
  SEXP list;       // the result list, which receives the trace vector
  int trace_slot;  // its position there
};


bool all_finite(const double* v, R_xlen_t count) {
  for (R_xlen_t i = 0; i < count; ++i)
    if (!R_FINITE(v[i])) return false;
  return true;
}

// Reads the seven common arguments in the order of coercion (k, centres,
// sigma, tol, del0, data, var) and checks them; a bad argument raises an R
// error that names it.  Runs in the outer frame only.  Only what the fit
// cannot survive is refused: shapes and lengths that would make it read
// outside the arrays, values that are not finite or variances that are
// negative (every result would be NaN), start variances that make an
// element's variance zero or negative in the first pass (the same), and a
// negative del0 (negative variance parameters come back).
void read_inputs(SEXP data, SEXP var, SEXP k, SEXP centres, SEXP sigma,
                 SEXP tol, SEXP del0, Inputs* in, int* nprot) {
  SEXP dim = protect_counted(Rf_getAttrib(data, R_DimSymbol), nprot);
  if (Rf_isNull(dim) || XLENGTH(dim) != 2)
    Rf_error("data: must be a matrix (a 'dim' attribute with two elements)");
  if (TYPEOF(dim) != INTSXP) dim = protect_counted(Rf_coerceVector(dim, INTSXP), nprot);
  const int nrow = INTEGER(dim)[0];
  const int ncol = INTEGER(dim)[1];
  if (nrow == NA_INTEGER || nrow < 1) Rf_error("data: has no rows");
  if (ncol == NA_INTEGER || ncol < 1) Rf_error("data: has no columns");

  k = protect_counted(Rf_coerceVector(k, INTSXP), nprot);
  centres = protect_counted(Rf_coerceVector(centres, REALSXP), nprot);
  sigma = protect_counted(Rf_coerceVector(sigma, REALSXP), nprot);
  tol = protect_counted(Rf_coerceVector(tol, REALSXP), nprot);
  del0 = protect_counted(Rf_coerceVector(del0, REALSXP), nprot);
  data = protect_counted(Rf_coerceVector(data, REALSXP), nprot);
  var = protect_counted(Rf_coerceVector(var, REALSXP), nprot);

  if (XLENGTH(k) < 1) Rf_error("k: is empty");
  const int nclust = INTEGER(k)[0];
  if (nclust == NA_INTEGER) Rf_error("k: is NA");
  if (nclust < 1) Rf_error("k: must be at least 1, is %d", nclust);
  // More clusters than rows is a model like any other (some clusters get
  // small or no weight); it is not refused.

  const R_xlen_t ncentre = static_cast<R_xlen_t>(nclust) * ncol;
  if (XLENGTH(centres) < ncentre)
    Rf_error("centres: needs k * ncol(data) = %lld values, has %lld",
             static_cast<long long>(ncentre),
             static_cast<long long>(XLENGTH(centres)));
  if (!all_finite(REAL(centres), ncentre))
    Rf_error("centres: contains NA, NaN or infinite values");

  if (XLENGTH(sigma) < nclust)
    Rf_error("sigma: needs k = %d start variances, has %lld", nclust,
             static_cast<long long>(XLENGTH(sigma)));
  if (!all_finite(REAL(sigma), nclust))
    Rf_error("sigma: contains NA, NaN or infinite values");
  if (XLENGTH(tol) < 1) Rf_error("tol: is empty");
  if (ISNAN(REAL(tol)[0])) Rf_error("tol: is NA or NaN");
  if (XLENGTH(del0) < 1) Rf_error("del0: is empty");
  // A negative del0 moves a start below the bound to 1e-5 + 2 * del0, below
  // the bound, and the fit returns negative variance parameters (-2e10 for
  // del0 = -1e10): refused, as are values that are not finite.
  if (!R_FINITE(REAL(del0)[0]) || REAL(del0)[0] < 0)
    Rf_error("del0: must be a finite number >= 0");

  const R_xlen_t nelem = static_cast<R_xlen_t>(nrow) * ncol;
  if (XLENGTH(data) != nelem)
    Rf_error("data: has %lld values, its 'dim' says %lld",
             static_cast<long long>(XLENGTH(data)),
             static_cast<long long>(nelem));
  if (!all_finite(REAL(data), nelem))
    Rf_error("data: contains NA, NaN or infinite values");
  if (XLENGTH(var) != nelem)
    Rf_error("var: has %lld values, data has %lld",
             static_cast<long long>(XLENGTH(var)),
             static_cast<long long>(nelem));
  if (!all_finite(REAL(var), nelem))
    Rf_error("var: contains NA, NaN or infinite values");
  double vmin = REAL(var)[0];
  double vmax = vmin;
  for (R_xlen_t e = 0; e < nelem; ++e) {
    const double v = REAL(var)[e];
    if (v < 0) Rf_error("var: measurement variances must not be negative");
    if (v < vmin) vmin = v;
    if (v > vmax) vmax = v;
  }
  // A start variance below the optimizer's lower bound (negative ones
  // included) is moved up by the optimizer's start-point correction, but
  // the first membership step uses it as it is: where it makes the variance
  // of an element (start variance + measurement variance) zero or negative,
  // that row's memberships are NaN and so is every result.  Only that is
  // refused.
  for (int j = 0; j < nclust; ++j)
    if (!(REAL(sigma)[j] + vmin > 0))
      Rf_error("sigma: start variance %d (%g) plus the smallest measurement "
               "variance (%g) is not positive; the cluster's density would be "
               "undefined",
               j + 1, REAL(sigma)[j], vmin);

  in->nrow = nrow;
  in->ncol = ncol;
  in->nclust = nclust;
  in->xdata = REAL(data);
  in->xvar = REAL(var);
  in->centres = REAL(centres);
  in->sigma = REAL(sigma);
  in->convtol = REAL(tol)[0];
  in->del0start = REAL(del0)[0];
  in->xvar_min = vmin;
  in->xvar_max = vmax;
}

// The result objects of both fit entry points, the first five elements of
// their lists: hard assignment, centres, variance parameters, memberships and
// score.
struct FitResults {
  SEXP cluster;
  SEXP mu;
  SEXP sig;
  SEXP member;
  SEXP score;
  void put(SEXP list) const {
    SET_VECTOR_ELT(list, 0, cluster);
    SET_VECTOR_ELT(list, 1, mu);
    SET_VECTOR_ELT(list, 2, sig);
    SET_VECTOR_ELT(list, 3, member);
    SET_VECTOR_ELT(list, 4, score);
  }
};

// The warnings of a finished fit: the loop ended by the pass limit, and
// results that are not finite (for example data whose squares overflow).
// Outer frame only.
void warn_fit(const FitResults& r, bool hit_limit, int limit) {
  if (hit_limit)
    Rf_warning("the fitting loop was stopped after %d passes (the pass limit) "
               "without meeting its stopping rule; the results are those of "
               "the last pass",
               limit);
  const bool finite =
      all_finite(REAL(r.mu), XLENGTH(r.mu)) &&
      all_finite(REAL(r.sig), XLENGTH(r.sig)) &&
      all_finite(REAL(r.member), XLENGTH(r.member)) &&
      all_finite(REAL(r.score), XLENGTH(r.score));
  if (!finite)
    Rf_warning("the fit has results that are not finite (NaN or infinite "
               "centres, variance parameters, memberships or score); the data "
               "may be beyond the range that double precision can fit");
}

// Allocates and protects the result objects of a fit.  Outer frame only.
FitResults alloc_fit_results(const Inputs& in, int* nprot) {
  FitResults r;
  r.cluster = protect_counted(Rf_allocVector(INTSXP, in.nrow), nprot);
  r.mu = protect_counted(Rf_allocMatrix(REALSXP, in.nclust, in.ncol), nprot);
  r.sig = protect_counted(Rf_allocVector(REALSXP, in.nclust), nprot);
  r.member = protect_counted(Rf_allocMatrix(REALSXP, in.nrow, in.nclust), nprot);
  r.score = protect_counted(Rf_allocVector(REALSXP, 1), nprot);
  return r;
}

void fill_module(ClusterModule& m, const Inputs& in, SEXP token) {
  m.token = token;
  m.nrow = in.nrow;
  m.ncol = in.ncol;
  m.nclust = in.nclust;
  m.xdata = in.xdata;
  m.xvar = in.xvar;
  m.xvar_min = in.xvar_min;
  m.xvar_zero = in.xvar_max == 0;
  m.convtol = in.convtol;
  m.del0start = in.del0start;
}

// Runs one fit; lets no exception out.  On failure msg holds the text.
Outcome run_fit(const Inputs& in, const Outputs& out,
                const FitControl& control, SEXP token, char* msg) noexcept {
  try {
    ClusterModule m;
    fill_module(m, in, token);
    m.res_cluster = out.cluster;
    m.res_centres = out.centres;
    m.res_sigma2 = out.sigma2;
    m.res_member = out.member;
    m.res_score = out.score;
    m.allocatemem(in.centres, in.sigma);
    if (control.verbose) guarded_print(token, "Clustering is performing ");

    QuietOptimizer quiet(token);
    FitRecord record;
    workout(m, quiet.opt, control, record);
    *out.pass_limit = record.pass_limit;

    if (out.loglik != nullptr) {
      *out.loglik = record.loglik_trace.empty() ? NA_REAL
                                                : record.loglik_trace.back();
      *out.passes = record.passes;
      *out.converged = record.converged ? 1 : 0;
      store_vector(token, out.list, out.trace_slot, record.loglik_trace);
    }
    m.freemem();
    return Outcome::ok;
  } catch (...) {
    return failed_outcome(msg, "while clustering");
  }
}

}  // namespace
}  // namespace rivulet

using rivulet::FitControl;
using rivulet::FitResults;
using rivulet::Inputs;
using rivulet::Outputs;
using rivulet::StopRule;

extern "C" SEXP rivulet_c(SEXP data, SEXP var, SEXP k, SEXP centres,
                          SEXP sigma, SEXP tol, SEXP del0) {
  int nprot = 0;
  Inputs in;
  rivulet::read_inputs(data, var, k, centres, sigma, tol, del0, &in, &nprot);

  const FitResults res = rivulet::alloc_fit_results(in, &nprot);
  SEXP list = rivulet::protect_counted(Rf_allocVector(VECSXP, 5), &nprot);
  SEXP token = rivulet::protect_counted(R_MakeUnwindCont(), &nprot);

  bool hit_limit = false;
  Outputs out{INTEGER(res.cluster), REAL(res.mu), REAL(res.sig), REAL(res.member),
              REAL(res.score), &hit_limit, nullptr, nullptr, nullptr, list, -1};
  // The objective rule; the passes are capped only by the pass limit.
  FitControl control;
  control.maxit = control.pass_limit;
  char msg[rivulet::message_capacity] = {0};
  rivulet::finish_outcome(rivulet::run_fit(in, out, control, token, msg), token, msg);

  res.put(list);
  Rprintf("Done.\n");
  rivulet::warn_fit(res, hit_limit, control.pass_limit);
  UNPROTECT(nprot);
  return list;
}

extern "C" SEXP rivulet_fit_c(SEXP data, SEXP var, SEXP k, SEXP centres,
                              SEXP sigma, SEXP tol, SEXP del0, SEXP rule,
                              SEXP maxit, SEXP verbose) {
  int nprot = 0;
  Inputs in;
  rivulet::read_inputs(data, var, k, centres, sigma, tol, del0, &in, &nprot);

  rule = rivulet::protect_counted(Rf_coerceVector(rule, INTSXP), &nprot);
  maxit = rivulet::protect_counted(Rf_coerceVector(maxit, INTSXP), &nprot);
  verbose = rivulet::protect_counted(Rf_coerceVector(verbose, LGLSXP), &nprot);
  if (XLENGTH(rule) < 1 || (INTEGER(rule)[0] != 0 && INTEGER(rule)[0] != 1))
    Rf_error("rule: must be 0 (objective) or 1 (log-likelihood)");
  if (XLENGTH(maxit) < 1 || INTEGER(maxit)[0] == NA_INTEGER ||
      INTEGER(maxit)[0] < 1)
    Rf_error("maxit: must be a whole number >= 1");
  if (XLENGTH(verbose) < 1 || LOGICAL(verbose)[0] == NA_LOGICAL)
    Rf_error("verbose: must be TRUE or FALSE");
  if (INTEGER(rule)[0] == 1 && in.convtol < 0)
    Rf_error("tol: must not be negative");

  FitControl control;
  control.rule = INTEGER(rule)[0] == 1 ? StopRule::loglik : StopRule::objective;
  control.maxit = INTEGER(maxit)[0];
  control.verbose = LOGICAL(verbose)[0] != 0;
  control.trace = true;

  static const char* const names[] = {
      "cluster", "centers", "sigma2", "membership", "score",
      "loglik", "loglik_trace", "passes", "converged"};
  const int nout = 9;

  const FitResults res = rivulet::alloc_fit_results(in, &nprot);
  SEXP loglik = rivulet::protect_counted(Rf_allocVector(REALSXP, 1), &nprot);
  SEXP passes = rivulet::protect_counted(Rf_allocVector(INTSXP, 1), &nprot);
  SEXP converged = rivulet::protect_counted(Rf_allocVector(LGLSXP, 1), &nprot);
  SEXP list = rivulet::protect_counted(Rf_allocVector(VECSXP, nout), &nprot);
  SEXP nms = rivulet::protect_counted(Rf_allocVector(STRSXP, nout), &nprot);
  for (int i = 0; i < nout; ++i) SET_STRING_ELT(nms, i, Rf_mkChar(names[i]));
  SEXP token = rivulet::protect_counted(R_MakeUnwindCont(), &nprot);

  bool hit_limit = false;
  Outputs out{INTEGER(res.cluster), REAL(res.mu),    REAL(res.sig),
              REAL(res.member),     REAL(res.score), &hit_limit, REAL(loglik),
              INTEGER(passes),      LOGICAL(converged), list, 6};
  char msg[rivulet::message_capacity] = {0};
  rivulet::finish_outcome(rivulet::run_fit(in, out, control, token, msg), token, msg);

  res.put(list);
  SET_VECTOR_ELT(list, 5, loglik);
  SET_VECTOR_ELT(list, 7, passes);
  SET_VECTOR_ELT(list, 8, converged);
  Rf_setAttrib(list, R_NamesSymbol, nms);
  if (control.verbose) Rprintf("Done.\n");
  rivulet::warn_fit(res, hit_limit, control.pass_limit);
  UNPROTECT(nprot);
  return list;
}

// Internal check of the subproblem's callbacks (not for users): the module is
// filled from the arguments (memberships as an nrow x k matrix, mixing
// weights, centres, variance parameters), then ef, egradf and calMU are
// called at x.  Returns list(f, grad, centres, mu, sigma2, ffuerr) with the
// module's mu and sigma2 as they are after the calls.
namespace rivulet {
namespace {

struct EvalOutputs {
  double* f;
  double* grad;
  double* centres;
  double* mu;
  double* sigma2;
  int* ffuerr;
};

Outcome run_eval(const Inputs& in, const double* member, const double* mixw,
                 const double* x, const EvalOutputs& out, SEXP token,
                 char* msg) noexcept {
  try {
    ClusterModule m;
    fill_module(m, in, token);
    m.allocatemem(in.centres, in.sigma);
    for (int i = 0; i < m.nrow; ++i)
      for (int j = 0; j < m.nclust; ++j)
        m.member[i][j] = member[m.at(i, 0) + static_cast<std::size_t>(j) *
                                                 static_cast<std::size_t>(m.nrow)];
    for (int j = 0; j < m.nclust; ++j) m.mixweight[j] = mixw[j];

    QuietOptimizer quiet(token);
    Optimizer& opt = quiet.opt;
    VarianceProblem problem(m);
    std::vector<double> x1(static_cast<std::size_t>(m.nclust) + 1, 0.0);
    std::vector<double> g1(static_cast<std::size_t>(m.nclust) + 1, 0.0);
    for (int j = 0; j < m.nclust; ++j) x1[static_cast<std::size_t>(j) + 1] = x[j];
    opt.ffuerr = 0;
    problem.ef(opt, x1.data(), out.f);
    problem.egradf(opt, x1.data(), g1.data());
    for (int j = 0; j < m.nclust; ++j) out.grad[j] = g1[static_cast<std::size_t>(j) + 1];
    CentreTable centres(m);
    problem.calMU(centres.rows(), x1.data(), 1);
    for (int j = 0; j < m.nclust; ++j)
      for (int k = 0; k < m.ncol; ++k) {
        out.centres[m.cat(j, k)] = centres.rows()[j][k];
        out.mu[m.cat(j, k)] = m.mu[m.cat(j, k)];
      }
    for (int j = 0; j < m.nclust; ++j) out.sigma2[j] = m.sigma2[j];
    *out.ffuerr = opt.ffuerr;
    return Outcome::ok;
  } catch (...) {
    return failed_outcome(msg, "while evaluating");
  }
}

}  // namespace
}  // namespace rivulet

extern "C" SEXP rivulet_vp_eval_c(SEXP data, SEXP var, SEXP member,
                                  SEXP mixweight, SEXP centres, SEXP sigma,
                                  SEXP x) {
  int nprot = 0;
  mixweight = rivulet::protect_counted(Rf_coerceVector(mixweight, REALSXP), &nprot);
  SEXP k = rivulet::protect_counted(Rf_ScalarInteger(static_cast<int>(XLENGTH(mixweight))), &nprot);
  SEXP tol = rivulet::protect_counted(Rf_ScalarReal(0), &nprot);
  Inputs in;
  rivulet::read_inputs(data, var, k, centres, sigma, tol, tol, &in, &nprot);
  member = rivulet::protect_counted(Rf_coerceVector(member, REALSXP), &nprot);
  x = rivulet::protect_counted(Rf_coerceVector(x, REALSXP), &nprot);
  if (XLENGTH(member) != static_cast<R_xlen_t>(in.nrow) * in.nclust)
    Rf_error("member: must be an nrow x k matrix");
  if (XLENGTH(x) != in.nclust) Rf_error("x: must have k values");

  SEXP f = rivulet::protect_counted(Rf_allocVector(REALSXP, 1), &nprot);
  SEXP grad = rivulet::protect_counted(Rf_allocVector(REALSXP, in.nclust), &nprot);
  SEXP cen = rivulet::protect_counted(Rf_allocMatrix(REALSXP, in.nclust, in.ncol), &nprot);
  SEXP mu = rivulet::protect_counted(Rf_allocMatrix(REALSXP, in.nclust, in.ncol), &nprot);
  SEXP sig = rivulet::protect_counted(Rf_allocVector(REALSXP, in.nclust), &nprot);
  SEXP err = rivulet::protect_counted(Rf_allocVector(INTSXP, 1), &nprot);
  SEXP list = rivulet::protect_counted(Rf_allocVector(VECSXP, 6), &nprot);
  SEXP token = rivulet::protect_counted(R_MakeUnwindCont(), &nprot);

  rivulet::EvalOutputs out{REAL(f), REAL(grad), REAL(cen), REAL(mu), REAL(sig),
                           INTEGER(err)};
  char msg[rivulet::message_capacity] = {0};
  rivulet::finish_outcome(rivulet::run_eval(in, REAL(member), REAL(mixweight),
                                            REAL(x), out, token, msg),
                          token, msg);
  SET_VECTOR_ELT(list, 0, f);
  SET_VECTOR_ELT(list, 1, grad);
  SET_VECTOR_ELT(list, 2, cen);
  SET_VECTOR_ELT(list, 3, mu);
  SET_VECTOR_ELT(list, 4, sig);
  SET_VECTOR_ELT(list, 5, err);
  UNPROTECT(nprot);
  return list;
}
