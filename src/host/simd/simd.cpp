// The choice of the kernels' instruction set; see simd.h.
#include "host/simd/simd.h"

#include <atomic>
#include <initializer_list>

#include "host/simd/simd_targets.h"

namespace rivulet {
namespace simd {

// Declares one instruction set's kernels in namespace ns and gathers their addresses in a static
// table. The name passed must also be an enumerator of Level, since Level::ns is pasted from it.
// The initialisers are positional, so their order has to follow the members of Kernels.
#define RIVULET_SIMD_DECLARE(ns)                                                     \
  namespace ns {                                                                     \
  void log_n(const double* x, double* y, std::size_t n);                             \
  void exp_n(const double* x, double* y, std::size_t n);                             \
  void log_accumulate(double* prod, double* ld, std::size_t m);                      \
  void column_terms(const double* x, const double* v, double cr, double s,           \
                    const double* w, std::size_t m, bool missing, double* prod,      \
                    double* quad, double* sums);                                     \
  double dot(const double* w, const double* a, std::size_t m);                       \
  void column_keep(const double* x, const double* v, double cr, double s,            \
                   std::size_t m, bool missing, double* prod, double* quad, double* r, \
                   double* y);                                                       \
  void column_sums(const double* r, const double* y, const double* w, std::size_t m, \
                   double* sums);                                                    \
  void full_rows(const FullRows& rows);                                              \
  void square_terms(const double* x, double cr, double h, bool scaled, std::size_t m, \
                    double* q);                                                      \
  void memberships(double* t, std::size_t ldt, int k, std::size_t m, double* tmax,   \
                   double* lsum, double* member, std::size_t ldm);                   \
  }                                                                                  \
  static const Kernels ns##_kernels = {Level::ns,          ns::log_n,                \
                                       ns::exp_n,          ns::log_accumulate,       \
                                       ns::column_terms,   ns::dot,                  \
                                       ns::column_keep,    ns::column_sums,          \
                                       ns::full_rows,      ns::square_terms,         \
                                       ns::memberships};

RIVULET_SIMD_DECLARE(baseline)
#if RIVULET_SIMD_X86
RIVULET_SIMD_DECLARE(avx2)
RIVULET_SIMD_DECLARE(avx512)
#endif
#undef RIVULET_SIMD_DECLARE

namespace {

// Does not ask whether the processor can run the level; callers settle that first through
// supported() or best_level(). In a build without the x86 tables, the wide levels fall to the
// default.
const Kernels* kernels_of(Level level) {
  switch (level) {
#if RIVULET_SIMD_X86
    case Level::avx512:
      return &avx512_kernels;
    case Level::avx2:
      return &avx2_kernels;
#endif
    default:
      return &baseline_kernels;
  }
}

// The processor's support (the test also asks whether the system saves the
// wide registers).
bool supported(Level level) {
#if RIVULET_SIMD_X86
  // Fills the processor data that __builtin_cpu_supports reads; needed if this runs before the
  // static constructors, and harmless when repeated.
  __builtin_cpu_init();
  if (level == Level::avx512) return __builtin_cpu_supports("avx512f");
  if (level == Level::avx2) return __builtin_cpu_supports("avx2");
#endif
  // Without the x86 block, a wide level arrives here and is refused.
  return level == Level::baseline;
}

// Null until the first kernels() call or successful set_level(). It points at static tables, so
// nothing is ever freed.
std::atomic<const Kernels*> current{nullptr};

}  // namespace

Level best_level() {
  // Widest first, because the first supported level wins.
  for (Level level : {Level::avx512, Level::avx2})
    if (supported(level)) return level;
  return Level::baseline;
}

// Chooses the table on first use. Threads that both find null work out the same pointer, so they
// need no lock between them.
const Kernels& kernels() {
  const Kernels* k = current.load(std::memory_order_acquire);
  if (k == nullptr) {
    k = kernels_of(best_level());
    current.store(k, std::memory_order_release);
  }
  return *k;
}

// A refused level leaves the current table in place. A reference obtained earlier from kernels()
// keeps naming its old table after a switch.
bool set_level(Level level) {
  if (!supported(level)) return false;
  current.store(kernels_of(level), std::memory_order_release);
  return true;
}

// The result counts doubles, not bytes. For k = 2 and p = 3, t is 6, so the vectors number 2 + 40
// + 21 + 42 = 105 and the result is 8 * 105 + 8 = 848.
std::size_t full_rows_work(int k, int p) {
  // Vectors of eight: the sums (2 + k (1 + p + t), t = p (p + 1) / 2), the
  // terms of a batch per cluster (k (1 + p + t)) and the temporaries (7 p
  // + 7 t, the masks among them); 8 doubles to align.
  const std::size_t uk = static_cast<std::size_t>(k), up = static_cast<std::size_t>(p);
  const std::size_t t = up * (up + 1) / 2;
  return 8 * (2 + 2 * uk * (1 + up + t) + 7 * up + 7 * t) + 8;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::avx512:
      return "avx512";
    case Level::avx2:
      return "avx2";
    default:
      // The baseline level has two names, depending on the build, so code comparing this string
      // must expect either.
      return RIVULET_SIMD_X86 ? "sse2" : "baseline";
  }
}

}  // namespace simd
}  // namespace rivulet
