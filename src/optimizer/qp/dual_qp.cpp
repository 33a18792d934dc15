// Dual active-set solver of the extended quadratic subproblem.
//
// Every active linearised constraint (the list aalist) gets a slack of its
// own, equalities first (o8qpdu_slack_side).  The variables are x = (s_1..s_nr, d_1..d_n), the
// objective is g0^T x + x^T G x / 2 with g0 = (tauqp, ..., tauqp, scf*gradf)
// and G = diag(sigma*I, H) for the quasi-Newton matrix H = a^T a and
// sigma = (sum of the squares of the upper triangle of a)/n.  Constraints:
//   equality e for constraint side c:  cei^T x + res[c] = 0, slack
//     coefficient +1 (-1 when res[c] > 0, so that d = 0 is feasible);
//   QP inequality i <= nr:             s_i >= 0;
//   QP inequality i > nr for side c:   cii^T x + res[c] >= 0, slack
//     coefficient +1 and the gradient signed towards the side.
// The extended problem is always feasible.  The solver starts from the
// unconstrained minimum with the slack bounds as working set, adds the
// equalities one by one and then, repeatedly, the most violated inequality,
// moving primal point and multipliers together and dropping working-set
// inequalities whose multipliers fall to zero.  The exit processing
// (qp_exit.cpp) may raise tauqp and run the solve again.
#include <cmath>

#include "../framework/kestrel_state.h"

