// Test support shared by the suites: an optimizer state sized for given
// dimensions with its console output and error captured, and the text
// written so far to a scratch stream.
#ifndef RIVULET_TESTS_STATE_SUPPORT_H
#define RIVULET_TESTS_STATE_SUPPORT_H

#include <cstddef>
#include <cstdio>
#include <string>

#include "optimizer/framework/kestrel_state.h"

namespace statetest {

using rivulet::Optimizer;
using rivulet::StringSink;

// Gives s the dimensions of n variables, nlin linear and nonlin nonlinear
// constraints, nstep trial steps and iterma iterations, derives nres, ndualm
// and mdualm from them as user_init_size leaves them, and allocates the
// arrays.
inline void size_state(Optimizer& s, int n, int nlin, int nonlin, int nstep,
                       int iterma) {
  s.n = n;
  s.nlin = nlin;
  s.nonlin = nonlin;
  s.nres = n + nlin + nonlin;
  s.nstep = nstep;
  s.iterma = iterma;
  s.ndualm = 2 * n + nlin + nonlin;
  s.mdualm = 2 * (n + nlin + nonlin);
  s.global_mem_malloc();
}

// An optimizer state whose console output and error go to out and err.
// Default-constructed it is not sized yet (size_state does that); the other
// constructor sizes it at once.
struct SizedState {
  Optimizer s;
  StringSink out, err;

  SizedState() {
    s.out_sink = &out;
    s.err_sink = &err;
  }
  SizedState(int n, int nlin, int nonlin, int nstep, int iterma)
      : SizedState() {
    size_state(s, n, nlin, nonlin, nstep, iterma);
  }
};

// Everything written to the stream f so far (flushed and read from the
// start); empty for a null stream.
inline std::string contents(std::FILE* f) {
  std::string t;
  if (f == nullptr) return t;
  std::fflush(f);
  std::rewind(f);
  char buf[4096];
  std::size_t k;
  while ((k = std::fread(buf, 1, sizeof buf, f)) > 0) t.append(buf, k);
  return t;
}

}  // namespace statetest

#endif
