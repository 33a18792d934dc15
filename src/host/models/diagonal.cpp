// The kernels of the diagonal family (EII, VII, EEI, VVI): the block sums of
// the membership step and of the variance step, and the variance step's
// objective, gradient, Fisher information and centres from their totals.
// See model.h for the block interface.
//
// The kernels run over the rows of a block column by column (contiguous in
// the data, the variances and the memberships), so that they vectorise.  A
// missing element (variance Inf) has 1/h = 0; its value is replaced by the
// reference centre and its variance by 1 in the log products, so it adds
// exactly 0 to every sum.  The terms of the measurement variances, their
// logs and the exponentials of the membership step come from the vector
// kernels of host/simd (the same bits on every instruction set, so that a
// block gives the same sums wherever it is computed).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "host/models/model.h"
#include "host/simd/simd.h"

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

// Asks for the m doubles at a to be brought into the cache, a line at a
// time (a hint: it reads nothing and cannot fault).
inline void prefetch_run(const double* a, std::size_t m) {
  for (std::size_t i = 0; i < m; i += 8) __builtin_prefetch(a + i);
}

// t[i] = f(q[i]) for i < m (a cluster's log terms from the rows' squared
// distances), t and q apart.
template <class F>
inline void row_terms(double* __restrict t, const double* __restrict q, int m, F f) {
  RIVULET_SIMD
  for (int i = 0; i < m; ++i) t[i] = f(q[i]);
}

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
                      double* prod, double* wsums, bool first, double* kr, double* ky) {
  const std::size_t p = uz(b.p);
  const int m = b.m;
  const std::size_t um = uz(m);
  const simd::Kernels& kern = simd::kernels();
  for (int i = 0; i < m; ++i) {
    ld[i] = 0;
    q[i] = 0;
    prod[i] = 1;
  }
  for (int c = 0; c < b.p; ++c) {
    double sums[6] = {0, 0, 0, 0, 0, 0};
    if (b.next > 0 && first) {
      prefetch_run(b.x + uz(c) * b.ld + um, uz(b.next));
      prefetch_run(b.v + uz(c) * b.ld + um, uz(b.next));
    }
    if (!with_sums && kr != nullptr)
      kern.column_keep(b.x + uz(c) * b.ld, b.v + uz(c) * b.ld, cen[c], sc[c], um, missing,
                       prod, q, kr + uz(c) * uz(block_rows), ky + uz(c) * uz(block_rows));
    else
      kern.column_terms(b.x + uz(c) * b.ld, b.v + uz(c) * b.ld, cen[c], sc[c],
                        with_sums ? w : nullptr, um, missing, prod, q, sums);
    if (with_sums)
      for (std::size_t e = 0; e < 6; ++e) wsums[e * p + uz(c)] += sums[e];
    if ((c + 1) % log_group == 0 || c + 1 == b.p) kern.log_accumulate(prod, ld, um);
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

// first: the first cluster of the block, which reads its rows from memory
// (and asks for the next block's, see BlockView::next).  kr, ky (without
// sums): where to keep every column's 1/h and y (block_rows apart), or null.
template <bool with_sums>
void block_terms(const BlockView& b, const double* sc, double smax,
                 const double* cen, const double* w, double* ld, double* q,
                 double* prod, double* wsums, bool first, double* kr = nullptr,
                 double* ky = nullptr) {
  if (b.missing)
    block_terms_impl<with_sums, true>(b, sc, smax, cen, w, ld, q, prod, wsums, first, kr, ky);
  else
    block_terms_impl<with_sums, false>(b, sc, smax, cen, w, ld, q, prod, wsums, first, kr, ky);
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
      if (par.model->family == Family::full) return 2 + k + kp + kp * uz(p);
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
  return std::max(static_cast<std::size_t>(block_rows) * (uz(k) + 4) + uz(p),
                  full_scratch(k, p));
}

// The weighted moments in two lanes (row i in lane i mod 2, a last odd row
// in lane 0), added as (lane 0 + 0) + lane 1: the order that the compiler's
// two-lane loop of earlier builds gave them, written out so that the fits
// with one common variance keep their bits on every compiler, with the
// clusters of a column side by side so that their sums do not wait on each
// other.
typedef double pair_d __attribute__((vector_size(16)));

// The sums of G clusters (memberships w, reference centres cr) over one
// column xc of m rows, added to s1[g], s2[g].
template <int G>
void moments_group(const double* xc, int m, const double* const* w, const double* cr,
                   double* s1, double* s2) {
  pair_d a1[G], a2[G], c[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    c[g] = pair_d{cr[g], cr[g]};
    a1[g] = pair_d{0, 0};
    a2[g] = pair_d{0, 0};
  }
  int i = 0;
  for (; i + 2 <= m; i += 2) {
    pair_d xi;
    std::memcpy(&xi, xc + i, sizeof xi);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      pair_d wi;
      std::memcpy(&wi, w[g] + i, sizeof wi);
      const pair_d y = xi - c[g];
      const pair_d wy = wi * y;
      a1[g] += wy;
      a2[g] += wy * y;
    }
  }
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    double l1[2] = {a1[g][0], a1[g][1]}, l2[2] = {a2[g][0], a2[g][1]};
    if (i < m) {
      const double y = xc[i] - cr[g];
      l1[0] += w[g][i] * y;
      l2[0] += w[g][i] * y * y;
    }
    s1[g] += (l1[0] + 0.0) + l1[1];
    s2[g] += (l2[0] + 0.0) + l2[1];
  }
}

