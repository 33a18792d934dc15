// Reading and checking the arguments of the engine's entry points (outer
// frame only: these raise R errors and own no C++ resources).
#include "host/engine/inputs.h"

#include <algorithm>
#include <cmath>

#include "host/entry_support.h"

namespace rivulet {
namespace {

double real_arg(SEXP a, const char* name) {
  if (XLENGTH(a) != 1) Rf_error("%s: must be one number", name);
  return REAL(a)[0];
}

}  // namespace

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
  var = protect_counted(Rf_coerceVector(var, REALSXP), nprot);
  const double* xv = REAL(x);
  const double* vv = REAL(var);
  in->v = nullptr;
  in->missing = false;
  if (XLENGTH(var) == 1) {
    if (!R_FINITE(vv[0]) || vv[0] < 0)
      Rf_error("var: must be a finite number >= 0");
    in->v0 = vv[0];
    in->vmin = vv[0];
    for (R_xlen_t e = 0; e < nelem; ++e)
      if (!R_FINITE(xv[e])) Rf_error("x: has a value that is not finite");
  } else if (XLENGTH(var) == nelem) {
    double vmin = HUGE_VAL;
    bool constant = true;
    for (R_xlen_t e = 0; e < nelem; ++e) {
      const double v = vv[e];
      if (ISNAN(v) || v < 0)
        Rf_error("var: measurement variances must be >= 0 (Inf for a missing "
                 "element), not NA");
      if (v == HUGE_VAL) {
        in->missing = true;
      } else {
        if (!R_FINITE(xv[e]))
          Rf_error("x: element %lld is not finite but its variance is",
                   static_cast<long long>(e + 1));
        vmin = std::min(vmin, v);
      }
      if (v != vv[0]) constant = false;
    }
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
    Rf_error("var: must be one number or have one value per element of x");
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
  for (int j = 0; j < nv; ++j) {
    const double s = REAL(sigma2)[j];
    if (!R_FINITE(s) || !(s + in->vmin > 0))
      Rf_error("sigma2: start value %d must be finite, and positive when "
               "added to the smallest measurement variance",
               j + 1);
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
  in->threads = INTEGER(threads)[0];
}

}  // namespace rivulet
