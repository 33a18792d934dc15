// Test support for the evaluation layer: a problem whose objective and
// nonlinear constraints are given as plain functions of the problem's own
// variables and which records every point it is evaluated at, and an
// optimizer state sized and wired to it.
//
// The problem implements every evaluation path: ef/egradf/econ/econgrad
// and, for block mode, eval_extern, which fills fu (and, in mode 2, fugrad)
// from the same functions.
#ifndef RIVULET_TESTS_EVAL_SUPPORT_H
#define RIVULET_TESTS_EVAL_SUPPORT_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "state_support.h"

namespace evaltest {

using rivulet::FatalError;
using rivulet::Optimizer;

// A point as handed to a callback: elements 1..n of the one-based array.
using Point = std::vector<double>;

inline Point copy_point(const double* x, int n) {
  return Point(x + 1, x + 1 + n);
}

struct EvalProblem : rivulet::Problem {
  // Functions of the problem's variables y[1..n].
  std::function<double(const double* y)> f = [](const double*) { return 0.0; };
  std::function<void(const double* y, double* g)> fgrad;   // into g[1..n]
  std::function<double(int k, const double* y)> c = [](int, const double*) {
    return 0.0;
  };
  std::function<void(int k, const double* y, double* g)> cgrad;  // g[1..n]
  // Failure reports: ef sets ffuerr, econ sets a nonzero err[k].
  std::function<bool(const double* y)> f_fails;
  std::function<bool(int k, const double* y)> c_fails;
  // Called at the end of every eval_extern, e.g. to raise error flags.
  std::function<void(Optimizer&, int mode)> after_extern;

  int n_ef = 0, n_egradf = 0, n_econ = 0, n_econgrad = 0, n_extern = 0;
  std::vector<Point> ef_points, econ_points, extern_points;
  std::vector<int> econ_types, econ_counts, extern_modes;

  void clear_log() {
    n_ef = n_egradf = n_econ = n_econgrad = n_extern = 0;
    ef_points.clear();
    econ_points.clear();
    extern_points.clear();
    econ_types.clear();
    econ_counts.clear();
    extern_modes.clear();
  }

  void user_init_size(Optimizer&) override {}
  void user_init(Optimizer&) override {}
  void setup(Optimizer&) override {}
  void ef(Optimizer& s, double* x, double* fx) override {
    ++n_ef;
    ef_points.push_back(copy_point(x, s.n));
    *fx = f(x);
    if (f_fails && f_fails(x)) s.ffuerr = 1;
  }
  void egradf(Optimizer&, double* x, double* grad) override {
    ++n_egradf;
    if (fgrad) fgrad(x, grad);
  }
  void econ(Optimizer& s, int type, int* liste, double* x, double* con,
            int* err) override {
    ++n_econ;
    econ_points.push_back(copy_point(x, s.n));
    econ_types.push_back(type);
    econ_counts.push_back(liste[0]);
    auto one = [&](int k) {
      con[k] = c(k, x);
      err[k] = (c_fails && c_fails(k, x)) ? 1 : 0;
    };
    if (type == 1)
      for (int k = 1; k <= s.nonlin; ++k) one(k);
    else
      for (int p = 1; p <= liste[0]; ++p) one(liste[p]);
  }
  void econgrad(Optimizer& s, int* liste, int shift, double* x,
                double** grad) override {
    ++n_econgrad;
    std::vector<double> g(static_cast<size_t>(s.n) + 1, 0.0);
    for (int p = 1; p <= liste[0]; ++p) {
      const int k = liste[p];
      if (cgrad) cgrad(k, x, g.data());
      for (int i = 1; i <= s.n; ++i) grad[i][k + shift] = g[i];
    }
  }
  void eval_extern(Optimizer& s, int mode) override {
    ++n_extern;
    extern_modes.push_back(mode);
    extern_points.push_back(copy_point(s.xtr, s.n));
    s.fu[0] = f(s.xtr);
    for (int k = 1; k <= s.nonlin; ++k) s.fu[k] = c(k, s.xtr);
    if (mode == 2) {
      std::vector<double> g(static_cast<size_t>(s.n) + 1, 0.0);
      if (fgrad) fgrad(s.xtr, g.data());
      for (int i = 1; i <= s.n; ++i) s.fugrad[i][0] = g[i];
      for (int k = 1; k <= s.nonlin; ++k) {
        if (cgrad) cgrad(k, s.xtr, g.data());
        for (int i = 1; i <= s.n; ++i) s.fugrad[i][k] = g[i];
      }
    }
    if (after_extern) after_extern(s, mode);
  }
  void newx(Optimizer&, double*, double*, int, double**, int* cont) override {
    *cont = 1;
  }
  void solchk(Optimizer&) override {}
};

// An optimizer state with the arrays of the given dimensions, the driver's
// defaults for the evaluation layer (xsc = 1, analytic gradients), captured
// console sinks and an EvalProblem as the problem of the run.
struct EvalState : statetest::SizedState {
  EvalProblem p;

  EvalState(int n, int nlin, int nonlin, int nstep = 20) {
    resize(n, nlin, nonlin, nstep);
  }
  // Frees the arrays of the previous dimensions (if any) and allocates
  // those of the new ones, as two consecutive runs would.
  void resize(int n, int nlin, int nonlin, int nstep = 20) {
    if (s.kestrel_x.allocated()) s.global_mem_free();
    statetest::size_state(s, n, nlin, nonlin, nstep, /*iterma=*/10);
    for (int i = 1; i <= n; ++i) s.xsc[i] = 1.0;
    for (int j = 1; j <= nlin + nonlin; ++j) s.gresn[j] = 1.0;
    s.analyt = 1;
    s.difftype = 3;
    s.epsfcn = 1e-16;
    s.taubnd = 1.0;
    s.bloc = 0;
    s.valid = 0;
    s.epsmac = 0x1p-52;
    s.prob = &p;
  }
};

// Runs f, which must end in a FatalError, and returns it.
template <class F>
FatalError expect_fatal(F&& f) {
  try {
    f();
  } catch (const FatalError& e) {
    return e;
  }
  ADD_FAILURE() << "no FatalError";
  return FatalError(0, "");
}

}  // namespace evaltest

#endif
