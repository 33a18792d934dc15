// The state of the kestrel optimizer.
//
// One Optimizer object holds every variable of an optimizer run under its
// name, the work arrays of the single procedures, and the procedures
// themselves as member functions (one source file per procedure family, in
// the folder of its subsystem).  Two Optimizer objects are independent, so
// several optimizers can live in one process; one object runs one problem at
// a time.
//
// Arrays are one-based: element 0 exists and is used only where the owning
// procedure says so (lists keep their count there); two-dimensional arrays
// index as m[i][j], row i, column j.  Arrays are allocated and zero-filled at
// the start of every run by global_mem_malloc and released at its end by
// global_mem_free; scalars keep their values between runs (and are set again
// before they are used: a run gives the same results on a fresh object).
//
// This header is the contract between the optimizer and its problems.  Each
// state variable has one comment line: its meaning, then in brackets who may
// set it and whether its name is the algorithm's (fixed by the method's
// description, and so by the problems that read or write it) or the
// developers' own.  Who may set it:
//   user_init_size  the dimensions, before anything is allocated;
//   driver          defaults set before user_init; "user_init may set" means
//                   a problem's value there is kept;
//   start-up        reset after user_init on every run; a problem that wants
//                   another value sets it in setup;
//   the run         computed by the iteration; read-only for problems
//                   (newx and solchk read it);
//   scratch         work storage of one procedure.
//
// Warm start.  With cold = 0 set in user_init, start-up keeps the Hessian
// factor a, its reference diagonal diag0, the scale matsc and the penalty
// weights w that user_init pre-filled (the arrays are zero after
// allocation, so a warm start must fill a and diag0 completely; a zero
// diagonal of a is not allowed).  Everything else is reset as on a cold
// start; the multipliers u always start at 0.
#ifndef RIVULET_KESTREL_STATE_H
#define RIVULET_KESTREL_STATE_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

#include "arrays.h"
#include "console.h"
#include "fatal.h"
#include "problem.h"

namespace rivulet {

// The columns of the accounting table accinf, one row per iteration (row 0
// and column 0 unused; columns 1 to 32 are cleared at the start of an
// iteration).  The names are the labels of the final report's table, which
// prints every column but 12 and 15; the numbering is the algorithm's.
namespace acc {
enum Column : int {
  step = 1,      // iteration number
  fx = 2,        // objective value
  scf = 3,       // objective scaling
  psi = 4,       // weighted violation
  ups = 5,       // violation upsi
  del = 6,       // final activity threshold of the iteration
  b20 = 7,       // norm of the reduced gradient (b2n0)
  b2n = 8,       // norm of the Lagrangian gradient / scf (-1: not known)
  nr = 9,        // sides in the working set
  si = 10,       // kind of step: -1 projected, 1 full regularised QP
  u_minus = 11,  // always 0
  c_r = 13,      // condition estimate of the active gradients
  c_d = 14,      // condition estimate of the Hessian factor
  scf0 = 15,     // step scaling of the projected step (not printed)
  xn = 16,       // norm of x
  dn = 17,       // norm of the direction
  pha = 18,      // phase
  cl = 19,       // clow
  skm = 20,      // largest penalty weight
  sig = 21,      // step size
  cf_plus = 22,  // cfincr
  dir = 23,      // directional derivative
  dsc = 24,      // dscal
  cos = 25,      // cosphi
  vio = 26,      // entries of violis
  upd = 27,      // kind of update: 0 none, 1 Pantoja-Mayne, 2 BFGS, 3 damped, -1 reset
  tk = 28,       // the update's first parameter
  xsi = 29,      // the update's second parameter
  qpt = 30,      // termination indicator of the full QP
  tqp = 31,      // tauqp
  sla = 32,      // violation before the full QP, then the sum of its slacks
  last = 32,     // the last column
  columns = 33,  // columns of a row, 0 included
};
}  // namespace acc

class Optimizer {
 public:
  Optimizer();
  ~Optimizer();
  Optimizer(const Optimizer&) = delete;
  Optimizer& operator=(const Optimizer&) = delete;

  // ---------------------------------------------------------------------
  // Named constants.
  // ---------------------------------------------------------------------
  static constexpr double zero = 0.0;
  static constexpr double one = 1.0;
  static constexpr double two = 2.0;
  static constexpr double three = 3.0;
  static constexpr double four = 4.0;
  static constexpr double five = 5.0;
  static constexpr double six = 6.0;
  static constexpr double seven = 7.0;
  static constexpr double tp1 = 10.0;
  static constexpr double tp2 = 100.0;
  static constexpr double tp3 = 1000.0;
  static constexpr double tp4 = 10000.0;
  static constexpr double p2 = 0.2;
  static constexpr double p4 = 0.4;
  static constexpr double p5 = 0.5;
  static constexpr double p7 = 0.7;
  static constexpr double p8 = 0.8;
  static constexpr double p9 = 0.9;
  static constexpr double c45 = 45.0;
  static constexpr double onep3 = 1.3;
  static constexpr double onep5 = 1.5;
  static constexpr double twom2 = 0.25;
  static constexpr double twop4 = 16.0;
  static constexpr double twop11 = 2048.0;
  static constexpr double tm1 = 0.1;
  static constexpr double tm2 = 0.01;
  static constexpr double tm3 = 0.001;
  static constexpr double tm4 = 1e-4;
  static constexpr double tm5 = 1e-5;
  static constexpr double tm6 = 1e-6;
  static constexpr double tm7 = 1e-7;
  static constexpr double tm8 = 1e-8;
  static constexpr double tm9 = 1e-9;
  static constexpr double tm10 = 1e-10;
  static constexpr double tm12 = 1e-12;

