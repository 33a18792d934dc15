// Registration of the package's native routines (kept at the top of src/,
// where R looks for the package's sources); dynamic symbol lookup is off, so
// R reaches only the routines listed here, either through the R objects of
// useDynLib(.registration = TRUE) or by name, as in
// .Call("rivulet_c", ..., PACKAGE = "rivulet").
#include <R_ext/Rdynload.h>

#include "host/engine/entry.h"
#include "host/entry_points.h"
#include "host/threads.h"

namespace {
// Routines are registered as generic function pointers; the cast goes
// through a data pointer, which the platforms R runs on allow.
template <class F>
DL_FUNC as_routine(F* f) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void*>(f));
}

const R_CallMethodDef call_methods[] = {
    {"rivulet_c", as_routine(&rivulet_c), 7},
    {"rivulet_fit_c", as_routine(&rivulet_fit_c), 10},
    {"rivulet_vp_eval_c", as_routine(&rivulet_vp_eval_c), 7},
    {"rivulet_engine_c", as_routine(&rivulet_engine_c), 14},
    {"rivulet_fit_driver_c", as_routine(&rivulet_fit_driver_c), 14},
    {"rivulet_block_sums_c", as_routine(&rivulet_block_sums_c), 7},
    {"rivulet_worker_sums_c", as_routine(&rivulet_worker_sums_c), 7},
    {"rivulet_model_info_c", as_routine(&rivulet_model_info_c), 3},
    {"rivulet_models_c", as_routine(&rivulet_models_c), 0},
    {"rivulet_degeneracy_c", as_routine(&rivulet_degeneracy_c), 5},
    {"rivulet_kestrel_c", as_routine(&rivulet_kestrel_c), 8},
    {"rivulet_constants_c", as_routine(&rivulet_constants_c), 0},
    {"rivulet_release_memory_c", as_routine(&rivulet_release_memory_c), 0},
    {"rivulet_usable_threads_c", as_routine(&rivulet_usable_threads_c), 1},
    {"rivulet_scan_c", as_routine(&rivulet_scan_c), 3},
    {"rivulet_simd_c", as_routine(&rivulet_simd_c), 1},
    {"rivulet_start_sums_c", as_routine(&rivulet_start_sums_c), 5},
    {nullptr, nullptr, 0}};
}  // namespace

extern "C" void R_init_rivulet(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  rivulet::install_fork_handler();
  R_useDynamicSymbols(dll, FALSE);
}
