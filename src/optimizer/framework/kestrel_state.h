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
// global_mem_free; scalars keep their values between runs.
#ifndef RIVULET_KESTREL_STATE_H
#define RIVULET_KESTREL_STATE_H

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>

#include "arrays.h"
#include "console.h"
#include "fatal.h"
#include "problem.h"

namespace rivulet {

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

  // Capacity of name, including the terminating zero.
  static constexpr int name_capacity = 256;

  // ---------------------------------------------------------------------
  // Dimensions.
  // ---------------------------------------------------------------------
  int n = 0;
  int nlin = 0;
  int nonlin = 0;
  int nres = 0;
  int ndualm = 0;
  int mdualm = 0;
  int iterma = 0;
  int nstep = 0;

  // ---------------------------------------------------------------------
  // Problem data, bounds and scaling.
  // ---------------------------------------------------------------------
  DVec kestrel_x;
  DVec low, up;
  DVec ug, og;
  LVec llow, lup;
  double big = 1e20;
  DVec xsc;
  DVec xtr;
  DVec xst;
  DMat gres;   // rows 0..n, columns 1..nlin+nonlin; row 0: sign of active side
  DVec gresn;
  char name[name_capacity] = {0};

  // ---------------------------------------------------------------------
  // Point, direction and function values.
  // ---------------------------------------------------------------------
  double fx = 0, fx0 = 0, fx1 = 0, fxst = 0, kestrel_fmin = 0;
  DVec gradf;
  double gfn = 0;
  DVec x0, x1, xmin;
  DVec difx;
  DVec d, d0, dd;
  double xnorm = 0, x0norm = 0, ddnorm = 0, d0norm = 0;
  double dscal = 0, cosphi = 0;
  DVec res, res0, res1, resst;
  DVec resmin;
  double upsi = 0, upsi0 = 0, upsi1 = 0, upsist = 0, upsim = 0;
  double psi = 0, psi0 = 0, psi1 = 0, psist = 0, psimin = 0;
  double phi = 0, phi1 = 0, phimin = 0;
  double infeas = 0;

  // ---------------------------------------------------------------------
  // Step-size search.
  // ---------------------------------------------------------------------
  double sig = 0, sig0 = 0, sigmin = 0;
  double stmaxl = 0;
  double dirder = 0;
  double stptrm = 0;
  int cfincr = 0;

  // ---------------------------------------------------------------------
  // Working set and factorisation.
  // ---------------------------------------------------------------------
  IVec aalist;
  IVec alist;
  IVec clist;
  IVec o8bind, o8bind0;
  int nr = 0;
  int rank = 0;
  IVec perm, perm1;
  IVec colno;
  DMat qr;
  DVec betaq, diag, cscal, colle;
  IVec violis;
  int eqres = 0;
  double del = 0, del0 = 0, del01 = 0, delmin = 0;

  // ---------------------------------------------------------------------
  // Multipliers and penalty.
  // ---------------------------------------------------------------------
  DVec u, u0;
  DVec yu;
  DVec slack;
  DVec w, w1;
  double scf = 1, scf0 = 1, scfmax = 10000;
  double eta = 0, level = 1;
  int clow = 1;
  int lastch = 0, lastdw = 0, lastup = 0;
  double ny = 2, tau = 0.1;
  double tauqp = 1, taufac = 10, taumax = 1e8;
  double b2n = 0, b2n0 = 0;

  // ---------------------------------------------------------------------
  // Hessian factor.
  // ---------------------------------------------------------------------
  DMat a;
  DVec diag0;
  double matsc = 1;
  DVec qgf;
  DVec gphi0, gphi1;

  // ---------------------------------------------------------------------
  // Evaluation bookkeeping.
  // ---------------------------------------------------------------------
  int icf = 0, icgf = 0;
  IVec cres, cgres;
  LVec val;
  int ffuerr = 0;
  LVec confuerr;
  int bloc = 0;
  int valid = 0;
  DVec fu;
  DMat fugrad;
  DMat fud;
  int analyt = 1;
  int difftype = 3;
  double epsfcn = 1e-16;
  double deldif = 0;
  double taubnd = 1.0;
  double epsdif = 1e-8;
  // 1: difference points stay within the variable bounds (see
  // evaluation/difference_steps.h); 0, the default, the optimizer's own
  // placement.  Set by a problem in user_init.
  int diff_in_bounds = 0;
  // Copy of the block values at the base point of a block difference
  // gradient; sized by user_eval for the run in progress.
  DVec fusave;

