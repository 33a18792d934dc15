// Difference gradients: the step rules and the one loop shared by the
// finite-difference gradients of the scaled evaluation (esgradf, escongrad),
// of the block evaluation (user_eval) and of kestrel()'s Hessian.
//
// Three schemes: 1 one-sided, 2 central, 3 central extrapolated to sixth
// order from the steps s, 2s and 4s.  Every other value of difftype means 3.
//
// Two placements of the difference points.  The optimizer's own places them
// around the current point without looking at the bounds, so they may lie
// up to taubnd outside them.  With diff_in_bounds set (kestrel() for R sets
// it) every point stays within the variable bounds low[i]..up[i].  Where the
// central stencil of a scheme does not fit, it is shortened to reach half
// way to the near bound, provided that leaves at least a hundredth of the
// step (functions singular at a bound, a log or a square root, change on the
// scale of the distance to it); otherwise a one-sided stencil of the same
// order is used on the side with more room (second order from v, v+s, v+2s
// for scheme 2; sixth order from v, v+s, ..., v+6s for scheme 3; scheme 1
// turns to the other side), with the step shortened to the room there and
// to taubnd if need be.  A fixed variable (no room on either side) gets the
// derivative 0 without any evaluation.  Where the central stencil fits, both
// placements are the same points in the same order, so the results are
// bit-identical.
#ifndef RIVULET_DIFFERENCE_STEPS_H
#define RIVULET_DIFFERENCE_STEPS_H

#include <cmath>
#include <vector>

#include "../framework/kestrel_state.h"

