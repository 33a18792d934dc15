// The fast fitting engine; see engine.h.  The entry point is split as the
// other entry points are (see r_guard.h): the outer function reads and
// checks the arguments and allocates the results, the inner one runs the fit
// with C++ objects and reaches R only through the guarded calls.
#include "host/engine.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#ifdef _OPENMP
#include <omp.h>
// Loops over the rows of a block, marked so that they vectorise.
#define RIVULET_PRAGMA(x) _Pragma(#x)
#define RIVULET_SIMD RIVULET_PRAGMA(omp simd)
#else
#define RIVULET_PRAGMA(x)
#define RIVULET_SIMD
#endif

#include "host/entry_support.h"
#include "host/fitting.h"
#include "host/variance_problem.h"
#include "host/r_guard.h"
#include "optimizer/framework/kestrel_state.h"
#include "optimizer/framework/problem.h"

namespace rivulet {
namespace {

constexpr double two_pi = 6.283185307179586;
// Lower bound of the variance parameters (as in rivulet_c).
constexpr double lower_bound = VarianceProblem::lower_bound;
// Rows per block.  Fixed, so that the sums (made block by block and added
// in block order) are the same for any number of threads.
constexpr int block_rows = 512;
// Below this much work per sweep (rows x clusters x columns) threads cost
// more than they save, and the fit runs serially.
constexpr double serial_work = 2e5;
// Blocks per thread between two interrupt checks.
constexpr int blocks_per_check = 8;
// Logs of an element's variances are taken of products of at most this
// many of them; with every variance in [1e-5, 1e18] such a product stays
// inside the double range (1e-80 to 1e288).  A larger variance (rare) makes
// its row take one log per element.
constexpr int log_group = 16;
constexpr double product_safe = 1e18;
// A centred sum of squares from which more than this share cancels is
// recomputed around the new centre.
constexpr double cancel_share = 0.01;
// Start variance parameters above this many times the spread of the data
// are brought down to it (see Engine::limit_starts).
constexpr double start_spread = 100;
// Number of evaluation points kept per optimizer run.
constexpr int cache_slots = 4;

enum class Rule { loglik, objective };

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

struct EngineInput {
  int n = 0;
  int p = 0;
  int k = 0;
  const double* x = nullptr;
  // Measurement variances, n x p, or null when one value v0 serves all.
  const double* v = nullptr;
  double v0 = 0;
  bool missing = false;
  double vmin = 0;
  const double* centres = nullptr;  // k x p, column-major
  const double* sigma2 = nullptr;
  const double* mixweight = nullptr;  // null: equal weights
  double tol = 0;
  double del0 = 0;
  Rule rule = Rule::loglik;
  // Largest number of passes; 0 gives the memberships at the start
  // parameters (with the mixing weights exactly as given) and no pass.
  int maxit = 1;
  SEXP progress = R_NilValue;
  int threads = 1;
};

struct EngineOutput {
  int* cluster;
  double* centres;
  double* sigma2;
  double* member;
  double* mixweight;
  double* score;
  double* loglik;
  int* passes;
  int* converged;
  int* threads;
  double* start_sigma2;
  SEXP list;
  int trace_slot;
  int evals_slot;
};

// The results of one evaluation point of the variance problem.
struct EvalPoint {
  std::vector<double> key;     // the variance parameters, k
  double f = 0;                // objective
  std::vector<double> g;       // gradient, k
  std::vector<double> fisher;  // diagonal of the Fisher information, k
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
  Engine(const EngineInput& in, double* member, SEXP token)
      : in_(in), member_(member), token_(token) {
    const std::size_t k = uk(), kp = uk() * up();
    nblocks_ = (in.n + block_rows - 1) / block_rows;
    const double work = static_cast<double>(in.n) * in.k * in.p;
    nthreads_ = 1;
#ifdef _OPENMP
    if (work >= serial_work) nthreads_ = std::max(1, std::min(in.threads, nblocks_));
#else
    (void)work;
#endif
    mu_.resize(kp);
    for (int j = 0; j < in.k; ++j)
      for (int c = 0; c < in.p; ++c)
        mu_[at(j, c)] = in.centres[static_cast<std::size_t>(j) +
                                   static_cast<std::size_t>(c) * k];
    cref_ = mu_;
    sigma2_.assign(in.sigma2, in.sigma2 + k);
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
    lh_.assign(k, 0.0);
    const std::size_t chunk =
        static_cast<std::size_t>(nthreads_) * blocks_per_check;
    estride_ = 2 + k + (scalar() ? 2 * kp : 0);
    vstride_ = k * (6 * up() + 1);
    part_.assign(chunk * std::max(estride_, vstride_), 0.0);
    // Largest finite measurement variance of each block.
    if (!scalar()) {
      block_vmax_.assign(static_cast<std::size_t>(nblocks_), 0.0);
      for (int c = 0; c < in.p; ++c)
        for (int i = 0; i < in.n; ++i) {
          const double v = in.v[el(i, c)];
          double& bm = block_vmax_[static_cast<std::size_t>(i / block_rows)];
          if (v < HUGE_VAL && v > bm) bm = v;
        }
    }
    scratch_.assign(static_cast<std::size_t>(nthreads_) * scratch_size(), 0.0);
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
      return;
    }
    limit_starts();
    double lcur = membership_step();
    double fcur = 1e18;
    int passes = 0;
    bool converged = false;
    std::vector<double> trace, evals;
    for (;;) {
      mixing_weights();
      const double fprev = fcur;
      const int before = evaluations_;
      fcur = variance_step(opt);
      ++passes;
      evals.push_back(evaluations_ - before);
      const double lprev = lcur;
      lcur = membership_step();
      trace.push_back(lcur);
      if (in_.progress != R_NilValue) {
        ProgressCall call{in_.progress, passes, lcur};
        guarded_call(token_, do_progress, &call);
      }
      if (rule_met(in_.rule, in_.tol, lprev, lcur, fprev, fcur)) {
        converged = true;
        break;
      }
      if (passes >= in_.maxit) break;
    }
    // The parameters returned (centres, variance parameters, and the mixing
    // weights of the last pass) are those of the last membership step, so
    // that the memberships and the log-likelihood are theirs.
    // A fit whose variance parameters are all exactly where they started
    // (and not on the bound) has not been fitted, whatever the rule says,
    // unless the start was already a solution (a start from a fit's own
    // parameters): the variance problem's gradient there is 0 to within
    // 1e-6 of its curvature (in variables scaled by the variances).
    bool moved = false;
    for (int j = 0; j < in_.k; ++j)
      if (sigma2_[uj(j)] != start_sigma2_[uj(j)] ||
          start_sigma2_[uj(j)] <= lower_bound)
        moved = true;
    if (!moved) {
      const EvalPoint* pt = evaluate(sigma2_.data());
      moved = pt != nullptr;
      for (int j = 0; j < in_.k && pt != nullptr; ++j) {
        const double sj = sigma2_[uj(j)];
        const double curv = pt->fisher[uj(j)] * sj * sj;
        if (!(std::fabs(pt->g[uj(j)]) * sj <= 1e-6 * curv)) moved = false;
      }
    }
    results(out, fcur, lcur, passes, converged && moved);
    store_vector(token_, out.list, out.trace_slot, trace);
    store_vector(token_, out.list, out.evals_slot, evals);
  }

