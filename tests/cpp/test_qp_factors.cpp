// Factor updates of the dual QP: J*J^T must never change and J^T*N must stay
// (R over 0) for the working-set normals N, whatever the order of additions
// and deletions.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "optimizer/framework/kestrel_state.h"

using rivulet::Optimizer;

namespace {

using Vec = std::vector<double>;

// Drives the factor routines of one Optimizer and keeps independent data to judge them by: each
// normal as it was added, and J*J^T from before the first addition. Indices are one-based, so a
// Vec holds nvar + 1 entries and entry 0 is padding.
struct Factors {
  Optimizer s;
  int nvar;
  std::map<int, Vec> normal;  // by working-set identifier, one-based
  std::vector<std::vector<double>> jjt0;

  explicit Factors(int nv) : nvar(nv) {
    // Room for nvar QP variables: ndualm = 2n + m >= nvar.
    s.n = nv;
    s.nlin = 0;
    s.nonlin = 0;
    s.nstep = 1;
    s.iterma = 1;
    s.ndualm = 2 * nv;
    s.mdualm = 2 * nv;
    s.global_mem_malloc();
    s.qpnvar = nv;
    s.qpnact = 0;
    // With no active constraint both ends of the diagonal range are 1, which check_invariants
    // expects for q = 0.
    s.qprmax = s.qprmin = 1;
  }

  // To be called once J is filled and before check_invariants, which indexes jjt0 and would read
  // past an empty vector otherwise.
  void snapshot() {
    jjt0 = jjt();
  }

  std::vector<std::vector<double>> jjt() {
    std::vector<std::vector<double>> m(nvar + 1, std::vector<double>(nvar + 1));
    for (int i = 1; i <= nvar; ++i)
      for (int j = 1; j <= nvar; ++j) {
        double sum = 0;
        for (int k = 1; k <= nvar; ++k) sum += s.qpjmat[i][k] * s.qpjmat[j][k];
        m[i][j] = sum;
      }
    return m;
  }

  // o8zup must run first: it turns qpnormal into J^T*n in qpjtn, which o8adcd then reduces to the
  // new column of R. The identifier goes one slot behind the list, and o8adcd raises qpnact to
  // take it in.
  void add(int id, const Vec& v) {
    normal[id] = v;
    for (int i = 1; i <= nvar; ++i) s.qpnormal[i] = v[i];
    s.o8qpdu_ai[s.qpnact + 1] = id;
    s.o8zup(s.o8qpdu_z);
    s.o8adcd();
  }

  // J^T N = (R over 0), R upper triangular, and the recorded range of its
  // diagonal.
  void check_invariants(const char* when) {
    const int q = s.qpnact;
    double scale = 0;
    for (int i = 1; i <= q; ++i)
      for (int j = i; j <= q; ++j) scale = std::fmax(scale, std::fabs(s.qprmat[i][j]));
    // Rounding in J^T*N grows with the entries of R, so the tolerance does too.
    const double tol = 1e-12 * (1 + scale);
    for (int j = 1; j <= q; ++j) {
      const Vec& nv = normal.at(s.o8qpdu_ai[j]);
      for (int i = 1; i <= nvar; ++i) {
        double jtn = 0;
        for (int k = 1; k <= nvar; ++k) jtn += s.qpjmat[k][i] * nv[k];
        // Rows below the diagonal must vanish, including rows q+1 to nvar, which are the zero
        // block under R.
        const double want = i <= j ? s.qprmat[i][j] : 0.0;
        ASSERT_NEAR(jtn, want, tol) << when << ": (" << i << "," << j << ")";
      }
    }
    const auto m = jjt();
    for (int i = 1; i <= nvar; ++i)
      for (int j = 1; j <= nvar; ++j)
        ASSERT_NEAR(m[i][j], jjt0[i][j], 1e-12 * (1 + std::fabs(jjt0[i][j]))) << when;
    double rmax = 1, rmin = 1;
    if (q > 0) {
      rmax = rmin = std::fabs(s.qprmat[1][1]);
      for (int k = 2; k <= q; ++k) {
        rmax = std::fmax(rmax, std::fabs(s.qprmat[k][k]));
        rmin = std::fmin(rmin, std::fabs(s.qprmat[k][k]));
      }
    }
    // Exact comparison works because the range consists of stored diagonal magnitudes, with no
    // arithmetic on them.
    ASSERT_EQ(s.qprmax, rmax) << when;
    ASSERT_EQ(s.qprmin, rmin) << when;
  }
};

Vec random_vec(std::mt19937& rng, int n) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Vec v(n + 1, 0.0);
  for (int i = 1; i <= n; ++i) v[i] = u(rng);
  return v;
}

// J = inverse of a random upper triangle, built by o8rinv.
void random_j(Factors& f, std::mt19937& rng) {
  const int nv = f.nvar;
  std::uniform_real_distribution<double> off(-0.5, 0.5), dg(1.0, 2.0);
  std::vector<Vec> t(nv + 1, Vec(nv + 1, 0.0));
  std::vector<double*> rows(nv + 1);
  for (int i = 1; i <= nv; ++i) {
    t[i][i] = dg(rng);
    for (int j = i + 1; j <= nv; ++j) t[i][j] = off(rng);
  }
  for (int i = 0; i <= nv; ++i) rows[i] = t[i].data();
  f.s.o8rinv(nv, rows.data(), nv, f.s.qpjmat);
}

}  // namespace

