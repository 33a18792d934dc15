// Step rules shared by the finite-difference gradients of the scaled
// evaluation (esgradf, escongrad) and of the block evaluation (user_eval).
//
// Three schemes: 1 one-sided, 2 central, 3 central extrapolated to sixth
// order from the steps s, 2s and 4s.  Every other value of difftype means 3.
#ifndef RIVULET_DIFFERENCE_STEPS_H
#define RIVULET_DIFFERENCE_STEPS_H

#include <cmath>

#include "../framework/kestrel_state.h"

namespace rivulet {
namespace diffsteps {

inline int scheme(int difftype) {
  return (difftype == 1 || difftype == 2) ? difftype : 3;
}

// Base step of a difference gradient: 0.1 times the p-th root of the
// relative accuracy of the function values (p = 2, 3, 7 for the schemes),
// at most 0.01.  Written as a comparison so that a meaningless epsfcn
// (negative, NaN) falls back to 0.01 instead of producing a NaN step.
inline double base_step(int scheme, double epsfcn) {
  double root;
  if (scheme == 1)
    root = std::sqrt(epsfcn);
  else if (scheme == 2)
    root = std::pow(epsfcn, Optimizer::one / Optimizer::three);
  else
    root = std::pow(epsfcn, Optimizer::one / Optimizer::seven);
  const double t = Optimizer::tm1 * root;
  return t < Optimizer::tm2 ? t : Optimizer::tm2;
}

// Step in the problem's coordinate whose current value is v.  It grows with
// |v|, never exceeds 0.01, and keeps every difference point within taubnd
// of v: scheme 3 reaches out to 4s, so its step is limited to taubnd/4.
inline double step(int scheme, double deldif, double v, double taubnd) {
  double s = deldif * std::fabs(v) + deldif;
  if (s > Optimizer::tm2) s = Optimizer::tm2;
  const double limit = scheme == 3 ? taubnd / Optimizer::four : taubnd;
  if (s > limit) s = limit;
  return s;
}

// Sixth-order derivative from the central quotients of the steps s, 2s, 4s.
inline double extrapolate(double d1, double d2, double d4) {
  const double e1 = d1 - d2;
  const double e2 = e1 - (d2 - d4);
  return d1 + Optimizer::p4 * e1 + e2 / Optimizer::c45;
}

}  // namespace diffsteps
}  // namespace rivulet

#endif
