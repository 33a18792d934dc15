// The membership step of the full family on the rows of a block (see
// Kernels::full_rows in simd.h), included by simd_body.h inside the
// namespace of one instruction set, after its helpers (d8, splat, load,
// store, select, vlog, vexp).
//
// Eight rows at a time, one row per lane; per row and cluster the
// root-free factor T = L D L' of T = Sigma + S_i (L unit lower, a missing
// column replaced by the unit vector, so that every operation on the
// observed columns is the one of the factor of the observed part), then r
// = L^-1 (x - mu), q = r' D^-1 r, log det T = log of the product of D (the
// sum of the logs when the product leaves the normal range), u = T^-1 (x -
// mu) and P = T^-1 (zero on the missing columns).  The memberships of the
// eight rows follow from the k log terms; the sums of z, z u and z (u u' -
// P) are kept in eight lanes (row i in lane i mod 8) and added across them
// in a fixed order at the end.  Every lane's arithmetic is its own row's,
// so a row's terms do not depend on the rows beside it.
//
// (Bodies compiled for each p up to 8, with the loops' bounds known, were
// measured no faster at p = 5 and 8 and 30% faster at p = 2, where the
// step is cheap anyway: one body serves every p.)

// Eight lanes as the target's vectors side by side (one vector of eight
// for AVX-512, two of four for AVX2, four of two for SSE2), each operation
// that of every vector in turn.
constexpr int wgroups = 8 / lanes;
struct w8 {
  d8 g[wgroups];
};
struct wm8 {
  m8 g[wgroups];
};

#define RIVULET_W8_OP(op)                                           \
  RIVULET_INLINE w8 operator op(const w8& a, const w8& b) {         \
    w8 r;                                                           \
    for (int i = 0; i < wgroups; ++i) r.g[i] = a.g[i] op b.g[i];     \
    return r;                                                       \
  }                                                                 \
  RIVULET_INLINE w8& operator op##=(w8 & a, const w8& b) {          \
    for (int i = 0; i < wgroups; ++i) a.g[i] = a.g[i] op b.g[i];     \
    return a;                                                       \
  }
RIVULET_W8_OP(+)
RIVULET_W8_OP(-)
RIVULET_W8_OP(*)
RIVULET_W8_OP(/)
#undef RIVULET_W8_OP
#define RIVULET_W8_CMP(op)                                          \
  RIVULET_INLINE wm8 operator op(const w8& a, const w8& b) {        \
    wm8 r;                                                          \
    for (int i = 0; i < wgroups; ++i) r.g[i] = a.g[i] op b.g[i];     \
    return r;                                                       \
  }
RIVULET_W8_CMP(<)
RIVULET_W8_CMP(>)
RIVULET_W8_CMP(<=)
RIVULET_W8_CMP(>=)
#undef RIVULET_W8_CMP
RIVULET_INLINE w8 operator-(const w8& a) {
  w8 r;
  for (int i = 0; i < wgroups; ++i) r.g[i] = -a.g[i];
  return r;
}
RIVULET_INLINE wm8 operator&(const wm8& a, const wm8& b) {
  wm8 r;
  for (int i = 0; i < wgroups; ++i) r.g[i] = a.g[i] & b.g[i];
  return r;
}
RIVULET_INLINE wm8& operator&=(wm8& a, const wm8& b) { return a = a & b; }

RIVULET_INLINE w8 wsplat(double a) {
  w8 r;
  for (int i = 0; i < wgroups; ++i) r.g[i] = splat(a);
  return r;
}
RIVULET_INLINE w8 wload(const double* p) {
  w8 r;
  for (int i = 0; i < wgroups; ++i) r.g[i] = load(p + i * lanes);
  return r;
}
RIVULET_INLINE void wstore(double* p, const w8& v) {
  for (int i = 0; i < wgroups; ++i) store(p + i * lanes, v.g[i]);
}
RIVULET_INLINE w8 wselect(const wm8& mask, const w8& a, const w8& b) {
  w8 r;
  for (int i = 0; i < wgroups; ++i) r.g[i] = select(mask.g[i], a.g[i], b.g[i]);
  return r;
}
// Whether every lane of the mask is set.
RIVULET_INLINE bool all_of(const wm8& mask) {
  long long l[8];
  std::memcpy(l, mask.g, sizeof l);
  for (int i = 0; i < 8; ++i)
    if (l[i] == 0) return false;
  return true;
}
RIVULET_INLINE w8 wlog(const w8& x) {
  w8 r;
  for (int i = 0; i < wgroups; ++i) r.g[i] = vlog(x.g[i]);
  return r;
}
RIVULET_INLINE w8 wexp(const w8& x) {
  w8 r;
  for (int i = 0; i < wgroups; ++i) r.g[i] = vexp(x.g[i]);
  return r;
}

// Lower triangle (a >= c), packed by rows.
RIVULET_INLINE int tri(int a, int c) { return a * (a + 1) / 2 + c; }

