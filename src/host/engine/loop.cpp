// The engine's loop; see loop.h.
#include "host/engine/loop.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "host/engine/sweep.h"
#include "host/r_guard.h"
#include "host/reference/reference_loop.h"
#include "host/reference/reference_variance.h"
#include "optimizer/framework/kestrel_state.h"
#include "optimizer/framework/problem.h"

namespace rivulet {
namespace {

constexpr double lower_bound = variance_floor;
static_assert(VarianceProblem::lower_bound == variance_floor,
              "the engine and the reference loop share the variance floor");
// Start variance parameters above this many times the spread of the data
// are brought down to it (see Engine::limit_starts).
constexpr double start_spread = 100;
// Number of evaluation points kept per optimizer run.
constexpr int cache_slots = 4;
// A centred sum of squares from which more than this share cancels is
// recomputed around the new centre.
constexpr double cancel_share = 0.01;
constexpr double two_pi = 6.283185307179586;

// The stopping rule of the fitting loop, decided here only.  "loglik": the
// observed-data log-likelihood changed over the pass by no more than tol
// relative.  "objective": rivulet_c's rule, the optimizer's final objective
// fell by no more than the whole part of |objective * tol|.
bool rule_met(Rule rule, double tol, double lprev, double lcur, double fprev,
              double fcur) {
  if (rule == Rule::loglik)
    return std::fabs(lcur - lprev) <= tol * std::fabs(lprev);
  return !(fprev - fcur > objective_threshold(fcur, tol));
}

// The results of one evaluation point of the variance problem.
struct EvalPoint {
  std::vector<double> key;     // the variance parameters, nvar
  double f = 0;                // objective
  std::vector<double> g;       // gradient, nvar
  std::vector<double> fisher;  // diagonal of the Fisher information, nvar
  std::vector<double> mu;      // centres, k x p (cluster j at j*p)
};

struct ProgressCall {
  SEXP fn;
  int pass;
  double loglik;
};

SEXP do_progress(void* data) {
  ProgressCall* c = static_cast<ProgressCall*>(data);
  SEXP a = PROTECT(Rf_ScalarInteger(c->pass));
  SEXP b = PROTECT(Rf_ScalarReal(c->loglik));
  SEXP call = PROTECT(Rf_lang3(c->fn, a, b));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(3);
  return R_NilValue;
}

class Engine;

// The variance problem of one pass, as the optimizer sees it.
class EngineProblem : public Problem {
 public:
  explicit EngineProblem(Engine& e) : e_(e) {}
  void user_init_size(Optimizer& s) override;
  void user_init(Optimizer& s) override;
  void setup(Optimizer&) override {}
  void ef(Optimizer& s, double* x, double* fx) override;
  void egradf(Optimizer& s, double* x, double* grad) override;
  void econ(Optimizer&, int, int*, double*, double*, int*) override {}
  void econgrad(Optimizer&, int*, int, double*, double**) override {}
  void eval_extern(Optimizer&, int) override {}
  void newx(Optimizer&, double*, double*, int, double**, int* cont) override {
    *cont = 1;
  }
  void solchk(Optimizer& s) override;

 private:
  Engine& e_;
};

class Engine {
 public:
  Engine(const EngineInput& in, BlockSource& src, double* member, SEXP token)
      : in_(in), src_(src), member_(member), token_(token) {
    const std::size_t k = uk(), kp = uk() * up();
    nvar_ = in.model->nvar(in.k, in.p);
    mu_.resize(kp);
    for (int j = 0; j < in.k; ++j)
      for (int c = 0; c < in.p; ++c)
        mu_[at(j, c)] = in.centres[static_cast<std::size_t>(j) +
                                   static_cast<std::size_t>(c) * k];
    cref_ = mu_;
    sigma2_.assign(in.sigma2, in.sigma2 + nvar_);
    start_sigma2_ = sigma2_;
    mixw_.assign(k, 1.0 / in.k);
    if (in.mixweight != nullptr && in.maxit == 0) {
      // The parameters of a fit, taken as they are, so that the memberships
      // are those the fit had at them, bit for bit.
      mixw_.assign(in.mixweight, in.mixweight + k);
    } else if (in.mixweight != nullptr) {
      double sum = 0;
      for (std::size_t j = 0; j < k; ++j) sum += in.mixweight[j];
      for (std::size_t j = 0; j < k; ++j) mixw_[j] = in.mixweight[j] / sum;
    }
    lmixw_.resize(k);
    for (std::size_t j = 0; j < k; ++j) lmixw_[j] = std::log(mixw_[j]);
    W_.assign(k, 0.0);
    M1_.assign(kp, 0.0);
    M2_.assign(kp, 0.0);
  }