  // Start variance parameters far above the spread of the data (more than
  // start_spread times the mean squared deviation of the observed elements
  // from their column means) make every membership of the first pass
  // nearly 1/k, and the fit would start, and stay, next to the solution
  // with k equal clusters; they are brought down to that spread.  The
  // starts used are returned (start_sigma2).
  void limit_starts() {
    double ss = 0;
    double count = 0;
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
      for (int i = 0; i < in_.n; ++i)
        if (observed(i, c)) {
          const double d = in_.x[el(i, c)] - mean;
          ss += d * d;
        }
      count += m;
    }
    const double spread = count > 0 ? ss / count : 0;
    if (!(spread > 0) || !std::isfinite(spread)) return;
    for (double& s : sigma2_)
      if (s > start_spread * spread) s = std::max(spread, lower_bound);
    start_sigma2_ = sigma2_;
  }

  // The evaluation point s (k values), from the cache or a new sweep.
  // Returns null when some element's variance would not be positive.
  const EvalPoint* evaluate(const double* s) {
    for (int j = 0; j < in_.k; ++j)
      if (!(s[j] + in_.vmin > 0)) return nullptr;
    const std::size_t bytes = uk() * sizeof(double);
    for (int e = 0; e < cache_used_; ++e)
      if (std::memcmp(cache_[e].key.data(), s, bytes) == 0) return &cache_[e];
    EvalPoint& pt = cache_[cache_next_];
    cache_next_ = (cache_next_ + 1) % cache_slots;
    if (cache_used_ < cache_slots) ++cache_used_;
    pt.key.assign(s, s + uk());
    if (scalar())
      evaluate_scalar(s, pt);
    else
      evaluate_sweep(s, pt);
    ++evaluations_;
    return &pt;
  }

  const std::vector<double>& sigma2() const { return sigma2_; }
  void set_solution(const double* s) {
    const EvalPoint* pt = evaluate(s);
    sigma2_.assign(s, s + uk());
    if (pt != nullptr) mu_ = pt->mu;
  }
  double del0() const { return in_.del0; }
  // Smallest measurement variance (over the observed elements).
  double vmin() const { return in_.vmin; }
  int nclust() const { return in_.k; }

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
  bool scalar() const { return in_.v == nullptr; }
  bool observed(int i, int c) const {
    return in_.v == nullptr || in_.v[el(i, c)] < HUGE_VAL;
  }

