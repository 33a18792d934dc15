// The end of a run: the multipliers brought back to an objective scaling of
// 1, the solution handed to the problem, the final report to the protocol
// file (and to console output when intakt is set), the accounting table, and
// the closing of the two files.
#include <climits>
#include <cmath>
#include <cstdarg>
#include <string>

#include "kestrel_state.h"
#include "protocol_text.h"

namespace rivulet {

namespace {

// Indexed by termination code plus 10, so the order of the entries is fixed: the first belongs to
// code -10, the eleventh to code 0 and the last to code 8. A new code needs its text at the
// matching place and a wider range test in termination_text.
const char* const termination_texts[] = {
    "constraint evaluation returns error with current point",
    "objective evaluation returns error with current point",
    "QPsolver: working set singular in dual extended QP ",
    "QPsolver: extended QP-problem seemingly infeasible ",
    "QPsolver: no descent direction from QP for tau=tau_max",
    "QPsolver: on exit correction small, infeasible point",
    "stepsizeselection: computed d not a direction of descent",
    "more than MAXIT iteration steps",
    "stepsizeselection: no acceptable stepsize in [sigsm,sigla]",
    "stepsizeselection: directional deriv. very small, infeasible",
    "KT-conditions satisfied, no further correction computed",
    "KT-conditions satisfied, computed correction small",
    "stepsizeselection: kestrel_x (almost) feasible, dir. deriv. very small",
    "KT-conditions (relaxed) satisfied, singular point",
    "very slow primal progress, singular or illconditoned problem",
    "very slow progress in kestrel_x, singular problem",
    "correction very small, almost feasible but singular point",
    "max(n,10) small differences in penalty function,terminate",
    "user required termination                                ",
};
const char* const undefined_text = "variable optite undefined on exit";

// The termination code held in optite, truncated toward zero.  A value
// beyond the range of int keeps its sign (a huge negative value is still a
// failure); NaN maps to a positive code outside the table.
int termination_code(float optite) {
  // NaN has to be caught first: both range comparisons below are false for it, and the cast of a
  // NaN to int is undefined.
  if (std::isnan(optite)) return INT_MAX;
  // The two limits differ in strictness because -2^31 fits in an int while 2^31 does not; both are
  // exact as floats.
  if (optite < -2147483648.0f) return INT_MIN;
  if (optite >= 2147483648.0f) return INT_MAX;
  return static_cast<int>(optite);
}

// A column of the accounting table as the nearest integer (counts, flags
// and kinds stored as doubles).
int nearest(double v) {
  // The limit lies just below the largest int, 2147483647, so the narrowing of the rounded value
  // cannot overflow. NaN, infinities and larger magnitudes print as 0.
  if (!std::isfinite(v) || std::fabs(v) > 2e9) return 0;
  return static_cast<int>(std::lround(v));
}

// The report goes to the protocol file and, item by item, to console
// output when intakt is set.
class Report : public ProtocolText {
 public:
  explicit Report(Optimizer& s) : ProtocolText(s, s.intakt != 0) {}
};

}  // namespace

// The range is tested before 10 is added, so the INT_MAX that stands for NaN is never used in the
// sum. For example, -3 picks entry 7, the MAXIT text, and 9 gives the undefined text.
const char* Optimizer::termination_text(float code) {
  const int k = termination_code(code);
  return k >= -10 && k <= 8 ? termination_texts[k + 10] : undefined_text;
}

void Optimizer::o8fin() {
  // With scf = 0.5 a multiplier of 2 becomes 4. scf is zero while the restoration phase ignores
  // the objective; the multipliers then stay as they are. The division is done in place, so a
  // second pass would scale them again.
  if (scf != zero)
    for (int i = 1; i <= 2 * nres; ++i) u[i] = u[i] / scf;

  // Comes after the division and before the silent test, so the problem receives the solution even
  // when no report is written.
  if (prob != nullptr) prob->solchk(*this);

  // A silent run also skips the adjustment of itstep and close_files below; its files stay open
  // until the destructor or another call closes them.
  if (silent) return;

  Report r(*this);
  // Console only, since o8st has already written the name to the protocol file.
  r.console(format("%s\n", name));

  // Header.
  r.put("\n     n= %9i    nlin= %9i    nonlin= %9i\n", n, nlin, nonlin);
  r.put("\n  epsx= %9.3e sigsm= %9.3e\n", epsx, sigsm);
  r.put("\nstartvalue\n");
  for (int i = 1; i <= n; ++i) {
    r.put(" %14.7e ", xst[i]);
    // Five values to a row, with i == n ending a partial last row: n = 7 gives rows of 5 and 2.
    if (i % 5 == 0 || i == n) r.put("\n");
  }
  r.put("\n  eps= %9.2e  tol= %9.2e del0= %9.2e delm= %9.2e tau0= %9.2e\n",
         epsmac, tolmac, del0, delmin, tau0);
  r.put("  tau= %9.2e   sd= %9.2e   sw= %9.2e  rho= %9.2e rho1= %9.2e\n", tau,
         smalld, smallw, rho, rho1);
  r.put(" scfm= %9.2e  c1d= %9.2e epdi= %9.2e\n  nre= %9i anal= %9i\n",
         scfmax, c1d, epsdif, nreset, analyt);
  if (!analyt) {
    r.file(format(" vbnd= %9.2e efcn= %9.2e diff=%1i\n", taubnd, epsfcn,
                  difftype));
    r.console(format("taubnd= %9.2e epsfcn= %9.2e difftype=%1i\n", taubnd,
                     epsfcn, difftype));
  }

  // Totals.
  int ncres = 0, ncgres = 0;
  for (int i = 1; i <= nlin + nonlin; ++i) {
    ncres += cres[i];
    ncgres += cgres[i];
  }
  // Ends as the most negative multiplier of an inequality, or zero if there is none: multipliers
  // 0.1 and -0.3 give -0.3.
  double dualvio = zero;
  for (int i = 1; i <= nres; ++i) {
    // The multiplier of an equality may have either sign, so it cannot violate dual feasibility.
    if (low[i] == up[i]) continue;
    dualvio = std::fmin(dualvio, std::fmin(u[lower_side(i)], u[upper_side(i)]));
  }
  int nrest = 0, nfullreg = 0, nupd = 0, nfullsqp = 0;
  // Runs before itstep may be lowered below, so the row of a final, converged iteration is still
  // examined.
  for (int i = 1; i <= itstep; ++i) {
    const double kind = accinf[i][acc::upd];
    if (kind == -one) ++nrest;
    if (kind == one) {
      ++nupd;
      if (accinf[i][acc::xsi] == zero) ++nfullreg;
    }
    if (accinf[i][acc::si] == one) ++nfullsqp;
  }

  const int code = termination_code(optite);
  const char* text = termination_text(optite);

  r.put("\n termination reason:\n %s\n", text);
  r.put(" evaluations of f                    %9i\n", icf);
  r.put(" evaluations of grad f               %9i\n", icgf);
  r.put(" evaluations of constraints          %9i\n", ncres);
  r.put(" evaluations of grads of constraints %9i\n", ncgres);
  r.put(" final scaling of objective          %13.6e\n", scf);
  r.put(" norm of grad(f)                     %13.6e\n", gfn);
  r.put(" lagrangian violation                %13.6e\n", b2n);
  r.put(" feasibility violation               %13.6e\n", upsi);
  r.put(" dual feasibility violation          %13.6e\n", dualvio);
  r.put(" optimizer runtime sec's             %13.6e\n",
         static_cast<double>(runtim));

  r.put("\n\n optimal value of f =  %21.14e\n", fx);
  r.put("\n optimal solution  kestrel_x =\n");
  for (int i = 1; i <= n; ++i) {
    r.put(" %21.14e", kestrel_x[i]);
    if (i % 3 == 0 || i == n) r.put("\n");
  }

  if (nres != 0) {
    r.put("\n  multipliers are relativ to scf=1\n");
    r.file("  nr.    constraint   multiplier        normgrad (or 1) \n");
    r.console("  nr.    constraint     multiplier norm(grad) or 1 \n");
    for (int i = 1; i <= 2 * nres; ++i) {
      // Odd sides are lower sides, and the first 2n sides belong to the variables, which have no
      // entry in gresn. With n = 2, side 5 is the lower side of restriction 3 and prints gresn[1];
      // side 6 omits the norm.
      if (i % 2 == 1 && i > 2 * n)
        r.put(" %4i  %14.7e   %14.7e   %14.7e\n", i, res[i], u[i],
               gresn[restriction_of(i) - n]);
      else
        r.put(" %4i  %14.7e   %14.7e \n", i, res[i], u[i]);
    }
    r.put("\n evaluations of restrictions and their gradients\n");
    for (int i = 1; i <= nlin + nonlin; ++i) {
      r.put(" (%6i,%6i)", cres[i], cgres[i]);
      if (i % 5 == 0 || i == nlin + nonlin) r.put("\n");
    }
  }

  // Code 0 is set when the working set step finds convergence, after itstep was already raised for
  // an iteration that takes no step. That iteration is dropped from the total, from the estimates
  // below and from the accounting table.
  if (itstep > 1 && code == 0) --itstep;

  // Row 1 is the last resort of the search for a Hessian estimate; a run
  // that ended before its first iteration may have no row 1 at all.
  const int fallback = iterma >= 1 ? 1 : 0;
  double hcond = accinf[fallback][acc::c_d];
  // Rows are zeroed when an iteration starts, so zero means that no estimate was stored; the
  // newest nonzero one wins.
  for (int k = itstep; k >= 1; --k) {
    if (accinf[k][acc::c_d] != zero) {
      hcond = accinf[k][acc::c_d];
      break;
    }
  }
  // A value of -1 is the mark iter_full_qp stores in place of an estimate.
  r.file(format("\n last estimate of condition of active gradients %10.3e\n",
                accinf[itstep][acc::c_r]));
  r.console(format("\n last estimate of cond.nr. of active gradients  %10.3e\n",
                   accinf[itstep][acc::c_r]));
  r.file(format("\n last estimate of condition of approx. hessian  %10.3e\n",
                hcond));
  r.console(format("\n last estimate of cond.nr. of approx.  hessian  %10.3e\n",
                   accinf[itstep][acc::c_d]));
  r.put("iterative steps total           %5i\n", itstep);
  r.put("# of restarts                   %5i\n", nrest);
  r.put("# of full regular updates       %5i\n", nfullreg);
  r.put("# of updates                    %5i\n", nupd);
  r.file(format("# of full regularized SQP-steps %5i\n", nfullsqp));
  r.console(format("# of regularized full SQP-steps %5i\n", nfullsqp));

  // A failed run gets the accounting table even if the problem did not ask for it.
  if (code < 0) te1 = 1;
  if (te1) {
    // The accounting table goes to the protocol file only.
    std::FILE* f = prou;
    for (int i = 1; i <= itstep; ++i) {
      const double* row = accinf[i];
      fout(f, "%4i  fx= %13.6e scf= %13.6e psi= %13.6e ups= %13.6e\n",
           nearest(row[acc::step]), row[acc::fx], row[acc::scf], row[acc::psi], row[acc::ups]);
      fout(f, "     del= %13.6e b20= %13.6e b2n= %13.6e  nr=%5i\n", row[acc::del],
           row[acc::b20], row[acc::b2n], nearest(row[acc::nr]));
      fout(f, "      si=%4i            u-= %13.6e c-r= %13.6e c-d= %13.6e\n",
           nearest(row[acc::si]), row[acc::u_minus], row[acc::c_r], row[acc::c_d]);
      fout(f, "      xn= %13.6e  dn= %13.6e pha=%4i            cl=%14i\n",
           row[acc::xn], row[acc::dn], nearest(row[acc::pha]), nearest(row[acc::cl]));
      fout(f, "     skm= %13.6e sig= %13.6e cf+=%5i          dir= %13.6e\n",
           row[acc::skm], row[acc::sig], nearest(row[acc::cf_plus]), row[acc::dir]);
      fout(f, "     dsc= %13.6e cos= %13.6e vio=%5i\n", row[acc::dsc], row[acc::cos],
           nearest(row[acc::vio]));
      fout(f, "     upd=%5i           tk= %13.6e xsi= %13.6e\n",
           nearest(row[acc::upd]), row[acc::tk], row[acc::xsi]);
      // iter_full_qp sets this flag, so these three columns are printed just for iterations that
      // went through the full QP.
      if (row[acc::si] == one)
        fout(f, "     qpt= %13.0e tqp= %13.6e sla= %13.6e\n", row[acc::qpt], row[acc::tqp],
             row[acc::sla]);
    }
  }

  // The pointers are cleared as well, so the destructor's later call does nothing and further fout
  // calls on them are skipped.
  close_files();
}

}  // namespace rivulet