void moments_block(const BlockView& b, int k, const double* member,
                   std::size_t ldm, const double* cref, double* part) {
  const std::size_t kp = uz(k) * uz(b.p);
  double* m1 = part;
  double* m2 = part + kp;
  for (int c = 0; c < b.p; ++c) {
    const double* xc = b.x + uz(c) * b.ld;
    for (int j0 = 0; j0 < k; j0 += 4) {
      const int nj = std::min(4, k - j0);
      const double* w[4];
      double cr[4], s1[4], s2[4];
      for (int g = 0; g < nj; ++g) {
        const std::size_t at = uz(j0 + g) * uz(b.p) + uz(c);
        w[g] = member + uz(j0 + g) * ldm;
        cr[g] = cref[at];
        s1[g] = m1[at];
        s2[g] = m2[at];
      }
      switch (nj) {
        case 4:
          moments_group<4>(xc, b.m, w, cr, s1, s2);
          break;
        case 3:
          moments_group<3>(xc, b.m, w, cr, s1, s2);
          break;
        case 2:
          moments_group<2>(xc, b.m, w, cr, s1, s2);
          break;
        default:
          moments_group<1>(xc, b.m, w, cr, s1, s2);
      }
      for (int g = 0; g < nj; ++g) {
        const std::size_t at = uz(j0 + g) * uz(b.p) + uz(c);
        m1[at] = s1[g];
        m2[at] = s2[g];
      }
    }
  }
}

namespace {

// Largest scratch (bytes) for the terms kept between the membership step of
// a block and its trial sums: it should stay in the core's own cache.
constexpr std::size_t keep_budget = std::size_t(512) << 10;

// The membership step of a block of the diagonal family; with keep (heteroscedastic
// variances only) every (cluster, column)'s 1/h and y and every cluster's
// log determinants are kept there (keep_scratch).
void estep_diagonal(const BlockView& b, const BlockParams& par, double* member,
                    std::size_t ldm, double* part, double* scratch, double* keep) {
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
      const simd::Kernels& kern = simd::kernels();
      if (model.spherical) {
        for (int c = 0; c < p; ++c)
          kern.square_terms(b.x + uz(c) * b.ld, cj[c], 1, false, uz(m), q);
        const double h = par.s[model.param(j, 0, k, p)] + b.v0;
        const double lh = std::log(h);
        const double base = par.lmixw[j] - 0.5 * p * lh;
        row_terms(tj, q, m, [=](double qi) { return base - 0.5 * (qi / h); });
      } else {
        double lsum = 0;
        for (int c = 0; c < p; ++c) {
          const double h = par.s[model.param(j, c, k, p)] + b.v0;
          lsum += std::log(h);
          kern.square_terms(b.x + uz(c) * b.ld, cj[c], h, true, uz(m), q);
        }
        const double lw = par.lmixw[j];
        row_terms(tj, q, m, [=](double qi) { return lw - 0.5 * (lsum + qi); });
      }
    } else {
      const double smax = cluster_params(model, j, k, p, par.s, sc);
      double* kr = keep == nullptr ? nullptr : keep + uz(j) * uz(p) * br;
      double* ky = keep == nullptr ? nullptr : keep + (uz(k) + uz(j)) * uz(p) * br;
      block_terms<false>(b, sc, smax, cj, nullptr, ld, q, prod, nullptr, j == 0, kr, ky);
      if (keep != nullptr) std::copy(ld, ld + m, keep + 2 * uz(k) * uz(p) * br + uz(j) * br);
      if (b.next > 0) prefetch_run(member + uz(j) * ldm + uz(m), uz(b.next));
      const double lw = par.lmixw[j];
      RIVULET_SIMD
      for (int i = 0; i < m; ++i) tj[i] = lw - 0.5 * (ld[i] + q[i]);
    }
  }
  // Per row: the largest term (in ld), the exponentials of the terms less
  // it (in t), the log of their sum (in prod) and the memberships.
  const simd::Kernels& kern = simd::kernels();
  kern.memberships(t, br, k, uz(m), ld, prod, member, ldm);
  double* wsum = part + 2;
  // A row that no cluster gives a positive density gets equal memberships.
  for (int i = 0; i < m; ++i) {
    const double tmax = ld[i];
    if (!(tmax > -HUGE_VAL)) {
      for (int j = 0; j < k; ++j) member[uz(i) + uz(j) * ldm] = 1.0 / k;
      part[0] += -HUGE_VAL;
      if (b.rowll != nullptr) b.rowll[i] = -HUGE_VAL;
    } else {
      const double li = tmax + prod[i] - obs[i] * lconst;
      part[0] += li;
      if (b.rowll != nullptr) b.rowll[i] = li;
    }
  }
  // Each cluster's membership sum row by row, each row's over the clusters
  // in cluster order (in q), as one loop over the rows would add them: a
  // few clusters at a time, whose sums stay in registers.
  for (int i = 0; i < m; ++i) q[i] = 0;
  for (int j0 = 0; j0 < k; j0 += 4) {
    const int nj = std::min(4, k - j0);
    double a[4] = {0, 0, 0, 0};
    const double* w[4];
    for (int j = 0; j < 4; ++j) w[j] = member + uz(j0 + std::min(j, nj - 1)) * ldm;
    for (int j = 0; j < nj; ++j) a[j] = wsum[j0 + j];
    double a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
    for (int i = 0; i < m; ++i) {
      double r = q[i];
      a0 += w[0][i];
      r += w[0][i];
      if (nj > 1) {
        a1 += w[1][i];
        r += w[1][i];
      }
      if (nj > 2) {
        a2 += w[2][i];
        r += w[2][i];
      }
      if (nj > 3) {
        a3 += w[3][i];
        r += w[3][i];
      }
      q[i] = r;
    }
    a[0] = a0;
    a[1] = a1;
    a[2] = a2;
    a[3] = a3;
    for (int j = 0; j < nj; ++j) wsum[j0 + j] = a[j];
  }
  for (int i = 0; i < m; ++i) part[1] += obs[i] * q[i];
  if (b.scalar()) moments_block(b, k, member, ldm, par.centres, part + 2 + uz(k));
}

}  // namespace

