// kestrel() for R: the control entries at the .Call boundary, one row each.
//
// A row gives the entry's name in R's control list, the member of
// KestrelControls (for the entries that go to the optimizer, the state
// member of the same name), its kind (real, whole, flag or text), the range
// the R wrapper has already checked (read again here: a value outside it is
// an internal error), and where it is applied:
//   sizing  user_init_size, before the work arrays are made;
//   init    user_init, with the problem's data;
//   setup   setup, for the values that start-up resets;
//   host    used by the R problem itself, not by the optimizer.
// The rows generate the struct, the reader and the application; the help
// page's table of control entries is checked against the R wrapper's list
// by the tests.  A new entry is one row here, one entry in
// kestrel_controls (R/kestrel.R) and one item on the help page.
// xsc (one value per parameter), consc (one per constraint) and fnscale,
// each NULL when the factors are to be measured (kestrel_problem.h), are
// read beside them.
#ifndef RIVULET_KESTREL_CONTROLS_H
#define RIVULET_KESTREL_CONTROLS_H

#include "optimizer/framework/kestrel_state.h"

//      R name       member     kind   lowest  highest  stage
#define KESTREL_CONTROLS(X)                                   \
  X(maxit,       iterma,    whole, 1,      1e6,     sizing) \
  X(nstep,       nstep,     whole, 2,      1000,    sizing) \
  X(epsx,        epsx,      real,  0,      1,       setup)  \
  X(del0,        del0,      real,  0,      1,       init)   \
  X(tau0,        tau0,      real,  0,      1e10,    init)   \
  X(difftype,    difftype,  whole, 1,      3,       init)   \
  X(epsfcn,      epsfcn,    real,  0,      1,       init)   \
  X(taubnd,      taubnd,    real,  0,      1e300,   init)   \
  X(epsdif,      epsdif,    real,  0,      1,       init)   \
  X(te1,         te1,       flag,  0,      1,       init)   \
  X(te2,         te2,       flag,  0,      1,       init)   \
  X(te3,         te3,       flag,  0,      1,       init)   \
  X(intakt,      intakt,    flag,  0,      1,       init)   \
  X(trace,       trace,     whole, 0,      1,       host)   \
  X(REPORT,      report,    whole, 1,      1e6,     host)   \
  X(unbounded,   unbounded, real,  0,      1e308,   host)   \
  X(hessian,     hessian,   flag,  0,      1,       host)   \
  X(trace_files, files,     flag,  0,      1,       host)   \
  X(trace_dir,   file_dir,  text,  0,      0,       host)   \
  X(name,        name,      text,  0,      0,       host)

namespace rivulet {

using kestrel_real = double;
using kestrel_whole = int;
using kestrel_flag = int;
using kestrel_text = const char*;  // translated by R, valid for the call

enum class KestrelStage { sizing, init, setup, host };

// The control values, one member per row.
struct KestrelControls {
#define RIVULET_KESTREL_MEMBER(rname, member, kind, lo, hi, stage) kestrel_##kind member{};
  KESTREL_CONTROLS(RIVULET_KESTREL_MEMBER)
#undef RIVULET_KESTREL_MEMBER
};

// Copies the rows of the given stage into the optimizer's state (host rows
// name no state member and are never copied).
#define RIVULET_KESTREL_APPLY_sizing(member) \
  if (stage == KestrelStage::sizing) s.member = c.member;
#define RIVULET_KESTREL_APPLY_init(member) \
  if (stage == KestrelStage::init) s.member = c.member;
#define RIVULET_KESTREL_APPLY_setup(member) \
  if (stage == KestrelStage::setup) s.member = c.member;
#define RIVULET_KESTREL_APPLY_host(member)
#define RIVULET_KESTREL_APPLY(rname, member, kind, lo, hi, st) RIVULET_KESTREL_APPLY_##st(member)
inline void apply_controls(const KestrelControls& c, Optimizer& s, KestrelStage stage) {
  KESTREL_CONTROLS(RIVULET_KESTREL_APPLY)
}
#undef RIVULET_KESTREL_APPLY
#undef RIVULET_KESTREL_APPLY_sizing
#undef RIVULET_KESTREL_APPLY_init
#undef RIVULET_KESTREL_APPLY_setup
#undef RIVULET_KESTREL_APPLY_host

}  // namespace rivulet

#endif
