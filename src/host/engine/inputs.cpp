// Reading and checking the arguments of the engine's entry points (outer
// frame only: these raise R errors and own no C++ resources).
#include "host/engine/inputs.h"

#include <algorithm>
#include <cmath>

#include "host/entry_support.h"
#include "host/threads.h"

namespace rivulet {
namespace {

// Elements per piece of the threaded checks: the pieces go to whichever
// thread is free, so that one thread held up by other work on the machine
// does not hold up the rest.
constexpr R_xlen_t check_chunk = R_xlen_t(1) << 16;

double real_arg(SEXP a, const char* name) {
  if (XLENGTH(a) != 1) Rf_error("%s: must be one number", name);
  return REAL(a)[0];
}

// Smallest eigenvalue of a symmetric matrix, with work from R (outer frame:
// no C++ object is alive when an allocation error unwinds).
double smallest_eigenvalue_checked(const double* s, int p) {
  double* work = reinterpret_cast<double*>(
      R_alloc(static_cast<std::size_t>(2) * p * p + p, sizeof(double)));
  return smallest_eigenvalue(s, p, work);
}

}  // namespace

int requested_threads(SEXP threads) {
  if (XLENGTH(threads) != 1) return 1;
  const double t = Rf_asReal(threads);
  return t >= 1 && t <= 1024 ? static_cast<int>(t) : 1;
}

const Model* read_model(SEXP model) {
  if (TYPEOF(model) != STRSXP || XLENGTH(model) != 1 ||
      STRING_ELT(model, 0) == NA_STRING)
    Rf_error("model: must be one model name");
  const Model* m = find_model(CHAR(STRING_ELT(model, 0)));
  if (m == nullptr)
    Rf_error("model: \"%s\" is not a model of this package",
             CHAR(STRING_ELT(model, 0)));
  return m;
}

void read_data(SEXP x, SEXP var, EngineInput* in, int* nprot) {
  if (TYPEOF(x) != REALSXP) Rf_error("x: must be a double matrix");
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
    Rf_error("x: must be a matrix");
  const int n = INTEGER(dim)[0];
  const int p = INTEGER(dim)[1];
  if (n < 1 || p < 1) Rf_error("x: has no rows or no columns");
  const R_xlen_t nelem = static_cast<R_xlen_t>(n) * p;
  // The checks of the elements run on the threads of the fit.
  const int threads = nelem >= 65536 ? std::max(1, in->threads) : 1;
  var = protect_counted(Rf_coerceVector(var, REALSXP), nprot);
  const double* xv = REAL(x);
  const double* vv = REAL(var);
  in->v = nullptr;
  in->S = nullptr;
  in->missing = false;
  if (p > 1 && XLENGTH(var) == nelem * p) {
    // One error covariance matrix per row (n x p x p): the full models'
    // errors.  Its diagonal serves as the variances (Inf marks a missing
    // element); the entries of two observed columns must be finite and
    // symmetric, and every row's matrix positive semi-definite.
    if (in->model == nullptr || in->model->family != Family::full)
      Rf_error("var: an error covariance matrix per row serves the full models "
               "(EEE, VVV) only");
    const std::size_t un = static_cast<std::size_t>(n), up = static_cast<std::size_t>(p);
    SEXP d = protect_counted(Rf_allocMatrix(REALSXP, n, p), nprot);
    double* dv = REAL(d);
    double* sub = reinterpret_cast<double*>(R_alloc(up * up, sizeof(double)));
    double* work = reinterpret_cast<double*>(R_alloc(2 * up * up + up, sizeof(double)));
    int* idx = reinterpret_cast<int*>(R_alloc(up, sizeof(int)));
    for (std::size_t i = 0; i < un; ++i) {
      int no = 0;
      double top = 0;
      for (std::size_t c = 0; c < up; ++c) {
        const double s = vv[i + c * un + c * un * up];
        dv[i + c * un] = s;
        if (s < HUGE_VAL) idx[no++] = static_cast<int>(c);
        if (s < HUGE_VAL && s > top) top = s;
      }
      for (int a = 0; a < no; ++a)
        for (int b = 0; b < no; ++b) {
          const double s = vv[i + idx[a] * un + idx[b] * un * up];
          if (!R_FINITE(s) || s != vv[i + idx[b] * un + idx[a] * un * up])
            Rf_error("var: the error covariance matrix of row %lld is not finite and "
                     "symmetric on its observed columns", static_cast<long long>(i + 1));
          sub[a + b * no] = s;
        }
      // The eigenvalues only when S + 1e-10 top I has no Cholesky factor
      // (which it has when they are all above -1e-10 top, but for rounding).
      if (no > 1 && !positive_definite(sub, no, 1e-10 * top, work) &&
          smallest_eigenvalue(sub, no, work) < -1e-10 * top)
        Rf_error("var: the error covariance matrix of row %lld is not positive "
                 "semi-definite", static_cast<long long>(i + 1));
    }
    read_data(x, d, in, nprot);
    // The diagonal alone would be the common-variance case when it is
    // constant; the covariances are not.
    if (in->v == nullptr) in->v = dv;
    in->S = vv;
    in->scalar_var = false;
    return;
  }
  if (XLENGTH(var) == 1) {
    if (!R_FINITE(vv[0]) || vv[0] < 0)
      Rf_error("var: must be a finite number >= 0");
    in->v0 = vv[0];
    in->vmin = vv[0];
    bool bad = false;
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) reduction(|| : bad) if (threads > 1) \
    schedule(dynamic, check_chunk)
#endif
    for (R_xlen_t e = 0; e < nelem; ++e)
      if (!R_FINITE(xv[e])) bad = true;
    if (bad) Rf_error("x: has a value that is not finite");
  } else if (XLENGTH(var) == nelem) {
    // One pass on the threads; the first faulty element (of either kind)
    // gives the error, as a serial pass would.
    double vmin = HUGE_VAL;
    bool constant = true, missing = false;
    R_xlen_t bad_var = nelem, bad_x = nelem;
    const double v0 = vv[0];
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) if (threads > 1) schedule(dynamic, check_chunk) \
    reduction(min : vmin, bad_var, bad_x) reduction(&& : constant) reduction(|| : missing)
#endif
    for (R_xlen_t e = 0; e < nelem; ++e) {
      const double v = vv[e];
      if (ISNAN(v) || v < 0) {
        bad_var = std::min(bad_var, e);
        continue;
      }
      if (v == HUGE_VAL) {
        missing = true;
      } else {
        if (!R_FINITE(xv[e])) bad_x = std::min(bad_x, e);
        vmin = std::min(vmin, v);
      }
      if (v != v0) constant = false;
    }
    if (bad_var < nelem && bad_var <= bad_x)
      Rf_error("var: measurement variances must be >= 0 (Inf for a missing "
               "element), not NA");
    if (bad_x < nelem)
      Rf_error("x: element %lld is not finite but its variance is",
               static_cast<long long>(bad_x + 1));
    in->missing = missing;
    if (in->missing && vmin == HUGE_VAL)
      Rf_error("var: every element is missing");
    in->vmin = vmin;
    // One finite variance for every element is the common-variance case.
    if (constant && !in->missing) {
      in->v0 = vv[0];
    } else {
      in->v = vv;
    }
  } else {
    Rf_error("var: must be one number, have one value per element of x, or (for the "
             "full models) one p x p matrix per row");
  }
  in->scalar_var = in->v == nullptr;
  in->n = n;
  in->p = p;
  in->x = xv;
}