  // ---------------------------------------------------------------------
  // Parameters and tolerances.
  // ---------------------------------------------------------------------
  double epsmac = 0, tolmac = 0;
  double epsx = 1e-5;
  double tau0 = 0;
  double sigsm = 0, sigla = 2048;
  double bbeta = 4;
  double delta = 0.001, delta1 = 0.9, theta = 0.9;
  double smalld = 0.1, smallw = 0;
  double rho = 1e-6, rho1 = 1e-10;
  double c1d = 0.01;
  int nreset = 0;

  // ---------------------------------------------------------------------
  // Control, output and files.
  // ---------------------------------------------------------------------
  int itstep = 0;
  float optite = 0;
  int phase = 0;
  int ident = 0;
  int singul = 0;
  int corr = 0;
  int cold = 1;
  int silent = 0;
  int intakt = 0;
  int te0 = 1, te1 = 0, te2 = 0, te3 = 0;
  std::FILE* prou = nullptr;
  std::FILE* meu = nullptr;
  // Directory of the message and protocol files ("": the working
  // directory).  Set by a problem in user_init.
  std::string file_dir;
  float runtim = 0;
  DMat accinf;  // rows 0..iterma, columns 0..32

  // ---------------------------------------------------------------------
  // Module variables of the main iteration.
  // ---------------------------------------------------------------------
  double ftol = 0;
  int nsmall = 0, nstuck = 0, nxfix = 0, nsmallstep = 0, nupdkind1 = 0;
  int qpretry = 0;
  int nrsave = 0;
  double delsave = 0;
  int levelset = 0;
  int stopflag = 0;
  int qpterm = 0;  // shared with the dual QP solver
  double umin = 0;
  double complvio = 0;
  double delext = 0;
  int nrbase = 0;
  double vioscal = 0;
  int nalsave = 0;  // length of alist at the iteration start (with nrsave)

  // ---------------------------------------------------------------------
  // Module variables of the dual QP solver.
  // ---------------------------------------------------------------------
  int qpnvar = 0, qpneq = 0, qpnineq = 0;
  int qpnact = 0;
  double qprmax = 1, qprmin = 1;
  int qpstallmax = 0;
  int qpdegcon = 0;
  double qpdegrii = 0;
  int qpdegnact = 0;
  double qpdegviol = 0;
  DVec qpnormal;
  DMat qpjmat;
  DVec qpjtn;
  DMat qprmat;
  DVec qpdual, qpdualtry;
  IVec qpdegset;
  double qpeps = 0;     // zero tolerance of the current solve
  double qpcondh = 0;   // condition estimate of the Hessian factor
  double qpjslack = 0;  // 1/sqrt(sigma), J's value on the slack diagonal
  double qpf = 0, qpfmax = 0;  // QP objective now and its largest value
  int qpstall = 0;             // consecutive steps without increase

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

  // =====================================================================
  // Procedures.
  // =====================================================================

  // --- framework/driver.cpp: the driver ---------------------------------
  // Runs the optimizer once on the given problem.  Throws FatalError after a
  // fatal error; the work arrays are released and the files closed on every
  // way out.
  void kestrel(Problem& problem);
  // The run of kestrel() with its middle stage (elimination and main
  // iteration, timed into runtim) given by the caller: steps before it,
  // final report and release after it, and the same cleanup on every way
  // out.  kestrel() passes kestrel_solve; tests pass their own stage.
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
  void i1_malloc(IVec& v, int count, int zero);
  void i1_free(IVec& v);
  void i2_malloc(IMat& m, int rows, int cols, int zero);
  void i2_free(IMat& m, int rows);
  void d1_malloc(DVec& v, int count, int zero);
  void d1_free(DVec& v);
  void d2_malloc(DMat& m, int rows, int cols, int zero);
  void d2_free(DMat& m, int rows);
  void l1_malloc(LVec& v, int count, int zero);
  void l1_free(LVec& v);
  void l2_malloc(LMat& m, int rows, int cols, int zero);
  void l2_free(LMat& m, int rows);
  void global_mem_malloc();
  void global_mem_free();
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
  // qp_exit.cpp: exit processing after a solve; true when tauqp was raised
  // and the solve must start again.
  bool o8qpdu_exit();
  bool o8qpdu_exit_solved();
  bool o8qpdu_exit_failed();
  bool o8qpdu_raise_tauqp(bool at_limit);
  void o8qpdu_lower_weights();
  void o8qpdu_raise_weights();
  double o8qpdu_pen(const double* v, const double* r) const;

  // --- linalg/householder.cpp, linalg/elimination.cpp ---------------------
  void o8dec(int nlow, int nrl);
  static void o8ht(int id, int incr, int is1, int is2, int m, double** a,
                   double* beta, double* b, double* c);
  void o8elim();

  // --- linalg/kernels.cpp -------------------------------------------------
  static double o8vecn(int nl, int nm, const double* x);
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
