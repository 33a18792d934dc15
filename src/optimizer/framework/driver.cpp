// The driver of an optimizer run: sizes, work arrays, defaults, the problem's
// data, the output files, the checks, corrections and scaling of the data,
// start-up and the problem's setup; then the solving stage, the final report
// and the release of the arrays.
//
// kestrel() (driver_solve.cpp) runs this sequence with the elimination of
// dependent linear equalities and the main iteration as its solving stage.
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>

#include "kestrel_state.h"

namespace rivulet {

namespace {

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string Optimizer::kestrel_file_stem(const char* text) {
  std::string stem;
  if (text != nullptr) {
    // text lives in name, so it is read at most to the end of that buffer.
    int i = 0;
    while (i < name_capacity && text[i] == ' ') ++i;
    while (i < name_capacity && text[i] != '\0' && text[i] != ' ' &&
           stem.size() < 8) {
      stem += is_ascii_alnum(text[i]) ? text[i] : 'x';
      ++i;
    }
  }
  while (stem.size() < 8) stem += 'x';
  return stem;
}

void Optimizer::kestrel_run(Problem& problem,
                            const std::function<void(Optimizer&)>& solve) {
  prob = &problem;
  try {
    kestrel_begin();

    // The processor time of the solving stage; the code the elimination
    // leaves in optite is the main iteration's to replace, so nothing is
    // examined in between.
    std::clock_t start = std::clock();
    solve(*this);
    std::clock_t stop = std::clock();
    runtim = static_cast<float>(static_cast<double>(stop - start) /
                                CLOCKS_PER_SEC);

    o8fin();
    global_mem_free();
  } catch (...) {
    // A fatal error or an exception from a problem callback: nothing of the
    // run may outlive it.
    release_all_arrays();
    close_files();
    prob = nullptr;
    throw;
  }
  prob = nullptr;
}

namespace {
// A derived dimension computed in 64 bits and kept within int: a value
// beyond the range of int becomes INT_MAX, which the allocation family then
// refuses like any size it cannot have.
int saturated(long long v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}
}  // namespace

void Optimizer::kestrel_begin() {
  prob->user_init_size(*this);
  // The step-size search always writes two reduction factors and its
  // shortening needs two trials; a problem asking for fewer is refused
  // rather than given two trials it did not ask for.
  if (nstep < 2) fatal(1, "kestrel: nstep must be at least 2, not %i\n", nstep);
  ndualm = saturated(2LL * n + nlin + nonlin);
  mdualm = saturated(2LL * n + 2LL * nlin + 2LL * nonlin);
  global_mem_malloc();
  kestrel_defaults();
  prob->user_init(*this);
  kestrel_open_files();
  kestrel_prepare();
  o8st();
  qpstallmax = nres;
  prob->setup(*this);
  kestrel_check_setup();
}

void Optimizer::kestrel_defaults() {
  epsfcn = 1e-16;
  bloc = 0;
  analyt = 1;
  valid = 0;
  difftype = 3;
  taubnd = 1.0;
  diff_in_bounds = 0;
  file_dir.clear();
  for (int i = 1; i <= n; ++i) {
    xsc[i] = one;
    xtr[i] = zero;
  }
  epsdif = 1e-8;
  for (int i = 0; i <= nlin + nonlin; ++i) val[i] = 0;
  for (int i = 1; i <= nlin + nonlin; ++i) gresn[i] = one;
  ffuerr = 0;
  silent = 0;
  intakt = 0;
  te0 = 1;
  te1 = 0;
  te2 = 0;
  te3 = 0;
  cold = 1;
  big = infinity;
}

void Optimizer::kestrel_open_files() {
  if (silent) return;
  const std::string stem =
      (file_dir.empty() ? std::string() : file_dir + "/") + kestrel_file_stem(name);
  const std::string mes = stem + ".mes";
  const std::string pro = stem + ".pro";
  // A file that cannot be opened is reported once and the run goes on
  // without it: every writer skips a file that is not open.
  meu = std::fopen(mes.c_str(), "w");
  if (meu == nullptr)
    con_err("kestrel: cannot open message file %s, going on without it\n",
            mes.c_str());
  prou = std::fopen(pro.c_str(), "w");
  if (prou == nullptr)
    con_err("kestrel: cannot open protocol file %s, going on without it\n",
            pro.c_str());
}

void Optimizer::kestrel_prepare() {
  for (int i = 1; i <= n; ++i)
    if (xsc[i] == zero) fatal(1, "scaling variable %i is zero\n", i);

  nres = n + nlin + nonlin;

  // No activity threshold may exceed a quarter of the width of any range
  // (equalities excepted), measured in the optimizer's variables.
  //
  // A range whose quarter underflows (a width of a few subnormal numbers)
  // would make del0 zero, which start-up reads as "choose the default": the
  // threshold would then exceed the range and the start would fail with
  // both bounds binding.  Such a range keeps the smallest positive
  // threshold instead, so that it ends like any range too narrow to move in
  // (code -4 or 2 where it started), and the restriction is named.
  for (int i = 1; i <= nres; ++i) {
    if (low[i] == up[i]) continue;
    double s = i <= n ? xsc[i] : one;
    double quarter = (up[i] - low[i]) / (four * s);
    if (quarter == zero && up[i] > low[i]) {
      quarter = std::numeric_limits<double>::denorm_min();
      if (i <= n)
        con_err("kestrel: the bounds of variable %i are only %g apart; it cannot move within them\n",
                i, up[i] - low[i]);
      else
        con_err("kestrel: the bounds of constraint %i are only %g apart; it cannot move within them\n",
                i - n, up[i] - low[i]);
    }
    del0 = std::fmin(del0, quarter);
  }

  // An absent bound keeps its huge value in ug/og, so that the residuals
  // against it are huge and the projection of trial points leaves the
  // variable alone.
  for (int i = 1; i <= n; ++i) {
    ug[i] = low[i];
    og[i] = up[i];
    llow[i] = low[i] > -big ? 1 : 0;
    lup[i] = up[i] < big ? 1 : 0;
  }

  // A start point outside its bounds is moved inside, not refused.
  corr = 0;
  for (int i = 1; i <= n; ++i) {
    if (!(kestrel_x[i] < low[i] || kestrel_x[i] > up[i])) continue;
    corr = 1;
    if (llow[i] && lup[i])
      kestrel_x[i] = (low[i] + up[i]) * p5;
    else if (llow[i])
      kestrel_x[i] = low[i] + two * del0;
    else if (lup[i])
      kestrel_x[i] = up[i] - two * del0;
  }
  if (corr) o8msg(13);

  for (int i = 1; i <= n; ++i) {
    xst[i] = kestrel_x[i];
    kestrel_x[i] = kestrel_x[i] / xsc[i];
    o8opti_yy[i] = xsc[i];  // kept to verify that setup leaves xsc alone
    ug[i] = ug[i] / xsc[i];
    og[i] = og[i] / xsc[i];
  }

  // The linear constraints' gradients in the optimizer's variables; they
  // are known once and for all.
  for (int i = 1; i <= nlin; ++i) {
    for (int j = 1; j <= n; ++j) gres[j][i] = gres[j][i] * xsc[j];
    gresn[i] = std::fmax(one, column_norm(gres, i, n));
    val[i] = 1;
  }

  nreset = n;
}

void Optimizer::kestrel_check_setup() {
  if (taubnd <= zero) fatal(1, "taubnd le zero is not allowed ");
  for (int i = 1; i <= n; ++i)
    if (xsc[i] != o8opti_yy[i]) fatal(1, "setup has changed xsc, not allowed");
}

}  // namespace rivulet
