// A sweep over the seeded problems of random_qcqp.h, each with analytic and
// with central-difference gradients, printing for every run the termination
// code, iterations, objective evaluations and, in hexadecimal floating
// point, the final value, point and multipliers.  Two builds that should
// give the same results are compared by diffing their outputs:
//
//   build/<dir>/bench_sweep 20000 > after.txt; cmp before.txt after.txt
//
// The last line counts the runs by termination code.
#include <cstdio>
#include <cstdlib>
#include <map>

#include "random_qcqp.h"

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::map<int, int> codes;
  for (int seed = 1; seed <= count; ++seed) {
    qcqp::RandomQcqp def(static_cast<unsigned>(seed));
    for (hs::Gradients g : {hs::Gradients::analytic, hs::Gradients::central}) {
      hs::Runner run(def, g);
      run.iterma = 200;
      run.init_hook = [](rivulet::Optimizer& s) {
        s.tau0 = 1;
        s.del0 = 0.5;
      };
      rivulet::Optimizer opt;
      rivulet::StringSink out, err;
      opt.out_sink = &out;
      opt.err_sink = &err;
      try {
        opt.kestrel(run);
      } catch (const std::exception& e) {
        std::printf("%d %s fatal: %s\n", seed, hs::gradients_name(g), e.what());
        continue;
      }
      const hs::Result& r = run.result;
      ++codes[r.optite];
      std::printf("%d %s %d %d %d %a", seed, hs::gradients_name(g), r.optite, r.itstep, r.icf, r.fx);
      for (size_t i = 1; i < r.x.size(); ++i) std::printf(" %a", r.x[i]);
      for (size_t i = 1; i < r.u.size(); ++i) std::printf(" %a", r.u[i]);
      std::printf("\n");
    }
  }
  std::printf("codes:");
  for (const auto& c : codes) std::printf(" %d:%d", c.first, c.second);
  std::printf("\n");
  return 0;
}