  // The optimizer's infinity: a bound of this magnitude or more is no
  // bound (the default of big).  Hosts that translate absent bounds use it.
  static constexpr double infinity = 1e20;

  // The numbering of sides: restriction i has its lower side 2i-1 (value
  // minus lower bound; the only side of an equality) and its upper side 2i
  // (upper bound minus value).
  static constexpr int lower_side(int i) { return 2 * i - 1; }
  static constexpr int upper_side(int i) { return 2 * i; }
  static constexpr int restriction_of(int side) { return (side + 1) / 2; }

  // Capacity of name, including the terminating zero.
  static constexpr int name_capacity = 256;

  // ---------------------------------------------------------------------
  // Dimensions.
  // ---------------------------------------------------------------------
  // n: number of variables [user_init_size; algorithm's name]
  int n = 0;
  // nlin: number of linear general constraints [user_init_size; algorithm's name]
  int nlin = 0;
  // nonlin: number of nonlinear general constraints [user_init_size; algorithm's name]
  int nonlin = 0;
  // nres: number of restrictions [driver, derived; fixed for the run; algorithm's name]
  int nres = 0;
  // ndualm: size bound of the dual QP's vectors [driver, derived; fixed for the run;
  //   algorithm's name]
  int ndualm = 0;
  // mdualm: size bound of the dual QP's constraint arrays [driver, derived; fixed for the run;
  //   algorithm's name]
  int mdualm = 0;
  // iterma: largest number of iterations; also the last row of accinf [user_init_size;
  //   algorithm's name]
  int iterma = 0;
  // nstep: largest number of trial step sizes in one step-size search [user_init_size;
  //   algorithm's name]
  int nstep = 0;

  // ---------------------------------------------------------------------
  // Problem data, bounds and scaling.
  // ---------------------------------------------------------------------
  // kestrel_x: the current point in scaled variables; holds the solution at the end of a run
  //   [user_init; the run; algorithm's name]
  DVec kestrel_x;
  // low: lower bound of each restriction (problem variables); low == up marks an equality
  //   [user_init; the run; algorithm's name]
  DVec low;
  // up: upper bound of each restriction (problem variables); magnitude big or more: absent
  //   [user_init; the run; algorithm's name]
  DVec up;
  // ug: lower bounds of the variables in scaled variables [driver; the run; algorithm's name]
  DVec ug;
  // og: upper bounds of the variables in scaled variables [driver; the run; algorithm's name]
  DVec og;
  // llow: variable i has a lower bound (low[i] > -big) [driver; the run; algorithm's name]
  LVec llow;
  // lup: variable i has an upper bound (up[i] < big) [driver; the run; algorithm's name]
  LVec lup;
  // big: the value that stands for an infinite bound [driver default; user_init may set;
  //   algorithm's name]
  double big = infinity;
  // xsc: scale factor of each variable; never 0; setup must not change it [driver default;
  //   user_init may set; algorithm's name]
  DVec xsc;
  // xtr: the point in the problem's own variables as last handed to a callback [driver; the
  //   run; algorithm's name]
  DVec xtr;
  // xst: the corrected start point in the problem's own variables (for the final report)
  //   [driver; the run; algorithm's name]
  DVec xst;
  // gres: gradients of the general constraints with respect to the scaled variables, column j
  //   for constraint j; row 0 holds the sign of the active side of constraint j (+1 lower side
  //   or equality, -1 upper side) [user_init; algorithm's name]
  DMat gres;
  // gresn: max(1, Euclidean norm of column j of gres), the scale of general constraint j
  //   [driver; the run; algorithm's name]
  DVec gresn;
  // name: the problem's name; its first word names the two output files [driver default;
  //   user_init may set; algorithm's name]
  char name[name_capacity] = {0};

