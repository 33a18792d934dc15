// rivulet_simd_c: the instruction set of the engine's vector kernels, for
// tests and benchmarks (see host/simd/simd.h).  level NULL: no change;
// otherwise "sse2" (or "baseline"), "avx2" or "avx512" is used from now on,
// an R error when this processor or build lacks it.  Returns the names of
// the level in use and of the best level, c(current, best).
#include <cstring>
#include <initializer_list>

#include <Rinternals.h>

#include "host/entry_points.h"
#include "host/simd/simd.h"

extern "C" SEXP rivulet_simd_c(SEXP level) {
  using rivulet::simd::Level;
  if (!Rf_isNull(level)) {
    if (!Rf_isString(level) || XLENGTH(level) != 1 || STRING_ELT(level, 0) == NA_STRING)
      Rf_error("level: must be one string");
    const char* name = CHAR(STRING_ELT(level, 0));
    bool known = false;
    for (Level l : {Level::baseline, Level::avx2, Level::avx512}) {
      if (std::strcmp(name, rivulet::simd::level_name(l)) != 0 &&
          !(l == Level::baseline && std::strcmp(name, "baseline") == 0))
        continue;
      known = true;
      if (!rivulet::simd::set_level(l))
        Rf_error("level: this processor or build has no %s kernels", name);
    }
    if (!known) Rf_error("level: must be \"sse2\", \"avx2\" or \"avx512\"");
  }
  SEXP out = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(out, 0, Rf_mkChar(rivulet::simd::level_name(rivulet::simd::kernels().level)));
  SET_STRING_ELT(out, 1, Rf_mkChar(rivulet::simd::level_name(rivulet::simd::best_level())));
  UNPROTECT(1);
  return out;
}
