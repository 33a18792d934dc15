// The fixed cost of an optimizer run: microseconds per run of small
// problems (allocation, start-up, a few iterations, release), and the
// forward solve with the Hessian factor at n = 500 against the column-wise
// form it replaced (same arithmetic, one column read per step).
//
// Run with build/<dir>/bench_fixed_cost after a cmake build.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "hs_problems.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The forward solve of R^T y = b reading R by columns, as it was written
// before the row-oriented form.
void left_by_columns(double** a, const double* b, double* y, double* yl, int n) {
  *yl = 0;
  for (int i = 1; i <= n; ++i) {
    double sum = 0;
    for (int j = 1; j < i; ++j) sum += a[j][i] * y[j];
    const double h = (b[i] - sum) / a[i][i];
    y[i] = h;
    *yl += h * h;
  }
}

}  // namespace

int main() {
  std::printf("%-8s %8s %12s   (fastest of 5 rounds)\n", "problem", "runs", "us per run");
  const char* names[] = {"hs4", "hs21", "hs35", "hs71"};
  for (const auto& def : hs::all_problems()) {
    bool wanted = false;
    for (const char* nm : names) wanted |= def->name == nm;
    if (!wanted) continue;
    const int runs = 500;
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      for (int r = 0; r < runs; ++r) {
        rivulet::Optimizer opt;
        rivulet::StringSink out, err;
        opt.out_sink = &out;
        opt.err_sink = &err;
        hs::Runner run(*def, hs::Gradients::analytic);
        opt.kestrel(run);
      }
      best = std::fmin(best, seconds_since(t0) / runs);
    }
    std::printf("%-8s %8d %12.1f\n", def->name.c_str(), runs, 1e6 * best);
  }

  const int n = 500;
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(-1, 1);
  rivulet::DMat a;
  a.allocate(n + 1, n + 1);
  for (int i = 1; i <= n; ++i) {
    for (int j = i; j <= n; ++j) a[i][j] = u(gen);
    a[i][i] = 2 + std::fabs(a[i][i]);
  }
  std::vector<double> b(n + 1), y1(n + 1), y2(n + 1);
  for (int i = 1; i <= n; ++i) b[i] = u(gen);
  // Rounds of both forms in turn; the fastest round of each counts, so that
  // the load of a shared machine does not decide the ratio.
  const int reps = 200;
  double yl = 0, cols = 1e9, rows = 1e9;
  for (int round = 0; round < 7; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < reps; ++r) left_by_columns(a, b.data(), y1.data(), &yl, n);
    cols = std::fmin(cols, seconds_since(t0) / reps);
    t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < reps; ++r) rivulet::Optimizer::o8left(a, b.data(), y2.data(), &yl, n);
    rows = std::fmin(rows, seconds_since(t0) / reps);
  }
  std::printf("\no8left n = %d: by columns %.1f us, o8left %.1f us, ratio %.2f, identical %s\n", n,
              1e6 * cols, 1e6 * rows, cols / rows, y1 == y2 ? "yes" : "NO");
  return 0;
}