  // Runs the loop; fills the results.
  void run(Optimizer& opt, const EngineOutput& out) {
    if (in_.maxit == 0) {
      // Only the memberships (and clusters, log-likelihood) at the given
      // parameters; the score needs a pass and is NaN.
      const double l = membership_step();
      results(out, std::numeric_limits<double>::quiet_NaN(), l, 0, false);
      store_vector(token_, out.list, out.trace_slot, std::vector<double>());
      store_vector(token_, out.list, out.evals_slot, std::vector<double>());
      store_vector(token_, out.list, out.score_trace_slot, std::vector<double>());
      return;
    }
    if (in_.x != nullptr && in_.model->family != Family::full) limit_starts();
    const bool full = in_.model->family == Family::full;
    double lcur = membership_step();
    double fcur = 1e18;
    int passes = 0;
    bool converged = false;
    std::vector<double> trace, evals, scores;
    Extrapolation ex;
    if (in_.accelerate) ex.unit = centre_unit();
    for (;;) {
      if (in_.accelerate && ex.phase == 0) ex.theta0 = coordinates(ex.unit);
      mixing_weights();
      const double fprev = fcur;
      const int before = evaluations_;
      if (full) {
        full_mstep(*in_.model, in_.k, in_.p, full_sums_.data(), scalar(), in_.v0,
                   mu_.data(), sigma2_.data(), static_cast<double>(in_.n));
      } else {
        fcur = variance_step(opt);
      }
      ++passes;
      evals.push_back(full ? 1 : evaluations_ - before);
      const double lprev = lcur;
      lcur = membership_step();
      trace.push_back(lcur);
      scores.push_back(score_of(full ? -lcur : fcur));
      if (in_.progress != R_NilValue) {
        ProgressCall call{in_.progress, passes, lcur};
        guarded_call(token_, do_progress, &call);
      }
      if (full ? rule_met(in_.rule, in_.tol, lprev, lcur, -lprev, -lcur)
               : rule_met(in_.rule, in_.tol, lprev, lcur, fprev, fcur)) {
        converged = true;
        break;
      }
      if (passes >= in_.maxit) break;
      if (!in_.accelerate) continue;
      if (ex.phase == 0) {
        ex.theta1 = coordinates(ex.unit);
        ex.phase = 1;
        continue;
      }
      ex.phase = 0;
      // The objective of the pass after a jump is not comparable with the
      // one before it: the objective rule waits for the pass after.
      if (extrapolate(ex, &lcur)) fcur = 1e18;
    }
    if (full) fcur = -lcur;
    // The parameters returned (centres, variance parameters, and the mixing
    // weights of the last pass) are those of the last membership step, so
    // that the memberships and the log-likelihood are theirs.
    // A fit whose variance parameters are all exactly where they started
    // (and not on the bound) has not been fitted, whatever the rule says,
    // unless the start was already a solution (a start from a fit's own
    // parameters): the variance problem's gradient there is 0 to within
    // 1e-6 of its curvature (in variables scaled by the variances).
    // (The full models' loop has no start to compare with: every pass
    // moves their covariances.)
    bool moved = full;
    for (int j = 0; j < nvar_ && !full; ++j)
      if (sigma2_[uj(j)] != start_sigma2_[uj(j)] ||
          start_sigma2_[uj(j)] <= lower_bound)
        moved = true;
    if (!moved) {
      const EvalPoint* pt = evaluate(sigma2_.data());
      moved = pt != nullptr;
      for (int j = 0; j < nvar_ && pt != nullptr; ++j) {
        const double sj = sigma2_[uj(j)];
        const double curv = pt->fisher[uj(j)] * sj * sj;
        if (!(std::fabs(pt->g[uj(j)]) * sj <= 1e-6 * curv)) moved = false;
      }
    }
    results(out, fcur, lcur, passes, converged && moved);
    store_vector(token_, out.list, out.trace_slot, trace);
    store_vector(token_, out.list, out.evals_slot, evals);
    store_vector(token_, out.list, out.score_trace_slot, scores);
  }