  // ---------------------------------------------------------------------
  // Point, direction and function values.
  // ---------------------------------------------------------------------
  // fx: objective at the current point [the run; algorithm's name]
  double fx = 0;
  // fx0: objective before the last accepted step [the run; algorithm's name]
  double fx0 = 0;
  // fx1: objective at the trial point [the run; algorithm's name]
  double fx1 = 0;
  // fxst: objective where the current phase began [the run; algorithm's name]
  double fxst = 0;
  // kestrel_fmin: objective at the best extrapolated trial point [the run; algorithm's name]
  double kestrel_fmin = 0;
  // gradf: objective gradient with respect to the scaled variables at the current point [the
  //   run; algorithm's name]
  DVec gradf;
  // gfn: Euclidean norm of gradf [the run; algorithm's name]
  double gfn = 0;
  // x0: point before the last accepted step [the run; algorithm's name]
  DVec x0;
  // x1: trial point [the run; algorithm's name]
  DVec x1;
  // xmin: best extrapolated trial point [the run; algorithm's name]
  DVec xmin;
  // difx: change of the point in the last accepted step [the run; algorithm's name]
  DVec difx;
  // d: search direction [the run; algorithm's name]
  DVec d;
  // d0: direction of the previous step [the run; algorithm's name]
  DVec d0;
  // dd: second-order correction [the run; algorithm's name]
  DVec dd;
  // xnorm: norm of kestrel_x [the run; algorithm's name]
  double xnorm = 0;
  // x0norm: norm of x0 [the run; algorithm's name]
  double x0norm = 0;
  // ddnorm: norm of d [the run; algorithm's name]
  double ddnorm = 0;
  // d0norm: norm of d0 [the run; algorithm's name]
  double d0norm = 0;
  // dscal: factor by which d was shortened to the trust bound [the run; algorithm's name]
  double dscal = 0;
  // cosphi: cosine of the angle between d and d0 [the run; algorithm's name]
  double cosphi = 0;
  // res: side residuals at the current point (a side holds when >= 0) [the run; algorithm's
  //   name]
  DVec res;
  // res0: side residuals before the working-set rebuild [the run; algorithm's name]
  DVec res0;
  // res1: side residuals at the trial point [the run; algorithm's name]
  DVec res1;
  // resst: side residuals where the current phase began [the run; algorithm's name]
  DVec resst;
  // resmin: side residuals at the best extrapolated trial point [the run; algorithm's name]
  DVec resmin;
  // upsi: unweighted violation at the current point [the run; algorithm's name]
  double upsi = 0;
  // upsi0: unweighted violation at the previous point [the run; algorithm's name]
  double upsi0 = 0;
  // upsi1: unweighted violation at the trial point [the run; algorithm's name]
  double upsi1 = 0;
  // upsist: unweighted violation at the phase start [the run; algorithm's name]
  double upsist = 0;
  // upsim: unweighted violation at the best extrapolated point [the run; algorithm's name]
  double upsim = 0;
  // psi: weighted violation (weights w) at the current point [the run; algorithm's name]
  double psi = 0;
  // psi0: weighted violation at the previous point [the run; algorithm's name]
  double psi0 = 0;
  // psi1: weighted violation at the trial point [the run; algorithm's name]
  double psi1 = 0;
  // psist: weighted violation at the phase start [the run; algorithm's name]
  double psist = 0;
  // psimin: weighted violation at the best extrapolated point [the run; algorithm's name]
  double psimin = 0;
  // phi: penalty function scf*f + psi at the current point [the run; algorithm's name]
  double phi = 0;
  // phi1: penalty function at the trial point [the run; algorithm's name]
  double phi1 = 0;
  // phimin: penalty function at the best extrapolated point [the run; algorithm's name]
  double phimin = 0;
  // infeas: remaining infeasibility returned by the QP (sum of its slacks) [the run;
  //   algorithm's name]
  double infeas = 0;

  // ---------------------------------------------------------------------
  // Step-size search.
  // ---------------------------------------------------------------------
  // sig: step size of the current trial or accepted step (0 after a failed search) [the run;
  //   algorithm's name]
  double sig = 0;
  // sig0: step size of the previous step [the run; algorithm's name]
  double sig0 = 0;
  // sigmin: step size of the best extrapolated trial point [the run; algorithm's name]
  double sigmin = 0;
  // stmaxl: largest step size before every moving variable has reached its bound [the run;
  //   algorithm's name]
  double stmaxl = 0;
  // dirder: directional derivative of the penalty function along d [the run; algorithm's name]
  double dirder = 0;
  // stptrm: outcome of the last step decision and search: 1.0 success, -1.0 failure, -2.0 no
  //   search because d is not a descent direction [the run; algorithm's name]
  double stptrm = 0;
  // cfincr: number of objective evaluations in the last search [the run; algorithm's name]
  int cfincr = 0;

  // ---------------------------------------------------------------------
  // Working set and factorisation.
  // ---------------------------------------------------------------------
  // aalist: the working set: active sides (2i-1 or 2i), equalities ahead of inequalities
  //   at the start of a run and in the order of the restrictions after each step (the
  //   QP orders its slacks equalities first itself, o8qpdu_slack_side);
  //   element 0 = nr [the run; algorithm's name]
  IVec aalist;
  // alist: active general constraints, by constraint number j [the run; algorithm's name]
  IVec alist;
  // clist: nonlinear constraints (numbered 1..nonlin) whose values and gradients are needed
  //   now [the run; algorithm's name]
  IVec clist;
  // o8bind: side j is binding now [the run; algorithm's name]
  IVec o8bind;
  // o8bind0: side j was binding after the previous accepted step [the run; algorithm's name]
  IVec o8bind0;
  // nr: number of sides in the working set [the run; algorithm's name]
  int nr = 0;
  // rank: numerical rank of the active gradients [the run; algorithm's name]
  int rank = 0;
  // perm: permutation of the variables used for the QR [the run; algorithm's name]
  IVec perm;
  // perm1: permutation recommended for the next QR [the run; algorithm's name]
  IVec perm1;
  // colno: column interchanges of the QR ; constraint numbers of the equalities found by the
  //   elimination [the run; algorithm's name]
  IVec colno;
  // qr: Householder vectors and the strict upper triangle of R [the run; algorithm's name]
  DMat qr;
  // betaq: Householder factors of the QR [the run; algorithm's name]
  DVec betaq;
  // diag: diagonal of the QR triangle [the run; algorithm's name]
  DVec diag;
  // cscal: column scale factors of the QR [the run; algorithm's name]
  DVec cscal;
  // colle: squared remaining column lengths of the QR [the run; algorithm's name]
  DVec colle;
  // violis: sides newly violated by the trial points of the last search [the run; algorithm's
  //   name]
  IVec violis;
  // eqres: the working set equals that of the previous iteration [the run; algorithm's name]
  int eqres = 0;
  // del: current activity threshold [the run; algorithm's name]
  double del = 0;
  // del0: upper bound of the activity threshold (limited by the narrowest range; tau0/2 when
  //   0) [user_init; driver and start-up adjust it; algorithm's name]
  double del0 = 0;
  // del01: activity threshold of the first iteration (del0/10) [the run; algorithm's name]
  double del01 = 0;
  // delmin: smallest activity threshold [the run; algorithm's name]
  double delmin = 0;