namespace rivulet {

// A derivative that is not finite, met in the placement within the bounds:
// an objective (function 0) or nonlinear constraint (function k) that could
// not be evaluated at a difference point, or a non-finite value of a
// difference quotient.  Thrown out of the optimizer run so that the caller
// can end the run with a result; x is the point (problem's variables,
// one-based) whose derivative failed, variable the coordinate (0: not known).
struct DerivativeFailure {
  int function = 0;
  int variable = 0;
  bool differenced = true;
  std::vector<double> x;
};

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

// The difference points of one variable.  Slot 0 is the base point (value
// v), slots 1..6 the perturbed points in the order of evaluation:
//   scheme 1: slot 1 = v + dir*s;
//   scheme 2 central: slot 1 = v + s, slot 2 = v - s;
//   scheme 3 central: slots 1..6 = v - s, v + s, v - 2s, v + 2s, v - 4s, v + 4s;
//   one-sided (schemes 2 and 3): slot k = v + dir*k*s, k = 1..2 or 1..6.
struct Plan {
  int scheme = 3;
  bool one_sided = false;
  bool fixed = false;  // no room on either side: derivative 0
  double dir = 1.0;
  double s = 0.0;
  int points = 0;      // perturbed points, slots 1..points
  bool base = false;   // the base value (slot 0) is needed
  double at[7] = {0, 0, 0, 0, 0, 0, 0};  // coordinate of each slot
};

inline Plan plan(int sch, double deldif, double v, double taubnd, bool in_bounds,
                 double lo, double hi) {
  Plan p;
  p.scheme = sch;
  p.s = step(sch, deldif, v, taubnd);
  p.at[0] = v;
  if (sch == 1) {
    p.points = 1;
    p.base = true;  // evaluated once before the loop
    p.dir = v >= Optimizer::zero ? Optimizer::one : -Optimizer::one;
  } else if (sch == 2) {
    p.points = 2;
  } else {
    p.points = 6;
  }
  const double reach = sch == 3 ? Optimizer::four : Optimizer::one;
  if (in_bounds) {
    const double above = hi - v > 0 ? hi - v : 0;
    const double below = v - lo > 0 ? v - lo : 0;
    if (above <= 0 && below <= 0) {
      p.fixed = true;
      p.points = 0;
      p.base = sch == 1;
      return p;
    }
    if (sch == 1) {
      const double room = p.dir > 0 ? above : below;
      if (room < p.s) {
        const double other = p.dir > 0 ? below : above;
        if (other >= p.s) {
          p.dir = -p.dir;
        } else {
          p.dir = above >= below ? Optimizer::one : -Optimizer::one;
          p.s = above >= below ? above : below;
        }
      }
    } else if (reach * p.s > above || reach * p.s > below) {
      const double near = above < below ? above : below;
      const double far = above >= below ? above : below;
      // Half the distance to the near bound, so that the farthest point
      // keeps its distance from the bound (where a function singular there
      // stops being smooth).
      const double shifted = near / (Optimizer::two * reach);
      if (shifted >= p.s / 100.0) {
        // The central stencil, with the step shortened to fit: functions
        // that are singular at the bound (a log, a square root) change on
        // the scale of the distance to it.
        p.s = shifted;
      } else {
        // One-sided, of the scheme's order, toward the side with more room.
        const double width = sch == 2 ? Optimizer::two : 6.0;
        p.one_sided = true;
        p.base = true;
        p.dir = above >= below ? Optimizer::one : -Optimizer::one;
        double s = p.s;
        if (width * s > taubnd) s = taubnd / width;
        if (width * s > far) s = far / width;
        p.s = s;
      }
    }
  }
  auto inside = [&](double t) {
    if (!in_bounds) return t;
    return t < lo ? lo : (t > hi ? hi : t);
  };
  if (sch == 1) {
    p.at[1] = inside(p.dir > 0 ? v + p.s : v - p.s);
  } else if (p.one_sided) {
    for (int k = 1; k <= p.points; ++k) p.at[k] = inside(v + p.dir * k * p.s);
  } else if (sch == 2) {
    p.at[1] = inside(v + p.s);
    p.at[2] = inside(v - p.s);
  } else {
    double sk = p.s;
    for (int l = 1; l <= 5; l += 2) {
      p.at[l] = inside(v - sk);
      p.at[l + 1] = inside(v + sk);
      sk = sk + sk;
    }
  }
  return p;
}

// The derivative of one function from its values at the slots of a plan
// (val(slot)); h is the difference actually taken by scheme 1.
template <class Val>
double quotient(const Plan& p, double h, Val val) {
  using O = Optimizer;
  if (p.fixed) return O::zero;
  if (p.scheme == 1) return (val(1) - val(0)) / h;
  if (p.one_sided) {
    if (p.scheme == 2)
      return p.dir * (-3.0 * val(0) + O::four * val(1) - val(2)) / (O::two * p.s);
    const double t = -2.45 * val(0) + 6.0 * val(1) - 7.5 * val(2) +
                     (20.0 / 3.0) * val(3) - 3.75 * val(4) + 1.2 * val(5) -
                     val(6) / 6.0;
    return p.dir * t / p.s;
  }
  if (p.scheme == 2) return (val(1) - val(2)) / (O::two * p.s);
  const double d1 = (val(2) - val(1)) / (O::two * p.s);
  const double d2 = (val(4) - val(3)) / (O::four * p.s);
  const double d4 = (val(6) - val(5)) / (8.0 * p.s);
  return extrapolate(d1, d2, d4);
}

// One difference gradient over the variables 1..n of the problem's point
// xtr (restored exactly after each variable).  eval(slot, i, v) evaluates
// the functions at the current xtr into its slot (i = 0 for the base
// point); store(i, plan, h) forms and stores the derivatives of variable i.
// Scheme 1 evaluates the base point once before the loop, as do the
// one-sided stencils (when the first of them is needed).
template <class Eval, class Store>
void gradient(int sch, double deldif, double taubnd, int n, double* xtr,
              const double* lo, const double* hi, bool in_bounds, Eval eval,
              Store store) {
  bool have_base = false;
  if (sch == 1) {
    eval(0, 0, Optimizer::zero);
    have_base = true;
  }
  for (int i = 1; i <= n; ++i) {
    const double v = xtr[i];
    const Plan p = plan(sch, deldif, v, taubnd, in_bounds,
                        in_bounds ? lo[i] : 0.0, in_bounds ? hi[i] : 0.0);
    if (p.base && !have_base) {
      eval(0, 0, Optimizer::zero);
      have_base = true;
    }
    for (int k = 1; k <= p.points; ++k) {
      xtr[i] = p.at[k];
      eval(k, i, v);
    }
    const double h = p.scheme == 1 ? xtr[i] - v : p.s;
    xtr[i] = v;
    store(i, p, h);
  }
}

}  // namespace diffsteps
}  // namespace rivulet

#endif
