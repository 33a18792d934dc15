// kestrel(): one optimizer run on a problem, with the elimination of
// dependent linear equalities and the main iteration as its solving stage.
// The rest of the run's sequence is in driver.cpp (kestrel_run, whose stage
// argument is the seam the driver's tests use); this file is all that
// binds the driver to the numerical stages.
#include "kestrel_state.h"

namespace rivulet {

void Optimizer::kestrel(Problem& problem) {
  kestrel_run(problem, [](Optimizer& s) { s.kestrel_solve(); });
}

void Optimizer::kestrel_solve() {
  o8elim();
  o8opti();
}

}  // namespace rivulet
