// Numbered messages to the message file, numbered trace blocks to the
// protocol file (copied to console output when intakt is set), and the
// printing of a matrix in blocks of four columns.
//
// Callers only name a code; every text lives here.  Codes outside the
// tables write nothing.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "kestrel_state.h"
#include "protocol_text.h"

namespace rivulet {

namespace {

// A trace block: protocol text with the vector and gradient layouts that
// several blocks share.
class Trace : public ProtocolText {
 public:
  using ProtocolText::ProtocolText;

  // Elements first..last of v as "  %11.4e", a line end after every sixth
  // and after the last.
  void vector(const double* v, int first, int last) {
    // The index i walks the vector while k counts what has been printed, so the line breaks do not
    // depend on where the range starts. Elements 1..8 come out as six and then two. If last is
    // below first, nothing is written, not even a line end.
    for (int i = first, k = 1; i <= last; ++i, ++k) {
      put("  %11.4e", v[i]);
      if (k % 6 == 0 || i == last) put("\n");
    }
  }

  // The gradients of the active general constraints, for every active side
  // j > 2n: column (j+1)/2 - n of gres, rows 0..n.
  void active_gradients() {
    const int n = s_.n;
    for (int k = 1; k <= s_.aalist[0]; ++k) {
      const int j = s_.aalist[k];
      if (j <= 2 * n) continue;
      // Both sides of one general constraint share a column of gres. With n = 3, sides 7 and 8
      // both give 4 - 3 = 1. Sides up to 2n would give zero or less here, which is why they are
      // skipped first.
      const int c = Optimizer::restriction_of(j) - n;
      put("\n\n gradient of restriction nr.%4i\n ", j);
      for (int i = 0; i <= n; ++i) {
        put(" %11.4e  ", s_.gres[i][c]);
        // Row 0 satisfies the test as well, so it stands alone on its line and the other rows
        // follow five to a line. For n = 7 the lines hold row 0, rows 1 to 5, and rows 6 and 7.
        if (i % 5 == 0 || i == n) put("\n ");
      }
    }
  }

};

}  // namespace

// Works in two passes over the code: the first switch writes the step header and turns unknown
// codes away, the second writes the text. A new code must be entered in both, since one missing
// from the first returns before its text is reached.
void Optimizer::o8msg(int code) {
  if (silent) return;
  std::FILE* f = meu;
  switch (code) {
    case 1: case 2: case 3: case 4: case 6: case 7: case 8: case 10:
    case 11: case 13: case 17: case 18: case 19: case 20: case 21:
      fout(f, "step=%i\n", itstep);
      break;
    case 22: case 23: case 24: case 25: case 26: case 29:
      fout(f, "step%i\n", itstep);
      break;
    // This message carries no step header. The empty case is still needed, because the default
    // below would return and the text would be lost.
    case 5:
      break;
    default:
      return;
  }
  switch (code) {
    case 1:
      fout(f, "rankdeficiency of grad's of active constr.!\n");
      fout(f, "on the basis of delmin!\n");
      break;
    case 2:
      fout(f, "rescaling of objective function scf= %.15e\n", scf);
      break;
    case 3:
    case 4:
      fout(f, "rankdeficiency of grad's of active constr.!\n");
      fout(f, " del= %.15e\n", del);
      break;
    case 5:
      fout(f, "qpterm<0: no dir. of. desc., tauqp max\n");
      break;
    case 6:
      fout(f, "second order correction suppressed! \n");
      break;
    case 7:
      fout(f, "retry next step with a=id \n");
      break;
    case 8:
      fout(f, "some constraint has gradient equal to zero \n");
      fout(f, "resulting d may be no direction of descent\n");
      break;
    case 10:
      fout(f, "QPsolver did not complete, try d anyway, may fail\n");
      break;
    case 11:
      fout(f, "direct. deriv. positive! may be due to inaccurate\n");
      fout(f, "gradients or extreme illconditioning\n");
      fout(f, "dirder=  %.15e\n", dirder);
      break;
    case 13:
      fout(f, "startvalue corrected in order to fit bounds\n");
      break;
    case 17:
      fout(f, "try regularized SQP with increased weights\n");
      fout(f, "no decrease of weights possible\n");
      fout(f, "and incompatibility large\n");
      break;
    case 18:
      fout(f, "try regularized SQP with increased weights\n");
      fout(f, "since no direction of descent has been obtained\n");
      break;
    case 19:
      fout(f, "degeneracy in dual QP\n");
      fout(f, "restr. %i to be added\n", qpdegcon);
      fout(f, "new rii= %.15e\n", qpdegrii);
      fout(f, "length of current working set=%i\n", qpdegnact);
      fout(f, "working set\n");
      // The working set is stored from index 1 and printed fifteen to a line, so 17 entries give
      // lines of 15 and 2. With qpdegnact at 0 the loop writes nothing, and the violation follows
      // directly under the heading.
      for (int i = 1; i <= qpdegnact; ++i) {
        fout(f, "%4i ", qpdegset[i]);
        if (i % 15 == 0 || i == qpdegnact) fout(f, "\n");
      }
      fout(f, "primal feasibility violation is= %.15e\n", qpdegviol);
      break;
    case 20:
      fout(f, "dual QP seemingly infeasible \n");
      fout(f, "theoretically impossible\n");
      break;
    case 21:
      fout(f, "no update since o8bfgs_dg=0\n");
      break;
    case 22:
      fout(f, "function evaluation returns err=true\n");
      break;
    case 23:
      fout(f, "contraint evaluation returns err=true\n");
      break;
    case 24:
      fout(f, "current point cannot be changed in current\n");
      fout(f, "direction due to error-message from function\n");
      fout(f, "evaluation\n");
      break;
    case 25:
      fout(f, "reduce stepsize due to error-indicator set\n");
      fout(f, "by users function evaluation\n");
      break;
    case 26:
      fout(f, "dual qp: no increase in primal objective: terminate\n");
      break;
    case 29:
      // The developers' own message: the step limit of one QP solve.
      fout(f, "dual qp: step limit of one solve reached: terminate\n");
      break;
    default:
      break;
  }
}

// Needs te2 on and silent off; te3 then adds the bulky parts, namely matrix and gradients. Most
// cases print the optimizer's current members, so a call has to come after the values it reports
// are set and before they are overwritten.
void Optimizer::o8info(int code) {
  if (silent || !te2) return;
  Trace t(*this, intakt != 0);
  switch (code) {
    case 1: {
      t.put("\n\n\n");
      t.put("%s", std::string(80, '=').c_str());
      t.put("\n          %4i-th iteration step\n", itstep);
      t.put("   scf= %11.4e psist= %11.4e   psi= %11.4e  upsi= %11.4e\n", scf,
            psist, psi, upsi);
      t.put("  fxst= %11.4e    fx= %11.4e\n", fxst, fx);
      t.put("  kestrel_x=\n");
      t.vector(kestrel_x, 1, n);
      t.put(" valid permutation of kestrel_x\n\n");
      // Each entry takes four characters up to 999, so twenty of them fill the same 80 columns as
      // the rule of equals signs above.
      for (int i = 1; i <= n; ++i) {
        t.put("%3i ", perm[i]);
        if (i % 20 == 0 || i == n) t.put("\n");
      }
      // The matrix goes to the protocol file only.
      if (phase >= 0 && te3)
        o8mdru_(a, n, n, "quasi-Newton-matrix full update", prou, 0);
      break;
    }
    case 2: {
      t.put("\n\n  del= %12.5e  b2n0= %12.5e   b2n= %12.5e   gfn= %12.5e\n",
            del, b2n0, b2n, gfn);
      const int na = aalist[0];
      if (na != 0) {
        t.put("\n\n values of restrictions\n ");
        for (int k = 1; k <= na; ++k) {
          const int j = aalist[k];
          // Only sides above 2n have an entry in gresn, whose index is the constraint number less
          // n. For n = 3, side 5 would give index 0, so lower sides print their residual alone.
          if (j > 2 * n)
            t.put("(%4i   %11.4e   %11.4e)  ", j, res[j],
                  gresn[restriction_of(j) - n]);
          else
            t.put("(%4i   %11.4e  )  ", j, res[j]);
          if (k % 2 == 0 || k == na) t.put("\n ");
        }
        if (!singul) {
          t.put("\n\n   diag[r]=\n");
          t.vector(diag, 1, na);
        }
      }
      if (alist[0] != 0 && te3) t.active_gradients();
      break;
    }
    case 3:
    case 4:
      // With no multipliers, or in phase -1, the heading is dropped together with the list.
      if (nr != 0 && phase != -1) {
        t.put(code == 3 ? "\n  multipliers: first estimate\n  u =\n"
                        : "\n  multipliers: second estimate\n  u =\n");
        for (int k = 1; k <= nr; ++k) {
          // The multiplier is looked up by side number, not by position: if aalist[2] is 9, the
          // second pair printed is 9 and u[9].
          t.put(" %4i  %11.4e", aalist[k], u[aalist[k]]);
          if (k % 4 == 0 || k == nr) t.put("\n");
        }
      }
      break;
    case 5:
      // accinf keeps one row per step, so the entry for itstep must be filled in before this code
      // is sent.
      t.put("  condition number of r     %.15e\n", accinf[itstep][acc::c_r]);
      if (phase != -1)
        t.put("  condition number of a     %.15e\n", accinf[itstep][acc::c_d]);
      break;
    case 7:
      t.put("\n\n  phase=%3i  scf0= %11.4e\n", phase, scf0);
      t.put("  d =\n");
      t.vector(d, 1, n);
      if (phase == 2) {
        t.put("\n\n  dd=\n");
        t.vector(dd, 1, n);
      }
      break;
    case 8:
      t.put("\n\n start unimin\n\n");
      // phi is not stored but formed here as scf * fx + psi: 0.5, 4 and 1 would print 3.
      t.put("    phi= %11.4e   dphi= %11.4e    psi= %11.4e tau0/2= %11.4e\n",
            scf * fx + psi, dirder, psi, tau0 / two);
      t.put("     fx= %11.4e  dscal= %11.4e    scf= %11.4e   upsi= %11.4e\n",
            fx, dscal, scf, upsi);
      break;
    case 9:
      // Prints fx1, psi1 and upsi1, the values that go with sig, where code 8 shows fx, psi and
      // upsi.
      t.put("    sig= %11.4e     fx= %11.4e    psi= %11.4e   upsi= %11.4e\n",
            sig, fx1, psi1, upsi1);
      break;
    case 10: {
      t.put("\n\n end unimin\n");
      t.put("\n sig= %11.4e  num. f-evaluations%2i\n", sig, cfincr);
      t.put(" list of inactive hit constraints\n");
      const int nv = violis[0];
      if (nv == 0) t.put("none\n");
      for (int i = 1; i <= nv; ++i) {
        t.put("%4i  ", violis[i]);
        if (i % 13 == 0 || i == nv) t.put("\n");
      }
      break;
    }
    case 11:
      t.put("additional increase of eta due to large clow\n");
      break;
    case 12:
      t.put("\n\n  current scaling,  scf =  %11.4e clow = %12i eta =  %11.4e\n",
            scf, clow, eta);
      if (nres != 0) {
        t.put("\n\n  scalres=\n");
        t.vector(w, 1, 2 * nres);
      }
      break;
    case 14: {
      // The kind is a small whole number held in a double, which is exact, so comparing with == is
      // sound. Any value not listed prints nothing.
      const double kind = accinf[itstep][acc::upd];
      if (kind == 0.0) {
        t.put("update suppressed\n");
      } else if (kind == 1.0) {
        t.file("BFGS-update as in Pantoja and Mayne\n");
        t.console("BFGS-update\n");
        t.put("  tk  = %14.6e\n", accinf[itstep][acc::tk]);
        t.put(" xsik = %14.6e\n", accinf[itstep][acc::xsi]);
      } else if (kind == 2.0 || kind == 3.0) {
        // The plain and the damped BFGS update: the ratio y's/s'Hs and the
        // damping factor theta (1 when no damping was needed).
        t.put(kind == 2.0 ? "BFGS-update, no damping\n"
                          : "BFGS-update, damped gradient difference\n");
        // The tk and xsi slots are reused: their meaning depends on the kind in upd, so neither
        // can be read without checking it first.
        t.put("  rat = %14.6e\n", accinf[itstep][acc::tk]);
        t.put(" thet = %14.6e\n", accinf[itstep][acc::xsi]);
      } else if (kind == -1.0) {
        t.put("restart with scaled unit matrix\n");
      }
      break;
    }
    case 15:
      t.put("\n\n\n singular case : full regularized SQP\n");
      t.put("  del = %.15e\n", del);
      t.put("\n\n  scalres=\n");
      t.vector(w, 1, 2 * nres);
      if (te3 && alist[0] != 0) {
        // Protocol file only.
        Trace f(*this, false);
        // Code 2 sends the same gradients through t, so there they also reach the console when
        // intakt is set; here the separate trace has copying off.
        f.put("gradients of general constraints");
        f.active_gradients();
      }
      break;
    case 16:
      t.put("exit from full SQP\n");
      // The reason is stored as a double and printed with no decimals, so 1 appears as 1e+00.
      t.put("            termination reason  %7.0e\n", accinf[itstep][acc::qpt]);
      t.put("          final value of tauqp  %10.3e\n", accinf[itstep][acc::tqp]);
      t.put("      sum norm of slack vector  %10.3e\n", accinf[itstep][acc::sla]);
      t.put("\n\n  phase=%3i  scf0= %11.4e\n", phase, scf0);
      t.file("\n\n  d = \n");
      t.console("\n\n d = \n");
      t.vector(d, 1, n);
      if (nres != 0) {
        t.put("\n  multipliers: first estimate\n  u =\n");
        // Here u is walked directly over all 2 * nres sides, active or not, unlike codes 3 and 4,
        // which go through aalist.
        for (int i = 1; i <= 2 * nres; ++i) {
          t.put(" %4i  %11.4e", i, u[i]);
          if (i % 4 == 0 || i == 2 * nres) t.put("\n");
        }
      }
      break;
    case 17:
      t.put("small directional derivative %.15e: finish\n", dirder);
      break;
    case 18:
      t.put("small correction from full regularized SQP,finish\n");
      break;
    case 20:
      t.put("restart with scaled unit matrix\n");
      break;
    default:
      break;
  }
}

// Rows and columns count from 1, and a is an array of row pointers. A null lognum writes nothing;
// na = 0 leaves just the heading.
void Optimizer::o8mdru_(double** a, int ma, int na, const char* head,
                        std::FILE* lognum, int fix) {
  if (lognum == nullptr) return;
  fout(lognum, "\n%40s\n", head);
  for (int first = 1; first <= na; first += 4) {
    // The last block is cut at na: ten columns print as 1..4, 5..8 and 9..10.
    const int last = first + 3 < na ? first + 3 : na;
    fout(lognum, "\nrow/column");
    for (int j = first; j <= last; ++j) {
      fout(lognum, "      %3i      ", j);
      if (j == last) fout(lognum, "\n");
    }
    for (int i = 1; i <= ma; ++i) {
      fout(lognum, "   %4i   ", i);
      for (int j = first; j <= last; ++j) {
        // Both formats fill 15 characters, as does each column number above, and the row label is
        // as wide as "row/column". Changing one width alone would break the alignment.
        if (fix)
          fout(lognum, "%14.7f ", a[i][j]);
        else
          fout(lognum, " %13.6e ", a[i][j]);
        if (j == last) fout(lognum, "\n");
      }
    }
  }
}

}  // namespace rivulet