// Here sh = 2, so the 3 by 3 inverse belongs in rows and columns 3 to 5. The 7.0 written
// everywhere beforehand exposes a stray write, also below the diagonal of that block.
TEST(QpFactors, InverseFillsOnlyTheTrailingUpperBlock) {
  Factors f(5);
  const int m = 3, nd = 5, sh = nd - m;
  double a[4][4] = {{0, 0, 0, 0}, {0, 2, -1, 0.5}, {0, 0, -4, 3}, {0, 0, 0, 0.25}};
  double* rows[4] = {a[0], a[1], a[2], a[3]};
  for (int i = 0; i <= nd; ++i)
    for (int j = 0; j <= nd; ++j) f.s.qpjmat[i][j] = 7.0;
  f.s.o8rinv(m, rows, nd, f.s.qpjmat);
  for (int i = 1; i <= m; ++i)
    for (int j = i; j <= m; ++j) {
      double prod = 0;
      // Both factors are upper triangular, so only k from i to j contributes. For i = 1, j = 2:
      // 0.5 * -1 + -0.125 * -4 = 0.
      for (int k = i; k <= j; ++k) prod += f.s.qpjmat[sh + i][sh + k] * a[k][j];
      EXPECT_NEAR(prod, i == j ? 1.0 : 0.0, 1e-15) << i << "," << j;
    }
  for (int i = 0; i <= nd; ++i)
    for (int j = 0; j <= nd; ++j) {
      const bool block = i > sh && j > sh && i <= j;
      if (!block) {
        EXPECT_EQ(f.s.qpjmat[i][j], 7.0) << i << "," << j;
      }
    }
}

TEST(QpFactors, RandomAdditionsAndDeletionsKeepTheInvariants) {
  std::mt19937 rng(20240611);
  for (int nv : {1, 2, 5, 7}) {
    Factors f(nv);
    random_j(f, rng);
    f.snapshot();
    int next_id = 1;
    for (int step = 0; step < 300; ++step) {
      const int q = f.s.qpnact;
      const bool add = q == 0 || (q < nv && rng() % 2 == 0);
      if (add) {
        f.add(next_id++, random_vec(rng, nv));
        // Trial multipliers of the working set, to see them follow the list.
        f.s.qpdualtry[f.s.qpnact] = 1000.0 + f.s.o8qpdu_ai[f.s.qpnact];
      } else {
        const int pos = 1 + static_cast<int>(rng() % q);
        const int id = f.s.o8qpdu_ai[pos];
        // o8dlcd shifts the slot behind the list down as well, so it is cleared when no constraint
        // is waiting there.
        f.s.o8qpdu_ai[q + 1] = 0;
        f.s.o8dlcd(f.s.o8qpdu_ai, id);
        ASSERT_EQ(f.s.qpnact, q - 1);
        for (int j = 1; j < q; ++j) {
          ASSERT_NE(f.s.o8qpdu_ai[j], id);
          ASSERT_EQ(f.s.qpdualtry[j], 1000.0 + f.s.o8qpdu_ai[j]);
        }
      }
      ASSERT_NO_FATAL_FAILURE(f.check_invariants(add ? "add" : "delete"));

      // Step directions for a fresh normal: z = G^-1 (n - N r) with
      // G^-1 = J J^T, and N^T z = 0.
      if (f.s.qpnact > 0 && f.s.qpnact < nv) {
        const Vec nn = random_vec(rng, nv);
        for (int i = 1; i <= nv; ++i) f.s.qpnormal[i] = nn[i];
        f.s.o8zup(f.s.o8qpdu_z);
        f.s.o8rup(f.s.o8qpdu_vr);
        // resid becomes n - N r, with r from o8rup. Multiplying by the saved jjt0 rather than the
        // current J checks z against numbers the updates never touched.
        Vec resid = nn;
        for (int j = 1; j <= f.s.qpnact; ++j) {
          const Vec& col = f.normal.at(f.s.o8qpdu_ai[j]);
          for (int i = 1; i <= nv; ++i) resid[i] -= f.s.o8qpdu_vr[j] * col[i];
        }
        for (int i = 1; i <= nv; ++i) {
          double gi = 0;
          for (int k = 1; k <= nv; ++k) gi += f.jjt0[i][k] * resid[k];
          ASSERT_NEAR(f.s.o8qpdu_z[i], gi, 1e-10);
        }
        for (int j = 1; j <= f.s.qpnact; ++j) {
          const Vec& col = f.normal.at(f.s.o8qpdu_ai[j]);
          double dot = 0;
          for (int i = 1; i <= nv; ++i) dot += col[i] * f.s.o8qpdu_z[i];
          ASSERT_NEAR(dot, 0.0, 1e-10);
        }
      }
    }
  }
}

