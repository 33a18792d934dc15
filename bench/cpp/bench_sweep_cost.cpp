// What one element and cluster of a sweep costs, one cost at a time, and how
// the cores themselves scale: the vector kernels of the heteroscedastic
// sweeps on one block (512 rows, 10 columns, 5 clusters, in the core's
// cache, as the sweeps have them), in ns per element and cluster:
//
//   trial      an evaluation sweep's terms: column_terms with memberships,
//              the log of the products, the objective's dot
//   keep       the membership sweep's terms, 1/h and y kept (column_keep, log)
//   sums       the trial sums from the kept terms (column_sums, dot)
//   member     the memberships from the log terms (per row and cluster / p)
//   trial/div  trial with the division 1/h replaced by a multiply (AVX-512
//              only: the kernels compiled here once more)
//
// on 1 thread and on T threads at once (each its own block): the ratio is the
// scaling that the cores give work that does not touch memory, the ceiling
// of a sweep's.  Also the throughput of the vector units (independent
// multiplies and adds of 8 doubles, ns each), against which the kernels'
// instruction counts give their roof.
//   build/cpp/bench_sweep_cost [threads]     (default 8)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "host/simd/simd.h"
#include "host/simd/simd_targets.h"

#if RIVULET_SIMD_X86
#include "host/simd/simd_level.h"
#pragma GCC push_options
#pragma GCC target("avx512f")
#define RIVULET_SIMD_NS nodiv
#define RIVULET_SIMD_BYTES 64
#define RIVULET_SIMD_RECIPROCAL(h) (splat(0.5) * (h))
#include "host/simd/simd_body.h"
#pragma GCC pop_options
#endif

namespace {

constexpr int m = 512, p = 10, k = 5;

typedef void (*ColumnTerms)(const double*, const double*, double, double, const double*,
                            std::size_t, bool, double*, double*, double*);

struct Block {
  std::vector<double> x, v, w, prod, ld, t, t0, member, kr, ky, tmax, lsum;
  double sums[6] = {0, 0, 0, 0, 0, 0};
  double sink = 0;
  explicit Block(unsigned seed)
      : x(m * p), v(m * p), w(m * k), prod(m, 1.0), ld(m), t(m * k), member(m * k),
        kr(m * p * k), ky(m * p * k), tmax(m), lsum(m) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd;
    std::exponential_distribution<double> ex(2.0);
    for (auto& a : x) a = nd(rng);
    for (auto& a : v) a = ex(rng);
    for (auto& a : w) a = 0.2;
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = -0.01 * static_cast<double>(i % 97);
    t0 = t;
  }
  void trial(ColumnTerms terms) {
    const auto& kern = rivulet::simd::kernels();
    for (int j = 0; j < k; ++j) {
      for (int c = 0; c < p; ++c)
        terms(&x[c * m], &v[c * m], 0.1, 0.5 + j, &w[j * m], m, false, prod.data(),
              ld.data(), sums);
      kern.log_accumulate(prod.data(), ld.data(), m);
      sink += kern.dot(&w[j * m], ld.data(), m);
      std::fill(ld.begin(), ld.end(), 0.0);
    }
  }
  void keep() {
    const auto& kern = rivulet::simd::kernels();
    for (int j = 0; j < k; ++j) {
      for (int c = 0; c < p; ++c)
        kern.column_keep(&x[c * m], &v[c * m], 0.1, 0.5 + j, m, false, prod.data(), ld.data(),
                         &kr[(j * p + c) * m], &ky[(j * p + c) * m]);
      kern.log_accumulate(prod.data(), ld.data(), m);
      std::fill(ld.begin(), ld.end(), 0.0);
    }
  }
  void kept_sums() {
    const auto& kern = rivulet::simd::kernels();
    for (int j = 0; j < k; ++j) {
      for (int c = 0; c < p; ++c)
        kern.column_sums(&kr[(j * p + c) * m], &ky[(j * p + c) * m], &w[j * m], m, sums);
      sink += kern.dot(&w[j * m], ld.data(), m);
    }
  }
  void memberships() {
    // The log terms are copied in again each time (the kernel overwrites them).
    std::copy(t0.begin(), t0.end(), t.begin());
    rivulet::simd::kernels().memberships(t.data(), m, k, m, tmax.data(), lsum.data(),
                                         member.data(), m);
    sink += member[7];
  }
};