// Lanes [0, nv) of the values at p (stride 1), the others pad.
RIVULET_INLINE w8 load_rows(const double* p, int nv, double pad) {
  if (nv == 8) return wload(p);
  double buf[8];
  for (int l = 0; l < 8; ++l) buf[l] = l < nv ? p[l] : pad;
  return wload(buf);
}

RIVULET_INLINE void store_rows(double* p, const w8& v, int nv) {
  if (nv == 8) {
    wstore(p, v);
    return;
  }
  double buf[8];
  wstore(buf, v);
  for (int l = 0; l < nv; ++l) p[l] = buf[l];
}

// The fixed order of the sum across the eight lanes.
RIVULET_INLINE double lane_sum(const w8& v) {
  double l[8];
  wstore(l, v);
  return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
}

// Vectors of eight doubles in the kernel's work memory (aligned there).
RIVULET_INLINE w8* work_vectors(double* work) {
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(work);
  const std::uintptr_t al = (a + 63) & ~static_cast<std::uintptr_t>(63);
  return reinterpret_cast<w8*>(al);
}

template <bool missing>
void full_rows_impl(const FullRows& in) {
  const int p = in.p;
  const int k = in.k, m = in.m;
  const int nt = p * (p + 1) / 2;
  const std::size_t ld = in.ld, up = static_cast<std::size_t>(p);
  // Work: the accumulators, the batch's terms per cluster, the
  // temporaries.
  w8* acc_ll = work_vectors(in.work);
  w8* acc_no = acc_ll + 1;
  w8* acc_w = acc_no + 1;
  w8* acc_u1 = acc_w + k;
  w8* acc_u2 = acc_u1 + k * p;
  w8* bt = acc_u2 + k * nt;
  w8* bu = bt + k;
  w8* bp = bu + k * p;
  w8* tmp = bp + k * nt;
  w8* X = tmp;
  w8* R = X + p;
  w8* S = R + p;
  w8* U = S + p;
  w8* id = U + p;
  w8* D = id + p;
  w8* T = D + p;
  w8* E = T + nt;
  w8* C = E + nt;
  w8* L = C + nt;
  w8* M = L + nt;
  w8* N = M + nt;
  w8* Pm = N + nt;
  wm8* obs = reinterpret_cast<wm8*>(Pm + nt);
  const w8 zero = wsplat(0.0), one = wsplat(1.0), inf = wsplat(HUGE_VAL);
  const w8 lconst = wsplat(0.9189385332046728);  // log(2 pi) / 2
  for (w8* a = acc_ll; a < bt; ++a) *a = zero;
  const bool fullS = in.S != nullptr;
  for (int i0 = 0; i0 < m; i0 += 8) {
    const int nv = std::min(8, m - i0);
    const std::size_t o = static_cast<std::size_t>(i0);
    // The rows' values, variances and error covariances (padding lanes:
    // observed, unit variance).
    w8 no = zero;
    for (int c = 0; c < p; ++c) {
      const std::size_t cc = static_cast<std::size_t>(c);
      X[c] = load_rows(in.x + cc * ld + o, nv, 0.0);
      const w8 vc = load_rows(in.v + cc * ld + o, nv, 1.0);
      if (missing) {
        obs[c] = vc < inf;
        no += wselect(obs[c], one, zero);
      } else {
        no += one;
      }
      if (!fullS) E[tri(c, c)] = vc;
    }
    if (fullS)
      for (int a = 0; a < p; ++a)
        for (int c = 0; c <= a; ++c)
          E[tri(a, c)] = load_rows(in.S + o + static_cast<std::size_t>(a) * ld +
                                       static_cast<std::size_t>(c) * ld * up,
                                   nv, a == c ? 1.0 : 0.0);
    wm8 ok = zero < one;
    w8 logdet = zero;
    for (int j = 0; j < k; ++j) {
      const double* sg = in.cov[j];
      if (j == 0 || sg != in.cov[j - 1]) {
        // T, its factor, log det and inverse (shared by clusters with the
        // same covariance).
        for (int a = 0; a < p; ++a)
          for (int c = 0; c <= a; ++c) {
            w8 t = wsplat(sg[static_cast<std::size_t>(a) + static_cast<std::size_t>(c) * up]);
            if (fullS || a == c) t += E[tri(a, c)];
            if (missing) t = wselect(obs[a] & obs[c], t, a == c ? one : zero);
            T[tri(a, c)] = t;
          }
        ok = zero < one;
        for (int jj = 0; jj < p; ++jj) {
          w8 d = T[tri(jj, jj)];
          for (int l = 0; l < jj; ++l) d -= C[tri(jj, l)] * L[tri(jj, l)];
          ok &= (d > zero) & (d < inf);
          D[jj] = d;
          const w8 r = one / d;
          id[jj] = r;
          for (int ii = jj + 1; ii < p; ++ii) {
            w8 c = T[tri(ii, jj)];
            for (int l = 0; l < jj; ++l) c -= C[tri(ii, l)] * L[tri(jj, l)];
            C[tri(ii, jj)] = c;
            L[tri(ii, jj)] = c * r;
          }
        }
        w8 prod = D[0];
        for (int jj = 1; jj < p; ++jj) prod *= D[jj];
        const wm8 normal = (prod >= wsplat(2.2250738585072014e-308)) &
                          (prod <= wsplat(1.7976931348623157e308));
        logdet = wlog(prod);
        if (!all_of(normal)) {
          w8 sl = zero;
          for (int jj = 0; jj < p; ++jj) sl += wlog(D[jj]);
          logdet = wselect(normal, logdet, sl);
        }
        // M = L^-1 (unit lower), N = D^-1 M, P = M' N.
        for (int jj = 0; jj < p; ++jj)
          for (int ii = jj + 1; ii < p; ++ii) {
            w8 s = L[tri(ii, jj)];
            for (int l = jj + 1; l < ii; ++l) s += L[tri(ii, l)] * M[tri(l, jj)];
            M[tri(ii, jj)] = -s;
          }
        for (int c = 0; c < p; ++c) {
          for (int b = 0; b < c; ++b) N[tri(c, b)] = id[c] * M[tri(c, b)];
          N[tri(c, c)] = id[c];
        }
        for (int a = 0; a < p; ++a)
          for (int b = 0; b <= a; ++b) {
            w8 s = N[tri(a, b)];
            for (int c = a + 1; c < p; ++c) s += M[tri(c, a)] * N[tri(c, b)];
            if (missing && a == b) s = wselect(obs[a], s, zero);
            Pm[tri(a, b)] = wselect(ok, s, zero);
          }
      }
      // The row's residual: r, q, u.
      const double* mu = in.mu + static_cast<std::size_t>(j) * up;
      w8 q = zero;
      for (int ii = 0; ii < p; ++ii) {
        w8 y = X[ii] - wsplat(mu[ii]);
        if (missing) y = wselect(obs[ii], y, zero);
        for (int l = 0; l < ii; ++l) y -= L[tri(ii, l)] * R[l];
        R[ii] = y;
        S[ii] = y * id[ii];
        q += y * S[ii];
      }
      for (int ii = p - 1; ii >= 0; --ii) {
        w8 s = S[ii];
        for (int l = ii + 1; l < p; ++l) s -= L[tri(l, ii)] * U[l];
        U[ii] = s;
      }
      bt[j] = wselect(ok, wsplat(in.lmixw[j]) - wsplat(0.5) * (logdet + q), -inf);
      for (int c = 0; c < p; ++c) bu[j * p + c] = wselect(ok, U[c], zero);
      for (int e = 0; e < nt; ++e) bp[j * nt + e] = Pm[e];
    }
    // Memberships and the row's log density.
    w8 tmax = -inf;
    for (int j = 0; j < k; ++j) tmax = wselect(bt[j] > tmax, bt[j], tmax);
    const wm8 any = tmax > -inf;
    w8 sum = zero;
    for (int j = 0; j < k; ++j) {
      const w8 e = wselect(any, wexp(bt[j] - tmax), one);
      bt[j] = e;
      sum += e;
    }
    const w8 li = wselect(any, (tmax + wlog(sum)) - no * lconst, -inf);
    double vl[8];
    for (int l = 0; l < 8; ++l) vl[l] = l < nv ? 1.0 : 0.0;
    const wm8 valid = wload(vl) > zero;
    if (in.rowll != nullptr) store_rows(in.rowll + o, li, nv);
    *acc_ll += wselect(valid, li, zero);
    w8 rowsum = zero;
    for (int j = 0; j < k; ++j) {
      const w8 z = bt[j] / sum;
      store_rows(in.member + static_cast<std::size_t>(j) * in.ldm + o, z, nv);
      rowsum += z;
      const w8 zv = wselect(valid, z, zero);
      acc_w[j] += zv;
      const w8* u = bu + j * p;
      const w8* pj = bp + j * nt;
      w8* a1 = acc_u1 + j * p;
      w8* a2 = acc_u2 + j * nt;
      for (int a = 0; a < p; ++a) {
        const w8 zu = zv * u[a];
        a1[a] += zu;
        for (int b = 0; b <= a; ++b) a2[tri(a, b)] += zv * (u[a] * u[b] - pj[tri(a, b)]);
      }
    }
    *acc_no += wselect(valid, no * rowsum, zero);
  }
  *in.loglik += lane_sum(*acc_ll);
  *in.nobs += lane_sum(*acc_no);
  for (int j = 0; j < k; ++j) {
    const std::size_t uj = static_cast<std::size_t>(j);
    in.W[j] += lane_sum(acc_w[j]);
    double* u1 = in.U1 + uj * up;
    double* u2 = in.U2 + uj * up * up;
    for (int a = 0; a < p; ++a) {
      u1[a] += lane_sum(acc_u1[j * p + a]);
      for (int b = 0; b <= a; ++b) {
        const double s = lane_sum(acc_u2[j * nt + tri(a, b)]);
        const std::size_t ua = static_cast<std::size_t>(a), ub = static_cast<std::size_t>(b);
        u2[ua + ub * up] += s;
        if (a != b) u2[ub + ua * up] += s;
      }
    }
  }
}
