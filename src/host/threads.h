// How many threads the fitting engine can have (see threads.cpp).
#ifndef RIVULET_THREADS_H
#define RIVULET_THREADS_H

#include <Rinternals.h>

extern "C" SEXP rivulet_usable_threads_c(SEXP n);

namespace rivulet {

// Notes, in a child made by fork(), that it is one (installed once, when
// the package is loaded).
void install_fork_handler();

// The number of threads a parallel region may have: n, but 1 in a child
// made by fork().  GNU OpenMP keeps the threads of its last team for the
// next region and does not remake them after fork(): the child of a
// process that ran a team waits for threads that do not exist, for ever
// (forked workers: parallel's mcfork, BiocParallel's MulticoreParam, the
// future framework's multicore plan).
int fork_safe_threads(int n);

}  // namespace rivulet

#endif
