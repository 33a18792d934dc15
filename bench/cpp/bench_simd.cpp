// Time per value of the engine's vector log and exp at every instruction set
// this processor has, beside the C library's log and exp, and of the column
// terms of the variance step beside the loop the compiler vectorises for
// the baseline (SSE2 on x86-64: two lanes), and of the full family's
// membership step with per-row errors, one thread.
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

  // The column terms with the six weighted sums, 512 rows (one block) per
  // call, as the variance step makes them.
  const std::size_t m = 512, cols = n / m;
  std::vector<double> w(n), prod(m, 1.0);
  std::uniform_real_distribution<double> u01(0.0, 1.0);
  for (std::size_t i = 0; i < n; ++i) w[i] = u01(rng);
  double sums[6] = {0, 0, 0, 0, 0, 0};
  const double plain = ns_per_value([&] {
    for (std::size_t c = 0; c < cols; ++c) {
      const double* xc = x.data() + c * m;
      const double* vc = pos.data() + c * m;
      const double* wc = w.data() + c * m;
      double s0 = 0, s1 = 0, s2 = 0, t0 = 0, t1 = 0, t2 = 0;
#pragma omp simd reduction(+ : s0, s1, s2, t0, t1, t2)
      for (std::size_t i = 0; i < m; ++i) {
        const double h = 0.3 + vc[i], r = 1 / h, y = xc[i] - 0.1;
        prod[i] *= h;
        const double wr = wc[i] * r, wrr = wr * r;
        s0 += wr;
        s1 += wr * y;
        s2 += wr * y * y;
        t0 += wrr;
        t1 += wrr * y;
        t2 += wrr * y * y;
      }
      sums[0] += s0 + s1 + s2 + t0 + t1 + t2;
    }
    sink = sink + sums[0];
  }, n);
  std::printf("\ncolumn terms with sums, ns per element (512 rows a call)\n");
  std::printf("%-10s %8s %10s\n", "level", "ns", "vs loop");
  std::printf("%-10s %8.2f %10.2f\n", "loop", plain, 1.0);
  for (Level l : {Level::baseline, Level::avx2, Level::avx512}) {
    if (!rivulet::simd::set_level(l)) continue;
    const auto& k = rivulet::simd::kernels();
    const double t = ns_per_value([&] {
      for (std::size_t c = 0; c < cols; ++c)
        k.column_terms(x.data() + c * m, pos.data() + c * m, 0.1, 0.3, w.data() + c * m, m,
                       false, prod.data(), nullptr, sums);
      sink = sink + sums[0];
    }, n);
    std::printf("%-10s %8.2f %10.2f\n", rivulet::simd::level_name(l), t, t / plain);
  }

  // The full family's membership step with per-row errors: one block of
  // 512 rows, k = 4 clusters, per row and cluster pair.
  std::printf("\nfull family's rows (full_rows), ns per row and cluster (512 rows, k = 4)\n");
  std::printf("%-10s %4s %10s\n", "level", "p", "ns");
  const int fk = 4;
  for (int p : {2, 5, 8, 10}) {
    const std::size_t up = static_cast<std::size_t>(p);
    std::vector<double> fx(m * up), fv(m * up), member(m * fk), rowll(m);
    std::normal_distribution<double> nrm(0.0, 1.0);
    for (std::size_t e = 0; e < fx.size(); ++e) {
      fx[e] = nrm(rng);
      fv[e] = 0.05 + 0.1 * std::fabs(nrm(rng));
    }
    std::vector<std::vector<double>> cov(fk, std::vector<double>(up * up, 0.1));
    for (auto& c : cov)
      for (std::size_t a = 0; a < up; ++a) c[a + a * up] = 1.0;
    std::vector<const double*> cp;
    for (auto& c : cov) cp.push_back(c.data());
    std::vector<double> mu(fk * up, 0.0), lmixw(fk, std::log(0.25));
    for (std::size_t e = 0; e < mu.size(); ++e) mu[e] = nrm(rng);
    std::vector<double> W(fk), U1(fk * up), U2(fk * up * up),
        work(rivulet::simd::full_rows_work(fk, p));
    double ll = 0, nobs = 0;
    rivulet::simd::FullRows in;
    in.m = static_cast<int>(m);
    in.p = p;
    in.k = fk;
    in.x = fx.data();
    in.v = fv.data();
    in.ld = m;
    in.cov = cp.data();
    in.mu = mu.data();
    in.lmixw = lmixw.data();
    in.member = member.data();
    in.ldm = m;
    in.rowll = rowll.data();
    in.loglik = &ll;
    in.nobs = &nobs;
    in.W = W.data();
    in.U1 = U1.data();
    in.U2 = U2.data();
    in.work = work.data();
    for (Level l : {Level::baseline, Level::avx2, Level::avx512}) {
      if (!rivulet::simd::set_level(l)) continue;
      const auto& k = rivulet::simd::kernels();
      const double t = ns_per_value([&] {
        for (int r = 0; r < 20; ++r) k.full_rows(in);
      }, 20 * m * fk);
      std::printf("%-10s %4d %10.2f\n", rivulet::simd::level_name(l), p, t);
    }
  }
  std::fflush(stdout);
  std::system("uptime");
  return 0;
}
