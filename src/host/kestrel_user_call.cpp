// kestrel() for R: the checked call of a user function (see the header).
#include "host/kestrel_user_call.h"

#include <cstdio>

namespace rivulet {

// Evaluates f(x) in the global environment and checks the value's type, then its length, then for
// a Jacobian its dimensions; c->out is written only once all of them pass. The values leave
// through c->out, so the returned R_NilValue carries nothing. Rf_error and a failing Rf_eval leave
// by a jump past the UNPROTECT, hence plain char buffers here rather than objects with
// destructors.
SEXP do_user_call(void* data) {
  UserCall* c = static_cast<UserCall*>(data);
  SEXP x = PROTECT(Rf_allocVector(REALSXP, c->n));
  double* xp = REAL(x);
  for (int i = 0; i < c->n; ++i) xp[i] = c->x[i + 1];
  if (!Rf_isNull(c->names)) Rf_setAttrib(x, R_NamesSymbol, c->names);
  SEXP call = PROTECT(Rf_lang2(c->f, x));
  SEXP v = PROTECT(Rf_eval(call, R_GlobalEnv));

  // Widened before the multiplication, as 50000 x 50000 would overflow an int.
  const R_xlen_t want = static_cast<R_xlen_t>(c->rows) * c->cols;
  // NA written as R's logical NA is a missing number like NA_real_.
  bool all_na = TYPEOF(v) == LGLSXP && XLENGTH(v) > 0;
  // One TRUE or FALSE ends the scan, so c(NA, TRUE) is refused as type 'logical'.
  for (R_xlen_t i = 0; all_na && i < XLENGTH(v); ++i)
    all_na = LOGICAL(v)[i] == NA_LOGICAL;
  bool ok = (TYPEOF(v) == REALSXP || TYPEOF(v) == INTSXP || all_na) && XLENGTH(v) == want;
  if (ok && c->jacobian) {
    // A matrix of the right shape; a plain vector only when the shape is
    // not in doubt (one constraint or one parameter).
    SEXP dim = Rf_getAttrib(v, R_DimSymbol);
    // The dimensions must match even when the count does: for rows = 2, cols = 3, a 3 x 2 matrix
    // has 6 values but is refused.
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
    char shape[160];
    if (c->shape == shape_number)
      std::snprintf(shape, sizeof shape, "a single number");
    else if (c->shape == shape_per_parameter)
      std::snprintf(shape, sizeof shape, "a numeric vector of length %d (one value per parameter)",
                    c->rows);
    else if (c->shape == shape_as_at_par)
      std::snprintf(shape, sizeof shape,
                    "a numeric vector of length %d (as many values as at 'par')", c->rows);
    else
      std::snprintf(shape, sizeof shape,
                    "a %d x %d numeric matrix (one row per constraint, one column per parameter)",
                    c->rows, c->cols);
    Rf_error("'%s' must return %s; it returned %s", c->what, shape, got);
  }
  if (TYPEOF(v) == REALSXP) {
    const double* vp = REAL(v);
    for (R_xlen_t i = 0; i < want; ++i) c->out[i] = vp[i];
  } else if (all_na) {
    for (R_xlen_t i = 0; i < want; ++i) c->out[i] = R_NaN;
  } else {
    const int* vp = INTEGER(v);
    // NA_INTEGER is the smallest int; a bare cast would pass it on as the ordinary number
    // -2147483648.
    for (R_xlen_t i = 0; i < want; ++i)
      c->out[i] = vp[i] == NA_INTEGER ? R_NaN : static_cast<double>(vp[i]);
  }
  UNPROTECT(3);
  return R_NilValue;
}

}  // namespace rivulet
