// The kernels of the full family (EEE, VVV): row i in cluster j is normal
// with mean mu[j] and covariance Sigma_j + S_i on its observed columns, S_i
// the row's error covariance (the diagonal of its measurement variances,
// or a matrix of its own).  The M-step is the
// deconvolution EM: per row and cluster, the conditional mean b = mu +
// Sigma[, o] T^-1 (x_o - mu_o) and covariance B = Sigma - Sigma[, o] T^-1
// Sigma[o, ] of the error-free point, T = Sigma[o, o] + S_i[o, o]; the
// membership step's sums of q, q (b - mu) and q ((b - mu)(b - mu)' + B)
// give the new centres and covariances.  With one common measurement
// variance v0 and no missing element, T is the same for every row: one
// Cholesky factor per cluster serves the block, and the sums are the
// moments of the data, mapped to those of b and B by K = Sigma T^-1 (at v0
// = 0, K = I and B = 0: the usual M-step).  See model.h for the block
// interface.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "host/models/model.h"
#include "host/simd/simd.h"

namespace rivulet {
namespace {

constexpr double two_pi = 6.283185307179586;

inline std::size_t uz(int i) { return static_cast<std::size_t>(i); }

// In-place Cholesky factor (lower) of the n x n matrix a (leading dimension
// lda); false when it is not positive definite.  Adds log det to *logdet.
bool cholesky(double* a, int n, int lda, double* logdet) {
  for (int j = 0; j < n; ++j) {
    double s = a[uz(j) + uz(j) * uz(lda)];
    for (int l = 0; l < j; ++l) {
      const double v = a[uz(j) + uz(l) * uz(lda)];
      s -= v * v;
    }
    if (!(s > 0) || !std::isfinite(s)) return false;
    const double d = std::sqrt(s);
    a[uz(j) + uz(j) * uz(lda)] = d;
    *logdet += 2 * std::log(d);
    for (int i = j + 1; i < n; ++i) {
      double t = a[uz(i) + uz(j) * uz(lda)];
      for (int l = 0; l < j; ++l)
        t -= a[uz(i) + uz(l) * uz(lda)] * a[uz(j) + uz(l) * uz(lda)];
      a[uz(i) + uz(j) * uz(lda)] = t / d;
    }
  }
  return true;
}

// Solves L y = r (forward) in place, L lower n x n.
void forward(const double* L, int n, int lda, double* r) {
  for (int i = 0; i < n; ++i) {
    double t = r[i];
    for (int l = 0; l < i; ++l) t -= L[uz(i) + uz(l) * uz(lda)] * r[l];
    r[i] = t / L[uz(i) + uz(i) * uz(lda)];
  }
}

// Solves L' u = y (backward) in place.
void backward(const double* L, int n, int lda, double* y) {
  for (int i = n - 1; i >= 0; --i) {
    double t = y[i];
    for (int l = i + 1; l < n; ++l) t -= L[uz(l) + uz(i) * uz(lda)] * y[l];
    y[i] = t / L[uz(i) + uz(i) * uz(lda)];
  }
}

const double* cov_of(const BlockParams& par, int j, int p) {
  return par.s + uz(par.model->param(j, 0, par.k, p)) * uz(p) * uz(p);
}

}  // namespace

// Eigen-decomposition of the symmetric p x p matrix a (destroyed) by
// cyclic Jacobi rotations: eigenvalues into w, eigenvectors into the
// columns of v.
void symmetric_eigen(double* a, int p, double* w, double* v) {
  const std::size_t up = uz(p);
  for (std::size_t i = 0; i < up * up; ++i) v[i] = 0;
  for (std::size_t i = 0; i < up; ++i) v[i + i * up] = 1;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0, tot = 0;
    for (std::size_t i = 0; i < up; ++i)
      for (std::size_t j = 0; j < up; ++j) {
        const double x = a[i + j * up] * a[i + j * up];
        tot += x;
        if (i != j) off += x;
      }
    if (!(off > 1e-30 * tot)) break;
    for (std::size_t pp = 0; pp + 1 < up; ++pp)
      for (std::size_t q = pp + 1; q < up; ++q) {
        const double apq = a[pp + q * up];
        if (apq == 0) continue;
        const double theta = (a[q + q * up] - a[pp + pp * up]) / (2 * apq);
        const double t = (theta >= 0 ? 1 : -1) /
                         (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (std::size_t r = 0; r < up; ++r) {
          const double arp = a[r + pp * up], arq = a[r + q * up];
          a[r + pp * up] = c * arp - s * arq;
          a[r + q * up] = s * arp + c * arq;
        }
        for (std::size_t r = 0; r < up; ++r) {
          const double apr = a[pp + r * up], aqr = a[q + r * up];
          a[pp + r * up] = c * apr - s * aqr;
          a[q + r * up] = s * apr + c * aqr;
        }
        for (std::size_t r = 0; r < up; ++r) {
          const double vrp = v[r + pp * up], vrq = v[r + q * up];
          v[r + pp * up] = c * vrp - s * vrq;
          v[r + q * up] = s * vrp + c * vrq;
        }
      }
  }
  for (std::size_t i = 0; i < up; ++i) w[i] = a[i + i * up];
}

double smallest_eigenvalue(const double* s, int p, double* work) {
  const std::size_t pp = uz(p) * uz(p);
  double* a = work;
  double* v = a + pp;
  double* w = v + pp;
  std::copy(s, s + pp, a);
  symmetric_eigen(a, p, w, v);
  return *std::min_element(w, w + p);
}

bool positive_definite(const double* s, int p, double shift, double* work) {
  const std::size_t up = uz(p), pp = up * up;
  std::copy(s, s + pp, work);
  for (std::size_t i = 0; i < up; ++i) work[i + i * up] += shift;
  double ld = 0;
  return cholesky(work, p, p, &ld);
}

bool floor_covariance(double* s, int p, double floor) {
  const std::size_t up = uz(p), pp = up * up;
  for (std::size_t i = 0; i < up; ++i)
    for (std::size_t j = i + 1; j < up; ++j) {
      const double m = 0.5 * (s[i + j * up] + s[j + i * up]);
      s[i + j * up] = s[j + i * up] = m;
    }
  // Above the floor when S - floor I has a Cholesky factor.
  std::vector<double> a(pp);
  if (positive_definite(s, p, -floor, a.data())) return false;
  std::vector<double> v(pp), w(up);
  a.assign(s, s + pp);
  symmetric_eigen(a.data(), p, w.data(), v.data());
  for (double& e : w) e = std::max(e, floor);
  for (std::size_t i = 0; i < up; ++i)
    for (std::size_t j = i; j < up; ++j) {
      double t = 0;
      for (std::size_t l = 0; l < up; ++l) t += v[i + l * up] * w[l] * v[j + l * up];
      s[i + j * up] = s[j + i * up] = t;
    }
  return true;
}

std::size_t full_scratch(int k, int p) {
  const std::size_t br = static_cast<std::size_t>(block_rows);
  const std::size_t up = uz(p), pp = up * up, uk = uz(k);
  // Log terms, obs, q; then the centred columns (common variance) or U1,
  // U2 and the vector kernel's work; L.
  return br * (uk + 2) +
         std::max(br * up, uk * (up + pp) + simd::full_rows_work(k, p)) + pp;
}

void estep_block_full(const BlockView& b, const BlockParams& par, double* member,
                      std::size_t ldm, double* part, double* scratch) {
  const int k = par.k, m = b.m, p = b.p;
  const std::size_t br = static_cast<std::size_t>(block_rows);
  const std::size_t up = uz(p), pp = up * up;
  const double lconst = 0.5 * std::log(two_pi);
  double* t = scratch;              // k x br log terms
  double* obs = t + uz(k) * br;     // br
  double* q = obs + br;             // br
  double* y = q + br;               // p x br, or the rows' sums below
  double* L = y + std::max(br * up, uz(k) * (up + pp) + simd::full_rows_work(k, p));  // p x p
  double* W = part + 2;
  double* S1 = W + k;
  double* S2 = S1 + uz(k) * up;
  if (b.scalar()) {
    // One factor per cluster; rows vectorised.
    for (int j = 0; j < k; ++j) {
      const double* S = cov_of(par, j, p);
      const double* mu = par.centres + uz(j) * up;
      std::copy(S, S + pp, L);
      for (std::size_t c = 0; c < up; ++c) L[c + c * up] += b.v0;
      double logdet = 0;
      double* tj = t + uz(j) * br;
      if (!cholesky(L, p, p, &logdet)) {
        for (int i = 0; i < m; ++i) tj[i] = -HUGE_VAL;
        continue;
      }
      for (int i = 0; i < m; ++i) q[i] = 0;
      for (int c = 0; c < p; ++c) {
        const double* xc = b.x + uz(c) * b.ld;
        double* yc = y + uz(c) * br;
        const double lcc = L[uz(c) + uz(c) * up];
        for (int i = 0; i < m; ++i) yc[i] = xc[i] - mu[c];
        for (int l = 0; l < c; ++l) {
          const double lcl = L[uz(c) + uz(l) * up];
          const double* yl = y + uz(l) * br;
          for (int i = 0; i < m; ++i) yc[i] -= lcl * yl[i];
        }
        for (int i = 0; i < m; ++i) {
          yc[i] /= lcc;
          q[i] += yc[i] * yc[i];
        }
      }
      for (int i = 0; i < m; ++i) tj[i] = par.lmixw[j] - 0.5 * (logdet + q[i]);
    }
    for (int i = 0; i < m; ++i) obs[i] = p;
  } else {
    // Rows by the vector kernel: per cluster the sums U1 = sum z T^-1 y and
    // U2 = sum z (T^-1 y y' T^-1 - T^-1) (on the observed columns), which
    // Sigma maps to those of the error-free point: b - mu = Sigma T^-1 y,
    // B - Sigma = -Sigma T^-1 Sigma, so S1 = Sigma U1 and S2 = Sigma U2
    // Sigma.
    double* U1 = y;                     // k x p
    double* U2 = U1 + uz(k) * up;       // k x p x p
    double* work = U2 + uz(k) * pp;     // simd::full_rows_work
    std::vector<const double*> cov(uz(k));
    for (int j = 0; j < k; ++j) cov[uz(j)] = cov_of(par, j, p);
    std::fill(U1, work, 0.0);
    simd::FullRows rows;
    rows.m = m;
    rows.p = p;
    rows.k = k;
    rows.x = b.x;
    rows.v = b.v;
    rows.S = b.S;
    rows.ld = b.ld;
    rows.missing = b.missing;
    rows.cov = cov.data();
    rows.mu = par.centres;
    rows.lmixw = par.lmixw;
    rows.member = member;
    rows.ldm = ldm;
    rows.rowll = b.rowll;
    rows.loglik = &part[0];
    rows.nobs = &part[1];
    rows.W = W;
    rows.U1 = U1;
    rows.U2 = U2;
    rows.work = work;
    simd::kernels().full_rows(rows);
    for (int j = 0; j < k; ++j) {
      const double* S = cov[uz(j)];
      const double* u1 = U1 + uz(j) * up;
      const double* u2 = U2 + uz(j) * pp;
      double* s1 = S1 + uz(j) * up;
      double* s2 = S2 + uz(j) * pp;
      for (std::size_t c = 0; c < up; ++c) {
        double s = 0;
        for (std::size_t a = 0; a < up; ++a) s += S[c + a * up] * u1[a];
        s1[c] += s;
      }
      // G = U2 Sigma, then Sigma G (symmetric: the lower triangle, mirrored).
      for (std::size_t c = 0; c < up; ++c)
        for (std::size_t a = 0; a < up; ++a) {
          double s = 0;
          for (std::size_t l = 0; l < up; ++l) s += u2[a + l * up] * S[l + c * up];
          L[a + c * up] = s;
        }
      for (std::size_t c2 = 0; c2 < up; ++c2)
        for (std::size_t c1 = c2; c1 < up; ++c1) {
          double s = 0;
          for (std::size_t l = 0; l < up; ++l) s += S[c1 + l * up] * L[l + c2 * up];
          s2[c1 + c2 * up] += s;
          if (c1 != c2) s2[c2 + c1 * up] += s;
        }
    }
    return;
  }
  // Common path: memberships, then the moments of the data around the
  // centres.
  for (int i = 0; i < m; ++i) {
    double tmax = -HUGE_VAL;
    for (int j = 0; j < k; ++j) tmax = std::max(tmax, t[uz(j) * br + uz(i)]);
    double sum = 0;
    for (int j = 0; j < k; ++j) {
      double& e = t[uz(j) * br + uz(i)];
      e = tmax > -HUGE_VAL ? std::exp(e - tmax) : 1.0;
      sum += e;
    }
    double rowsum = 0;
    for (int j = 0; j < k; ++j) {
      const double z = t[uz(j) * br + uz(i)] / sum;
      member[uz(i) + uz(j) * ldm] = z;
      W[j] += z;
      rowsum += z;
    }
    const double li = tmax > -HUGE_VAL ? tmax + std::log(sum) - obs[i] * lconst : -HUGE_VAL;
    part[0] += li;
    if (b.rowll != nullptr) b.rowll[i] = li;
    part[1] += obs[i] * rowsum;
  }
  for (int j = 0; j < k; ++j) {
    const double* mu = par.centres + uz(j) * up;
    const double* z = member + uz(j) * ldm;
    for (int c = 0; c < p; ++c) {
      double* yc = y + uz(c) * br;
      const double* xc = b.x + uz(c) * b.ld;
      double s = 0;
      for (int i = 0; i < m; ++i) {
        yc[i] = xc[i] - mu[c];
        s += z[i] * yc[i];
      }
      S1[uz(j) * up + uz(c)] += s;
    }
    double* s2 = S2 + uz(j) * pp;
    for (int c1 = 0; c1 < p; ++c1)
      for (int c2 = 0; c2 <= c1; ++c2) {
        const double* y1 = y + uz(c1) * br;
        const double* y2 = y + uz(c2) * br;
        double s = 0;
        for (int i = 0; i < m; ++i) s += z[i] * y1[i] * y2[i];
        s2[uz(c1) + uz(c2) * up] += s;
        if (c1 != c2) s2[uz(c2) + uz(c1) * up] += s;
      }
  }
}

void full_mstep(const Model& model, int k, int p, const double* total,
                bool scalar_var, double v0, double* centres, double* cov,
                double n) {
  const std::size_t up = uz(p), pp = up * up;
  const int ncov = model.nvar(k, p) / (p * p);
  const double* W = total + 2;
  const double* S1 = W + k;
  const double* S2 = S1 + uz(k) * up;
  std::vector<double> old(cov, cov + uz(ncov) * pp), acc(uz(ncov) * pp, 0.0);
  std::vector<double> b1(up), b2(pp), K(pp), T(pp), X(pp);
  std::vector<double> wsum(uz(ncov), 0.0);
  for (int j = 0; j < k; ++j) {
    const int cj = model.param(j, 0, k, p);
    const double* S = old.data() + uz(cj) * pp;
    const double w = W[j];
    if (!(w > 0)) continue;
    const double* s1 = S1 + uz(j) * up;
    const double* s2 = S2 + uz(j) * pp;
    if (scalar_var && v0 > 0) {
      // K = Sigma T^-1 = (T^-1 Sigma)', T = Sigma + v0 I.
      T.assign(S, S + pp);
      for (std::size_t c = 0; c < up; ++c) T[c + c * up] += v0;
      double ld = 0;
      if (!cholesky(T.data(), p, p, &ld)) continue;
      for (std::size_t c = 0; c < up; ++c) {
        double* xc = X.data() + c * up;
        std::copy(S + c * up, S + (c + 1) * up, xc);
        forward(T.data(), p, p, xc);
        backward(T.data(), p, p, xc);
      }
      for (std::size_t a = 0; a < up; ++a)
        for (std::size_t c = 0; c < up; ++c) K[a + c * up] = X[c + a * up];
      for (std::size_t a = 0; a < up; ++a) {
        double s = 0;
        for (std::size_t c = 0; c < up; ++c) s += K[a + c * up] * s1[c];
        b1[a] = s;
      }
      // K S2 K' + w (Sigma - K Sigma).
      std::vector<double> KS(pp, 0.0);
      for (std::size_t a = 0; a < up; ++a)
        for (std::size_t c = 0; c < up; ++c) {
          double s = 0;
          for (std::size_t l = 0; l < up; ++l) s += K[a + l * up] * s2[l + c * up];
          KS[a + c * up] = s;
        }
      for (std::size_t a = 0; a < up; ++a)
        for (std::size_t c = 0; c < up; ++c) {
          double s = 0, ks = 0;
          for (std::size_t l = 0; l < up; ++l) {
            s += KS[a + l * up] * K[c + l * up];
            ks += K[a + l * up] * S[l + c * up];
          }
          b2[a + c * up] = s + w * (S[a + c * up] - ks);
        }
    } else {
      std::copy(s1, s1 + up, b1.begin());
      for (std::size_t e = 0; e < pp; ++e) b2[e] = s2[e] + (scalar_var ? 0 : w * S[e]);
    }
    double* mu = centres + uz(j) * up;
    for (std::size_t c = 0; c < up; ++c) b1[c] /= w;
    for (std::size_t c = 0; c < up; ++c) mu[c] += b1[c];
    double* a = acc.data() + uz(cj) * pp;
    for (std::size_t c2 = 0; c2 < up; ++c2)
      for (std::size_t c1 = 0; c1 < up; ++c1)
        a[c1 + c2 * up] += b2[c1 + c2 * up] - w * b1[c1] * b1[c2];
    wsum[uz(cj)] += w;
  }
  (void)n;
  for (int c = 0; c < ncov; ++c) {
    if (!(wsum[uz(c)] > 0)) continue;
    double* out = cov + uz(c) * pp;
    const double* a = acc.data() + uz(c) * pp;
    for (std::size_t e = 0; e < pp; ++e) out[e] = a[e] / wsum[uz(c)];
    floor_covariance(out, p, variance_floor);
  }
}

}  // namespace rivulet
