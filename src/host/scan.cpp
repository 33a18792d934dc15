// rivulet_scan_c: what the argument checks and the rescaling of rivulet()
// need to know about the data x and their measurement variances var, from
// one threaded pass over both (R would make one serial pass for each of
// min, max, anyNA, the sums of the observed elements per row and column,
// and so on).
//
// x is a double matrix (n rows, p columns), var NULL or a double matrix of
// the same shape, threads the number of threads.  The result is a named
// double vector:
//   x_min, x_max   min() and max() of x with na.rm = TRUE (Inf and -Inf
//                  when no value is there);
//   x_na, x_inf    1 when x has an NA (or NaN), an infinite value;
// and with var:
//   var_na         1 when var has an NA (or NaN);
//   var_stray      the first element (column-major, 1-based) where var is
//                  NA but x is not, 0 when there is none;
//   var_min, var_max  min() and max() of var with na.rm = TRUE;
//   missing        1 when an element is missing (x NA or var Inf);
//   observed       the number of observed elements (x not NA, var < Inf);
//   empty_rows, first_empty_row    rows without an observed element;
//   blank_cols, first_blank_col    columns without one;
//   obs_x_min, obs_x_max, obs_var_max  min and max of x, max of var over
//                  the observed elements (Inf, -Inf, -Inf when none);
//   var_inf_observed_x  1 when var is Inf at an element where x is not NA.
// Every quantity is an extreme, a flag, a count or a first position, so the
// result does not depend on the number of threads.  The threads take fixed
// blocks of rows; each block's results go into its own slots (R vectors
// allocated here), and the blocks are combined in order.  Nothing here
// calls R between the allocations and the end, or allocates with C++.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include <Rinternals.h>

#include "host/entry_points.h"
#include "host/threads.h"

namespace rivulet {
namespace {

constexpr int scan_block_rows = 2048;

enum Field {
  x_min, x_max, x_na, x_inf, var_na, var_stray, var_min, var_max, missing_any,
  observed, empty_rows, first_empty_row, blank_cols, first_blank_col, obs_x_min,
  obs_x_max, obs_var_max, var_inf_observed_x, nfields
};

const char* const field_names[nfields] = {
    "x_min",       "x_max",           "x_na",       "x_inf",           "var_na",
    "var_stray",   "var_min",         "var_max",    "missing",         "observed",
    "empty_rows",  "first_empty_row", "blank_cols", "first_blank_col", "obs_x_min",
    "obs_x_max",   "obs_var_max",     "var_inf_observed_x"};

// Scans rows [i0, i0 + m) into f (nfields values) and the observed counts
// of the columns into cols (p values); rowobs is scratch of m values.
void scan_block(const double* x, const double* v, std::size_t n, std::size_t p,
                std::size_t i0, std::size_t m, double* f, int* cols,
                int* rowobs) noexcept {
  double xmin = HUGE_VAL, xmax = -HUGE_VAL, vmin = HUGE_VAL, vmax = -HUGE_VAL;
  double oxmin = HUGE_VAL, oxmax = -HUGE_VAL, ovmax = -HUGE_VAL;
  bool xna = false, xinf = false, vna = false, vinf_x = false;
  double stray = 0;
  for (std::size_t i = 0; i < m; ++i) rowobs[i] = 0;
  for (std::size_t c = 0; c < p; ++c) {
    const double* xc = x + c * n + i0;
    const double* vc = v ? v + c * n + i0 : nullptr;
    int colobs = 0;
    for (std::size_t i = 0; i < m; ++i) {
      const double a = xc[i];
      const bool a_na = std::isnan(a);
      if (a_na) {
        xna = true;
      } else {
        xmin = std::min(xmin, a);
        xmax = std::max(xmax, a);
        xinf = xinf || std::isinf(a);
      }
      if (!vc) {
        if (!a_na) {
          ++colobs;
          ++rowobs[i];
          oxmin = std::min(oxmin, a);
          oxmax = std::max(oxmax, a);
        }
        continue;
      }
      const double b = vc[i];
      if (std::isnan(b)) {
        vna = true;
        if (!a_na && stray == 0) stray = static_cast<double>(c * n + i0 + i + 1);
        continue;
      }
      vmin = std::min(vmin, b);
      vmax = std::max(vmax, b);
      if (b == HUGE_VAL) {
        vinf_x = vinf_x || !a_na;
      } else if (!a_na) {
        ++colobs;
        ++rowobs[i];
        oxmin = std::min(oxmin, a);
        oxmax = std::max(oxmax, a);
        ovmax = std::max(ovmax, b);
      }
    }
    cols[c] = colobs;
  }
  double nobs = 0, nempty = 0, first_empty = 0;
  for (std::size_t i = 0; i < m; ++i) {
    nobs += rowobs[i];
    if (rowobs[i] == 0) {
      if (nempty == 0) first_empty = static_cast<double>(i0 + i + 1);
      nempty += 1;
    }
  }
  f[x_min] = xmin;
  f[x_max] = xmax;
  f[x_na] = xna;
  f[x_inf] = xinf;
  f[var_na] = vna;
  f[var_stray] = stray;
  f[var_min] = vmin;
  f[var_max] = vmax;
  f[observed] = nobs;
  f[empty_rows] = nempty;
  f[first_empty_row] = first_empty;
  f[obs_x_min] = oxmin;
  f[obs_x_max] = oxmax;
  f[obs_var_max] = ovmax;
  f[var_inf_observed_x] = vinf_x;
}

// The blocks' results combined in block order into out.
void combine(const double* fb, const int* cb, std::size_t nblocks, std::size_t p,
             bool with_var, double* out) noexcept {
  const double* f0 = fb;
  std::copy(f0, f0 + nfields, out);
  for (std::size_t b = 1; b < nblocks; ++b) {
    const double* f = fb + b * nfields;
    out[x_min] = std::min(out[x_min], f[x_min]);
    out[x_max] = std::max(out[x_max], f[x_max]);
    out[var_min] = std::min(out[var_min], f[var_min]);
    out[var_max] = std::max(out[var_max], f[var_max]);
    out[obs_x_min] = std::min(out[obs_x_min], f[obs_x_min]);
    out[obs_x_max] = std::max(out[obs_x_max], f[obs_x_max]);
    out[obs_var_max] = std::max(out[obs_var_max], f[obs_var_max]);
    for (Field e : {x_na, x_inf, var_na, var_inf_observed_x}) out[e] = out[e] || f[e];
    if (f[var_stray] > 0 && (out[var_stray] == 0 || f[var_stray] < out[var_stray]))
      out[var_stray] = f[var_stray];
    if (out[first_empty_row] == 0) out[first_empty_row] = f[first_empty_row];
    out[observed] += f[observed];
    out[empty_rows] += f[empty_rows];
  }
  double nblank = 0, first_blank = 0;
  for (std::size_t c = 0; c < p; ++c) {
    long long obs = 0;
    for (std::size_t b = 0; b < nblocks; ++b) obs += cb[b * p + c];
    if (obs == 0) {
      if (nblank == 0) first_blank = static_cast<double>(c + 1);
      nblank += 1;
    }
  }
  out[blank_cols] = nblank;
  out[first_blank_col] = first_blank;
  out[missing_any] = with_var ? (out[x_na] || out[var_max] == HUGE_VAL) : out[x_na];
}

}  // namespace
}  // namespace rivulet