  // ---------------------------------------------------------------------
  // Multipliers and penalty.
  // ---------------------------------------------------------------------
  // u: multiplier estimate of each side (0 outside the working set); divided by scf at the end
  //   [the run; algorithm's name]
  DVec u;
  // u0: the previous multiplier estimate [the run; algorithm's name]
  DVec u0;
  // yu: least-squares multipliers on the working set [the run; algorithm's name]
  DVec yu;
  // slack: QP slack of each active side (0 for inactive sides) [the run; algorithm's name]
  DVec slack;
  // w: penalty weight of each side (1 after a cold start) [start-up when cold, else user_init
  //   (warm start); the run; algorithm's name]
  DVec w;
  // w1: proposed new penalty weights [the run; algorithm's name]
  DVec w1;
  // scf: objective scaling factor (0 in the restoration phase) [start-up; the run; algorithm's
  //   name]
  double scf = 1;
  // scf0: step scaling of the projected step, or the factor of a rescaling [start-up; the run;
  //   algorithm's name]
  double scf0 = 1;
  // scfmax: bound of the objective scaling [start-up; the run; algorithm's name]
  double scfmax = 10000;
  // eta: required decrease of the penalty function per weight decrease [start-up; the run;
  //   algorithm's name]
  double eta = 0;
  // level: a related decrease level [start-up; the run; algorithm's name]
  double level = 1;
  // clow: number of weight decreases and objective rescalings so far (start-up: 1) [start-up;
  //   the run; algorithm's name]
  int clow = 1;
  // lastch: iteration of the last change of a weight [start-up; the run; algorithm's name]
  int lastch = 0;
  // lastdw: iteration of the last decrease of a weight [start-up; the run; algorithm's name]
  int lastdw = 0;
  // lastup: iteration of the last increase of a weight [start-up; the run; algorithm's name]
  int lastup = 0;
  // ny: factor of new weights: a weight must reach ny*|u| + tau [start-up; the run;
  //   algorithm's name]
  double ny = 2;
  // tau: margin of new weights [start-up; the run; algorithm's name]
  double tau = 0.1;
  // tauqp: weight of the QP slacks [start-up; the run; algorithm's name]
  double tauqp = 1;
  // taufac: growth factor of tauqp [start-up; the run; algorithm's name]
  double taufac = 10;
  // taumax: bound of tauqp [start-up; the run; algorithm's name]
  double taumax = 1e8;
  // b2n: norm of the gradient of the Lagrangian divided by scf (-1 when not known) [the run;
  //   algorithm's name]
  double b2n = 0;
  // b2n0: norm of the reduced gradient of the projected step [the run; algorithm's name]
  double b2n0 = 0;

  // ---------------------------------------------------------------------
  // Hessian factor.
  // ---------------------------------------------------------------------
  // a: upper-triangular factor R of the quasi-Newton matrix R^T R (start-up: identity on a
  //   cold start) [start-up when cold, else user_init (warm start); the run; algorithm's name]
  DMat a;
  // diag0: reference diagonal of a reset factor (start-up: 1) [start-up when cold, else
  //   user_init (warm start); the run; algorithm's name]
  DVec diag0;
  // matsc: scale of a reset factor (start-up: 1) [start-up when cold, else user_init (warm
  //   start); the run; algorithm's name]
  double matsc = 1;
  // qgf: transformed gradient of the projected step [the run; algorithm's name]
  DVec qgf;
  // gphi0: gradient of the Lagrangian at the previous point [the run; algorithm's name]
  DVec gphi0;
  // gphi1: gradient of the Lagrangian at the new point [the run; algorithm's name]
  DVec gphi1;

  // ---------------------------------------------------------------------
  // Evaluation bookkeeping.
  // ---------------------------------------------------------------------
  // icf: objective evaluations [start-up; the run; algorithm's name]
  int icf = 0;
  // icgf: objective-gradient evaluations [start-up; the run; algorithm's name]
  int icgf = 0;
  // cres: evaluations of general constraint j [start-up; the run; algorithm's name]
  IVec cres;
  // cgres: gradient evaluations of general constraint j [start-up; the run; algorithm's name]
  IVec cgres;
  // val: element 0: the objective gradient at the current point is known; element j: the
  //   gradient of constraint j is known (linear constraints: always, driver) [driver default;
  //   user_init may set; algorithm's name]
  LVec val;
  // ffuerr: set by ef when it fails to evaluate the objective [the problem callbacks;
  //   algorithm's name]
  int ffuerr = 0;
  // confuerr: set when the evaluation of nonlinear constraint j fails [the problem callbacks;
  //   algorithm's name]
  LVec confuerr;
  // bloc: the problem evaluates in blocks through eval_extern [driver default; user_init may
  //   set; algorithm's name]
  int bloc = 0;
  // valid: fu and fugrad belong to the point in xtr [driver default; user_init may set;
  //   algorithm's name]
  int valid = 0;
  // fu: block values: element 0 the objective, j the nonlinear constraint j [the run;
  //   algorithm's name]
  DVec fu;
  // fugrad: block gradients: column 0 the objective, j the nonlinear constraint j [the run;
  //   algorithm's name]
  DMat fugrad;
  // fud: function values at the difference points of the block mode, row 0 the objective [the
  //   run; algorithm's name]
  DMat fud;
  // analyt: gradients are analytic (egradf, econgrad); 0: finite differences [driver default;
  //   user_init may set; algorithm's name]
  int analyt = 1;
  // difftype: difference scheme 1 (forward), 2 (central) or 3 (sixth order); other values act
  //   as 3 [driver default; user_init may set; algorithm's name]
  int difftype = 3;
  // epsfcn: relative accuracy of the function values (sets the difference step) [driver
  //   default; user_init may set; algorithm's name]
  double epsfcn = 1e-16;
  // deldif: base step of the latest difference gradient [the run; algorithm's name]
  double deldif = 0;
  // taubnd: largest distance of a difference point from the current point in any coordinate of
  //   the problem's variables; must be > 0 [driver default; user_init may set; algorithm's name]
  double taubnd = 1.0;
  // epsdif: expected relative accuracy of the gradients [driver default; user_init may set;
  //   algorithm's name]
  double epsdif = 1e-8;
  // diff_in_bounds: 1: difference points stay within the variable bounds (see
  //   evaluation/difference_steps.h); 0: the optimizer's own placement [driver default;
  //   user_init may set; own name]
  int diff_in_bounds = 0;
  // fusave: copy of the block values at the base point of a block difference gradient, sized
  //   by user_eval [scratch; own name]
  DVec fusave;