  int thread_id() const {
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
  }
  // Per thread: the log terms of a block (k rows of block_rows), and four
  // row arrays of a block.
  std::size_t scratch_size() const {
    return static_cast<std::size_t>(block_rows) * (uk() + 4);
  }
  double* scratch(int t) {
    return scratch_.data() + static_cast<std::size_t>(t) * scratch_size();
  }

  // Sums fn(block, part, scratch) over all blocks into total (stride
  // values), block by block in block order; interrupts are checked after
  // every group of blocks.
  template <class Fn>
  void sweep(std::size_t stride, std::vector<double>& total, Fn fn) {
    total.assign(stride, 0.0);
    const int group = nthreads_ * blocks_per_check;
    for (int b0 = 0; b0 < nblocks_; b0 += group) {
      const int nb = std::min(group, nblocks_ - b0);
      std::fill(part_.begin(),
                part_.begin() + static_cast<std::ptrdiff_t>(
                                    static_cast<std::size_t>(nb) * stride),
                0.0);
#ifdef _OPENMP
#pragma omp parallel for num_threads(nthreads_) schedule(static) if (nthreads_ > 1)
#endif
      for (int c = 0; c < nb; ++c)
        fn(b0 + c, part_.data() + static_cast<std::size_t>(c) * stride,
           scratch(thread_id()));
      for (int c = 0; c < nb; ++c) {
        const double* q = part_.data() + static_cast<std::size_t>(c) * stride;
        for (std::size_t e = 0; e < stride; ++e) total[e] += q[e];
      }
      guarded_check_interrupt(token_);
    }
  }

  // The kernels below run over the rows of a block column by column
  // (contiguous in the data, the variances and the memberships), so that
  // they vectorise.  A missing element (variance Inf) has 1/h = 0; its value
  // is replaced by the reference centre and its variance by 1 in the log
  // products, so it adds exactly 0 to every sum.

  // For rows i0 .. i0+m-1 and the variance parameter s of cluster j: ld[i]
  // = sum of the logs of s + v over the row's observed elements, q[i] = the
  // sum of (x - centre)^2 / (s + v) with the centres cen (p values), or,
  // with with_sums, instead of q the six sums over the rows of w/h, w y/h, w y^2/h and
  // the same over h^2 (y = x - cen) per column into wsums (6 p values, added
  // to), w = the memberships of cluster j.  prod is scratch of m values.
  template <bool with_sums>
  void block_terms(int i0, int m, double s, const double* cen, const double* w,
                   double* ld, double* q, double* prod, double* wsums) const {
    if (in_.missing)
      block_terms_impl<with_sums, true>(i0, m, s, cen, w, ld, q, prod, wsums);
    else
      block_terms_impl<with_sums, false>(i0, m, s, cen, w, ld, q, prod, wsums);
  }

  template <bool with_sums, bool missing>
  void block_terms_impl(int i0, int m, double s, const double* cen,
                        const double* w, double* ld, double* q, double* prod,
                        double* wsums) const {
    const std::size_t p = up();
    for (int i = 0; i < m; ++i) {
      ld[i] = 0;
      q[i] = 0;
      prod[i] = 1;
    }
    for (int c = 0; c < in_.p; ++c) {
      const double* xc = in_.x + el(i0, c);
      const double* vc = in_.v + el(i0, c);
      const double cr = cen[c];
      double s0 = 0, s1 = 0, s2 = 0, t0 = 0, t1 = 0, t2 = 0;
      RIVULET_PRAGMA(omp simd reduction(+ : s0, s1, s2, t0, t1, t2))
      for (int i = 0; i < m; ++i) {
        const double h = s + vc[i];
        const double r = 1 / h;
        double y = xc[i] - cr;
        double hp = h;
        if (missing) {
          const bool obs = r > 0;
          y = obs ? y : 0.0;
          hp = obs ? h : 1.0;
        }
        if (!with_sums) q[i] += y * y * r;
        prod[i] *= hp;
        if (with_sums) {
          const double wr = w[i] * r;
          const double wrr = wr * r;
          s0 += wr;
          s1 += wr * y;
          s2 += wr * y * y;
          t0 += wrr;
          t1 += wrr * y;
          t2 += wrr * y * y;
        }
      }
      if (with_sums) {
        const std::size_t uc = static_cast<std::size_t>(c);
        wsums[uc] += s0;
        wsums[p + uc] += s1;
        wsums[2 * p + uc] += s2;
        wsums[3 * p + uc] += t0;
        wsums[4 * p + uc] += t1;
        wsums[5 * p + uc] += t2;
      }
      if ((c + 1) % log_group == 0 || c + 1 == in_.p) {
        for (int i = 0; i < m; ++i) {
          ld[i] += std::log(prod[i]);
          prod[i] = 1;
        }
      }
    }
    if (s + block_vmax_[static_cast<std::size_t>(i0 / block_rows)] > product_safe) {
      // A product may have left the double range: one log per element.
      for (int i = 0; i < m; ++i) ld[i] = 0;
      for (int c = 0; c < in_.p; ++c) {
        const double* vc = in_.v + el(i0, c);
        for (int i = 0; i < m; ++i) {
          const double h = s + vc[i];
          if (h < HUGE_VAL) ld[i] += std::log(h);
        }
      }
    }
  }

