// rivulet_start_sums_c: the weighted sums behind the start values of the
// diagonal models from a start partition or membership matrix (R/starts.R),
// for complete data.  For the data x (n x p), weights w (n x k), centres m
// (k x p) and variances v (one number or n x p) it returns
//   first   k x p, sum over i of w[i, j] x[i, c];
//   cols    k x p, sum over i of w[i, j] (x[i, c] - m[j, c])^2;
//   total   k, the same over all elements of cluster j, column after column;
//   weight  k, the sum of w[i, j] over all elements (each row p times);
//   var     k, the sum of w[i, j] v[i, c] over all elements.
// Each sum is taken in the order and with the accumulator of R's colSums()
// (cols) and sum() (the others) over the corresponding n x p matrices, so
// that the start values are bit for bit those of that arithmetic written in
// R, without its n x p temporaries (several per cluster, which made the
// start cost more than the fit).  Without centres (NULL) only first is
// made (the centres come from it).  R accumulates those sums in long double
// where it was built with it (capabilities("long.double"), which R's
// headers do not tell): long_double says which.
#include <Rinternals.h>

#include <cstddef>

#include "host/entry_points.h"

namespace {
bool double_matrix(SEXP a, R_xlen_t rows, R_xlen_t cols) {
  SEXP dim = Rf_getAttrib(a, R_DimSymbol);
  return TYPEOF(a) == REALSXP && TYPEOF(dim) == INTSXP && XLENGTH(dim) == 2 &&
         INTEGER(dim)[0] == rows && (cols < 0 || INTEGER(dim)[1] == cols);
}

template <class Acc>
void first_moments(const double* xp, const double* wp, R_xlen_t n, int p, int k, double* first) {
  for (int j = 0; j < k; ++j)
    for (int c = 0; c < p; ++c) {
      const double* wj = wp + static_cast<R_xlen_t>(j) * n;
      const double* xc = xp + static_cast<R_xlen_t>(c) * n;
      Acc s = 0;
      for (R_xlen_t i = 0; i < n; ++i) s += wj[i] * xc[i];
      first[j + static_cast<R_xlen_t>(c) * k] = static_cast<double>(s);
    }
}

template <class Acc>
void start_sums(const double* xp, const double* wp, const double* mp, const double* vp,
                bool scalar, R_xlen_t n, int p, int k, double* cols, double* total,
                double* weight, double* vsum) {
  for (int j = 0; j < k; ++j) {
    const double* wj = wp + static_cast<R_xlen_t>(j) * n;
    Acc all = 0, wall = 0, vall = 0;
    for (int c = 0; c < p; ++c) {
      const double* xc = xp + static_cast<R_xlen_t>(c) * n;
      const double mjc = mp[j + static_cast<R_xlen_t>(c) * k];
      Acc col = 0;
      for (R_xlen_t i = 0; i < n; ++i) {
        const double d = xc[i] - mjc;
        const double sq = d * d;
        const double term = wj[i] * sq;
        col += term;
        all += term;
        wall += wj[i];
        vall += wj[i] * (scalar ? vp[0] : vp[i + static_cast<R_xlen_t>(c) * n]);
      }
      cols[j + static_cast<R_xlen_t>(c) * k] = static_cast<double>(col);
    }
    total[j] = static_cast<double>(all);
    weight[j] = static_cast<double>(wall);
    vsum[j] = static_cast<double>(vall);
  }
}
}  // namespace

extern "C" SEXP rivulet_start_sums_c(SEXP x, SEXP w, SEXP centres, SEXP var,
                                     SEXP long_double) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(x) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
    Rf_error("x: must be a double matrix");
  const R_xlen_t n = INTEGER(dim)[0];
  const int p = INTEGER(dim)[1];
  if (!double_matrix(w, n, -1)) Rf_error("w: must be a double matrix with a row per row of x");
  const int k = INTEGER(Rf_getAttrib(w, R_DimSymbol))[1];
  const bool ld = Rf_asLogical(long_double) == TRUE;
  if (Rf_isNull(centres)) {
    SEXP first = PROTECT(Rf_allocMatrix(REALSXP, k, p));
    if (ld)
      first_moments<long double>(REAL(x), REAL(w), n, p, k, REAL(first));
    else
      first_moments<double>(REAL(x), REAL(w), n, p, k, REAL(first));
    UNPROTECT(1);
    return first;
  }
  if (!double_matrix(centres, k, p)) Rf_error("centres: must be a double k x p matrix");
  if (TYPEOF(var) != REALSXP || (XLENGTH(var) != 1 && !double_matrix(var, n, p)))
    Rf_error("var: must be one number or a double matrix of the size of x");
  const bool scalar = XLENGTH(var) == 1;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP cols = SET_VECTOR_ELT(out, 0, Rf_allocMatrix(REALSXP, k, p));
  SEXP total = SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, k));
  SEXP weight = SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, k));
  SEXP vsum = SET_VECTOR_ELT(out, 3, Rf_allocVector(REALSXP, k));
  SEXP nms = PROTECT(Rf_allocVector(STRSXP, 4));
  const char* names[] = {"cols", "total", "weight", "var"};
  for (int q = 0; q < 4; ++q) SET_STRING_ELT(nms, q, Rf_mkChar(names[q]));
  Rf_setAttrib(out, R_NamesSymbol, nms);
  const double* v = REAL(var);
  if (ld)
    start_sums<long double>(REAL(x), REAL(w), REAL(centres), v, scalar, n, p, k, REAL(cols),
                            REAL(total), REAL(weight), REAL(vsum));
  else
    start_sums<double>(REAL(x), REAL(w), REAL(centres), v, scalar, n, p, k, REAL(cols),
                       REAL(total), REAL(weight), REAL(vsum));
  UNPROTECT(2);
  return out;
}
