// Time per value of the engine's vector log and exp at every instruction set
// this processor has, beside the C library's log and exp (one thread).
//   make cpp-build && build/cpp/bench_simd
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "host/simd/simd.h"

namespace {

template <class F>
double ns_per_value(F f, std::size_t n) {
  double best = 1e300;
  for (int rep = 0; rep < 7; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / n);
  }
  return best;
}

}  // namespace

int main() {
  using rivulet::simd::Level;
  const std::size_t n = 1 << 16;  // in the cache, as in the engine's blocks
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(-30.0, 0.0);
  std::vector<double> x(n), pos(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = u(rng);
    pos[i] = std::exp(-x[i]) * 1e-3;
  }
  std::printf("vector log and exp, ns per value (n = %zu, best of 7)\n", n);
  std::printf("%-10s %8s %8s %10s %10s\n", "level", "log", "exp", "log/libm", "exp/libm");
  volatile double sink = 0;
  const double libm_log = ns_per_value([&] {
    for (std::size_t i = 0; i < n; ++i) y[i] = std::log(pos[i]);
    sink = sink + y[n / 2];
  }, n);
  const double libm_exp = ns_per_value([&] {
    for (std::size_t i = 0; i < n; ++i) y[i] = std::exp(x[i]);
    sink = sink + y[n / 2];
  }, n);
  std::printf("%-10s %8.2f %8.2f %10.2f %10.2f\n", "libm", libm_log, libm_exp, 1.0, 1.0);
  for (Level l : {Level::baseline, Level::avx2, Level::avx512}) {
    if (!rivulet::simd::set_level(l)) continue;
    const auto& k = rivulet::simd::kernels();
    const double tl = ns_per_value([&] { k.log_n(pos.data(), y.data(), n); }, n);
    const double te = ns_per_value([&] { k.exp_n(x.data(), y.data(), n); }, n);
    std::printf("%-10s %8.2f %8.2f %10.2f %10.2f\n", rivulet::simd::level_name(l), tl, te,
                tl / libm_log, te / libm_exp);
  }
  std::fflush(stdout);
  std::system("uptime");
  return 0;
}