TEST(QpFactors, LastFreeColumnNeedsNoRotation) {
  std::mt19937 rng(7);
  Factors f(4);
  random_j(f, rng);
  f.snapshot();
  for (int id = 1; id <= 3; ++id) f.add(id, random_vec(rng, 4));
  double before[5][5];
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j) before[i][j] = f.s.qpjmat[i][j];
  // The steps of add are written out here to read qpjtn between o8zup and o8adcd. With three of
  // four columns taken, component 4 is the sole free one, so nothing is left to eliminate and it
  // becomes R(4,4) unchanged.
  const Vec v = random_vec(rng, 4);
  for (int i = 1; i <= 4; ++i) f.s.qpnormal[i] = v[i];
  f.normal[4] = v;
  f.s.o8qpdu_ai[4] = 4;
  f.s.o8zup(f.s.o8qpdu_z);
  const double jtn_last = f.s.qpjtn[4];
  f.s.o8adcd();
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j) EXPECT_EQ(f.s.qpjmat[i][j], before[i][j]);
  EXPECT_EQ(f.s.qprmat[4][4], jtn_last);
  f.check_invariants("full");
}

// The kept element takes the sign of h1, and the second component follows
// t2' = nu*(t1 + t1') - t2 = s*t1 - c*t2.
TEST(QpFactors, RotationSignConvention) {
  // J starts as the identity, so afterwards it is the rotation itself, (c, s; s, -c) with c =
  // h1/gamma and s = h2/gamma. For h1 = -3, h2 = 4: gamma = -5, c = 0.6, s = -0.8. A zero h1 gives
  // a positive gamma.
  struct Case {
    double h1, h2, gamma, j11, j21, j12, j22;
  } cases[] = {
      {3, 4, 5, 0.6, 0.8, 0.8, -0.6},
      {-3, 4, -5, 0.6, -0.8, -0.8, -0.6},
      {0, 2, 2, 0, 1, 1, 0},
  };
  for (const Case& c : cases) {
    Factors f(2);
    f.s.qpjmat[1][1] = f.s.qpjmat[2][2] = 1;
    f.snapshot();
    f.add(1, {0, c.h1, c.h2});
    EXPECT_NEAR(f.s.qprmat[1][1], c.gamma, 1e-15) << c.h1;
    EXPECT_EQ(f.s.qpjtn[2], 0.0);
    EXPECT_NEAR(f.s.qpjmat[1][1], c.j11, 1e-15) << c.h1;
    EXPECT_NEAR(f.s.qpjmat[2][1], c.j21, 1e-15) << c.h1;
    EXPECT_NEAR(f.s.qpjmat[1][2], c.j12, 1e-15) << c.h1;
    EXPECT_NEAR(f.s.qpjmat[2][2], c.j22, 1e-15) << c.h1;
  }
}

TEST(QpFactors, DeletingTheLastOrOnlyConstraint) {
  std::mt19937 rng(11);
  Factors f(5);
  random_j(f, rng);
  f.snapshot();
  for (int id = 1; id <= 3; ++id) f.add(id, random_vec(rng, 5));
  double j[6][6], r[6][6];
  for (int i = 1; i <= 5; ++i)
    for (int k = 1; k <= 5; ++k) {
      j[i][k] = f.s.qpjmat[i][k];
      r[i][k] = f.s.qprmat[i][k];
    }
  // The constraint being added sits behind the list and moves down with it.
  f.s.o8qpdu_ai[4] = 99;
  f.s.qpdualtry[4] = 2.5;
  // Identifier 3 owns the last column of R, so no later column needs rotating back into triangular
  // form, and J and the first two columns stay bit for bit.
  f.s.o8dlcd(f.s.o8qpdu_ai, 3);
  EXPECT_EQ(f.s.qpnact, 2);
  for (int i = 1; i <= 5; ++i)
    for (int k = 1; k <= 5; ++k) {
      EXPECT_EQ(f.s.qpjmat[i][k], j[i][k]);
      if (k <= 2) {
        EXPECT_EQ(f.s.qprmat[i][k], r[i][k]);
      }
    }
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(f.s.qprmat[i][3], 0.0);
  EXPECT_EQ(f.s.o8qpdu_ai[3], 99);
  EXPECT_EQ(f.s.qpdualtry[3], 2.5);
  EXPECT_EQ(f.s.o8qpdu_ai[4], 0);
  EXPECT_EQ(f.s.qpdualtry[4], 0.0);
  f.check_invariants("last");

  f.s.o8dlcd(f.s.o8qpdu_ai, 1);
  // Deleting 1 moved 99 down to slot 2; it is dropped so that the final deletion has nothing
  // behind the list.
  f.s.o8qpdu_ai[2] = 0;
  f.s.o8dlcd(f.s.o8qpdu_ai, 2);
  EXPECT_EQ(f.s.qpnact, 0);
  EXPECT_EQ(f.s.qprmax, 1.0);
  EXPECT_EQ(f.s.qprmin, 1.0);
  f.check_invariants("only");
}
