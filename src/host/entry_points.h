// The package's .Call entry points.
#ifndef RIVULET_ENTRY_POINTS_H
#define RIVULET_ENTRY_POINTS_H

#include <Rinternals.h>

extern "C" {
SEXP rivulet_c(SEXP data, SEXP var, SEXP k, SEXP centres, SEXP sigma, SEXP tol,
               SEXP del0);
SEXP rivulet_fit_c(SEXP data, SEXP var, SEXP k, SEXP centres, SEXP sigma,
                   SEXP tol, SEXP del0, SEXP rule, SEXP maxit, SEXP verbose);
SEXP rivulet_vp_eval_c(SEXP data, SEXP var, SEXP member, SEXP mixweight,
                       SEXP centres, SEXP sigma, SEXP x);
// The constants that the R code shares with the compiled code: the
// optimizer's infinity (a bound of this magnitude or more is no bound) and
// the lower bound of the clustering's variance parameters, as a named
// numeric vector.
SEXP rivulet_constants_c();
// One threaded pass over the data and their variances for the argument
// checks and the rescaling (src/host/scan.cpp).
SEXP rivulet_scan_c(SEXP x, SEXP var, SEXP threads);
// The instruction set of the engine's vector kernels: c(in use, best);
// level (a name or NULL) sets it (src/host/simd_r.cpp).
SEXP rivulet_simd_c(SEXP level);
// Weighted sums of squared deviations for the start values of the diagonal
// models from a partition, complete data (src/host/models/start_sums.cpp).
SEXP rivulet_start_sums_c(SEXP x, SEXP w, SEXP centres, SEXP var,
                          SEXP long_double);
SEXP rivulet_kestrel_c(SEXP par, SEXP fn, SEXP gr, SEXP con, SEXP con_jac,
                       SEXP bounds, SEXP amat, SEXP control);
}

#endif