// ns per element and cluster of fn on one block, on each of `threads`
// threads at once (each its own block; best of 5 of `reps` calls).
template <class F>
double ns_per_element(int threads, int reps, F fn) {
  double best = 1e300;
  std::vector<Block*> blocks(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) blocks[t] = new Block(static_cast<unsigned>(t + 1));
  for (int rep = 0; rep < 5; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel num_threads(threads)
    {
#ifdef _OPENMP
      Block& b = *blocks[static_cast<std::size_t>(omp_get_thread_num())];
#else
      Block& b = *blocks[0];
#endif
      for (int r = 0; r < reps; ++r) fn(b);
    }
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() /
                              (static_cast<double>(reps) * m * p * k));
  }
  double sink = 0;
  for (Block* b : blocks) {
    sink += b->sink + b->sums[0];
    delete b;
  }
  if (sink == 42) std::printf(" ");
  return best;
}

#if RIVULET_SIMD_X86
// ns per vector instruction of 12 independent multiplies or adds of zmm
// registers (AVX-512) in a loop.
#define RIVULET_OPS12(op)                                                                   \
  op " %%zmm15,%%zmm0,%%zmm0\n" op " %%zmm15,%%zmm1,%%zmm1\n" op " %%zmm15,%%zmm2,%%zmm2\n" \
  op " %%zmm15,%%zmm3,%%zmm3\n" op " %%zmm15,%%zmm4,%%zmm4\n" op " %%zmm15,%%zmm5,%%zmm5\n" \
  op " %%zmm15,%%zmm6,%%zmm6\n" op " %%zmm15,%%zmm7,%%zmm7\n" op " %%zmm15,%%zmm8,%%zmm8\n" \
  op " %%zmm15,%%zmm9,%%zmm9\n" op " %%zmm15,%%zmm10,%%zmm10\n" op " %%zmm15,%%zmm11,%%zmm11\n"
__attribute__((target("avx512f"))) double ns_per_vector_op(int which) {
  long n = 20000000;
  const auto t0 = std::chrono::steady_clock::now();
  if (which == 0)
    __asm__ volatile("vxorpd %%zmm15,%%zmm15,%%zmm15\n1:\n" RIVULET_OPS12("vmulpd") "dec %0\njnz 1b\n"
                     : "+r"(n)::"xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",
                       "xmm8", "xmm9", "xmm10", "xmm11", "xmm15");
  else
    __asm__ volatile("vxorpd %%zmm15,%%zmm15,%%zmm15\n1:\n" RIVULET_OPS12("vaddpd") "dec %0\njnz 1b\n"
                     : "+r"(n)::"xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",
                       "xmm8", "xmm9", "xmm10", "xmm11", "xmm15");
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / (20000000.0 * 12);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  const int reps = 400;
  std::printf("sweep costs on one block (m = %d, p = %d, k = %d, in cache), level %s\n", m, p,
              k, rivulet::simd::level_name(rivulet::simd::kernels().level));
  std::printf("%-12s %14s %14s %12s\n", "kernel", "ns, 1 thread", "ns, T threads",
              "T-fold rate");
  struct Row {
    const char* name;
    void (*fn)(Block&);
  };
  static ColumnTerms terms = rivulet::simd::kernels().column_terms;
  std::vector<Row> rows = {
      {"trial", [](Block& b) { b.trial(terms); }},
      {"keep", [](Block& b) { b.keep(); }},
      {"sums", [](Block& b) { b.kept_sums(); }},
      {"member", [](Block& b) { b.memberships(); }},
  };
#if RIVULET_SIMD_X86
  if (rivulet::simd::kernels().level == rivulet::simd::Level::avx512) {
    static ColumnTerms plain = rivulet::simd::nodiv::column_terms;
    rows.push_back({"trial/div", [](Block& b) { b.trial(plain); }});
  }
#endif
  for (const Row& r : rows) {
    const double one = ns_per_element(1, reps, r.fn);
    const double many = ns_per_element(threads, reps, r.fn);
    std::printf("%-12s %14.3f %14.3f %11.2fx\n", r.name, one, many, threads * one / many);
  }
  std::printf("(T = %d; 'member' per element and cluster of p = %d columns)\n", threads, p);
#if RIVULET_SIMD_X86
  if (rivulet::simd::kernels().level == rivulet::simd::Level::avx512)
    std::printf("vector units: %.3f ns per 8-wide multiply, %.3f ns per 8-wide add (independent)\n",
                ns_per_vector_op(0), ns_per_vector_op(1));
#endif
  return 0;
}