  // ---------------------------------------------------------------------
  // Parameters and tolerances.
  // ---------------------------------------------------------------------
  // epsmac: machine precision [start-up; setup to change; algorithm's name]
  double epsmac = 0;
  // tolmac: smallest positive double found by repeated division [start-up; setup to change;
  //   algorithm's name]
  double tolmac = 0;
  // epsx: termination tolerance of the optimality tests [start-up; setup to change;
  //   algorithm's name]
  double epsx = 1e-5;
  // tau0: largest admissible unweighted violation; a start point violating more begins in the
  //   restoration phase [user_init; start-up when left 0; algorithm's name]
  double tau0 = 0;
  // sigsm: smallest step size [start-up; setup to change; algorithm's name]
  double sigsm = 0;
  // sigla: largest step size [start-up; setup to change; algorithm's name]
  double sigla = 2048;
  // bbeta: trust bound factor: a direction is shortened to bbeta*(xnorm + 1) [start-up; setup
  //   to change; algorithm's name]
  double bbeta = 4;
  // delta: acceptance parameter of the step-size search [start-up; setup to change;
  //   algorithm's name]
  double delta = 0.001;
  // delta1: second acceptance parameter (also of the QP exit) [start-up; setup to change;
  //   algorithm's name]
  double delta1 = 0.9;
  // theta: extrapolation parameter of the step-size search [start-up; setup to change;
  //   algorithm's name]
  double theta = 0.9;
  // smalld: relative size of a small direction [start-up; setup to change; algorithm's name]
  double smalld = 0.1;
  // smallw: threshold of a negligible multiplier [start-up; setup to change; algorithm's name]
  double smallw = 0;
  // rho: rank threshold of the QR [start-up; setup to change; algorithm's name]
  double rho = 1e-6;
  // rho1: lower limit of curvature and condition ratios in the update [start-up; setup to
  //   change; algorithm's name]
  double rho1 = 1e-10;
  // c1d: factor of the multiplier-sign test of the working set [start-up; setup to change;
  //   algorithm's name]
  double c1d = 0.01;
  // nreset: limit of consecutive poor updates before the Hessian factor is reset [driver, then
  //   start-up; setup to change; algorithm's name]
  int nreset = 0;

  // ---------------------------------------------------------------------
  // Control, output and files.
  // ---------------------------------------------------------------------
  // itstep: number of the current iteration, 1-based [the run; algorithm's name]
  int itstep = 0;
  // optite: termination code, a whole number [the run; algorithm's name]
  float optite = 0;
  // phase: -1 restoration phase (objective ignored, scf = 0); 0 normal; 1 stable working set;
  //   2 close to a solution [the run; algorithm's name]
  int phase = 0;
  // ident: the current iteration is being repeated after a restart [the run; algorithm's name]
  int ident = 0;
  // singul: the current iteration went to the full QP [the run; algorithm's name]
  int singul = 0;
  // corr: the start point had to be corrected to fit the bounds [driver; the run; algorithm's
  //   name]
  int corr = 0;
  // cold: reset Hessian factor and penalty weights at start-up [driver default; user_init may
  //   set; algorithm's name]
  int cold = 1;
  // silent: no files, no messages, no trace, no report [driver default; user_init may set;
  //   algorithm's name]
  int silent = 0;
  // intakt: copy trace blocks and the final report to standard output [driver default;
  //   user_init may set; algorithm's name]
  int intakt = 0;
  // te0: one summary line per iteration [driver default; user_init may set; algorithm's name]
  int te0 = 1;
  // te1: print the accounting table in the final report (always after a failure) [driver
  //   default; user_init may set; algorithm's name]
  int te1 = 0;
  // te2: write trace blocks [driver default; user_init may set; algorithm's name]
  int te2 = 0;
  // te3: add matrices and gradients to the trace; cleared by the iteration when n or nres
  //   exceeds 100 [driver default; user_init may set; algorithm's name]
  int te3 = 0;
  // prou: protocol file, open for writing unless silent [driver; algorithm's name]
  std::FILE* prou = nullptr;
  // meu: message file, open for writing unless silent [driver; algorithm's name]
  std::FILE* meu = nullptr;
  // file_dir: directory of the message and protocol files ("": the working directory)
  //   [driver default; user_init may set; own name]
  std::string file_dir;
  // runtim: processor time of elimination and iteration, in seconds [driver; the run;
  //   algorithm's name]
  float runtim = 0;
  // accinf: accounting table, one row per iteration (below) [the run; algorithm's name]
  DMat accinf;

