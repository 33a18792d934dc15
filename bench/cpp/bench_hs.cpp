// The optimizer's benchmark table: the fourteen Hock-Schittkowski problems of
// the test suite, each with analytic gradients and with the three difference
// schemes, with termination code, iterations, the optimizer's counts of
// objective and gradient evaluations, the calls of the objective callback
// (which include the difference points), the error of the final objective,
// the final violation and the relative norm of the Lagrangian gradient.
//
// Run with `make bench`, or build/<dir>/bench_hs after a cmake build.  With
// the argument --exact the final point, value and multipliers of every run
// are printed in hexadecimal floating point as well, for checks that a
// change keeps the results bit for bit (diff two outputs).
#include <cmath>
#include <cstdio>
#include <cstring>

#include "hs_problems.h"

int main(int argc, char** argv) {
  const bool exact = argc > 1 && std::strcmp(argv[1], "--exact") == 0;
  const hs::Gradients modes[] = {hs::Gradients::analytic, hs::Gradients::forward,
                                 hs::Gradients::central, hs::Gradients::sixth};
  std::printf("%-6s %-9s %5s %5s %6s %6s %7s %12s %10s %10s\n", "prob", "grads", "code", "iter",
              "f-ev", "g-ev", "ef", "|f - f*|", "viol", "kkt");
  for (const auto& def : hs::all_problems()) {
    for (hs::Gradients g : modes) {
      rivulet::Optimizer opt;
      rivulet::StringSink out, err;
      opt.out_sink = &out;
      opt.err_sink = &err;
      hs::Runner run(*def, g);
      opt.kestrel(run);
      const hs::Result& r = run.result;
      std::printf("%-6s %-9s %5d %5d %6d %6d %7d %12.3e %10.3e %10.3e\n", def->name.c_str(),
                  hs::gradients_name(g), r.optite, r.itstep, r.icf, r.icgf, run.ef_calls,
                  std::fabs(def->f(r.x.data()) - def->fstar), r.violation, r.kkt);
      if (exact) {
        std::printf("  f %a x", r.fx);
        for (size_t i = 1; i < r.x.size(); ++i) std::printf(" %a", r.x[i]);
        std::printf(" u");
        for (size_t i = 1; i < r.u.size(); ++i) std::printf(" %a", r.u[i]);
        std::printf("\n");
      }
    }
  }
  return 0;
}
