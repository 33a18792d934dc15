// How many threads the fitting engine can have (see threads.cpp).
#ifndef RIVULET_THREADS_H
#define RIVULET_THREADS_H

#include <Rinternals.h>

extern "C" SEXP rivulet_usable_threads_c(SEXP n);

#endif
