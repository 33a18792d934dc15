// The kernels of the diagonal family (EII, VII, EEI, VVI): the block sums of
// the membership step and of the variance step, and the variance step's
// objective, gradient, Fisher information and centres from their totals.
// See model.h for the block interface.
//
// The kernels run over the rows of a block column by column (contiguous in
// the data, the variances and the memberships), so that they vectorise.  A
// missing element (variance Inf) has 1/h = 0; its value is replaced by the
// reference centre and its variance by 1 in the log products, so it adds
// exactly 0 to every sum.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "host/models/model.h"

#ifdef _OPENMP
#define RIVULET_PRAGMA(x) _Pragma(#x)
#define RIVULET_SIMD RIVULET_PRAGMA(omp simd)
#else
#define RIVULET_PRAGMA(x)
#define RIVULET_SIMD
#endif

namespace rivulet {
namespace {

constexpr double two_pi = 6.283185307179586;
// Logs of an element's variances are taken of products of at most this
// many of them; with every variance in [1e-5, 1e18] such a product stays
// inside the double range (1e-80 to 1e288).  A larger variance (rare) makes
// its row take one log per element.
constexpr int log_group = 16;
constexpr double product_safe = 1e18;
// A centred sum of squares from which more than this share cancels is
// recomputed around the new centre.
constexpr double cancel_share = 0.01;

inline std::size_t uz(int i) { return static_cast<std::size_t>(i); }

// The variance parameters of cluster j per column, into sc (p values);
// returns the largest.
double cluster_params(const Model& model, int j, int k, int p, const double* s,
                      double* sc) {
  double smax = -HUGE_VAL;
  for (int c = 0; c < p; ++c) {
    sc[c] = s[model.param(j, c, k, p)];
    smax = std::max(smax, sc[c]);
  }
  return smax;
}

// For the m rows of block b and the variance parameters sc (one per column)
// of cluster j: ld[i] = sum of the logs of s + v over the row's observed
// elements, q[i] = the sum of (x - centre)^2 / (s + v) with the centres cen
// (p values), or, with with_sums, instead of q the six sums over the rows of
// w/h, w y/h, w y^2/h and the same over h^2 (y = x - cen) per column into
// wsums (6 p values, added to), w = the memberships of cluster j.  prod is
// scratch of m values; smax the largest of sc.
template <bool with_sums, bool missing>
void block_terms_impl(const BlockView& b, const double* sc, double smax,
                      const double* cen, const double* w, double* ld, double* q,
                      double* prod, double* wsums) {
  const std::size_t p = uz(b.p);
  const int m = b.m;
  for (int i = 0; i < m; ++i) {
    ld[i] = 0;
    q[i] = 0;
    prod[i] = 1;
  }
  for (int c = 0; c < b.p; ++c) {
    const double* xc = b.x + uz(c) * b.ld;
    const double* vc = b.v + uz(c) * b.ld;
    const double cr = cen[c];
    const double s = sc[c];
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
      const std::size_t uc = uz(c);
      wsums[uc] += s0;
      wsums[p + uc] += s1;
      wsums[2 * p + uc] += s2;
      wsums[3 * p + uc] += t0;
      wsums[4 * p + uc] += t1;
      wsums[5 * p + uc] += t2;
    }
    if ((c + 1) % log_group == 0 || c + 1 == b.p) {
      for (int i = 0; i < m; ++i) {
        ld[i] += std::log(prod[i]);
        prod[i] = 1;
      }
    }
  }
  if (smax + b.vmax > product_safe) {
    // A product may have left the double range: one log per element.
    for (int i = 0; i < m; ++i) ld[i] = 0;
    for (int c = 0; c < b.p; ++c) {
      const double* vc = b.v + uz(c) * b.ld;
      for (int i = 0; i < m; ++i) {
        const double h = sc[c] + vc[i];
        if (h < HUGE_VAL) ld[i] += std::log(h);
      }
    }
  }
}

template <bool with_sums>
void block_terms(const BlockView& b, const double* sc, double smax,
                 const double* cen, const double* w, double* ld, double* q,
                 double* prod, double* wsums) {
  if (b.missing)
    block_terms_impl<with_sums, true>(b, sc, smax, cen, w, ld, q, prod, wsums);
  else
    block_terms_impl<with_sums, false>(b, sc, smax, cen, w, ld, q, prod, wsums);
}

// Gradient and Fisher information set to 0, the centres to the reference
// ones; returns the number of variance parameters.
int clear_point(const Model& model, int k, int p, const double* cref, double* g,
                double* fisher, double* mu) {
  const int nv = model.nvar(k, p);
  std::fill(g, g + nv, 0.0);
  std::fill(fisher, fisher + nv, 0.0);
  std::copy(cref, cref + uz(k) * uz(p), mu);
  return nv;
}

}  // namespace