namespace rivulet {

void Optimizer::o8qpdu() {
  o8qpdu_setup();
  for (;;) {
    o8qpdu_solve();
    o8qpdu_results();
    if (!o8qpdu_exit()) return;
  }
}

void Optimizer::o8qpdu_setup() {
  // Classification.  Equality sides become the equality constraints of the
  // QP; every inequality side gives a linearised QP inequality numbered
  // after the nr slack bounds.
  const int nact = aalist[0];
  int neq = 0, niq = 0;
  for (int i = 1; i <= nact; ++i) {
    const int c = aalist[i];
    const int k = restriction_of(c);
    if (low[k] == up[k]) {
      o8qpdu_eqlist[++neq] = c;
    } else {
      ++niq;
      o8qpdu_iqlist[nr + niq] = nr + c;
    }
  }
  for (int i = 1; i <= nr; ++i) o8qpdu_iqlist[i] = i;
  qpneq = neq;
  qpnineq = nr + niq;
  qpnvar = nr + n;

  // Zero tolerance: relative to the machine precision, or to the expected
  // accuracy of difference gradients when that is coarser.
  if (analyt != 0 || epsdif <= tp3 * epsmac) {
    qprun.eps = two * nr * tp3 * epsmac;
  } else {
    qprun.eps = two * nr * epsdif;
  }
  qpterm = 0;
  qprun.step_limit = qp_step_limit(qpneq, qpnineq);

  // General constraints whose gradient vanishes: their slacks do not count
  // in the exit processing.  mult follows the slacks.
  for (int i = 1; i <= nact; ++i) {
    o8qpdu_mult[i] = one;
    const int c = o8qpdu_slack_side(i);
    if (c <= 2 * n) continue;
    const int j = restriction_of(c) - n;
    bool allzero = true;
    for (int r = 1; r <= n && allzero; ++r) allzero = gres[r][j] == zero;
    if (allzero) {
      o8qpdu_mult[i] = zero;
      o8msg(8);
    }
  }
}

// A dual active-set solve adds each constraint once and drops it at most a
// few times in ordinary use, so its steps stay within a small multiple of
// the number of QP constraints.  The limit is a hundred times that number
// plus a floor for tiny problems: far above what a solve that progresses
// needs, low enough that a cycling solve ends within a fraction of a second
// at the sizes the dense matrices allow.
long long Optimizer::qp_step_limit(int neq, int nineq) {
  return 100LL * (static_cast<long long>(neq) + nineq) + 1000;
}

// The slacks are numbered equalities first, in the order of the working
// set, then the inequalities: the QP's own order of the working set.  The
// main iteration keeps its list in the order of entry; only the QP reorders,
// through this mapping, so that the paths that never reach the QP see the
// working set exactly as it was built.
int Optimizer::o8qpdu_slack_side(int i) const {
  return i <= qpneq ? o8qpdu_eqlist[i] : o8qpdu_iqlist[nr + i - qpneq] - nr;
}

double Optimizer::o8qpdu_condr() const {
  return qpnact > 1 ? qprmax / qprmin : one;
}

void Optimizer::o8qpdu_normal(int id, double* v) {
  const int nvar = qpnvar;
  for (int i = 1; i <= nvar; ++i) v[i] = zero;
  if (id < 0) {
    // Equality constraint side c in slack position e.
    const int c = -id;
    int e = 0;
    for (int i = 1; i <= qpneq; ++i) {
      if (o8qpdu_eqlist[i] == c) {
        e = i;
        break;
      }
    }
    const int k = restriction_of(c);
    v[e] = res[c] > zero ? -one : one;
    if (k > n) {
      for (int r = 1; r <= n; ++r) v[nr + r] = gres[r][k - n];
    } else {
      v[nr + k] = xsc[k];
    }
    return;
  }
  if (id <= nr) {
    v[id] = one;
    o8qpdu_ci0[id] = zero;
    return;
  }
  const int m = id - nr;
  const int c = o8qpdu_iqlist[id] - nr;
  const int k = restriction_of(c);
  v[qpneq + m] = one;
  if (k > n) {
    const int j = k - n;
    for (int r = 1; r <= n; ++r) v[nr + r] = gres[0][j] * gres[r][j];
  } else {
    v[nr + k] = (c % 2 == 1) ? xsc[k] : -xsc[k];
  }
  o8qpdu_ci0[id] = res[c];
}

// J for the empty working set, then the working-set list ai[1..qpnact]
// added back one normal at a time.  Used when a list is restored whose
// factors were changed by deletions in between.
void Optimizer::o8qpdu_rebuild() {
  const int nvar = qpnvar;
  const int target = qpnact;
  for (int i = 1; i <= nvar; ++i) {
    for (int j = 1; j <= nvar; ++j) {
      qpjmat[i][j] = zero;
      qprmat[i][j] = zero;
    }
  }
  for (int i = 1; i <= nr; ++i) qpjmat[i][i] = qprun.jslack;
  o8rinv(n, a, nvar, qpjmat);
  qpnact = 0;
  qprmax = qprmin = one;
  for (int j = 1; j <= target; ++j) {
    o8qpdu_normal(o8qpdu_ai[j], qpnormal);
    o8zup(o8qpdu_z);
    o8adcd();
  }
}

void Optimizer::o8qpdu_solve() {
  const int nvar = qpnvar;
  const int neq = qpneq;
  const int nineq = qpnineq;
  const double omega = epsmac / tolmac;  // stands for an infinite step
  const double eps = qprun.eps;
  double* x = o8qpdu_xd;
  double* z = o8qpdu_z;
  double* r = o8qpdu_vr;
  double* s = o8qpdu_s;
  int* ai = o8qpdu_ai;
  int* iai = o8qpdu_iai;
  int* iaexcl = o8qpdu_iaexcl;
  double** jm = qpjmat;
  double** rm = qprmat;

  qpterm = 0;
  qprun.stall = 0;
  for (int i = 1; i <= nvar; ++i) {
    qpjtn[i] = zero;
    for (int j = 1; j <= nvar; ++j) {
      jm[i][j] = zero;
      rm[i][j] = zero;
    }
  }
  for (int i = 1; i <= 2 * nres; ++i) u[i] = zero;
  qprmax = qprmin = one;
  {
    double* row = accinf[itstep];
    double wmax = zero;
    for (int i = 1; i <= 2 * nres; ++i) wmax = std::fmax(wmax, w[i]);
    row[acc::cl] = clow;
    row[acc::skm] = wmax;
    row[acc::tqp] = tauqp;
  }
  for (int i = 1; i <= 2 * nr; ++i) qpdual[i] = zero;

  // Regularise the quasi-Newton factor in place: no diagonal element below
  // sqrt(rho1) times ten times the largest one.
  double amax = zero;
  for (int i = 1; i <= n; ++i) amax = std::fmax(amax, std::fabs(a[i][i]));
  const double afloor = std::sqrt(rho1) * tp1 * amax;
  for (int i = 1; i <= n; ++i)
    if (std::fabs(a[i][i]) < afloor) a[i][i] = afloor;

  double sumsq = zero;
  for (int i = 1; i <= n; ++i)
    for (int j = i; j <= n; ++j) sumsq += a[i][j] * a[i][j];
  const double sigma = sumsq / n;
  qprun.jslack = one / std::sqrt(sigma);
  for (int i = 1; i <= nr; ++i) jm[i][i] = qprun.jslack;
  o8rinv(n, a, nvar, jm);
  {
    double dmax = zero, jmax = zero;
    for (int i = 1; i <= n; ++i) {
      dmax = std::fmax(dmax, std::fabs(a[i][i]));
      jmax = std::fmax(jmax, std::fabs(jm[nr + i][nr + i]));
    }
    qprun.condh = dmax * jmax;
  }

  // Unconstrained minimum: slacks 0, d = -H^-1 * scf * gradf.
  double* g0 = o8qpdu_g0;
  double* y = o8qpdu_y;
  for (int i = 1; i <= nr; ++i) g0[i] = tauqp;
  for (int i = 1; i <= n; ++i) g0[nr + i] = scf * gradf[i];
  double yl;
  o8left(a, g0 + nr, z + nr, &yl, n);
  o8rght(a, z + nr, y + nr, &yl, n);
  for (int i = 1; i <= nr; ++i) y[i] = zero;
  for (int i = 1; i <= nvar; ++i) x[i] = -y[i];
  qprun.f = p5 * o8sc1(1, nvar, g0, x);
  qprun.fmax = qprun.f;

  // Initial working set: the slack bounds, with multiplier tauqp (the slack
  // part of the objective gradient at the start).  Their normals are unit
  // vectors and J^T e_i = e_i/sqrt(sigma), so R starts as that multiple of
  // the identity; this keeps J^T*N = (R over 0) for any sigma.
  qpnact = nr;
  for (int i = 1; i <= nr; ++i) {
    ai[i] = i;
    rm[i][i] = qprun.jslack;
    qpdual[i] = tauqp;
  }
  if (nr > 0) qprmax = qprmin = qprun.jslack;

  // Step directions for the normal in qpnormal: z primal, r dual.  Returns
  // true when the primal step is void.
  //
  // Every step of the solve (primal, partial or dual-only, in either phase)
  // starts here, so this is where the solve is bounded and where an
  // interrupt of the host reaches it.  The stall count alone does not bound
  // the solve: steps that raise the objective by a few ulps reset it.  A
  // solve that takes more than qprun.step_limit steps ends as a failure of
  // the QP (qpterm -3, message 29), which the exit processing treats like a
  // stall.
  long long steps = 0;
  double zn = zero;
  auto directions = [&]() -> bool {
    ++steps;
    if (check_interrupt && steps % qp_interrupt_interval == 0) check_interrupt();
    o8zup(z);
    if (qpnact > 0) o8rup(r);
    const double znorm = o8vecn(1, nvar, z);
    zn = o8sc1(1, nvar, z, qpnormal);
    return znorm < qprmax * eps || zn <= zero;
  };
  // Dual update with step t.
  auto dual_update = [&](double t) {
    for (int j = 1; j <= qpnact; ++j) {
      const double v = qpdualtry[j] - t * r[j];
      qpdualtry[j] = (ai[j] > 0 && v < zero) ? zero : v;
    }
    qpdualtry[qpnact + 1] += t;
  };
  // Drops working-set inequalities with a vanishing multiplier; true when
  // any left.
  auto drop_zero = [&]() -> bool {
    int* del = o8qpdu_qpdel;
    del[0] = 0;
    for (int j = 1; j <= qpnact; ++j)
      if (ai[j] > 0 && qpdualtry[j] <= eps) del[++del[0]] = ai[j];
    for (int i = 1; i <= del[0]; ++i) {
      const int l = del[i];
      iai[l] = l;
      o8dlcd(ai, l);
    }
    return del[0] > 0;
  };
  // Objective change of the step t just taken (after the dual update) and
  // the stall count; false when the solve has stalled.  The change is
  // t*zn*(t/2 + the entering multiplier after the step, i.e. already raised
  // by t).  Along z the exact change would use the multiplier before the
  // step; the form used here counts each step as a slightly larger increase,
  // and with it partial steps of a few ulps between two duplicated
  // constraints no longer keep resetting the stall count.
  // Mend: a step counts as no increase when it stays within the relative
  // precision of |fmax| (not of fmax): the objective starts negative, and a
  // margin proportional to fmax itself would then lie below fmax and not
  // even count steps of length zero.
  auto objective = [&](double t) -> bool {
    qprun.f += t * zn * (p5 * t + qpdualtry[qpnact + 1]);
    if (qprun.f <= qprun.fmax + epsmac * std::fabs(qprun.fmax) + epsmac) {
      ++qprun.stall;
      if (qprun.stall > qpstallmax) {
        qpterm = -3;
        o8msg(26);
        return false;
      }
    } else {
      qprun.stall = 0;
    }
    qprun.fmax = std::fmax(qprun.fmax, qprun.f);
    return true;
  };
  auto infinite = [&]() {
    qpterm = -2;
    o8msg(20);
  };
  auto over_limit = [&]() -> bool {
    if (steps <= qprun.step_limit) return false;
    qpterm = -3;
    o8msg(29);
    return true;
  };

  // Equality phase.
  for (int e = 1; e <= neq; ++e) {
    const int c = o8qpdu_eqlist[e];
    for (int j = 1; j <= qpnact; ++j) qpdualtry[j] = qpdual[j];
    qpdualtry[qpnact + 1] = zero;
    for (;;) {
      // The entering multiplier is carried over partial and dual-only
      // steps, as for inequalities: it is part of the stationarity
      // condition that the later steps rely on.
      ai[qpnact + 1] = -c;
      o8qpdu_normal(-c, o8qpdu_cei);
      for (int i = 1; i <= nvar; ++i) qpnormal[i] = o8qpdu_cei[i];
      const bool isvoid = directions();
      if (over_limit()) return;
      const double resid = -o8sc1(1, nvar, o8qpdu_cei, x) - res[c];
      double t2;
      if (isvoid) {
        t2 = resid >= zero ? omega : -omega;
      } else {
        t2 = resid / zn;
      }
      double t1 = omega;
      double t;
      if (t2 <= zero) {
        for (int j = 1; j <= qpnact; ++j) {
          if (ai[j] > 0 && r[j] < zero) {
            const double v = qpdualtry[j] / std::fabs(r[j]);
            if (v < t1) t1 = v;
          }
        }
        t1 = -t1;
        t = std::fmax(t1, t2);
      } else {
        for (int j = 1; j <= qpnact; ++j) {
          if (ai[j] > 0 && r[j] > zero) {
            const double v = qpdualtry[j] / r[j];
            if (v < t1) t1 = v;
          }
        }
        t = std::fmin(t1, t2);
      }
      if (std::fabs(t) >= omega) {
        infinite();
        return;
      }
      if (std::fabs(t2) >= omega) {
        // A step in dual space only.
        dual_update(t);
        drop_zero();
        continue;
      }
      for (int i = 1; i <= nvar; ++i) x[i] += t * z[i];
      dual_update(t);
      if (!objective(t)) return;
      if (std::fabs(t2 - t1) <= eps) {
        // Deletions rotate J: J^T*normal must follow before the addition.
        if (drop_zero()) o8zup(z);
        break;
      }
      if (t != t2) {
        drop_zero();
        continue;
      }
      break;
    }
    ai[qpnact + 1] = -c;
    o8adcd();
    for (int j = 1; j <= qpnact; ++j) qpdual[j] = qpdualtry[j];
  }

  // Inequality phase.
  double psiqp = zero;
  for (;;) {
    for (int i = 1; i <= nineq; ++i) iai[i] = i;
    for (int j = 1; j <= qpnact; ++j)
      if (ai[j] > 0) iai[ai[j]] = 0;
    psiqp = zero;
    for (int i = 1; i <= nineq; ++i) {
      iaexcl[i] = 1;
      o8qpdu_normal(i, o8qpdu_cii);
      s[i] = o8sc1(1, nvar, o8qpdu_cii, x) + o8qpdu_ci0[i];
      if (s[i] <= zero) psiqp += s[i];
    }
    // The state after the last successful addition, for a degenerate one.
    const int nactold = qpnact;
    for (int j = 1; j <= qpnact; ++j) {
      o8qpdu_udold[j] = qpdual[j];
      o8qpdu_aiold[j] = ai[j];
    }
    for (int i = 1; i <= nvar; ++i) o8qpdu_xdold[i] = x[i];
    const double fold = qprun.f;

    bool added = false;
    for (;;) {
      int p = 0;
      double smin = zero;
      for (int i = 1; i <= nineq; ++i) {
        if (iai[i] != 0 && iaexcl[i] != 0 && s[i] < smin) {
          smin = s[i];
          p = i;
        }
      }
      if ((qprun.condh + o8qpdu_condr()) * eps >= std::fabs(psiqp) || p == 0) break;
      const double violp = s[p];

      o8qpdu_normal(p, qpnormal);
      for (int j = 1; j <= qpnact; ++j) qpdualtry[j] = qpdual[j];
      qpdualtry[qpnact + 1] = zero;
      ai[qpnact + 1] = p;

      for (;;) {
        const bool isvoid = directions();
        if (over_limit()) return;
        double t1 = omega;
        for (int j = 1; j <= qpnact; ++j) {
          if (ai[j] > 0 && r[j] > zero) {
            const double v = qpdualtry[j] / r[j];
            if (v < t1) t1 = v;
          }
        }
        const double t2 = isvoid ? omega : -s[p] / zn;
        const double t = std::fmin(t1, t2);
        if (t >= omega) {
          infinite();
          return;
        }
        if (t2 >= omega) {
          dual_update(t);
          drop_zero();
          continue;
        }
        for (int i = 1; i <= nvar; ++i) x[i] += t * z[i];
        dual_update(t);
        if (!objective(t)) return;
        if (t1 - eps < t2) {
          // Partial step: a working-set multiplier reached zero first.
          s[p] = p > nr ? o8sc1(1, nvar, qpnormal, x) + o8qpdu_ci0[p] : x[p];
          const bool dropped = drop_zero();
          if (t1 + eps < t2) continue;
          // Deletions rotate J: J^T*normal must follow before the addition
          // and its dependence test.
          if (dropped) o8zup(z);
        }
        break;
      }

      // A normal numerically dependent on the working set is not added.
      const double rii = o8vecn(qpnact + 1, nvar, qpjtn);
      if (rii < qprmax * epsmac) {
        qpdegcon = p;
        qpdegnact = qpnact;
        for (int j = 1; j <= qpnact; ++j) qpdegset[j] = ai[j];
        qpdegviol = violp;
        qpdegrii = rii;
        o8msg(19);
        iaexcl[p] = 0;
        for (int i = 1; i <= nineq; ++i) iai[i] = i;
        // Back to the state after the last addition: list, multipliers,
        // point and (a mend kept on purpose) its objective value, which the
        // written procedure leaves at the value of the abandoned steps, so
        // that the stall test would compare later steps with a point the
        // solve is no longer at.  If inequalities were dropped
        // meanwhile, J and R no longer describe the restored list; they are
        // rebuilt from it (rare, and needs no copies of the two matrices).
        const bool changed = qpnact != nactold;
        ai[qpnact + 1] = 0;
        qpnact = nactold;
        for (int j = 1; j <= qpnact; ++j) {
          ai[j] = o8qpdu_aiold[j];
          qpdualtry[j] = o8qpdu_udold[j];
          if (ai[j] > 0) iai[ai[j]] = 0;
        }
        if (changed) o8qpdu_rebuild();
        for (int i = 1; i <= nvar; ++i) x[i] = o8qpdu_xdold[i];
        qprun.f = fold;
        continue;
      }
      o8adcd();
      iai[p] = 0;
      for (int j = 1; j <= qpnact; ++j) qpdual[j] = qpdualtry[j];
      added = true;
      break;
    }
    if (!added) break;
  }

  if ((qprun.condh + o8qpdu_condr()) * eps < std::fabs(psiqp)) o8msg(10);
  qpterm = 1;
}

void Optimizer::o8qpdu_results() {
  const double* x = o8qpdu_xd;
  double* row = accinf[itstep];
  row[acc::qpt] = qpterm == 1 ? one : -two;
  row[acc::c_r] = o8qpdu_condr();
  row[acc::c_d] = qprun.condh;

  for (int i = 1; i <= n; ++i) d[i] = x[nr + i];
  ddnorm = o8vecn(1, n, d);
  double sl = zero;
  for (int i = 1; i <= nr; ++i) sl += std::fabs(x[i]);
  infeas = sl;
  row[acc::tqp] = tauqp;
  row[acc::sla] = infeas;

  // Multipliers of the constraint sides; slack bounds give nothing.  A
  // solved QP has them in qpdual, in the order of the working-set list.  A
  // solve that failed during an addition may have dropped constraints since
  // the last addition, which shifts the list but not qpdual; there the trial
  // multipliers are used, which follow the list and belong to the current
  // point, together with the multiplier of the constraint being added.
  const bool solved = qpterm == 1;
  const double* mult = solved ? qpdual : qpdualtry;
  const int last = solved ? qpnact : qpnact + 1;
  for (int j = 1; j <= last; ++j) {
    const int id = o8qpdu_ai[j];
    if (id > nr) {
      u[o8qpdu_iqlist[id] - nr] = mult[j];
    } else if (id < 0) {
      u[-id] = mult[j];
    }
  }

  // Gradient of the Lagrangian.
  double* g = qpnormal;
  for (int i = 1; i <= n; ++i) g[i] = scf * gradf[i];
  for (int k = 1; k <= nres; ++k) {
    const double uk = u[lower_side(k)] - u[upper_side(k)];
    if (uk == zero) continue;
    if (k <= n) {
      g[k] -= uk * xsc[k];
    } else {
      for (int i = 1; i <= n; ++i) g[i] -= uk * gres[i][k - n];
    }
  }
  b2n = o8vecn(1, n, g);
  if (scf != zero) b2n /= scf;
}

}  // namespace rivulet
