// Memory bandwidth of this machine: the triad a = b + s c over arrays far
// larger than the caches, on 1 and on 8 threads (or the given counts), best
// of 10 runs.  Printed in GB/s, counting 24 bytes per element (two reads,
// one write), one line per thread count: "triad <threads> <GB/s>".
// bench/rivulet-engine.R runs it beside the engine to give the share of the
// bandwidth that a fit streams.
//   build/cpp/bench_triad [threads ...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
  if (counts.empty()) counts = {1, 8};
  const long n = 1L << 24;  // 128 MB per array
  std::vector<double> a(n), b(n), c(n);
  for (int threads : counts) {
#pragma omp parallel for num_threads(threads) schedule(static)
    for (long i = 0; i < n; ++i) {  // first touch by the threads that use them
      a[i] = 0;
      b[i] = 1;
      c[i] = 2;
    }
    double best = 1e300;
    for (int rep = 0; rep < 10; ++rep) {
      const auto t0 = std::chrono::steady_clock::now();
      const double s = 3.0;
#pragma omp parallel for num_threads(threads) schedule(static)
      for (long i = 0; i < n; ++i) a[i] = b[i] + s * c[i];
      const auto t1 = std::chrono::steady_clock::now();
      best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    std::printf("triad %d %.2f\n", threads, 24.0 * n / best / 1e9);
  }
  return a[n / 2] == 7.0 ? 0 : 1;
}