double block_vmax(const BlockView& b) {
  double bm = 0;
  if (b.v == nullptr) return bm;
  for (int c = 0; c < b.p; ++c)
    for (int i = 0; i < b.m; ++i) {
      const double v = b.v[uz(i) + uz(c) * b.ld];
      if (v < HUGE_VAL && v > bm) bm = v;
    }
  return bm;
}

std::size_t sums_length(Sums::What what, const BlockParams& par, int p,
                        bool scalar_var) {
  const std::size_t k = uz(par.k), kp = k * uz(p);
  switch (what) {
    case Sums::estep:
      return 2 + k + (scalar_var ? 2 * kp : 0);
    case Sums::moments:
      return 2 * kp;
    case Sums::trial:
      return k * (6 * uz(p) + 1);
  }
  return 0;
}

// Per block: the log terms (k rows of block_rows), four row arrays, and
// the variance parameters of one cluster per column.
std::size_t block_scratch(int k, int p) {
  return static_cast<std::size_t>(block_rows) * (uz(k) + 4) + uz(p);
}

void moments_block(const BlockView& b, int k, const double* member,
                   std::size_t ldm, const double* cref, double* part) {
  const std::size_t kp = uz(k) * uz(b.p);
  double* m1 = part;
  double* m2 = part + kp;
  for (int j = 0; j < k; ++j) {
    const double* w = member + uz(j) * ldm;
    for (int c = 0; c < b.p; ++c) {
      const double* xc = b.x + uz(c) * b.ld;
      const double cr = cref[uz(j) * uz(b.p) + uz(c)];
      double a1 = 0, a2 = 0;
      RIVULET_PRAGMA(omp simd reduction(+ : a1, a2))
      for (int i = 0; i < b.m; ++i) {
        const double y = xc[i] - cr;
        a1 += w[i] * y;
        a2 += w[i] * y * y;
      }
      m1[uz(j) * uz(b.p) + uz(c)] += a1;
      m2[uz(j) * uz(b.p) + uz(c)] += a2;
    }
  }
}

