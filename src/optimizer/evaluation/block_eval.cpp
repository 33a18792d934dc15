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

  // The values at a difference point go to fud[k][slot] (slots 1..6), those
  // at the base point to fusave.  Scheme 1 evaluates the base point in mode
  // 2 (in mode 1 it was evaluated just above); schemes 2 and 3 take the base
  // values found in fu.  The block's points ignore the bounds.
  if (sch != 1)
    for (int k = 0; k <= nonlin; ++k) fusave[k] = fu[k];
  diffsteps::gradient(
      sch, deldif, taubnd, n, xtr, nullptr, nullptr, false,
      [&](int slot, int, double) {
        if (slot == 0) {
          if (mode == 2) prob->eval_extern(*this, 1);
          for (int k = 0; k <= nonlin; ++k) fusave[k] = fu[k];
          return;
        }
        prob->eval_extern(*this, 1);
        for (int k = 0; k <= nonlin; ++k) fud[k][slot] = fu[k];
      },
      [&](int i, const diffsteps::Plan& p, double h) {
        for (int k = 0; k <= nonlin; ++k)
          fugrad[i][k] = diffsteps::quotient(p, h, [&](int slot) {
            return slot == 0 ? fusave[k] : fud[k][slot];
          });
      });
  for (int k = 0; k <= nonlin; ++k) fu[k] = fusave[k];
  valid = 1;
}

}  // namespace rivulet
