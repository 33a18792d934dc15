// The fast fitting engine behind rivulet(), predict() and rivulet_select().
//
// The same model and the same optimizer as rivulet_c, arranged for speed:
//
// - Membership step: memberships, the observed-data log-likelihood and the
//   mixing weights in one sweep over the data (the log-likelihood of the
//   parameters of pass p is the one the stopping rule of pass p needs, so it
//   is computed once, by the membership step of pass p+1).
// - Variance step: one run of the optimizer on the variance parameters.
//   Every evaluation point costs one sweep that yields centres, objective,
//   gradient and the diagonal of the Fisher information together, from
//   per (cluster, column) sums around a reference centre (so that the
//   centred sums do not cancel).  With one measurement variance for every
//   element the centres do not depend on the variance parameters, and the
//   sums of the membership step make every evaluation O(k p).  The logs of
//   a row's variances are taken of products of up to sixteen of them.
//   Each optimizer run starts from one Fisher-scoring step, works in
//   variables scaled by its start values, and starts from a Hessian factor
//   built from the Fisher information (its warm-start path), so that a run
//   needs few iterations and a start far from the data moves at once.
// - Threads: the rows are cut into blocks of a fixed size; each block's
//   sums are made by one thread and the blocks' sums are added in block
//   order, so the results do not depend on the number of threads.
//   Interrupts are checked between groups of blocks, within an evaluation.
//
// Missing elements (measurement variance Inf, value possibly NA) drop out
// of every sum: likelihood, centres, memberships and objective.
#ifndef RIVULET_ENGINE_H
#define RIVULET_ENGINE_H

#include <Rinternals.h>

extern "C" SEXP rivulet_engine_c(SEXP x, SEXP var, SEXP k, SEXP centres,
                                 SEXP sigma2, SEXP mixweight, SEXP tol,
                                 SEXP del0, SEXP rule, SEXP maxit,
                                 SEXP progress, SEXP threads);

// Gives the free memory of the C heap back to the system (glibc keeps the
// freed blocks of large R vectors that do not lie at the top of its heap);
// a no-op elsewhere.  Returns TRUE when some memory was released.
extern "C" SEXP rivulet_release_memory_c();

#endif
