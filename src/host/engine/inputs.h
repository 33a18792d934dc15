// Reading and checking the arguments of the engine's entry points; each
// raises an R error naming the argument (outer frame only).
#ifndef RIVULET_ENGINE_INPUTS_H
#define RIVULET_ENGINE_INPUTS_H

#include <Rinternals.h>

#include "host/engine/loop.h"

namespace rivulet {

// The model named by a string.
const Model* read_model(SEXP model);

// The data x (n x p double matrix) and the measurement variances (one
// number, or one per element with Inf for a missing one): n, p, x, v, v0,
// vmin, missing and scalar_var of in.
void read_data(SEXP x, SEXP var, EngineInput* in, int* nprot);

// The number of clusters, start values and controls; in->model and in->p
// must be set.
void read_controls(SEXP k, SEXP centres, SEXP sigma2, SEXP mixweight, SEXP tol,
                   SEXP del0, SEXP rule, SEXP maxit, SEXP progress,
                   SEXP threads, EngineInput* in, int* nprot);

}  // namespace rivulet

#endif
