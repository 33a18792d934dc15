// Start-up of a run: machine constants, the algorithm's parameters, the
// initial Hessian factor, penalty weights, multipliers and counters, the
// first block evaluation of a block problem, and the banner of the two
// output files.
//
// It runs after the problem's user_init and before its setup, so the
// parameters set here unconditionally can be changed by a problem only in
// setup.
#include <cmath>
#include <ctime>

#include "kestrel_state.h"

namespace rivulet {

namespace {

const char* const banner = "kestrel SQP optimizer, version of 2025-02-14\n";

}  // namespace

void Optimizer::o8st() {
  // Machine constants by repeated halving and division.  volatile keeps
  // every intermediate a stored double, whatever the registers can hold.
  volatile double e = 9.5367431640625e-07;  // 2^-20
  volatile double t = one + e * p5;
  while (t != one) {
    e = e * p5;
    t = one + e * p5;
  }
  epsmac = e;

  volatile double tm = epsmac;
  volatile double next = tm * (one / twop4);
  while (next != zero) {
    tm = next;
    next = tm * (one / twop4);
  }
  tolmac = tm;

  if (tau0 == zero) tau0 = one;
  if (del0 == zero) del0 = tau0 * p5;

  if (nreset > n) nreset = n;
  if (nreset <= 4) nreset = 4;

  tau = tm1;
  epsx = tm5;
  lastch = 0;
  lastdw = 0;
  lastup = 0;
  level = one;

  sigsm = std::sqrt(epsmac);

  smalld = tm1;
  rho1 = tm10;
  smallw = std::exp(two * std::log(epsmac) / three);
  rho = tm6;
  del01 = del0 / tp1;

  delmin = std::fmin(del01, std::fmax(smallw, rho * del0));
  if (!analyt) delmin = std::fmin(del01, std::fmax(epsdif, delmin));

  c1d = tm2;
  scfmax = tp4;
  taufac = tp1;
  taumax = scfmax * scfmax;

  nres = n + nlin + nonlin;
  fx = zero;
  b2n = zero;
  b2n0 = zero;

  if (cold) {
    for (int i = 1; i <= n; ++i) {
      for (int j = 1; j <= n; ++j) a[i][j] = zero;
      a[i][i] = one;
      diag0[i] = one;
    }
    matsc = one;
  }

  for (int i = 1; i <= n; ++i) {
    diag[i] = zero;
    for (int j = 1; j <= nres; ++j) qr[i][j] = zero;
  }

  // The nonlinear constraints' gradients are not known yet; the linear
  // ones keep what the driver prepared.
  for (int i = nlin + 1; i <= nlin + nonlin; ++i) {
    for (int j = 1; j <= n; ++j) gres[j][i] = zero;
    gres[0][i] = one;
    val[i] = 0;
  }

  if (bloc) {
    valid = 0;
    user_eval(kestrel_x, 1);
  }

  for (int i = 1; i <= 2 * nres; ++i) {
    o8bind[i] = 0;
    o8bind0[i] = 0;
    u[i] = zero;
    u0[i] = zero;
    if (cold) w[i] = one;
  }
  for (int i = 1; i <= nlin + nonlin; ++i) {
    cres[i] = 0;
    cgres[i] = 0;
  }

  delta = tm3;
  clow = 1;
  ny = two;
  scf = one;
  scf0 = one;
  sigla = twop11;
  bbeta = four;
  delta1 = p9;
  theta = p9;
  icf = 0;
  icgf = 0;

  if (!silent) {
    std::time_t now = std::time(nullptr);
    const char* when = std::ctime(&now);
    if (when == nullptr) when = "\n";
    fout(prou, "%s", banner);
    fout(prou, "%s", when);
    fout(prou, "%s\n", name);
    fout(meu, "%s", banner);
    fout(meu, "%s", when);
    fout(meu, "%s\n", name);
  }
}

}  // namespace rivulet
