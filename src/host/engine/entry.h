// The fitting engine's .Call entry points (see loop.h for the engine and
// src/host/models/model.h for the block interface).
#ifndef RIVULET_ENGINE_ENTRY_H
#define RIVULET_ENGINE_ENTRY_H

#include <Rinternals.h>

extern "C" {
// A fit (or, with maxit = 0, the memberships at the given parameters) of
// model (a name from the model table) on the rows x with measurement
// variances var; see fit_engine() in R/engine.R for the arguments and the
// result.  accelerate: TRUE or FALSE, the accelerated loop or the plain one.
SEXP rivulet_engine_c(SEXP x, SEXP var, SEXP model, SEXP k, SEXP centres,
                      SEXP sigma2, SEXP mixweight, SEXP tol, SEXP del0,
                      SEXP rule, SEXP maxit, SEXP progress, SEXP threads,
                      SEXP accelerate);

// The same fit with the rows held elsewhere: dims = c(n, p), vinfo =
// c(smallest measurement variance, the one common variance or NA), and
// sums(what, params) the summed block sums (see R/blocks.R).  The result
// lacks membership and cluster; start values are taken as given.
SEXP rivulet_fit_driver_c(SEXP model, SEXP dims, SEXP vinfo, SEXP k,
                          SEXP centres, SEXP sigma2, SEXP mixweight, SEXP tol,
                          SEXP del0, SEXP rule, SEXP maxit, SEXP progress,
                          SEXP sums, SEXP accelerate);

// The block sums of the rows x_block (a whole number of grid blocks from a
// block boundary; the last may be short) with variances var_block (one
// number or one per element): a matrix with one column per block of the
// sums `what` ("estep", "moments", "trial"), or with what = "membership" the
// memberships (rows x k).  params = list(centers (k x p), sigma2,
// log_mixweight, reference (k x p), trial).  member: NULL; TRUE with
// "estep" to have the memberships as the result's attribute "membership";
// or with "moments" and "trial" the memberships at the parameters (kept
// from the membership step), which are then not made again.  threads: the
// engine threads over the grid blocks (the sums do not depend on them).
SEXP rivulet_block_sums_c(SEXP model, SEXP x, SEXP var, SEXP params, SEXP what,
                          SEXP member, SEXP threads);

// The block sums of a worker's share: blocks a list of list(x, var), each
// block's rows as block_sums takes them (checked when read; all of one
// form of variances), and one vector of the sums `what` ("estep",
// "moments", "trial"; or "estep_trial" for variances per element and the
// diagonal models: the "estep" sums followed by, from the same pass, the
// "trial" sums at the step's own variance parameters around its centres,
// each as its own call gives them; the attribute "estep" of the result is
// the length of the first part) per block, its grid blocks' sums added in grid order
// from zeros (the columns of rivulet_block_sums_c added in order, the same
// bits).  All grid blocks of all blocks are one parallel region of threads
// threads (in groups of 1 MB of sums).  member: NULL, or per block NULL or
// its rows x k memberships with attribute "vmax" (one value per grid
// block): written in place by "estep" (the caller's buffers, reused from
// sweep to sweep), read by "moments" and "trial".  scratch: NULL or a
// double vector the call works in when it is long enough (kept by the
// caller; its contents are overwritten); when it is not, the result has
// the attribute "scratch", the length it needs.
SEXP rivulet_worker_sums_c(SEXP model, SEXP blocks, SEXP params, SEXP what,
                           SEXP member, SEXP threads, SEXP scratch);

// list(df, nvar, param (k x p, the variance parameter of each cluster and
// column, from 1; the covariance matrix for the full family), spherical,
// family ("diagonal" or "full")) of a model for k clusters and p columns.
SEXP rivulet_model_info_c(SEXP model, SEXP k, SEXP p);

// The model table: list(name, description, spherical).
SEXP rivulet_models_c();

// Degeneracy flag of every cluster (0 sound, 1 variance on the floor, 2
// (near-)empty) from the memberships (n x k), the measurement variances
// (one number or n x ncol) and the variance parameters.
SEXP rivulet_degeneracy_c(SEXP model, SEXP member, SEXP var, SEXP sigma2,
                          SEXP ncol);

// Gives the free memory of the C heap back to the system (glibc keeps the
// freed blocks of large R vectors that do not lie at the top of its heap);
// a no-op elsewhere.  Returns TRUE when some memory was released.
SEXP rivulet_release_memory_c();
}

#endif