  // Start variance parameters far above the spread of the data (more than
  // start_spread times the mean squared deviation of the observed elements
  // from their column means) make every membership of the first pass
  // nearly 1/k, and the fit would start, and stay, next to the solution
  // with k equal clusters; they are brought down to that spread.  The
  // starts used are returned (start_sigma2).  A driver fit (rows held
  // elsewhere) takes its start values as given.
  // The columns' sums are made on the threads, one column each, and added
  // in column order.
  void limit_starts() {
    std::vector<double> col_ss(up(), 0.0), col_m(up(), 0.0);
#ifdef _OPENMP
#pragma omp parallel for num_threads(src_.threads()) schedule(dynamic, 1) \
    if (src_.threads() > 1)
#endif
    for (int c = 0; c < in_.p; ++c) {
      double sum = 0;
      double m = 0;
      for (int i = 0; i < in_.n; ++i)
        if (observed(i, c)) {
          sum += in_.x[el(i, c)];
          m += 1;
        }
      if (m == 0) continue;
      const double mean = sum / m;
      double ss = 0;
      for (int i = 0; i < in_.n; ++i)
        if (observed(i, c)) {
          const double d = in_.x[el(i, c)] - mean;
          ss += d * d;
        }
      col_ss[static_cast<std::size_t>(c)] = ss;
      col_m[static_cast<std::size_t>(c)] = m;
    }
    double ss = 0;
    double count = 0;
    for (std::size_t c = 0; c < up(); ++c) {
      ss += col_ss[c];
      count += col_m[c];
    }
    const double spread = count > 0 ? ss / count : 0;
    if (!(spread > 0) || !std::isfinite(spread)) return;
    for (double& s : sigma2_)
      if (s > start_spread * spread) s = std::max(spread, lower_bound);
    start_sigma2_ = sigma2_;
  }

  // The evaluation point s (nvar values), from the cache or a new sweep.
  // Returns null when some element's variance would not be positive.
  const EvalPoint* evaluate(const double* s) {
    for (int j = 0; j < nvar_; ++j)
      if (!(s[j] + in_.vmin > 0)) return nullptr;
    const std::size_t bytes = static_cast<std::size_t>(nvar_) * sizeof(double);
    for (int e = 0; e < cache_used_; ++e)
      if (std::memcmp(cache_[e].key.data(), s, bytes) == 0) return &cache_[e];
    EvalPoint& pt = cache_[cache_next_];
    cache_next_ = (cache_next_ + 1) % cache_slots;
    if (cache_used_ < cache_slots) ++cache_used_;
    pt.key.assign(s, s + nvar_);
    pt.g.assign(static_cast<std::size_t>(nvar_), 0.0);
    pt.fisher.assign(static_cast<std::size_t>(nvar_), 0.0);
    pt.mu.assign(uk() * up(), 0.0);
    if (scalar()) {
      scalar_point(*in_.model, in_.k, in_.p, in_.v0, s, W_.data(), M1_.data(),
                   M2_.data(), cref_.data(), cconst_, &pt.f, pt.g.data(),
                   pt.fisher.data(), pt.mu.data());
    } else {
      // Sums around centres far from the new ones cancel: once per
      // evaluation, the reference moves to the new centres and the sums are
      // made again.
      std::vector<double> total;
      if (start_trial_ok_ && std::memcmp(s, zs_.data(), bytes) == 0 && cref_ == zmu_)
        total = start_trial_;
      else
        src_.totals(Sums::trial, zpar(), cref_.data(), s, total);
      if (recentre_trial(in_.k, in_.p, total.data(), cref_.data()))
        src_.totals(Sums::trial, zpar(), cref_.data(), s, total);
      trial_point(*in_.model, in_.k, in_.p, total.data(), cref_.data(), cconst_,
                  &pt.f, pt.g.data(), pt.fisher.data(), pt.mu.data());
    }
    ++evaluations_;
    return &pt;
  }

  const std::vector<double>& sigma2() const { return sigma2_; }
  void set_solution(const double* s) {
    const EvalPoint* pt = evaluate(s);
    sigma2_.assign(s, s + nvar_);
    if (pt != nullptr) mu_ = pt->mu;
  }
  double del0() const { return in_.del0; }
  // The factor of the objective (and its derivatives) that the optimizer
  // sees.  The optimizer's first-order test is absolute in its units, and
  // the objective is a sum over all observed elements: unscaled, the test
  // asks for the variance parameters to a precision that grows with n (a
  // gradient of 1e-5 in 1e7 elements), an evaluation sweep or two per pass
  // beyond what the fit's own stopping rule can see.  With heteroscedastic
  // variances the objective is taken per observed element (a power of two
  // near 1 / their number, so that the scaling is exact), and a run
  // usually ends at the point of its first Fisher-scoring step.  With one
  // common variance an evaluation costs no sweep and the objective is
  // taken as it is.
  double objective_scale() const {
    if (scalar() || !(np_ >= 2)) return 1;
    return std::ldexp(1.0, -std::ilogb(np_));
  }
  // Smallest measurement variance (over the observed elements).
  double vmin() const { return in_.vmin; }
  int nvar() const { return nvar_; }

