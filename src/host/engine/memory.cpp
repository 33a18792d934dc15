// Releasing the freed memory of the C heap (see entry.h).
#include "host/engine/entry.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

extern "C" SEXP rivulet_release_memory_c() {
#if defined(__GLIBC__)
  return Rf_ScalarLogical(malloc_trim(0) != 0);
#else
  return Rf_ScalarLogical(0);
#endif
}