  // ---------------------------------------------------------------------
  // Module variables of the main iteration.
  // ---------------------------------------------------------------------
  // ftol: relative tolerance of the objective change in the progress tests [the run;
  //   algorithm's name]
  double ftol = 0;
  // nsmall: consecutive iterations with small changes, for code 4 from the working set [the
  //   run; algorithm's name]
  int nsmall = 0;
  // nstuck: consecutive iterations without change of the penalty function, for code 7 [the
  //   run; algorithm's name]
  int nstuck = 0;
  // nxfix: consecutive accepted steps that did not move x measurably, for code 5 [the run;
  //   algorithm's name]
  int nxfix = 0;
  // nsmallstep: consecutive small steps, for the reset of the Hessian factor [the run;
  //   algorithm's name]
  int nsmallstep = 0;
  // nupdkind1: consecutive updates of the Pantoja-Mayne kind, for the reset of the factor [the
  //   run; algorithm's name]
  int nupdkind1 = 0;
  // qpretry: the full QP failed once in this iteration [the run; algorithm's name]
  int qpretry = 0;
  // nrsave: length of the working set at the start of the iteration, for a restart [the run;
  //   algorithm's name]
  int nrsave = 0;
  // delsave: activity threshold at the start of the iteration [the run; algorithm's name]
  double delsave = 0;
  // levelset: the decrease level of the penalty function was set [the run; algorithm's name]
  int levelset = 0;
  // stopflag: the continue flag newx returned [the run; algorithm's name]
  int stopflag = 0;
  // qpterm: termination code of the dual QP: 1 solved, -1 no descent direction at tauqp max,
  //   -2 infinite step, -3 stall or step limit [the run; algorithm's name]
  int qpterm = 0;
  // umin: smallest scaled multiplier of an inequality in the working set (at most 0) [the run;
  //   algorithm's name]
  double umin = 0;
  // complvio: violation of complementarity by the multipliers [the run; algorithm's name]
  double complvio = 0;
  // delext: enlarged activity threshold of the working-set extension [the run; algorithm's
  //   name]
  double delext = 0;
  // nrbase: length of the working set before its extension [the run; algorithm's name]
  int nrbase = 0;
  // vioscal: sum of the scaled constraint violations [the run; algorithm's name]
  double vioscal = 0;
  // nalsave: length of alist at the start of the iteration, restored with nrsave [the run; own
  //   name]
  int nalsave = 0;

  // ---------------------------------------------------------------------
  // Module variables of the dual QP solver.
  // ---------------------------------------------------------------------
  // qpnvar: variables of the extended QP (slacks and d) [the run; algorithm's name]
  int qpnvar = 0;
  // qpneq: equalities of the extended QP [the run; algorithm's name]
  int qpneq = 0;
  // qpnineq: inequalities of the extended QP (slack bounds and linearised inequalities) [the
  //   run; algorithm's name]
  int qpnineq = 0;
  // qpnact: constraints in the QP working set [the run; algorithm's name]
  int qpnact = 0;
  // qprmax: largest |R_kk| of the QP working-set factor [the run; algorithm's name]
  double qprmax = 1;
  // qprmin: smallest |R_kk| of the QP working-set factor [the run; algorithm's name]
  double qprmin = 1;
  // qpstallmax: limit of consecutive QP steps without increase (nres, set after start-up)
  //   [driver after start-up; algorithm's name]
  int qpstallmax = 0;
  // qpdegcon: the constraint of the last degenerate QP addition (message 19) [the run;
  //   algorithm's name]
  int qpdegcon = 0;
  // qpdegrii: the length of its normal outside the working set [the run; algorithm's name]
  double qpdegrii = 0;
  // qpdegnact: the QP working-set size at that addition [the run; algorithm's name]
  int qpdegnact = 0;
  // qpdegviol: its violation when chosen [the run; algorithm's name]
  double qpdegviol = 0;
  // qpnormal: normal of the constraint entering the QP working set [scratch; algorithm's name]
  DVec qpnormal;
  // qpjmat: J with J J^T = G^-1 of the extended QP, rotated with the working set [scratch;
  //   algorithm's name]
  DMat qpjmat;
  // qpjtn: J^T times the entering normal [scratch; algorithm's name]
  DVec qpjtn;
  // qprmat: upper-triangular R with J^T N = (R over 0) for the working-set normals [scratch;
  //   algorithm's name]
  DMat qprmat;
  // qpdual: multipliers of the QP working set [the run; algorithm's name]
  DVec qpdual;
  // qpdualtry: trial multipliers during a QP step, the entering one last [scratch; algorithm's
  //   name]
  DVec qpdualtry;
  // qpdegset: the QP working set at the last degenerate addition [the run; algorithm's name]
  IVec qpdegset;
  // The developers' own intermediate values of one QP call, passed between
  // the QP's helpers (setup, solve, results, exit); nothing else reads them.
  struct QpRun {
    double eps = 0;          // zero tolerance of the call (eps_QP)
    double condh = 0;        // condition estimate of the Hessian factor (kappa_H)
    double jslack = 0;       // 1/sqrt(sigma), J's value on the slack diagonal
    double f = 0, fmax = 0;  // QP objective as tracked, and its largest value
    int stall = 0;           // consecutive steps without increase
    long long step_limit = 0;  // step limit of a solve, set by o8qpdu_setup
  } qprun;