  // Memberships of every row at the current parameters, their column sums
  // W_ and the observed-data log-likelihood (returned); for one common
  // measurement variance also the centred sums M1_, M2_ of the data under
  // the memberships, around the current centres.
  double membership_step() {
    forget_points();
    cref_ = mu_;
    const std::size_t k = uk(), kp = uk() * up();
    if (scalar())
      for (std::size_t j = 0; j < k; ++j) lh_[j] = std::log(sigma2_[j] + in_.v0);
    const double lconst = 0.5 * std::log(two_pi);
    std::vector<double> total;
    sweep(estride_, total, [&](int b, double* part, double* scr) {
      const int i0 = b * block_rows;
      const int m = std::min(in_.n, i0 + block_rows) - i0;
      const std::size_t br = static_cast<std::size_t>(block_rows);
      double* t = scr;  // t[j * br + i]
      double* ld = scr + k * br;
      double* q = ld + br;
      double* prod = q + br;
      double* obs = prod + br;
      // Observed elements of each row.
      for (int i = 0; i < m; ++i) obs[i] = in_.p;
      if (!scalar() && in_.missing)
        for (int c = 0; c < in_.p; ++c) {
          const double* vc = in_.v + el(i0, c);
          for (int i = 0; i < m; ++i)
            if (!(vc[i] < HUGE_VAL)) obs[i] -= 1;
        }
      for (int j = 0; j < in_.k; ++j) {
        const double* cj = cref_.data() + at(j, 0);
        double* tj = t + uj(j) * br;
        if (scalar()) {
          for (int i = 0; i < m; ++i) q[i] = 0;
          for (int c = 0; c < in_.p; ++c) {
            const double* xc = in_.x + el(i0, c);
            const double cr = cj[c];
            RIVULET_SIMD
            for (int i = 0; i < m; ++i) {
              const double d = xc[i] - cr;
              q[i] += d * d;
            }
          }
          const double h = sigma2_[uj(j)] + in_.v0;
          const double base = lmixw_[uj(j)] - 0.5 * in_.p * lh_[uj(j)];
          for (int i = 0; i < m; ++i) tj[i] = base - 0.5 * (q[i] / h);
        } else {
          block_terms<false>(i0, m, sigma2_[uj(j)], cj, nullptr, ld, q, prod, nullptr);
          for (int i = 0; i < m; ++i)
            tj[i] = lmixw_[uj(j)] - 0.5 * (ld[i] + q[i]);
        }
      }
      double* wsum = part + 2;
      for (int i = 0; i < m; ++i) {
        double tmax = -HUGE_VAL;
        for (int j = 0; j < in_.k; ++j) tmax = std::max(tmax, t[uj(j) * br + uj(i)]);
        double* row = member_ + el(i0 + i, 0);
        const std::size_t nr = static_cast<std::size_t>(in_.n);
        if (!(tmax > -HUGE_VAL)) {
          // No cluster gives the row a positive density: equal memberships.
          for (int j = 0; j < in_.k; ++j) row[uj(j) * nr] = 1.0 / in_.k;
          part[0] += -HUGE_VAL;
        } else {
          double sum = 0;
          for (int j = 0; j < in_.k; ++j) {
            double& e = t[uj(j) * br + uj(i)];
            e = std::exp(e - tmax);
            sum += e;
          }
          for (int j = 0; j < in_.k; ++j)
            row[uj(j) * nr] = t[uj(j) * br + uj(i)] / sum;
          part[0] += tmax + std::log(sum) - obs[i] * lconst;
        }
        double rowsum = 0;
        for (int j = 0; j < in_.k; ++j) {
          const double w = row[uj(j) * nr];
          wsum[j] += w;
          rowsum += w;
        }
        part[1] += obs[i] * rowsum;
      }
      if (scalar()) {
        double* m1 = part + 2 + k;
        double* m2 = m1 + kp;
        block_moments(i0, m, m1, m2);
      }
    });
    const double loglik = total[0];
    np_ = total[1];
    for (std::size_t j = 0; j < k; ++j) W_[j] = total[2 + j];
    if (scalar()) {
      for (std::size_t e = 0; e < kp; ++e) {
        M1_[e] = total[2 + k + e];
        M2_[e] = total[2 + k + kp + e];
      }
      recentre_scalar();
    }
    return loglik;
  }

