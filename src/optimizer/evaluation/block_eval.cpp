// Block evaluation: for problems that evaluate the objective and all
// nonlinear constraints together through eval_extern.
//
// user_eval leaves the values at a point in fu and, when asked, the
// gradients in fugrad (with respect to the problem's variables), and sets
// valid = 1; the scaled-evaluation wrappers copy from there.  Without
// analytic gradients the gradients are finite differences of all functions
// at once, with the step rules of the scaled evaluation.
#include "../framework/kestrel_state.h"
#include "difference_steps.h"

namespace rivulet {

void Optimizer::user_eval(double* x, int mode) {
  // fusave holds fu[0..nonlin] at the base point while a difference
  // gradient runs.  It is sized for the run in progress (nlin + nonlin + 1
  // doubles, like fu) and re-sized whenever the dimensions differ from
  // those it was made for, so a later run with more constraints than an
  // earlier one on the same optimizer fits.  Its contents never carry
  // over: every difference gradient fills it before use.
  const int need = nlin + nonlin + 1;
  if (!fusave.allocated() || fusave.size() != need) d1_malloc(fusave, need, 1);

  if (mode != -1 && mode != 1 && mode != 2)
    fatal(1, "kestrel: call of user_eval with undefined mode\n");

  if (mode == -1) {
    bool same = valid != 0;
    for (int i = 1; i <= n && same; ++i) same = xtr[i] == x[i] * xsc[i];
    if (same) return;
    for (int i = 1; i <= n; ++i) xtr[i] = x[i] * xsc[i];
    prob->eval_extern(*this, 1);
    valid = 1;
    return;
  }

  for (int i = 1; i <= n; ++i) xtr[i] = x[i] * xsc[i];
  if (analyt) {
    prob->eval_extern(*this, 2);
    valid = 1;
    return;
  }

  if (mode == 1) prob->eval_extern(*this, 1);
  const int sch = diffsteps::scheme(difftype);
  deldif = diffsteps::base_step(sch, epsfcn);

  if (sch == 1) {
    if (mode == 2) prob->eval_extern(*this, 1);
    for (int k = 0; k <= nonlin; ++k) fusave[k] = fu[k];
    for (int i = 1; i <= n; ++i) {
      const double v = xtr[i];
      const double s = diffsteps::step(sch, deldif, v, taubnd);
      xtr[i] = v < zero ? v - s : v + s;
      prob->eval_extern(*this, 1);
      const double h = xtr[i] - v;
      for (int k = 0; k <= nonlin; ++k) fugrad[i][k] = (fu[k] - fusave[k]) / h;
      xtr[i] = v;
    }
  } else if (sch == 2) {
    // Mode 2: the base values are those found in fu.
    for (int k = 0; k <= nonlin; ++k) fusave[k] = fu[k];
    for (int i = 1; i <= n; ++i) {
      const double v = xtr[i];
      const double s = diffsteps::step(sch, deldif, v, taubnd);
      xtr[i] = v + s;
      prob->eval_extern(*this, 1);
      for (int k = 0; k <= nonlin; ++k) fud[k][1] = fu[k];
      xtr[i] = v - s;
      prob->eval_extern(*this, 1);
      for (int k = 0; k <= nonlin; ++k) fud[k][2] = fu[k];
      for (int k = 0; k <= nonlin; ++k)
        fugrad[i][k] = (fud[k][1] - fud[k][2]) / (two * s);
      xtr[i] = v;
    }
  } else {
    for (int k = 0; k <= nonlin; ++k) fusave[k] = fu[k];
    for (int i = 1; i <= n; ++i) {
      const double v = xtr[i];
      const double s = diffsteps::step(sch, deldif, v, taubnd);
      double sk = s;
      for (int l = 1; l <= 5; l += 2) {
        xtr[i] = v - sk;
        prob->eval_extern(*this, 1);
        for (int k = 0; k <= nonlin; ++k) fud[k][l] = fu[k];
        xtr[i] = v + sk;
        prob->eval_extern(*this, 1);
        for (int k = 0; k <= nonlin; ++k) fud[k][l + 1] = fu[k];
        sk = sk + sk;
      }
      xtr[i] = v;
      for (int k = 0; k <= nonlin; ++k) {
        const double d1 = (fud[k][2] - fud[k][1]) / (two * s);
        const double d2 = (fud[k][4] - fud[k][3]) / (four * s);
        const double d4 = (fud[k][6] - fud[k][5]) / (8.0 * s);
        fugrad[i][k] = diffsteps::extrapolate(d1, d2, d4);
      }
    }
  }
  for (int k = 0; k <= nonlin; ++k) fu[k] = fusave[k];
  valid = 1;
}

}  // namespace rivulet
