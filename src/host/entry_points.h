// The package's .Call entry points.
#ifndef RIVULET_ENTRY_POINTS_H
#define RIVULET_ENTRY_POINTS_H

#include <Rinternals.h>

extern "C" {
SEXP rivulet_c(SEXP data, SEXP var, SEXP k, SEXP centres, SEXP sigma, SEXP tol,
               SEXP del0);
}

#endif
