// The problem interface of the optimizer: the ten callbacks through which the
// optimizer learns a problem's size, start point, bounds and parameters,
// evaluates its functions and hands back the solution.
//
// Every callback receives the optimizer state, so a problem can read and write
// the named state variables (dimensions, start point, bounds, parameters and,
// at the end, the solution).  All vectors are one-based.  The points handed
// to ef, egradf, econ, econgrad and (through xtr) eval_extern are in the
// problem's own, unscaled variables, and gradients are with respect to them;
// newx and solchk see the optimizer's scaled variables (the problem's
// variable i is xsc[i] times kestrel_x[i]).
#ifndef RIVULET_PROBLEM_H
#define RIVULET_PROBLEM_H

namespace rivulet {

class Optimizer;

class Problem {
 public:
  virtual ~Problem() = default;

  // Sets n, nlin, nonlin, iterma and nstep.
  virtual void user_init_size(Optimizer& s) = 0;
  // Sets the start point kestrel_x[1..n], the bounds low/up[1..nres], the
  // coefficients of linear constraint i in gres[1..n][i] and any parameters.
  virtual void user_init(Optimizer& s) = 0;
  // Called after start-up; may change parameters (not xsc, and taubnd must
  // stay positive).
  virtual void setup(Optimizer& s) = 0;
  // Objective value at x into *fx; may set s.ffuerr = 1 on failure.
  virtual void ef(Optimizer& s, double* x, double* fx) = 0;
  // Objective gradient at x into grad[1..n].
  virtual void egradf(Optimizer& s, double* x, double* grad) = 0;
  // Nonlinear constraint values: type 1 all of 1..nonlin, type 2 those in
  // liste[1..liste[0]]; value j into con[j], nonzero err[j] on failure.
  virtual void econ(Optimizer& s, int type, int* liste, double* x, double* con,
                    int* err) = 0;
  // Gradients of the listed nonlinear constraints: constraint k = liste[j]
  // into column k + shift of grad, rows 1..n.
  virtual void econgrad(Optimizer& s, int* liste, int shift, double* x,
                        double** grad) = 0;
  // Block evaluation at s.xtr: mode 1 values into fu, mode 2 also gradients
  // into fugrad.
  virtual void eval_extern(Optimizer& s, int mode) = 0;
  // Called at the start of every iteration but the first, with itstep the
  // number of the iteration just completed and x the current scaled point;
  // store nonzero into *cont to continue, zero to end the run (code 8).
  virtual void newx(Optimizer& s, double* x, double* u, int itstep,
                    double** accinf, int* cont) = 0;
  // Called once at the end of every run with the solution in the state
  // (kestrel_x scaled, multipliers u divided by scf).
  virtual void solchk(Optimizer& s) = 0;
};

}  // namespace rivulet

#endif