void estep_block(const BlockView& b, const BlockParams& par, double* member,
                 std::size_t ldm, double* part, double* scratch) {
  const Model& model = *par.model;
  const int k = par.k, m = b.m, p = b.p;
  const std::size_t br = static_cast<std::size_t>(block_rows);
  const double lconst = 0.5 * std::log(two_pi);
  double* t = scratch;  // t[j * br + i]
  double* ld = scratch + uz(k) * br;
  double* q = ld + br;
  double* prod = q + br;
  double* obs = prod + br;
  double* sc = scratch + br * (uz(k) + 4);
  // Observed elements of each row.
  for (int i = 0; i < m; ++i) obs[i] = p;
  if (!b.scalar() && b.missing)
    for (int c = 0; c < p; ++c) {
      const double* vc = b.v + uz(c) * b.ld;
      for (int i = 0; i < m; ++i)
        if (!(vc[i] < HUGE_VAL)) obs[i] -= 1;
    }
  for (int j = 0; j < k; ++j) {
    const double* cj = par.centres + uz(j) * uz(p);
    double* tj = t + uz(j) * br;
    if (b.scalar()) {
      for (int i = 0; i < m; ++i) q[i] = 0;
      if (model.spherical) {
        for (int c = 0; c < p; ++c) {
          const double* xc = b.x + uz(c) * b.ld;
          const double cr = cj[c];
          RIVULET_SIMD
          for (int i = 0; i < m; ++i) {
            const double d = xc[i] - cr;
            q[i] += d * d;
          }
        }
        const double h = par.s[model.param(j, 0, k, p)] + b.v0;
        const double lh = std::log(h);
        const double base = par.lmixw[j] - 0.5 * p * lh;
        for (int i = 0; i < m; ++i) tj[i] = base - 0.5 * (q[i] / h);
      } else {
        double lsum = 0;
        for (int c = 0; c < p; ++c) {
          const double* xc = b.x + uz(c) * b.ld;
          const double cr = cj[c];
          const double h = par.s[model.param(j, c, k, p)] + b.v0;
          lsum += std::log(h);
          RIVULET_SIMD
          for (int i = 0; i < m; ++i) {
            const double d = xc[i] - cr;
            q[i] += d * d / h;
          }
        }
        for (int i = 0; i < m; ++i) tj[i] = par.lmixw[j] - 0.5 * (lsum + q[i]);
      }
    } else {
      const double smax = cluster_params(model, j, k, p, par.s, sc);
      block_terms<false>(b, sc, smax, cj, nullptr, ld, q, prod, nullptr);
      for (int i = 0; i < m; ++i) tj[i] = par.lmixw[j] - 0.5 * (ld[i] + q[i]);
    }
  }
  double* wsum = part + 2;
  for (int i = 0; i < m; ++i) {
    double tmax = -HUGE_VAL;
    for (int j = 0; j < k; ++j) tmax = std::max(tmax, t[uz(j) * br + uz(i)]);
    double* row = member + uz(i);
    if (!(tmax > -HUGE_VAL)) {
      // No cluster gives the row a positive density: equal memberships.
      for (int j = 0; j < k; ++j) row[uz(j) * ldm] = 1.0 / k;
      part[0] += -HUGE_VAL;
    } else {
      double sum = 0;
      for (int j = 0; j < k; ++j) {
        double& e = t[uz(j) * br + uz(i)];
        e = std::exp(e - tmax);
        sum += e;
      }
      for (int j = 0; j < k; ++j) row[uz(j) * ldm] = t[uz(j) * br + uz(i)] / sum;
      part[0] += tmax + std::log(sum) - obs[i] * lconst;
    }
    double rowsum = 0;
    for (int j = 0; j < k; ++j) {
      const double w = row[uz(j) * ldm];
      wsum[j] += w;
      rowsum += w;
    }
    part[1] += obs[i] * rowsum;
  }
  if (b.scalar()) moments_block(b, k, member, ldm, par.centres, part + 2 + uz(k));
}

void trial_block(const BlockView& b, const Model& model, int k,
                 const double* member, std::size_t ldm, const double* s,
                 const double* cref, double* part, double* scratch) {
  const std::size_t br = static_cast<std::size_t>(block_rows);
  const std::size_t stride = 6 * uz(b.p) + 1;
  double* ld = scratch;
  double* q = ld + br;
  double* prod = q + br;
  double* sc = scratch + br * (uz(k) + 4);
  for (int j = 0; j < k; ++j) {
    const double* w = member + uz(j) * ldm;
    double* a = part + uz(j) * stride;
    const double smax = cluster_params(model, j, k, b.p, s, sc);
    block_terms<true>(b, sc, smax, cref + uz(j) * uz(b.p), w, ld, q, prod, a);
    double lb = 0;
    for (int i = 0; i < b.m; ++i) lb += w[i] * ld[i];
    a[6 * uz(b.p)] += lb;
  }
}