  // ---------------------------------------------------------------------
  // Work arrays of single procedures.
  // ---------------------------------------------------------------------
  DVec o8bfgs_dg, o8bfgs_adx, o8bfgs_ltdx, o8bfgs_gtdx, o8bfgs_updx,
      o8bfgs_updz;
  DVec o8upd_sdiag, o8upd_rn1, o8upd_w;
  DVec o8opti_qtx, o8opti_yy, o8opti_yx, o8opti_trvec, o8opti_con;
  IVec o8opti_delist, o8opti_bindba;
  DVec o8eval_con;
  DVec o8unim_step;
  DVec o8dec_qri, o8dec_qri0;
  DVec o8elim_qri, o8elim_y, o8elim_rhsscal;
  IVec o8elim_col;
  DVec o8sol_xl;
  DVec o8qpdu_g0, o8qpdu_ci0, o8qpdu_cii, o8qpdu_cei, o8qpdu_xd, o8qpdu_s,
      o8qpdu_z, o8qpdu_vr, o8qpdu_xdold, o8qpdu_udold;
  IVec o8qpdu_ai, o8qpdu_iai, o8qpdu_iaexcl, o8qpdu_aiold, o8qpdu_eqlist,
      o8qpdu_iqlist;
  DVec o8qpdu_y, o8qpdu_mult;
  IVec o8qpdu_qpdel;
  IVec escongrad_errloc;
  DVec escongrad_fhelp1, escongrad_fhelp2, escongrad_fhelp3,
      escongrad_fhelp4, escongrad_fhelp5, escongrad_fhelp6;

  // ---------------------------------------------------------------------
  // The problem of the run in progress (null between runs) and the console
  // sinks (the build's defaults unless a caller sets its own).
  // ---------------------------------------------------------------------
  Problem* prob = nullptr;
  Sink* out_sink;
  Sink* err_sink;
  // The host's interrupt check, empty unless the host sets one.  Loops of
  // the optimizer that can run long without calling the problem (the steps
  // of the dual QP) call it every qp_interrupt_interval steps.  It may throw
  // to abandon the run: kestrel_run releases the arrays and closes the files
  // on that way out like on any other.  The optimizer itself never calls
  // into R; the R host binds this to its guarded interrupt check.
  std::function<void()> check_interrupt;
  static constexpr long long qp_interrupt_interval = 64;

  // =====================================================================
  // Procedures.
  // =====================================================================

  // --- framework/driver.cpp: the driver ---------------------------------
  // Runs the optimizer once on the given problem.  Throws FatalError after a
  // fatal error; the work arrays are released and the files closed on every
  // way out.
  void kestrel(Problem& problem);
  // A test seam: the run of kestrel() with its middle stage (elimination
  // and main iteration, timed into runtim) given by the caller, so that the
  // driver's own steps (sizes, arrays, defaults, files, checks, start-up,
  // setup before the stage; final report and release after it; the same
  // cleanup on every way out) can be tested with a stage that does just
  // what a test needs.  kestrel() passes kestrel_solve and is the only
  // production caller.
  void kestrel_run(Problem& problem,
                   const std::function<void(Optimizer&)>& solve);
  // The steps of a run, in the order kestrel_run calls them.
  void kestrel_begin();         // sizes, arrays, defaults, data, files, checks,
                                // start-up and setup
  void kestrel_defaults();      // defaults before user_init
  void kestrel_open_files();    // message and protocol file unless silent
  void kestrel_prepare();       // check, correct and scale the data
  void kestrel_check_setup();   // what setup must have left alone
  void kestrel_solve();         // o8elim and o8opti
  // The 8-character stem of the output file names, from the first word of
  // text.
  static std::string kestrel_file_stem(const char* text);

  // --- framework/startup.cpp --------------------------------------------
  void o8st();

  // --- framework/messages.cpp -------------------------------------------
  void o8msg(int code);
  void o8info(int code);
  void o8mdru_(double** a, int ma, int na, const char* head, std::FILE* lognum,
               int fix);

  // --- framework/report.cpp ---------------------------------------------
  void o8fin();
  // The termination text of a code as the final report prints it.
  static const char* termination_text(float code);

  // --- framework/alloc.cpp: the allocation family -----------------------
  void i1_malloc(IVec& v, Count count, int zero);
  void i1_free(IVec& v);
  void i2_malloc(IMat& m, Count rows, Count cols, int zero);
  void i2_free(IMat& m, int rows);
  void d1_malloc(DVec& v, Count count, int zero);
  void d1_free(DVec& v);
  void d2_malloc(DMat& m, Count rows, Count cols, int zero);
  void d2_free(DMat& m, int rows);
  void l1_malloc(LVec& v, Count count, int zero);
  void l1_free(LVec& v);
  void l2_malloc(LMat& m, Count rows, Count cols, int zero);
  void l2_free(LMat& m, int rows);
  void global_mem_malloc();
  void global_mem_free();
  // Makes sure the accounting table has row `row` (grown as the iterations
  // go, at most iterma + 1 rows); a growth that fails is the allocation
  // error of d2_malloc.
  void accinf_reserve(int row);
  // Bytes the state arrays of a run of these dimensions take (the two dense
  // QP matrices of order 2n + m + 1 dominate for large n).  Hosts check it
  // before a run against the memory they can offer.
  static double memory_bytes(long long n, long long nlin, long long nonlin,
                             long long iterma, long long nstep);
  // True when memory_bytes of these dimensions
  // exceeds the machine's physical memory; text (of the given capacity)
  // then says how much the run would need.
  static bool exceeds_memory(long long n, long long nlin, long long nonlin,
                             long long iterma, long long nstep, char* text,
                             std::size_t capacity);
  // Releases every state array without the checks of global_mem_free; used
  // on the fatal way out of a run, where some arrays may not exist.
  void release_all_arrays() noexcept;