  // Sums of w y and w y^2 over the rows of a block, y = x - reference
  // centre, per (cluster, column), added to m1 and m2 (cluster j, column c
  // at j * p + c).
  void block_moments(int i0, int m, double* m1, double* m2) const {
    for (int j = 0; j < in_.k; ++j) {
      const double* w = member_ + el(i0, j);
      for (int c = 0; c < in_.p; ++c) {
        const double* xc = in_.x + el(i0, c);
        const double cr = cref_[at(j, c)];
        double a1 = 0, a2 = 0;
        RIVULET_PRAGMA(omp simd reduction(+ : a1, a2))
        for (int i = 0; i < m; ++i) {
          const double y = xc[i] - cr;
          a1 += w[i] * y;
          a2 += w[i] * y * y;
        }
        m1[at(j, c)] += a1;
        m2[at(j, c)] += a2;
      }
    }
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
    sweep(2 * kp, total, [&](int b, double* part, double*) {
      const int i0 = b * block_rows;
      block_moments(i0, std::min(in_.n, i0 + block_rows) - i0, part, part + kp);
    });
    for (std::size_t e = 0; e < kp; ++e) {
      M1_[e] = total[e];
      M2_[e] = total[kp + e];
    }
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
    return opt.fx;
  }

  void evaluate_scalar(const double* s, EvalPoint& pt) {
    const std::size_t k = uk();
    pt.g.assign(k, 0.0);
    pt.fisher.assign(k, 0.0);
    pt.mu = cref_;
    double f = -cconst_;
    for (int j = 0; j < in_.k; ++j) {
      const double w = W_[uj(j)];
      if (!(w > 0)) continue;
      const double h = s[j] + in_.v0;
      double q = 0;
      for (int c = 0; c < in_.p; ++c) {
        const double m1 = M1_[at(j, c)];
        q += M2_[at(j, c)] - m1 * m1 / w;
        pt.mu[at(j, c)] = cref_[at(j, c)] + m1 / w;
      }
      const double pw = in_.p * w;
      f += 0.5 * (pw * std::log(h) + q / h);
      pt.g[uj(j)] = 0.5 * (pw / h - q / (h * h));
      pt.fisher[uj(j)] = 0.5 * pw / (h * h);
    }
    pt.f = f;
  }

  // One sweep at s: per (cluster, column) sums of w/h, w y/h, w y^2/h and
  // the same over h^2, y = x - reference centre, and per cluster the sum of
  // w * log det.
  void sums_at(const double* s, std::vector<double>& total) {
    const std::size_t stride = 6 * up() + 1;
    sweep(vstride_, total, [&](int b, double* part, double* scr) {
      const int i0 = b * block_rows;
      const int m = std::min(in_.n, i0 + block_rows) - i0;
      const std::size_t br = static_cast<std::size_t>(block_rows);
      double* ld = scr;
      double* q = ld + br;
      double* prod = q + br;
      for (int j = 0; j < in_.k; ++j) {
        const double* w = member_ + el(i0, j);
        double* a = part + uj(j) * stride;
        block_terms<true>(i0, m, s[j], cref_.data() + at(j, 0), w, ld, q, prod, a);
        double lb = 0;
        for (int i = 0; i < m; ++i) lb += w[i] * ld[i];
        a[6 * up()] += lb;
      }
    });
  }

  void evaluate_sweep(const double* s, EvalPoint& pt) {
    const std::size_t k = uk(), p = up();
    const std::size_t stride = 6 * p + 1;
    std::vector<double> total;
    sums_at(s, total);
    // Sums around centres far from the new ones cancel: once per
    // evaluation, the reference moves to the new centres and the sums are
    // made again.
    bool again = false;
    for (int j = 0; j < in_.k; ++j) {
      const double* a = total.data() + uj(j) * stride;
      for (std::size_t c = 0; c < p; ++c)
        if (a[c] > 0 && a[p + c] * a[p + c] / a[c] > cancel_share * a[2 * p + c])
          again = true;
    }
    if (again) {
      for (int j = 0; j < in_.k; ++j) {
        const double* a = total.data() + uj(j) * stride;
        for (std::size_t c = 0; c < p; ++c)
          if (a[c] > 0) cref_[at(j, static_cast<int>(c))] += a[p + c] / a[c];
      }
      sums_at(s, total);
    }
    pt.g.assign(k, 0.0);
    pt.fisher.assign(k, 0.0);
    pt.mu = cref_;
    double f = -cconst_;
    for (int j = 0; j < in_.k; ++j) {
      const double* a = total.data() + uj(j) * stride;
      double fa = a[6 * p];
      double g = 0;
      double fi = 0;
      for (std::size_t c = 0; c < p; ++c) {
        const double s0 = a[c], s1 = a[p + c], s2 = a[2 * p + c];
        const double t0 = a[3 * p + c], t1 = a[4 * p + c], t2 = a[5 * p + c];
        if (!(s0 > 0)) continue;
        const double m = s1 / s0;
        fa += s2 - m * s1;
        g += s0 - (t2 - 2 * m * t1 + m * m * t0);
        fi += t0;
        pt.mu[at(j, static_cast<int>(c))] = cref_[at(j, static_cast<int>(c))] + m;
      }
      f += 0.5 * fa;
      pt.g[uj(j)] = 0.5 * g;
      pt.fisher[uj(j)] = 0.5 * fi;
    }
    pt.f = f;
  }