bool recentre_trial(int k, int p, const double* total, double* cref) {
  const std::size_t up = uz(p);
  const std::size_t stride = 6 * up + 1;
  bool again = false;
  for (int j = 0; j < k; ++j) {
    const double* a = total + uz(j) * stride;
    for (std::size_t c = 0; c < up; ++c)
      if (a[c] > 0 && a[up + c] * a[up + c] / a[c] > cancel_share * a[2 * up + c])
        again = true;
  }
  if (!again) return false;
  for (int j = 0; j < k; ++j) {
    const double* a = total + uz(j) * stride;
    for (std::size_t c = 0; c < up; ++c)
      if (a[c] > 0) cref[uz(j) * up + c] += a[up + c] / a[c];
  }
  return true;
}

void trial_point(const Model& model, int k, int p, const double* total,
                 const double* cref, double cconst, double* f, double* g,
                 double* fisher, double* mu) {
  const std::size_t up = uz(p);
  const std::size_t stride = 6 * up + 1;
  const int nv = clear_point(model, k, p, cref, g, fisher, mu);
  double fs = -cconst;
  for (int j = 0; j < k; ++j) {
    const double* a = total + uz(j) * stride;
    double fa = a[6 * up];
    for (std::size_t c = 0; c < up; ++c) {
      const double s0 = a[c], s1 = a[up + c], s2 = a[2 * up + c];
      const double t0 = a[3 * up + c], t1 = a[4 * up + c], t2 = a[5 * up + c];
      if (!(s0 > 0)) continue;
      const double mc = s1 / s0;
      const int q = model.param(j, static_cast<int>(c), k, p);
      fa += s2 - mc * s1;
      g[q] += s0 - (t2 - 2 * mc * t1 + mc * mc * t0);
      fisher[q] += t0;
      mu[uz(j) * up + c] = cref[uz(j) * up + c] + mc;
    }
    fs += 0.5 * fa;
  }
  for (int q = 0; q < nv; ++q) {
    g[q] = 0.5 * g[q];
    fisher[q] = 0.5 * fisher[q];
  }
  *f = fs;
}

void scalar_point(const Model& model, int k, int p, double v0, const double* s,
                  const double* W, const double* M1, const double* M2,
                  const double* cref, double cconst, double* f, double* g,
                  double* fisher, double* mu) {
  const std::size_t up = uz(p);
  clear_point(model, k, p, cref, g, fisher, mu);
  double fs = -cconst;
  for (int j = 0; j < k; ++j) {
    const double w = W[j];
    if (!(w > 0)) continue;
    const std::size_t at = uz(j) * up;
    if (model.spherical) {
      const int qi = model.param(j, 0, k, p);
      const double h = s[qi] + v0;
      double q = 0;
      for (std::size_t c = 0; c < up; ++c) {
        const double m1 = M1[at + c];
        q += M2[at + c] - m1 * m1 / w;
        mu[at + c] = cref[at + c] + m1 / w;
      }
      const double pw = p * w;
      fs += 0.5 * (pw * std::log(h) + q / h);
      g[qi] += 0.5 * (pw / h - q / (h * h));
      fisher[qi] += 0.5 * pw / (h * h);
    } else {
      for (std::size_t c = 0; c < up; ++c) {
        const int qi = model.param(j, static_cast<int>(c), k, p);
        const double h = s[qi] + v0;
        const double m1 = M1[at + c];
        const double q = M2[at + c] - m1 * m1 / w;
        mu[at + c] = cref[at + c] + m1 / w;
        fs += 0.5 * (w * std::log(h) + q / h);
        g[qi] += 0.5 * (w / h - q / (h * h));
        fisher[qi] += 0.5 * w / (h * h);
      }
    }
  }
  *f = fs;
}

}  // namespace rivulet