  // --- framework/output.cpp: console and file output --------------------
  // Formatted text to the console output / error sink.
  void con_out(const char* fmt, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  void con_err(const char* fmt, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  // Formatted text to a file; a null file writes nothing.
  static void fout(std::FILE* f, const char* fmt, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  // Writes text to the error sink and throws FatalError(status, text).
  [[noreturn]] void fatal(int status, const char* fmt, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 3, 4)))
#endif
      ;
  // Closes the message and protocol files if open.
  void close_files() noexcept;

  // --- evaluation/scaled_eval.cpp ---------------------------------------
  void esf(double* x, double* fx);
  void esgradf(double* x, double* grad);
  void escon(int type, int* list, double* x, double* con, int* err);
  void escongrad(int* list, int shift, double* x, double** grad);
  [[noreturn]] void derivative_failure(int function, int variable);

  // --- evaluation/block_eval.cpp ----------------------------------------
  void user_eval(double* x, int mode);

  // --- evaluation/trial_eval.cpp ----------------------------------------
  void o8eval(double sigact, double* sigcross, int* reject, int* error);

  // --- iteration/ ---------------------------------------------------------
  void o8opti();
  void o8sce();
  // Sum of the violations r weighted with v (penalty.cpp).
  double weighted_violation(const double* v, const double* r) const;
  void o8egph(double* gphi);
  void o8inim();
  void o8shms();
  // The pieces of o8opti (main_iteration.cpp, working_set.cpp, penalty.cpp,
  // full_qp.cpp, step_update.cpp).
  enum class WorkingSetOutcome { projected, converged, rank_deficient };
  enum class FullQpOutcome { search, end, restart };
  bool iter_initialise();
  bool iter_enter_phase0();
  bool iter_end_of_phase_check();
  void iter_constraint_gradients(bool always);
  void iter_add_side(int k, bool unknown_gradients_only);
  void iter_add_near_active(double threshold);
  void iter_restore_working_set();
  double iter_slack_scale(int i) const;
  double iter_complvio(bool scaled_bounds) const;
  double iter_lagrangian_norm();
  double iter_hessian_condition() const;
  double iter_largest_weight() const;
  void iter_multipliers(bool scaled_bounds);
  WorkingSetOutcome iter_working_set();
  bool iter_after_working_set();
  void iter_projected_step();
  void iter_rescale_objective();
  void iter_rescale_for_qp();
  void iter_change_scf(double scfnew);
  void iter_set_scf0();
  FullQpOutcome iter_full_qp();
  void iter_step();
  void iter_second_order_correction();
  void iter_update_after_step();

  // --- stepsize/ ----------------------------------------------------------
  void o8unim(double sig1th);
  void o8save();
  void o8rest();
  void o8cutd();
  void o8dird();
  void o8smax();

  // --- update/ ------------------------------------------------------------
  void o8bfgs();
  void o8upd(double** r, double* z, double* y, int n, int* fail);

  // --- qp/ ----------------------------------------------------------------
  void o8qpdu();
  void o8rinv(int m, double** a, int nd, double** x);
  void o8zup(double* z);
  void o8rup(double* r);
  void o8adcd();
  void o8dlcd(int* ai, int l);
  // dual_qp.cpp: classification and tolerances, one solve from the start
  // point (sets qpterm 1, -2 or -3), the results of a solve, the normal of
  // a working-set entry, and the rebuild of J and R for a restored
  // working-set list.
  void o8qpdu_setup();
  void o8qpdu_solve();
  void o8qpdu_results();
  void o8qpdu_normal(int id, double* v);
  void o8qpdu_rebuild();
  double o8qpdu_condr() const;
  // The constraint side of QP slack i (1..nr): equalities first.
  int o8qpdu_slack_side(int i) const;
  // Largest number of steps of one solve of a QP with neq equalities and
  // nineq inequalities; beyond it the solve fails with qpterm -3 (message
  // 29).
  static long long qp_step_limit(int neq, int nineq);
  // qp_exit.cpp: exit processing after a solve; true when tauqp was raised
  // and the solve must start again.
  bool o8qpdu_exit();
  bool o8qpdu_exit_solved();
  bool o8qpdu_exit_failed();
  bool o8qpdu_raise_tauqp(bool at_limit);
  void o8qpdu_lower_weights();
  void o8qpdu_raise_weights();


  // --- linalg/householder.cpp, linalg/elimination.cpp ---------------------
  void o8dec(int nlow, int nrl);
  static void o8ht(int id, int incr, int is1, int is2, int m, double** a,
                   double* beta, double* b, double* c);
  void o8elim();

  // --- linalg/kernels.cpp -------------------------------------------------
  static double o8vecn(int nl, int nm, const double* x);
  static double column_norm(double** a, int j, int n);
  static double o8sc1(int i, int j, const double* a, const double* b);
  static double o8sc2(int n, int m, int j, double** a, const double* b);
  static double o8sc3(int n, int m, int j, double** a, const double* b);
  static double o8sc3_(int n, int m, int j, double** a, const double* b);
  static double o8sc3b(int n, int m, int j, double** a, const double* b);
  static double o8sc4(int n, int m, int j, double** a);
  static double o8dsq1(double a, double b);
  static void o8left(double** a, double* b, double* y, double* yl, int n);
  static void o8rght(double** a, double* b, double* y, double* yl, int n);
  void o8sol(int nlow, int nup, double* b, double* x);
  void o8solt(int nlow, int nup, double* b, double* x);
};

}  // namespace rivulet

#endif