void estep_block(const BlockView& b, const BlockParams& par, double* member,
                 std::size_t ldm, double* part, double* scratch) {
  if (par.model->family == Family::full)
    estep_block_full(b, par, member, ldm, part, scratch);
  else
    estep_diagonal(b, par, member, ldm, part, scratch, nullptr);
}

std::size_t keep_scratch(int k, int p) {
  const std::size_t n = uz(block_rows) * uz(k) * (2 * uz(p) + 1);
  return n * sizeof(double) <= keep_budget ? n : 0;
}

void estep_trial_block(const BlockView& b, const BlockParams& par, double* member,
                       std::size_t ldm, double* part, double* tpart, double* scratch,
                       double* keep) {
  if (keep == nullptr) {
    estep_block(b, par, member, ldm, part, scratch);
    BlockView tb = b;
    tb.next = 0;  // asked for by the membership step already
    trial_block(tb, *par.model, par.k, member, ldm, par.s, par.centres, tpart, scratch);
    return;
  }
  estep_diagonal(b, par, member, ldm, part, scratch, keep);
  // The trial sums as trial_block makes them, from the kept terms.
  const simd::Kernels& kern = simd::kernels();
  const int k = par.k, p = b.p;
  const std::size_t br = uz(block_rows), up = uz(p), um = uz(b.m);
  const std::size_t stride = 6 * up + 1;
  for (int j = 0; j < k; ++j) {
    const double* w = member + uz(j) * ldm;
    double* a = tpart + uz(j) * stride;
    for (std::size_t c = 0; c < up; ++c) {
      double sums[6] = {0, 0, 0, 0, 0, 0};
      kern.column_sums(keep + (uz(j) * up + c) * br, keep + ((uz(k) + uz(j)) * up + c) * br,
                       w, um, sums);
      for (std::size_t e = 0; e < 6; ++e) a[e * up + c] += sums[e];
    }
    a[6 * up] += kern.dot(w, keep + 2 * uz(k) * up * br + uz(j) * br, um);
  }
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
    if (b.next > 0) prefetch_run(w + uz(b.m), uz(b.next));
    block_terms<true>(b, sc, smax, cref + uz(j) * uz(b.p), w, ld, q, prod, a, j == 0);
    a[6 * uz(b.p)] += simd::kernels().dot(w, ld, uz(b.m));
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