 private:
  std::size_t uk() const { return static_cast<std::size_t>(in_.k); }
  std::size_t up() const { return static_cast<std::size_t>(in_.p); }
  static std::size_t uj(int j) { return static_cast<std::size_t>(j); }
  std::size_t at(int j, int c) const {
    return static_cast<std::size_t>(j) * up() + static_cast<std::size_t>(c);
  }
  std::size_t el(int i, int c) const {
    return static_cast<std::size_t>(i) +
           static_cast<std::size_t>(c) * static_cast<std::size_t>(in_.n);
  }
  bool scalar() const { return in_.scalar_var; }
  bool observed(int i, int c) const {
    return in_.v == nullptr || in_.v[el(i, c)] < HUGE_VAL;
  }
  // The parameters of the last membership step, whose memberships the
  // moments and trial sums use.
  BlockParams zpar() const {
    BlockParams b;
    b.model = in_.model;
    b.k = in_.k;
    b.centres = zmu_.data();
    b.s = zs_.data();
    b.lmixw = zlmixw_.data();
    return b;
  }

  // Memberships of every row at the current parameters, their column sums
  // W_ and the observed-data log-likelihood (returned); for one common
  // measurement variance also the centred sums M1_, M2_ of the data under
  // the memberships, around the current centres.
  double membership_step() {
    forget_points();
    cref_ = mu_;
    zmu_ = mu_;
    zs_ = sigma2_;
    zlmixw_ = lmixw_;
    const std::size_t k = uk(), kp = uk() * up();
    std::vector<double> total;
    // The variance step's first evaluation is at these parameters: in a fit
    // (not for memberships alone) its sums come from the same sweep.
    start_trial_ok_ = in_.maxit > 0 && !scalar() &&
                      src_.estep_and_trial(zpar(), total, start_trial_);
    if (!start_trial_ok_) src_.totals(Sums::estep, zpar(), nullptr, nullptr, total);
    const double loglik = total[0];
    np_ = total[1];
    for (std::size_t j = 0; j < k; ++j) W_[j] = total[2 + j];
    if (in_.model->family == Family::full) {
      full_sums_.swap(total);
      return loglik;
    }
    if (scalar()) {
      for (std::size_t e = 0; e < kp; ++e) {
        M1_[e] = total[2 + k + e];
        M2_[e] = total[2 + k + kp + e];
      }
      recentre_scalar();
    }
    return loglik;
  }

  // With one common measurement variance the centres are the weighted
  // means whatever the variance parameters; when the sums around the old
  // centres cancel too much, they are made again around the new ones.
  void recentre_scalar() {
    bool again = false;
    for (int j = 0; j < in_.k; ++j) {
      const double w = W_[uj(j)];
      if (!(w > 0)) continue;
      for (int c = 0; c < in_.p; ++c) {
        const double m1 = M1_[at(j, c)];
        if (m1 * m1 / w > cancel_share * M2_[at(j, c)]) again = true;
      }
    }
    if (!again) return;
    for (int j = 0; j < in_.k; ++j) {
      const double w = W_[uj(j)];
      if (!(w > 0)) continue;
      for (int c = 0; c < in_.p; ++c) cref_[at(j, c)] += M1_[at(j, c)] / w;
    }
    const std::size_t kp = uk() * up();
    std::vector<double> total;
    src_.totals(Sums::moments, zpar(), cref_.data(), nullptr, total);
    for (std::size_t e = 0; e < kp; ++e) {
      M1_[e] = total[e];
      M2_[e] = total[kp + e];
    }
  }