void read_controls(SEXP k, SEXP centres, SEXP sigma2, SEXP mixweight, SEXP tol,
                   SEXP del0, SEXP rule, SEXP maxit, SEXP progress,
                   SEXP threads, EngineInput* in, int* nprot) {
  const int p = in->p;
  k = protect_counted(Rf_coerceVector(k, INTSXP), nprot);
  centres = protect_counted(Rf_coerceVector(centres, REALSXP), nprot);
  sigma2 = protect_counted(Rf_coerceVector(sigma2, REALSXP), nprot);
  tol = protect_counted(Rf_coerceVector(tol, REALSXP), nprot);
  del0 = protect_counted(Rf_coerceVector(del0, REALSXP), nprot);
  maxit = protect_counted(Rf_coerceVector(maxit, INTSXP), nprot);
  threads = protect_counted(Rf_coerceVector(threads, INTSXP), nprot);
  if (XLENGTH(k) != 1 || INTEGER(k)[0] == NA_INTEGER || INTEGER(k)[0] < 1)
    Rf_error("k: must be a whole number >= 1");
  const int nk = INTEGER(k)[0];
  const int nv = in->model->nvar(nk, p);
  if (XLENGTH(centres) != static_cast<R_xlen_t>(nk) * p)
    Rf_error("centres: must be a k x ncol(x) matrix");
  for (R_xlen_t e = 0; e < XLENGTH(centres); ++e)
    if (!R_FINITE(REAL(centres)[e])) Rf_error("centres: must be finite");
  if (XLENGTH(sigma2) != nv)
    Rf_error("sigma2: must have %d values (the variance parameters of model %s)",
             nv, in->model->name);
  const bool full = in->model->family == Family::full;
  for (int j = 0; j < nv; ++j) {
    const double s = REAL(sigma2)[j];
    if (full && !R_FINITE(s))
      Rf_error("sigma2: the start covariance matrices must be finite");
    if (!full && (!R_FINITE(s) || !(s + in->vmin > 0)))
      Rf_error("sigma2: start value %d must be finite, and positive when "
               "added to the smallest measurement variance",
               j + 1);
  }
  // The start covariance matrices of a full model must be symmetric and
  // positive definite.
  for (int c = 0; full && c < nv / (p * p); ++c) {
    const double* s = REAL(sigma2) + static_cast<std::size_t>(c) * p * p;
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < a; ++b)
        if (s[a + b * p] != s[b + a * p])
          Rf_error("sigma2: start covariance matrix %d is not symmetric", c + 1);
    if (!(smallest_eigenvalue_checked(s, p) > 0))
      Rf_error("sigma2: start covariance matrix %d is not positive definite", c + 1);
  }
  in->mixweight = nullptr;
  if (!Rf_isNull(mixweight)) {
    mixweight = protect_counted(Rf_coerceVector(mixweight, REALSXP), nprot);
    if (XLENGTH(mixweight) != nk) Rf_error("mixweight: must have k values");
    double sum = 0;
    for (int j = 0; j < nk; ++j) {
      const double w = REAL(mixweight)[j];
      if (!R_FINITE(w) || w < 0)
        Rf_error("mixweight: must be finite and >= 0");
      sum += w;
    }
    if (!(sum > 0)) Rf_error("mixweight: must not all be 0");
    in->mixweight = REAL(mixweight);
  }
  in->tol = real_arg(tol, "tol");
  if (!R_FINITE(in->tol)) Rf_error("tol: must be finite");
  in->del0 = real_arg(del0, "del0");
  if (!R_FINITE(in->del0) || in->del0 < 0)
    Rf_error("del0: must be a finite number >= 0");
  if (TYPEOF(rule) != STRSXP || XLENGTH(rule) != 1 ||
      STRING_ELT(rule, 0) == NA_STRING ||
      !rule_from_name(CHAR(STRING_ELT(rule, 0)), &in->rule))
    Rf_error("rule: must be \"loglik\" or \"objective\"");
  if (in->rule == Rule::loglik && in->tol < 0)
    Rf_error("tol: must not be negative");
  if (XLENGTH(maxit) != 1 || INTEGER(maxit)[0] == NA_INTEGER ||
      INTEGER(maxit)[0] < 0)
    Rf_error("maxit: must be a whole number >= 0");
  if (!Rf_isNull(progress) && !Rf_isFunction(progress))
    Rf_error("progress: must be NULL or a function");
  if (XLENGTH(threads) != 1 || INTEGER(threads)[0] == NA_INTEGER ||
      INTEGER(threads)[0] < 1)
    Rf_error("threads: must be a whole number >= 1");
  in->k = nk;
  in->centres = REAL(centres);
  in->sigma2 = REAL(sigma2);
  in->maxit = INTEGER(maxit)[0];
  in->progress = progress;
  in->threads = fork_safe_threads(INTEGER(threads)[0]);
}

}  // namespace rivulet