  void results(const EngineOutput& out, double fcur, double lcur, int passes,
               bool converged) {
    const std::size_t k = uk();
    for (int i = 0; i < in_.n; ++i) {
      int c = 1;
      for (int j = 1; j < in_.k; ++j)
        if (member_[el(i, j)] > member_[el(i, c - 1)]) c = j + 1;
      out.cluster[i] = c;
    }
    for (int j = 0; j < in_.k; ++j)
      for (int c = 0; c < in_.p; ++c)
        out.centres[uj(j) + static_cast<std::size_t>(c) * k] = mu_[at(j, c)];
    for (std::size_t j = 0; j < k; ++j) {
      out.sigma2[j] = sigma2_[j];
      out.mixweight[j] = mixw_[j];
    }
    const double npar = static_cast<double>(in_.k) * (in_.p + 2.0) - 1;
    out.score[0] = 2 * fcur + std::log(static_cast<double>(in_.n)) * npar;
    out.loglik[0] = lcur;
    out.passes[0] = passes;
    out.converged[0] = converged ? 1 : 0;
    out.threads[0] = nthreads_;
    for (std::size_t j = 0; j < k; ++j) out.start_sigma2[j] = start_sigma2_[j];
  }

  EngineInput in_;
  double* member_;
  SEXP token_;
  int nblocks_ = 0;
  int nthreads_ = 1;
  std::size_t estride_ = 0;
  std::size_t vstride_ = 0;

  std::vector<double> mu_, cref_, sigma2_, start_sigma2_, mixw_, lmixw_;
  std::vector<double> W_, M1_, M2_, lh_;
  double np_ = 0;
  double cconst_ = 0;
  std::vector<double> part_, scratch_, block_vmax_;

  EvalPoint cache_[cache_slots];
  int cache_used_ = 0;
  int cache_next_ = 0;
  int evaluations_ = 0;
};

void EngineProblem::user_init_size(Optimizer& s) {
  s.n = e_.nclust();
  s.nstep = 20;
  s.nlin = 0;
  s.nonlin = 0;
  s.iterma = 4000;
}

void EngineProblem::user_init(Optimizer& s) {
  const int k = e_.nclust();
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
        d[uj + 1] = f * r * r;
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
  // Warm start: the problem separates by cluster, so its Hessian is
  // diagonal; the Fisher information (in the scaled variables) is the first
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
  *fx = pt->f;
}

void EngineProblem::egradf(Optimizer&, double* x, double* grad) {
  const EvalPoint* pt = e_.evaluate(x + 1);
  for (int j = 0; j < e_.nclust(); ++j)
    grad[j + 1] = pt == nullptr ? 0 : pt->g[static_cast<std::size_t>(j)];
}

void EngineProblem::solchk(Optimizer& s) {
  std::vector<double> v(static_cast<std::size_t>(e_.nclust()));
  for (int j = 0; j < e_.nclust(); ++j)
    v[static_cast<std::size_t>(j)] = s.xsc[j + 1] * s.kestrel_x[j + 1];
  e_.set_solution(v.data());
}

Outcome run_engine(const EngineInput& in, const EngineOutput& out, SEXP token,
                   char* msg) noexcept {
  try {
    Engine engine(in, out.member, token);
    QuietOptimizer quiet(token);
    engine.run(quiet.opt, out);
    return Outcome::ok;
  } catch (...) {
    return failed_outcome(msg, "while clustering");
  }
}

double real_arg(SEXP a, const char* name) {
  if (XLENGTH(a) != 1) Rf_error("%s: must be one number", name);
  return REAL(a)[0];
}

