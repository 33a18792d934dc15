// A family of small seeded test problems: quadratic programs with quadratic
// constraints on two or three variables, with box bounds on some variables
// and up to three constraints that are equalities, one- or two-sided, and at
// times scaled copies of the one before.  The generator is portable (the raw
// output of mt19937), so a seed names the same problem everywhere.
#ifndef RIVULET_TESTS_RANDOM_QCQP_H
#define RIVULET_TESTS_RANDOM_QCQP_H

#include <random>
#include <vector>

#include "hs_problems.h"

namespace qcqp {

class Seeded {
 public:
  explicit Seeded(unsigned seed) : g_(seed) {}
  double unit() { return g_() / 4294967296.0; }
  double sym() { return 2 * unit() - 1; }
  int below(int k) { return static_cast<int>(g_() % static_cast<unsigned>(k)); }

 private:
  std::mt19937 g_;
};

using Matrix = std::vector<std::vector<double>>;

// 0.5 x'Mx + v'x and its gradient (x one-based).
inline double quad(const Matrix& M, const std::vector<double>& v, const double* x) {
  double q = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    q += v[i] * x[i + 1];
    for (size_t j = 0; j < v.size(); ++j) q += 0.5 * x[i + 1] * M[i][j] * x[j + 1];
  }
  return q;
}
inline void quad_grad(const Matrix& M, const std::vector<double>& v, const double* x, double* g) {
  for (size_t i = 0; i < v.size(); ++i) {
    g[i + 1] = v[i];
    for (size_t j = 0; j < v.size(); ++j) g[i + 1] += M[i][j] * x[j + 1];
  }
}

struct RandomQcqp : hs::Definition {
  Matrix Q;
  std::vector<double> c;
  std::vector<Matrix> P;
  std::vector<std::vector<double>> b;

  explicit RandomQcqp(unsigned seed) {
    Seeded r(seed);
    name = "qcqp";
    n = 2 + r.below(2);
    const size_t nn = static_cast<size_t>(n);
    Q.assign(nn, std::vector<double>(nn));
    c.resize(nn);
    for (size_t i = 0; i < nn; ++i)
      for (size_t j = i; j < nn; ++j) Q[i][j] = Q[j][i] = 2 * r.sym();
    for (size_t i = 0; i < nn; ++i) c[i] = 2 * r.sym();
    start.assign(nn + 1, 0);
    lower.assign(nn + 1, -hs::kNone);
    upper.assign(nn + 1, hs::kNone);
    for (int i = 1; i <= n; ++i) {
      start[i] = 3 * r.sym();
      if (r.unit() < 0.3) {
        lower[i] = -1 - r.unit();
        upper[i] = 1 + r.unit();
      }
    }
    nonlin = r.below(4);
    for (int j = 0; j < nonlin; ++j) {
      Matrix p(nn, std::vector<double>(nn));
      std::vector<double> bb(nn);
      for (size_t i = 0; i < nn; ++i)
        for (size_t k = i; k < nn; ++k) p[i][k] = p[k][i] = 0.5 * r.sym() * (r.unit() < 0.5);
      for (size_t i = 0; i < nn; ++i) bb[i] = r.sym();
      if (j > 0 && r.unit() < 0.3) {
        const double scale = 1 + r.below(3);
        p = P[j - 1];
        bb = b[j - 1];
        for (auto& row : p)
          for (double& v : row) v *= scale;
        for (double& v : bb) v *= scale;
      }
      P.push_back(p);
      b.push_back(bb);
      const double lo = -r.unit(), hi = r.unit();
      switch (r.below(4)) {
        case 0: con_lower.push_back(lo); con_upper.push_back(lo); break;
        case 1: con_lower.push_back(lo); con_upper.push_back(hs::kNone); break;
        case 2: con_lower.push_back(-hs::kNone); con_upper.push_back(hi); break;
        default: con_lower.push_back(lo); con_upper.push_back(hi); break;
      }
    }
  }
  double f(const double* x) const override { return quad(Q, c, x); }
  void grad(const double* x, double* g) const override { quad_grad(Q, c, x, g); }
  double con(int j, const double* x) const override { return quad(P[j - 1], b[j - 1], x); }
  void congrad(int j, const double* x, double* g) const override {
    quad_grad(P[j - 1], b[j - 1], x, g);
  }
};

}  // namespace qcqp

#endif
