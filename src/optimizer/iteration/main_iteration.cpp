// o8opti: the SQP main iteration.  It initialises a run (working set of the
// start point, violation, phase), then repeats iterations: working set and
// multipliers (working_set.cpp), penalty weights and scaling (penalty.cpp),
// projected step or full QP (full_qp.cpp), step search and update
// (step_update.cpp), until one of the termination tests sets optite.
//
// An iteration is counted when ident is 0 at its start; a restart (ident = 1)
// repeats it with the same itstep and accounting row, first with a reset
// Hessian factor, then through the full QP, before the run is given up.
#include <algorithm>
#include <cmath>

#include "../framework/kestrel_state.h"

namespace rivulet {

// Gradients of the nonlinear constraints listed in clist, with their
// evaluation counts, validity flags and scales.  At run initialisation the
// evaluation is asked for even with an empty list; later only when the list
// has entries.
void Optimizer::iter_constraint_gradients(bool always) {
  if (!always && clist[0] == 0) return;
  escongrad(clist, nlin, kestrel_x, gres);
  for (int p = 1; p <= clist[0]; ++p) {
    const int j = nlin + clist[p];
    cgres[j] += 1;
    val[j] = 1;
    gresn[j] = std::max(one, column_norm(gres, j, n));
  }
}

// Appends side k to the working set, with the bookkeeping of a general
// constraint (alist, sign of its active side in row 0 of gres) and, for a
// nonlinear one, its entry in clist (when unknown_gradients_only is set,
// only if its gradient is not known at the current point).
void Optimizer::iter_add_side(int k, bool unknown_gradients_only) {
  o8bind[k] = 1;
  aalist[0] += 1;
  aalist[aalist[0]] = k;
  const int i = restriction_of(k);
  if (i <= n) return;
  alist[0] += 1;
  alist[alist[0]] = i - n;
  gres[0][i - n] = (k % 2 == 1) ? one : -one;
  if (i > n + nlin && (!unknown_gradients_only || val[i - n] == 0)) {
    clist[0] += 1;
    clist[clist[0]] = i - n - nlin;
  }
}

// Scale of the slacks of restriction i in the activity tests: the gradient
// norm of a general constraint, the scale factor of a variable when it is at
// least 1.
double Optimizer::iter_slack_scale(int i) const {
  if (i > n) return gresn[i - n];
  return xsc[i] >= one ? xsc[i] : one;
}

// Adds every inequality none of whose sides is in the working set and whose
// nearer side has a scaled slack at most threshold; with equal slacks the
// lower side enters.
void Optimizer::iter_add_near_active(double threshold) {
  for (int i = 1; i <= nres; ++i) {
    if (low[i] == up[i]) continue;
    if (o8bind[lower_side(i)] == 1 || o8bind[upper_side(i)] == 1) continue;
    const double s = iter_slack_scale(i);
    const double a1 = res[lower_side(i)] / s;
    const double b1 = res[upper_side(i)] / s;
    if (std::min(a1, b1) <= threshold) iter_add_side(b1 < a1 ? upper_side(i) : lower_side(i), false);
  }
}

// Back to the working set of the iteration start.  alist only grows inside
// an iteration, in step with aalist, so its length is restored as well;
// otherwise every repetition of an iteration would append the same general
// constraints to it again.
void Optimizer::iter_restore_working_set() {
  aalist[0] = nrsave;
  alist[0] = nalsave;
  for (int i = 1; i <= 2 * nres; ++i) o8bind[i] = o8opti_bindba[i];
}

bool Optimizer::iter_initialise() {
  for (int i = 1; i <= n; ++i) {
    d[i] = zero;
    d0[i] = zero;
  }
  itstep = 0;
  alist[0] = 0;
  aalist[0] = 0;
  o8opti_delist[0] = 0;
  clist[0] = 0;
  violis[0] = 0;
  del = del0;
  upsi = zero;
  psi = zero;
  psi0 = zero;
  sig0 = zero;
  fx = zero;
  fx0 = zero;
  d0norm = one;
  ddnorm = one;
  tauqp = one;
  ident = 0;
  nsmall = 0;
  nstuck = 0;
  nxfix = 0;
  nsmallstep = 0;
  nupdkind1 = 0;
  levelset = 0;
  if (n > 100 || nres > 100) te3 = 0;
  for (int i = 1; i <= n; ++i) {
    perm[i] = i;
    perm1[i] = i;
  }

  // Equalities are always active, ahead of all inequalities.
  for (int i = 1; i <= nres; ++i) {
    if (low[i] != up[i]) continue;
    iter_add_side(lower_side(i), false);
    o8bind0[lower_side(i)] = 1;
    o8bind[upper_side(i)] = 0;
    o8bind0[upper_side(i)] = 0;
  }

  // Relative tolerance of the slow-progress tests on the objective.  With
  // difference gradients the optimality tolerance cannot be finer than their
  // accuracy allows.
  double tf;
  if (analyt != 0) {
    tf = std::min(epsx, std::sqrt(epsmac));
  } else {
    epsx = std::max(epsx, epsdif * epsdif);
    tf = epsdif;
  }
  ftol = std::max(tp3 * epsmac, std::min(tf, tm3));

  // Residuals at the start point.
  for (int i = 1; i <= n; ++i) {
    res[lower_side(i)] = kestrel_x[i] - ug[i];
    res[upper_side(i)] = og[i] - kestrel_x[i];
  }
  for (int i = 1; i <= nlin; ++i) {
    const double c = o8sc3(1, n, i, gres, kestrel_x);
    const int r = n + i;
    res[lower_side(r)] = c - low[r];
    res[upper_side(r)] = up[r] - c;
    cres[i] += 1;
  }
  for (int j = 1; j <= nonlin; ++j) confuerr[j] = 0;
  escon(1, clist, kestrel_x, o8opti_con, confuerr);
  bool conerr = false;
  for (int j = 1; j <= nonlin; ++j) {
    cres[nlin + j] += 1;
    if (confuerr[j] != 0) conerr = true;
  }
  if (conerr) {
    o8msg(23);
    optite = -10;
    return false;
  }
  for (int j = 1; j <= nonlin; ++j) {
    const int r = n + nlin + j;
    res[lower_side(r)] = o8opti_con[j] - low[r];
    res[upper_side(r)] = up[r] - o8opti_con[j];
  }

  // Violation and the inequalities active at the start point.
  for (int i = 1; i <= nres; ++i) {
    if (low[i] == up[i]) {
      const double t = std::fabs(res[lower_side(i)]);
      upsi += t;
      continue;
    }
    const double tl = std::max(zero, -res[lower_side(i)]);
    const double tu = std::max(zero, -res[upper_side(i)]);
    upsi += tl + tu;
    o8bind[lower_side(i)] = 0;
    o8bind[upper_side(i)] = 0;
    const bool lower = res[lower_side(i)] <= delmin;
    const bool upper = res[upper_side(i)] <= delmin;
    if (lower && upper) {
      // Both sides cannot be in the working set at once; the range of this
      // restriction is narrower than the activity threshold.  The advice
      // goes to the output, the error text to the error sink with the end
      // of the run.
      con_out(" decrease delmin !\n ");
      fatal(1, " kestrel: lower and upper bound are binding ");
    }
    if (lower) iter_add_side(lower_side(i), false);
    if (upper) iter_add_side(upper_side(i), false);
  }

  psi = weighted_violation(w, res);
  iter_constraint_gradients(true);

  if (upsi >= tau0) {
    // Too far from feasibility: the restoration phase ignores the objective.
    scf = zero;
    phase = -1;
    return true;
  }
  return iter_enter_phase0();
}

bool Optimizer::iter_enter_phase0() {
  ffuerr = 0;
  esf(kestrel_x, &fx);
  icf += 1;
  if (ffuerr != 0) {
    o8msg(22);
    optite = -9;
    return false;
  }
  if (val[0] == 0) {
    esgradf(kestrel_x, gradf);
    icgf += 1;
    val[0] = 1;
  }
  fxst = fx;
  upsist = upsi;
  psist = psi;
  phase = 0;
  scf = one;
  for (int i = 1; i <= 2 * nres; ++i) resst[i] = res[i];
  eta = zero;
  return true;
}

// The check at the end of an accepted iteration: the restoration phase ends
// as soon as the violation is below tau0.  False when the run ended.
bool Optimizer::iter_end_of_phase_check() {
  if (phase != -1) return true;
  if (upsi < tau0) return iter_enter_phase0();
  scf = zero;
  return true;
}

void Optimizer::o8opti() {
  if (!iter_initialise()) return;

  enum class Go { iterate, full_qp, search };
  Go go = Go::iterate;
  for (;;) {
    if (go == Go::iterate) {
      if (itstep > 0) {
        stopflag = 0;
        prob->newx(*this, kestrel_x, u, itstep, accinf, &stopflag);
        if (stopflag == 0) {
          optite = 8;
          return;
        }
      }
      if (ident == 0) {
        itstep += 1;
        if (itstep > iterma) {
          optite = -3;
          itstep = iterma;
          b2n = accinf[itstep][acc::b2n];
          b2n0 = accinf[itstep][acc::b20];
          return;
        }
        accinf_reserve(itstep);
        delsave = del;
        qpretry = 0;
        qpterm = 0;
        del = zero;
        b2n0 = -one;
        b2n = -one;
        singul = 0;
        for (int i = 1; i <= n; ++i) perm[i] = perm1[i];
        for (int i = 1; i <= nres; ++i) diag[i] = zero;
      }
      nr = aalist[0];
      nrsave = nr;
      nalsave = alist[0];
      for (int i = 1; i <= 2 * nres; ++i) o8opti_bindba[i] = o8bind[i];
      for (int j = 1; j <= acc::last; ++j) accinf[itstep][j] = zero;
      gfn = o8vecn(1, n, gradf);

      iter_rescale_objective();
      accinf[itstep][acc::step] = itstep;
      accinf[itstep][acc::fx] = fx;
      accinf[itstep][acc::scf] = scf;
      accinf[itstep][acc::psi] = psi;
      accinf[itstep][acc::ups] = upsi;
      o8info(1);

      const WorkingSetOutcome ws = iter_working_set();
      if (ws == WorkingSetOutcome::converged) {
        optite = 0;
        return;
      }
      if (ws == WorkingSetOutcome::rank_deficient) {
        go = Go::full_qp;
      } else {
        if (iter_after_working_set()) return;
        iter_projected_step();
        if (phase >= 0) {
          const int clowbefore = clow;
          o8sce();
          if (clow > clowbefore) tauqp = std::max(one, std::min(iter_largest_weight(), tauqp));
        }

        if (umin < -smallw && phase > 1) phase = 1;
        if (eqres == 0)
          phase = std::min(phase, 0);
        else if (upsi < tau0 && phase < 1)
          phase = 1;
        o8cutd();
        o8dird();
        if (ddnorm <= (xnorm + epsx) * epsx && upsi <= delmin && b2n != -one &&
            umin >= -smallw && b2n <= gfn * epsx + epsx) {
          optite = 1;
          return;
        }
        go = Go::search;
      }
    }

    if (go == Go::full_qp) {
      const FullQpOutcome q = iter_full_qp();
      if (q == FullQpOutcome::end) return;
      if (q == FullQpOutcome::restart) {
        go = Go::iterate;
        continue;
      }
    }

    // The step: decision, correction, search.
    iter_step();

    if (std::fabs(((fx0 - fx) * scf + psi0) - psi) >
        (std::fabs(fx) * scf + psi) * epsmac * tp3)
      nstuck = 0;
    else
      nstuck += 1;
    if (nstuck > std::max(n, 10)) {
      optite = 7;
      return;
    }
    if (sig > 0.05)
      nsmallstep = 0;
    else if (sig0 <= 0.05)
      nsmallstep += 1;
    accinf[itstep][acc::sig] = sig;
    accinf[itstep][acc::cf_plus] = cfincr;
    accinf[itstep][acc::dir] = dirder;
    accinf[itstep][acc::dsc] = dscal;
    accinf[itstep][acc::cos] = cosphi;
    accinf[itstep][acc::vio] = violis[0];

    // Outcome of the step search.
    if (sig == zero && stptrm == one && optite == 2) {
      o8info(17);
      return;
    }
    if (stptrm == one && sig <= tm4 && accinf[itstep][acc::c_r] > tp4 && singul == 0 && nres >= 1) {
      // A tiny step because the active gradients are nearly dependent: the
      // full QP instead, without a new search first.
      if (accinf[itstep][acc::c_d] > tp4) o8inim();
      ident = 1;
      go = Go::full_qp;
      continue;
    }
    if (stptrm >= zero) {
      const double feas = nres * delmin;
      const double cvtol = delmin * smallw * nres;
      if (singul == 1 && itstep > n && std::fabs(fx - fx0) <= (std::fabs(fx) + one) * ftol &&
          phase >= 0 && upsi <= feas && upsi0 <= feas && complvio <= cvtol && infeas <= upsi &&
          ident == 0) {
        optite = 4;
        return;
      }
      if (singul == 1 && upsi <= feas && upsi0 <= feas && b2n != -one &&
          b2n <= tp2 * (gfn + one) * epsx && phase >= 0 && complvio <= cvtol && infeas <= upsi) {
        optite = 3;
        return;
      }
      bool moved = false;
      for (int i = 1; i <= n; ++i)
        if (std::fabs(difx[i]) >= (std::fabs(kestrel_x[i]) + tm2) * epsx) moved = true;
      nxfix = moved ? 0 : nxfix + 1;
      if (nxfix > nreset && singul == 1) {
        optite = 5;
        return;
      }
      iter_update_after_step();
      if (!iter_end_of_phase_check()) return;
      go = Go::iterate;
      continue;
    }
    if (ident == 0) {
      // First failure in this iteration: repeat it with a reset factor.
      o8msg(7);
      ident = 1;
      o8opti_delist[0] = 0;
      violis[0] = 0;
      nsmallstep = 0;
      nupdkind1 = 0;
      o8inim();
      iter_restore_working_set();
      if (upsi >= tau0) {
        scf = zero;
        phase = -1;
      }
      go = Go::iterate;
      continue;
    }
    if (singul == 1 || accinf[itstep][acc::c_r] <= tp4 || nres < 1) {
      if (stptrm == -two)
        optite = -4;
      else if (!(sig == zero && optite == -1))
        optite = -2;
      return;
    }
    ident = 1;
    go = Go::full_qp;
  }
}

}  // namespace rivulet