// Reads and checks the arguments; outer frame only.
void read_engine_inputs(SEXP x, SEXP var, SEXP k, SEXP centres, SEXP sigma2,
                        SEXP mixweight, SEXP tol, SEXP del0, SEXP rule,
                        SEXP maxit, SEXP progress, SEXP threads,
                        EngineInput* in, int* nprot) {
  if (TYPEOF(x) != REALSXP) Rf_error("x: must be a double matrix");
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
    Rf_error("x: must be a matrix");
  const int n = INTEGER(dim)[0];
  const int p = INTEGER(dim)[1];
  if (n < 1 || p < 1) Rf_error("x: has no rows or no columns");
  const R_xlen_t nelem = static_cast<R_xlen_t>(n) * p;
  var = protect_counted(Rf_coerceVector(var, REALSXP), nprot);
  k = protect_counted(Rf_coerceVector(k, INTSXP), nprot);
  centres = protect_counted(Rf_coerceVector(centres, REALSXP), nprot);
  sigma2 = protect_counted(Rf_coerceVector(sigma2, REALSXP), nprot);
  tol = protect_counted(Rf_coerceVector(tol, REALSXP), nprot);
  del0 = protect_counted(Rf_coerceVector(del0, REALSXP), nprot);
  maxit = protect_counted(Rf_coerceVector(maxit, INTSXP), nprot);
  threads = protect_counted(Rf_coerceVector(threads, INTSXP), nprot);

  if (XLENGTH(k) != 1 || INTEGER(k)[0] == NA_INTEGER || INTEGER(k)[0] < 1)
    Rf_error("k: must be a whole number >= 1");
  const int nk = INTEGER(k)[0];
  const double* xv = REAL(x);
  const double* vv = REAL(var);
  in->v = nullptr;
  in->missing = false;
  if (XLENGTH(var) == 1) {
    if (!R_FINITE(vv[0]) || vv[0] < 0)
      Rf_error("var: must be a finite number >= 0");
    in->v0 = vv[0];
    in->vmin = vv[0];
    for (R_xlen_t e = 0; e < nelem; ++e)
      if (!R_FINITE(xv[e])) Rf_error("x: has a value that is not finite");
  } else if (XLENGTH(var) == nelem) {
    double vmin = HUGE_VAL;
    bool constant = true;
    for (R_xlen_t e = 0; e < nelem; ++e) {
      const double v = vv[e];
      if (ISNAN(v) || v < 0)
        Rf_error("var: measurement variances must be >= 0 (Inf for a missing "
                 "element), not NA");
      if (v == HUGE_VAL) {
        in->missing = true;
      } else {
        if (!R_FINITE(xv[e]))
          Rf_error("x: element %lld is not finite but its variance is",
                   static_cast<long long>(e + 1));
        vmin = std::min(vmin, v);
      }
      if (v != vv[0]) constant = false;
    }
    if (in->missing && vmin == HUGE_VAL)
      Rf_error("var: every element is missing");
    in->vmin = vmin;
    // One finite variance for every element is the common-variance case.
    if (constant && !in->missing) {
      in->v0 = vv[0];
    } else {
      in->v = vv;
    }
  } else {
    Rf_error("var: must be one number or have one value per element of x");
  }
  if (XLENGTH(centres) != static_cast<R_xlen_t>(nk) * p)
    Rf_error("centres: must be a k x ncol(x) matrix");
  for (R_xlen_t e = 0; e < XLENGTH(centres); ++e)
    if (!R_FINITE(REAL(centres)[e])) Rf_error("centres: must be finite");
  if (XLENGTH(sigma2) != nk) Rf_error("sigma2: must have k values");
  for (int j = 0; j < nk; ++j) {
    const double s = REAL(sigma2)[j];
    if (!R_FINITE(s) || !(s + in->vmin > 0))
      Rf_error("sigma2: start value %d must be finite, and positive when "
               "added to the smallest measurement variance",
               j + 1);
  }
  in->mixweight = nullptr;
  if (!Rf_isNull(mixweight)) {
    mixweight = protect_counted(Rf_coerceVector(mixweight, REALSXP), nprot);
    if (XLENGTH(mixweight) != nk) Rf_error("mixweight: must have k values");
    double sum = 0;
    for (int j = 0; j < nk; ++j) {
      const double w = REAL(mixweight)[j];
      if (!R_FINITE(w) || w < 0)
        Rf_error("mixweight: must be finite and >= 0");
      sum += w;
    }
    if (!(sum > 0)) Rf_error("mixweight: must not all be 0");
    in->mixweight = REAL(mixweight);
  }
  in->tol = real_arg(tol, "tol");
  if (!R_FINITE(in->tol)) Rf_error("tol: must be finite");
  in->del0 = real_arg(del0, "del0");
  if (!R_FINITE(in->del0) || in->del0 < 0)
    Rf_error("del0: must be a finite number >= 0");
  if (TYPEOF(rule) != STRSXP || XLENGTH(rule) != 1 ||
      STRING_ELT(rule, 0) == NA_STRING ||
      !rule_from_name(CHAR(STRING_ELT(rule, 0)), &in->rule))
    Rf_error("rule: must be \"loglik\" or \"objective\"");
  if (in->rule == Rule::loglik && in->tol < 0)
    Rf_error("tol: must not be negative");
  if (XLENGTH(maxit) != 1 || INTEGER(maxit)[0] == NA_INTEGER ||
      INTEGER(maxit)[0] < 0)
    Rf_error("maxit: must be a whole number >= 0");
  if (!Rf_isNull(progress) && !Rf_isFunction(progress))
    Rf_error("progress: must be NULL or a function");
  if (XLENGTH(threads) != 1 || INTEGER(threads)[0] == NA_INTEGER ||
      INTEGER(threads)[0] < 1)
    Rf_error("threads: must be a whole number >= 1");
  in->n = n;
  in->p = p;
  in->k = nk;
  in->x = xv;
  in->centres = REAL(centres);
  in->sigma2 = REAL(sigma2);
  in->maxit = INTEGER(maxit)[0];
  in->progress = progress;
  in->threads = INTEGER(threads)[0];
}

}  // namespace
}  // namespace rivulet