  // The accelerated loop (squared extrapolation of the passes): from the
  // parameters t0 of a membership step two plain passes give t1 and t2; with
  // r = t1 - t0 and v = t2 - 2 t1 + t0 (in the coordinates below) the jump
  // goes to t0 - 2 a r + a^2 v, a = -|r| / |v| (a = -1 is t2 itself), and
  // is kept only when the log-likelihood there is at least that of t2:
  // otherwise the loop goes on from t2.  The passes themselves stay plain
  // passes, so the fixed points, the monotone ascent of the log-likelihood
  // from pass to pass and the stopping rule (always met by a plain pass)
  // are those of the plain loop.  |a| is capped at amax, which grows while
  // jumps of that length succeed and shrinks after a failed one.
  struct Extrapolation {
    int phase = 0;  // 0: the next pass starts from t0; 1: from t1
    std::vector<double> theta0, theta1;
    double amax = 4;
    double unit = 1;  // the centres are measured in this unit
  };

  // A length on the scale of the data, from the start variance parameters
  // (the diagonals of the covariance matrices) and the smallest measurement
  // variance: measured in it, the centres' part of the jump is the same for
  // the data at any scale.
  double centre_unit() const {
    const bool full = in_.model->family == Family::full;
    double sum = 0;
    int count = 0;
    const std::size_t pp = up() * up();
    for (std::size_t e = 0; e < sigma2_.size(); ++e)
      if (!full || (e % pp) % (up() + 1) == 0) {
        sum += sigma2_[e];
        ++count;
      }
    const double u2 = (count > 0 ? sum / count : 0) + in_.vmin;
    return u2 > 0 && std::isfinite(u2) ? std::sqrt(u2) : 1;
  }

  // The coordinates of the parameters in which the jump is made: the
  // centres, the logs of the variance parameters of the diagonal models
  // (the covariance matrices of the full ones as they are) and the logs of
  // the mixing weights.
  std::vector<double> coordinates(double unit) const {
    const bool full = in_.model->family == Family::full;
    std::vector<double> t(mu_);
    for (double& m : t) m /= unit;
    for (double s : sigma2_) t.push_back(full ? s : std::log(s));
    for (double w : mixw_) t.push_back(std::log(w));
    return t;
  }

  // Sets the parameters at coordinates t; false when they are not valid
  // parameters (a variance parameter below the floor is raised to it; a
  // covariance matrix that is not positive definite at the floor, or a
  // weight that is not positive, makes the point invalid).
  bool set_coordinates(const std::vector<double>& t, double unit) {
    const bool full = in_.model->family == Family::full;
    const std::size_t kp = mu_.size(), nv = sigma2_.size();
    for (double e : t)
      if (!std::isfinite(e)) return false;
    for (std::size_t e = 0; e < kp; ++e) mu_[e] = t[e] * unit;
    for (std::size_t j = 0; j < nv; ++j)
      sigma2_[j] = full ? t[kp + j] : std::max(std::exp(t[kp + j]), lower_bound);
    if (full) {
      const std::size_t pp = up() * up();
      std::vector<double> work(2 * pp + up());
      for (std::size_t c = 0; c < nv / pp; ++c)
        if (!(smallest_eigenvalue(sigma2_.data() + c * pp, in_.p, work.data()) >=
              lower_bound))
          return false;
    } else {
      for (std::size_t j = 0; j < nv; ++j)
        if (!(sigma2_[j] + in_.vmin > 0)) return false;
    }
    double sum = 0;
    for (std::size_t j = 0; j < uk(); ++j) sum += std::exp(t[kp + nv + j]);
    if (!(sum > 0) || !std::isfinite(sum)) return false;
    for (std::size_t j = 0; j < uk(); ++j) {
      mixw_[j] = std::exp(t[kp + nv + j]) / sum;
      lmixw_[j] = std::log(mixw_[j]);
      if (!(mixw_[j] > 0)) return false;
    }
    return true;
  }

