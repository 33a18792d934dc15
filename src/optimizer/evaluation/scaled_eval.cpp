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
    // point simply gives whatever ef left in the work double.
    const int sch = diffsteps::scheme(difftype);
    deldif = diffsteps::base_step(sch, epsfcn);
    double f0 = zero, f1 = zero;
    if (sch == 1) {
      prob->ef(*this, xtr, &f0);
      for (int i = 1; i <= n; ++i) {
        const double v = xtr[i];
        const double s = diffsteps::step(sch, deldif, v, taubnd);
        xtr[i] = v >= zero ? v + s : v - s;  // away from zero
        prob->ef(*this, xtr, &f1);
        // Divided by the difference actually taken, not by s.
        grad[i] = (f1 - f0) / (xtr[i] - v);
        xtr[i] = v;
      }
    } else if (sch == 2) {
      for (int i = 1; i <= n; ++i) {
        const double v = xtr[i];
        const double s = diffsteps::step(sch, deldif, v, taubnd);
        xtr[i] = v + s;
        prob->ef(*this, xtr, &f0);
        xtr[i] = v - s;
        prob->ef(*this, xtr, &f1);
        grad[i] = (f0 - f1) / (two * s);
        xtr[i] = v;
      }
    } else {
      double fm[4], fp[4];  // values at v -/+ s, 2s, 4s in elements 1..3
      for (int i = 1; i <= n; ++i) {
        const double v = xtr[i];
        const double s = diffsteps::step(sch, deldif, v, taubnd);
        double sk = s;
        for (int l = 1; l <= 3; ++l) {
          xtr[i] = v - sk;
          prob->ef(*this, xtr, &fm[l]);
          xtr[i] = v + sk;
          prob->ef(*this, xtr, &fp[l]);
          sk = sk + sk;
        }
        xtr[i] = v;
        const double d1 = (fp[1] - fm[1]) / (two * s);
        const double d2 = (fp[2] - fm[2]) / (four * s);
        const double d4 = (fp[3] - fm[3]) / (8.0 * s);
        grad[i] = diffsteps::extrapolate(d1, d2, d4);
      }
    }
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

  // One evaluation of the listed constraints at xtr into vals.  The flags
  // of the listed constraints are cleared first, so only a failure at this
  // point counts; the first failing constraint in list order is fatal.
  // xtr[i] is put back to v before the report.
  auto eval = [&](double* vals, int i, double v) {
    for (int p = 1; p <= list[0]; ++p) escongrad_errloc[list[p]] = 0;
    prob->econ(*this, 2, list, xtr, vals, escongrad_errloc);
    for (int p = 1; p <= list[0]; ++p) {
      const int k = list[p];
      if (escongrad_errloc[k] != 0) {
        if (i > 0) xtr[i] = v;
        fatal(1,
              "kestrel: error in evaluating \n"
              "nonlinear user function %i \n"
              "during numerical differentiation \n",
              k);
      }
    }
  };

  const int sch = diffsteps::scheme(difftype);
  deldif = diffsteps::base_step(sch, epsfcn);
  if (sch == 1) {
    eval(escongrad_fhelp1, 0, zero);
    for (int i = 1; i <= n; ++i) {
      const double v = xtr[i];
      const double s = diffsteps::step(sch, deldif, v, taubnd);
      xtr[i] = v >= zero ? v + s : v - s;
      eval(escongrad_fhelp2, i, v);
      const double h = xtr[i] - v;
      for (int p = 1; p <= list[0]; ++p) {
        const int k = list[p];
        grad[i][shift + k] =
            (escongrad_fhelp2[k] - escongrad_fhelp1[k]) / h * xsc[i];
      }
      xtr[i] = v;
    }
  } else if (sch == 2) {
    for (int i = 1; i <= n; ++i) {
      const double v = xtr[i];
      const double s = diffsteps::step(sch, deldif, v, taubnd);
      xtr[i] = v + s;
      eval(escongrad_fhelp1, i, v);
      xtr[i] = v - s;
      eval(escongrad_fhelp2, i, v);
      xtr[i] = v;
      for (int p = 1; p <= list[0]; ++p) {
        const int k = list[p];
        grad[i][shift + k] =
            (escongrad_fhelp1[k] - escongrad_fhelp2[k]) / (two * s) * xsc[i];
      }
    }
  } else {
    double* const fh[7] = {nullptr,          escongrad_fhelp1, escongrad_fhelp2,
                           escongrad_fhelp3, escongrad_fhelp4, escongrad_fhelp5,
                           escongrad_fhelp6};
    for (int i = 1; i <= n; ++i) {
      const double v = xtr[i];
      const double s = diffsteps::step(sch, deldif, v, taubnd);
      double sk = s;
      for (int l = 1; l <= 5; l += 2) {
        xtr[i] = v - sk;
        eval(fh[l], i, v);
        xtr[i] = v + sk;
        eval(fh[l + 1], i, v);
        sk = sk + sk;
      }
      xtr[i] = v;
      for (int p = 1; p <= list[0]; ++p) {
        const int k = list[p];
        const double d1 = (escongrad_fhelp2[k] - escongrad_fhelp1[k]) / (two * s);
        const double d2 = (escongrad_fhelp4[k] - escongrad_fhelp3[k]) / (four * s);
        const double d4 = (escongrad_fhelp6[k] - escongrad_fhelp5[k]) / (8.0 * s);
        grad[i][shift + k] = diffsteps::extrapolate(d1, d2, d4) * xsc[i];
      }
    }
  }
}

}  // namespace rivulet