extern "C" SEXP rivulet_engine_c(SEXP x, SEXP var, SEXP k, SEXP centres,
                                 SEXP sigma2, SEXP mixweight, SEXP tol,
                                 SEXP del0, SEXP rule, SEXP maxit,
                                 SEXP progress, SEXP threads) {
  using rivulet::protect_counted;
  int nprot = 0;
  rivulet::EngineInput in;
  rivulet::read_engine_inputs(x, var, k, centres, sigma2, mixweight, tol, del0,
                              rule, maxit, progress, threads, &in, &nprot);

  static const char* const names[] = {
      "cluster", "centers",      "sigma2", "membership", "mixweight", "score",
      "loglik",  "loglik_trace", "passes", "converged",  "evaluations",
      "threads", "start_sigma2"};
  const int nout = 13;
  SEXP r_cluster = protect_counted(Rf_allocVector(INTSXP, in.n), &nprot);
  SEXP r_centres = protect_counted(Rf_allocMatrix(REALSXP, in.k, in.p), &nprot);
  SEXP r_sigma2 = protect_counted(Rf_allocVector(REALSXP, in.k), &nprot);
  SEXP r_member = protect_counted(Rf_allocMatrix(REALSXP, in.n, in.k), &nprot);
  SEXP r_mixw = protect_counted(Rf_allocVector(REALSXP, in.k), &nprot);
  SEXP r_score = protect_counted(Rf_allocVector(REALSXP, 1), &nprot);
  SEXP r_loglik = protect_counted(Rf_allocVector(REALSXP, 1), &nprot);
  SEXP r_passes = protect_counted(Rf_allocVector(INTSXP, 1), &nprot);
  SEXP r_conv = protect_counted(Rf_allocVector(LGLSXP, 1), &nprot);
  SEXP r_threads = protect_counted(Rf_allocVector(INTSXP, 1), &nprot);
  SEXP r_start = protect_counted(Rf_allocVector(REALSXP, in.k), &nprot);
  SEXP list = protect_counted(Rf_allocVector(VECSXP, nout), &nprot);
  SEXP nms = protect_counted(Rf_allocVector(STRSXP, nout), &nprot);
  for (int i = 0; i < nout; ++i) SET_STRING_ELT(nms, i, Rf_mkChar(names[i]));
  SEXP token = protect_counted(R_MakeUnwindCont(), &nprot);

  rivulet::EngineOutput out{INTEGER(r_cluster), REAL(r_centres),
                            REAL(r_sigma2),     REAL(r_member),
                            REAL(r_mixw),       REAL(r_score),
                            REAL(r_loglik),     INTEGER(r_passes),
                            LOGICAL(r_conv),    INTEGER(r_threads),
                            REAL(r_start),      list,
                            7,                  10};
  char msg[rivulet::message_capacity] = {0};
  rivulet::finish_outcome(rivulet::run_engine(in, out, token, msg), token, msg);

  SET_VECTOR_ELT(list, 0, r_cluster);
  SET_VECTOR_ELT(list, 1, r_centres);
  SET_VECTOR_ELT(list, 2, r_sigma2);
  SET_VECTOR_ELT(list, 3, r_member);
  SET_VECTOR_ELT(list, 4, r_mixw);
  SET_VECTOR_ELT(list, 5, r_score);
  SET_VECTOR_ELT(list, 6, r_loglik);
  SET_VECTOR_ELT(list, 8, r_passes);
  SET_VECTOR_ELT(list, 9, r_conv);
  SET_VECTOR_ELT(list, 11, r_threads);
  SET_VECTOR_ELT(list, 12, r_start);
  Rf_setAttrib(list, R_NamesSymbol, nms);
  UNPROTECT(nprot);
  return list;
}

extern "C" SEXP rivulet_release_memory_c() {
#if defined(__GLIBC__)
  return Rf_ScalarLogical(malloc_trim(0) != 0);
#else
  return Rf_ScalarLogical(0);
#endif
}