  // The jump of the accelerated loop from t0, t1 (in ex) and the current
  // parameters t2, whose membership step gave *loglik.  Returns true when
  // the loop goes on from the jump (its membership step made, *loglik its
  // log-likelihood); false leaves the parameters and the membership step
  // those of t2.
  bool extrapolate(Extrapolation& ex, double* loglik) {
    const std::vector<double> t2 = coordinates(ex.unit);
    const std::vector<double>& t0 = ex.theta0;
    const std::vector<double>& t1 = ex.theta1;
    double rr = 0, vv = 0;
    for (std::size_t e = 0; e < t2.size(); ++e) {
      const double r = t1[e] - t0[e];
      const double v = t2[e] - 2 * t1[e] + t0[e];
      rr += r * r;
      vv += v * v;
    }
    if (!(rr > 0) || !(vv > 0) || !std::isfinite(rr) || !std::isfinite(vv)) return false;
    const double a = std::max(-std::sqrt(rr / vv), -ex.amax);
    if (!(a < -1)) return false;
    std::vector<double> t(t2.size());
    for (std::size_t e = 0; e < t.size(); ++e) {
      const double r = t1[e] - t0[e];
      const double v = t2[e] - 2 * t1[e] + t0[e];
      t[e] = t0[e] - 2 * a * r + a * a * v;
    }
    const std::vector<double> mu2(mu_), s2(sigma2_), w2(mixw_), lw2(lmixw_);
    const bool valid = set_coordinates(t, ex.unit);
    const double l = valid ? membership_step() : 0;
    if (valid && std::isfinite(l) && l >= *loglik) {
      if (a <= -ex.amax) ex.amax *= 4;
      *loglik = l;
      return true;
    }
    mu_ = mu2;
    sigma2_ = s2;
    mixw_ = w2;
    lmixw_ = lw2;
    ex.amax = std::max(4.0, ex.amax / 4);
    // The membership step of t2 again (the same bits): the next pass takes
    // its sums and memberships.
    if (valid) membership_step();
    return false;
  }

  // Mixing weights from the latest memberships, and the part of the
  // objective that does not depend on the variance parameters.
  void mixing_weights() {
    forget_points();
    const double nr = static_cast<double>(in_.n);
    cconst_ = -0.5 * std::log(two_pi) * np_;
    for (std::size_t j = 0; j < uk(); ++j) {
      mixw_[j] = W_[j] / nr;
      lmixw_[j] = std::log(mixw_[j]);
      if (W_[j] > 0) cconst_ += W_[j] * lmixw_[j];
    }
  }

  // The cached evaluation points hold the sums of one membership step and
  // the mixing weights of one pass; they are dropped when either changes.
  void forget_points() {
    cache_used_ = 0;
    cache_next_ = 0;
  }

  // One optimizer run on the variance parameters; returns its final
  // objective.
  double variance_step(Optimizer& opt) {
    EngineProblem problem(*this);
    opt.kestrel(problem);
    return opt.fx / objective_scale();
  }

  // The score of a pass whose variance step ended at objective f.
  double score_of(double f) const {
    const double npar = model_df(*in_.model, in_.k, in_.p);
    return 2 * f + std::log(static_cast<double>(in_.n)) * npar;
  }

  void results(const EngineOutput& out, double fcur, double lcur, int passes,
               bool converged) {
    const std::size_t k = uk();
#ifdef _OPENMP
#pragma omp parallel for num_threads(src_.threads()) schedule(dynamic, 4096) \
    if (src_.threads() > 1 && member_ != nullptr)
#endif
    for (int i = 0; i < in_.n; ++i) {
      if (member_ == nullptr) continue;
      int c = 1;
      for (int j = 1; j < in_.k; ++j)
        if (member_[el(i, j)] > member_[el(i, c - 1)]) c = j + 1;
      out.cluster[i] = c;
    }
    for (int j = 0; j < in_.k; ++j)
      for (int c = 0; c < in_.p; ++c)
        out.centres[uj(j) + static_cast<std::size_t>(c) * k] = mu_[at(j, c)];
    for (int j = 0; j < nvar_; ++j) out.sigma2[j] = sigma2_[uj(j)];
    for (std::size_t j = 0; j < k; ++j) out.mixweight[j] = mixw_[j];
    out.score[0] = score_of(fcur);
    out.loglik[0] = lcur;
    out.passes[0] = passes;
    out.converged[0] = converged ? 1 : 0;
    out.threads[0] = src_.threads();
    for (int j = 0; j < nvar_; ++j) out.start_sigma2[j] = start_sigma2_[uj(j)];
  }

  EngineInput in_;
  BlockSource& src_;
  double* member_;
  SEXP token_;
  int nvar_ = 0;

  std::vector<double> mu_, cref_, sigma2_, start_sigma2_, mixw_, lmixw_;
  std::vector<double> zmu_, zs_, zlmixw_;
  std::vector<double> W_, M1_, M2_, full_sums_;
  // The trial sums at the last membership step's own parameters, made in
  // its sweep (when start_trial_ok_).
  std::vector<double> start_trial_;
  bool start_trial_ok_ = false;
  double np_ = 0;
  double cconst_ = 0;

