// Scaled evaluation: the only way from the optimizer to the problem's
// function callbacks.
//
// The optimizer works in scaled variables x, the problem in its own
// variables xsc[i]*x[i].  Each wrapper writes the problem's point into xtr,
// calls the callback and returns values, or gradients taken back into the
// scaled variables by the chain rule.  Without analytic gradients
// (analyt = 0) the gradients are finite differences in the problem's
// coordinates.  In block mode (bloc = 1) nothing is called: the values and
// gradients that user_eval left in fu and fugrad are copied out.
//
// The wrappers count nothing; their callers count one evaluation per call.
#include "../framework/kestrel_state.h"
#include "difference_steps.h"

#include <cmath>
#include <cstddef>
#include <vector>

namespace rivulet {

namespace {
const char* const kBlocInvalidF = "kestrel: bloc-call, function info invalid\n";
const char* const kBlocInvalid = "kestrel: bloc call with function info invalid\n";
}  // namespace

void Optimizer::esf(double* x, double* fx) {
  if (bloc) {
    if (!valid) fatal(1, "%s", kBlocInvalidF);
    *fx = fu[0];
    return;
  }
  for (int i = 1; i <= n; ++i) xtr[i] = xsc[i] * x[i];
  prob->ef(*this, xtr, fx);
}

void Optimizer::esgradf(double* x, double* grad) {
  if (bloc) {
    if (!valid) fatal(1, "%s", kBlocInvalid);
    for (int i = 1; i <= n; ++i) grad[i] = fugrad[i][0] * xsc[i];
    return;
  }
  for (int i = 1; i <= n; ++i) xtr[i] = xsc[i] * x[i];

  if (analyt) {
    prob->egradf(*this, xtr, grad);
  } else {
    // ffuerr is not consulted here: a failing objective at a difference
    // point simply gives whatever ef left in the work double (within the
    // bounds, see difference_steps.h, it ends the run instead).
    const int sch = diffsteps::scheme(difftype);
    deldif = diffsteps::base_step(sch, epsfcn);
    double f[7] = {zero, zero, zero, zero, zero, zero, zero};
    const bool in_bounds = diff_in_bounds != 0;
    diffsteps::gradient(
        sch, deldif, taubnd, n, xtr, low.data(), up.data(), in_bounds,
        [&](int slot, int, double) { prob->ef(*this, xtr, &f[slot]); },
        [&](int i, const diffsteps::Plan& p, double h) {
          grad[i] = diffsteps::quotient(p, h, [&](int slot) { return f[slot]; });
          if (in_bounds && !std::isfinite(grad[i])) derivative_failure(0, i);
        });
  }
  for (int i = 1; i <= n; ++i) grad[i] = grad[i] * xsc[i];
}

void Optimizer::escon(int type, int* list, double* x, double* con, int* err) {
  if (bloc) {
    if (!valid) fatal(1, "%s", kBlocInvalid);
    if (type == 1) {
      for (int k = 1; k <= nonlin; ++k) {
        con[k] = fu[k];
        err[k] = confuerr[k];
      }
    } else {
      for (int p = 1; p <= list[0]; ++p) {
        const int k = list[p];
        con[k] = fu[k];
        err[k] = confuerr[k];
      }
    }
    return;
  }
  for (int i = 1; i <= n; ++i) xtr[i] = xsc[i] * x[i];
  prob->econ(*this, type, list, xtr, con, err);
}

void Optimizer::escongrad(int* list, int shift, double* x, double** grad) {
  if (bloc) {
    if (!valid) fatal(1, "%s", kBlocInvalid);
    for (int p = 1; p <= list[0]; ++p) {
      const int k = list[p];
      for (int i = 1; i <= n; ++i) grad[i][shift + k] = fugrad[i][k] * xsc[i];
    }
    return;
  }
  for (int i = 1; i <= n; ++i) xtr[i] = xsc[i] * x[i];

  if (analyt) {
    prob->econgrad(*this, list, shift, xtr, grad);
    for (int p = 1; p <= list[0]; ++p) {
      const int k = list[p];
      for (int i = 1; i <= n; ++i) grad[i][shift + k] *= xsc[i];
    }
    return;
  }

  // One evaluation of the listed constraints at xtr into the work array of
  // its slot.  The flags of the listed constraints are cleared first, so
  // only a failure at this point counts; the first failing constraint in
  // list order is fatal (within the bounds it ends the run, see
  // difference_steps.h).  xtr[i] is put back to v before the report.
  const int sch = diffsteps::scheme(difftype);
  const bool in_bounds = diff_in_bounds != 0;
  // Scheme 1 keeps its base values in the first work array; the one-sided
  // stencils within the bounds keep theirs in a vector of their own.
  std::vector<double> base;
  if (in_bounds && sch != 1) base.assign(static_cast<std::size_t>(nonlin) + 1, zero);
  double* const fh[7] = {sch == 1 ? escongrad_fhelp1.data() : base.data(),
                         sch == 1 ? escongrad_fhelp2.data() : escongrad_fhelp1.data(),
                         escongrad_fhelp2.data(), escongrad_fhelp3.data(),
                         escongrad_fhelp4.data(), escongrad_fhelp5.data(),
                         escongrad_fhelp6.data()};
  auto eval = [&](int slot, int i, double v) {
    double* vals = fh[slot];
    for (int p = 1; p <= list[0]; ++p) escongrad_errloc[list[p]] = 0;
    prob->econ(*this, 2, list, xtr, vals, escongrad_errloc);
    for (int p = 1; p <= list[0]; ++p) {
      const int k = list[p];
      if (escongrad_errloc[k] != 0) {
        if (i > 0) xtr[i] = v;
        if (in_bounds) derivative_failure(k, i);
        fatal(1,
              "kestrel: error in evaluating \n"
              "nonlinear user function %i \n"
              "during numerical differentiation \n",
              k);
      }
    }
  };
  deldif = diffsteps::base_step(sch, epsfcn);
  diffsteps::gradient(
      sch, deldif, taubnd, n, xtr, low.data(), up.data(), in_bounds, eval,
      [&](int i, const diffsteps::Plan& pl, double h) {
        for (int p = 1; p <= list[0]; ++p) {
          const int k = list[p];
          const double q =
              diffsteps::quotient(pl, h, [&](int slot) { return fh[slot][k]; });
          if (in_bounds && !std::isfinite(q)) derivative_failure(k, i);
          grad[i][shift + k] = q * xsc[i];
        }
      });
}

// Ends the run from a difference gradient within the bounds whose value is
// not finite: function 0 is the objective, k the nonlinear constraint k.
void Optimizer::derivative_failure(int function, int variable) {
  DerivativeFailure e;
  e.function = function;
  e.variable = variable;
  e.x.assign(xtr.data(), xtr.data() + n + 1);
  throw e;
}

}  // namespace rivulet