extern "C" SEXP rivulet_scan_c(SEXP x, SEXP var, SEXP threads) {
  using namespace rivulet;
  if (!Rf_isReal(x) || !Rf_isMatrix(x)) Rf_error("x: must be a double matrix");
  const bool with_var = !Rf_isNull(var);
  if (with_var && (!Rf_isReal(var) || XLENGTH(var) != XLENGTH(x)))
    Rf_error("var: must be NULL or a double matrix of the shape of x");
  if (!Rf_isInteger(threads) || XLENGTH(threads) != 1 || INTEGER(threads)[0] < 1)
    Rf_error("threads: must be a positive integer");
  const std::size_t n = static_cast<std::size_t>(Rf_nrows(x));
  const std::size_t p = static_cast<std::size_t>(Rf_ncols(x));
  const std::size_t nblocks = std::max<std::size_t>(1, (n + scan_block_rows - 1) / scan_block_rows);
  const int nthreads = rivulet::fork_safe_threads(INTEGER(threads)[0]);
  int nprot = 0;
  SEXP fb = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(nblocks * nfields)));
  ++nprot;
  SEXP cb = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(nblocks * p)));
  ++nprot;
  const double* xp = REAL(x);
  const double* vp = with_var ? REAL(var) : nullptr;
  double* fp = REAL(fb);
  int* cp = INTEGER(cb);
  const long long nb = static_cast<long long>(nblocks);
#ifdef _OPENMP
#pragma omp parallel for num_threads(nthreads) schedule(static) if (nthreads > 1 && n * p > 65536)
#endif
  for (long long b = 0; b < nb; ++b) {
    const std::size_t ub = static_cast<std::size_t>(b);
    const std::size_t i0 = ub * scan_block_rows;
    const std::size_t m = std::min<std::size_t>(scan_block_rows, n - std::min(n, i0));
    int rowobs[scan_block_rows];
    scan_block(xp, vp, n, p, i0, m, fp + ub * nfields, cp + ub * p, rowobs);
  }
  SEXP out = PROTECT(Rf_allocVector(REALSXP, nfields));
  ++nprot;
  combine(fp, cp, nblocks, p, with_var, REAL(out));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, nfields));
  ++nprot;
  for (int e = 0; e < nfields; ++e) SET_STRING_ELT(names, e, Rf_mkChar(field_names[e]));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(nprot);
  return out;
}