  EvalPoint cache_[cache_slots];
  int cache_used_ = 0;
  int cache_next_ = 0;
  int evaluations_ = 0;
};

void EngineProblem::user_init_size(Optimizer& s) {
  s.n = e_.nvar();
  s.nstep = 20;
  s.nlin = 0;
  s.nonlin = 0;
  s.iterma = 4000;
}

void EngineProblem::user_init(Optimizer& s) {
  const int k = e_.nvar();
  const std::vector<double>& sig = e_.sigma2();
  s.big = Optimizer::infinity;
  s.silent = 1;
  s.epsdif = 1e-16;
  s.del0 = e_.del0();
  s.tau0 = 1.0;
  s.analyt = 1;
  // The run starts from one Fisher-scoring step from the current variance
  // parameters, sigma - g / F with F the Fisher information (the exact
  // solution when every element has the same measurement variance), kept
  // above the bound.  A start far from the data (huge or tiny variances) is
  // thus brought next to the solution before the optimizer begins.
  const EvalPoint* pt = e_.evaluate(sig.data());
  const double scale = e_.objective_scale();
  std::vector<double> start(sig);
  std::vector<double> d(static_cast<std::size_t>(k) + 1, 0.0);
  if (pt != nullptr) {
    for (int j = 0; j < k; ++j) {
      const std::size_t uj = static_cast<std::size_t>(j);
      const double f = pt->fisher[uj];
      if (f > 0 && std::isfinite(f)) {
        const double s1 = sig[uj] - pt->g[uj] / f;
        if (std::isfinite(s1)) start[uj] = std::max(s1, lower_bound);
        // The information at the new start: F scales with 1/h^2 (exactly
        // so for one common measurement variance).
        const double r = (sig[uj] + e_.vmin()) / (start[uj] + e_.vmin());
        d[uj + 1] = f * r * r * scale;
      }
    }
  }
  // The optimizer's variables are the variance parameters divided by their
  // start values, so that a run works on numbers near 1 whatever the scale
  // of the data or of the start.
  for (int i = 1; i <= k; ++i) {
    const double v = start[static_cast<std::size_t>(i) - 1];
    s.kestrel_x[i] = v;
    s.low[i] = lower_bound;
    s.up[i] = s.big;
    s.xsc[i] = std::max(v, lower_bound);
  }
  // Warm start: the objective is a sum of terms each of which depends on
  // one variance parameter, so its Hessian is diagonal; the Fisher information (in the scaled variables) is the first
  // quasi-Newton matrix, given as its Cholesky factor.
  double dmax = 0;
  for (int i = 1; i <= k; ++i) {
    double& h = d[static_cast<std::size_t>(i)];
    h *= s.xsc[i] * s.xsc[i];
    if (!std::isfinite(h)) h = 0;
    dmax = std::max(dmax, h);
  }
  if (!(dmax > 0)) return;
  double mean = 0;
  for (int i = 1; i <= k; ++i) {
    // An empty cluster has no curvature; it gets a small one.
    double& h = d[static_cast<std::size_t>(i)];
    h = std::max(h, 1e-8 * dmax);
    mean += h / k;
  }
  s.cold = 0;
  for (int i = 1; i <= k; ++i) {
    for (int j = 1; j <= k; ++j) s.a[i][j] = 0;
    s.a[i][i] = std::sqrt(d[static_cast<std::size_t>(i)]);
    s.diag0[i] = s.a[i][i];
  }
  s.matsc = std::sqrt(mean);
  // The penalty weights that a cold start sets.
  for (int i = 1; i <= 2 * k; ++i) s.w[i] = 1;
}

void EngineProblem::ef(Optimizer& s, double* x, double* fx) {
  const EvalPoint* pt = e_.evaluate(x + 1);
  if (pt == nullptr) {
    s.ffuerr = 1;
    *fx = 0;
    return;
  }
  *fx = pt->f * e_.objective_scale();
}

void EngineProblem::egradf(Optimizer&, double* x, double* grad) {
  const EvalPoint* pt = e_.evaluate(x + 1);
  for (int j = 0; j < e_.nvar(); ++j)
    grad[j + 1] = pt == nullptr ? 0 : pt->g[static_cast<std::size_t>(j)] * e_.objective_scale();
}

void EngineProblem::solchk(Optimizer& s) {
  std::vector<double> v(static_cast<std::size_t>(e_.nvar()));
  for (int j = 0; j < e_.nvar(); ++j)
    v[static_cast<std::size_t>(j)] = s.xsc[j + 1] * s.kestrel_x[j + 1];
  e_.set_solution(v.data());
}

// The totals of a driver fit: the R function sums(what, params) returns the
// blocks' sums made wherever the rows are, added in block order (see
// R/blocks.R).  params is list(centers (k x p), sigma2, log_mixweight: the
// parameters of the last membership step; reference (k x p) and trial (the
// variance parameters) where the kind needs them).
class RBlocks : public BlockSource {
 public:
  RBlocks(const EngineInput& in, SEXP token) : in_(in), token_(token) {}
  void totals(Sums::What what, const BlockParams& zpar, const double* cref,
              const double* s, std::vector<double>& total) override {
    total.assign(sums_length(what, zpar, in_.p, in_.scalar_var), 0.0);
    Call c{this, what, &zpar, cref, s, &total};
    guarded_call(token_, do_call, &c);
  }

 private:
  struct Call {
    RBlocks* self;
    Sums::What what;
    const BlockParams* zpar;
    const double* cref;
    const double* s;
    std::vector<double>* total;
  };
  // A k x p R matrix of centres kept cluster by cluster in c.
  static SEXP centre_matrix(const double* c, int k, int p) {
    SEXP m = PROTECT(Rf_allocMatrix(REALSXP, k, p));
    for (int j = 0; j < k; ++j)
      for (int col = 0; col < p; ++col)
        REAL(m)[static_cast<std::size_t>(j) + static_cast<std::size_t>(col) * k] =
            c[static_cast<std::size_t>(j) * p + col];
    UNPROTECT(1);
    return m;
  }
  static SEXP vec(const double* v, int n) {
    SEXP r = Rf_allocVector(REALSXP, n);
    std::copy(v, v + n, REAL(r));
    return r;
  }
  static SEXP do_call(void* data) {
    Call* c = static_cast<Call*>(data);
    const EngineInput& in = c->self->in_;
    const int nv = in.model->nvar(in.k, in.p);
    static const char* const names[] = {"estep", "moments", "trial"};
    SEXP params = PROTECT(Rf_allocVector(VECSXP, 5));
    SET_VECTOR_ELT(params, 0, centre_matrix(c->zpar->centres, in.k, in.p));
    SET_VECTOR_ELT(params, 1, vec(c->zpar->s, nv));
    SET_VECTOR_ELT(params, 2, vec(c->zpar->lmixw, in.k));
    if (c->cref != nullptr) SET_VECTOR_ELT(params, 3, centre_matrix(c->cref, in.k, in.p));
    if (c->s != nullptr) SET_VECTOR_ELT(params, 4, vec(c->s, nv));
    SEXP nms = PROTECT(Rf_allocVector(STRSXP, 5));
    const char* const pn[] = {"centers", "sigma2", "log_mixweight", "reference", "trial"};
    for (int i = 0; i < 5; ++i) SET_STRING_ELT(nms, i, Rf_mkChar(pn[i]));
    Rf_setAttrib(params, R_NamesSymbol, nms);
    SEXP what = PROTECT(Rf_mkString(names[c->what]));
    SEXP call = PROTECT(Rf_lang3(in.sums, what, params));
    SEXP r = PROTECT(Rf_eval(call, R_GlobalEnv));
    const R_xlen_t len = static_cast<R_xlen_t>(c->total->size());
    if (TYPEOF(r) != REALSXP || XLENGTH(r) != len)
      Rf_error("sums: must return %lld numbers for \"%s\"",
               static_cast<long long>(len), names[c->what]);
    std::copy(REAL(r), REAL(r) + len, c->total->data());
    UNPROTECT(5);
    return R_NilValue;
  }
  const EngineInput& in_;
  SEXP token_;
};

}  // namespace

bool rule_from_name(const char* name, Rule* rule) {
  if (std::strcmp(name, "loglik") == 0) {
    *rule = Rule::loglik;
    return true;
  }
  if (std::strcmp(name, "objective") == 0) {
    *rule = Rule::objective;
    return true;
  }
  return false;
}

Outcome run_engine(const EngineInput& in, const EngineOutput& out, SEXP token,
                   char* msg) noexcept {
  try {
    QuietOptimizer quiet(token);
    if (in.x != nullptr) {
      ThreadedBlocks blocks(in, out.member, token);
      Engine engine(in, blocks, out.member, token);
      engine.run(quiet.opt, out);
    } else {
      RBlocks blocks(in, token);
      Engine engine(in, blocks, nullptr, token);
      engine.run(quiet.opt, out);
    }
    return Outcome::ok;
  } catch (...) {
    return failed_outcome(msg, "while clustering");
  }
}

}  // namespace rivulet
