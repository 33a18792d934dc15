// The cluster models and the block interface of the fitting engine.
//
// A model is one row of the model table (models/table.cpp), written in one
// file per model (models/vii.cpp, ...): its name, its variance parameters
// (how many, and which one serves cluster j in column c), its parameter
// count, its degeneracy test and the family whose kernels compute its block
// sums, M-step and log density.  The engine (src/host/engine/), predict()
// and the R methods all take the model from here (rivulet_models_c gives R
// the table).
//
// The diagonal family (EII, VII, EEI, VVI) shares one kernel: in cluster j
// the element (i, c) is normal with mean mu[j, c] and variance
// s[param(j, c)] + v[i, c]; the centres are in closed form given the
// variance parameters, which one optimizer run per pass fits (each
// evaluation one sweep of per (cluster, column) sums).
//
// THE BLOCK INTERFACE.  Every sweep of the engine is a sum over a fixed grid
// of row blocks: block b holds the rows [b * block_rows, min(n, (b + 1) *
// block_rows)), block_rows = 512, so the grid depends on n alone.  A block's
// sums are a function of the parameters and of the block's rows only
// (block_sums below); a sweep adds the blocks' sums in block order, starting
// from zeros, so the totals do not depend on who computes the blocks (the
// engine's threads, or workers that hold the rows) as long as they are
// added in block order.  Three kinds of sums (Sums::what):
//   estep    the membership step at parameters P (centres, variance
//            parameters, mixing weights): [loglik part, observed elements,
//            membership column sums W (k), and, for one common measurement
//            variance, the first and second moments M1, M2 (k x p each,
//            cluster-major) of the rows under the memberships around P's
//            centres];
//   moments  M1, M2 around given reference centres, memberships at P;
//   trial    for the variance step at trial variance parameters s, around
//            reference centres: per cluster 6 p + 1 sums (w/h, w y/h, w
//            y^2/h, w/h^2, w y/h^2, w y^2/h^2 per column, y = x - reference,
//            h = s + v, and the sum of w times the log determinant),
//            memberships at P.
// The engine keeps the memberships of its last membership step; a block
// function called on rows alone makes them again from P, with the same
// arithmetic, so both give the same bits (or takes those that its caller
// kept from the membership step at P).  R reaches the block function
// through rivulet_block_sums_c(model, x_block, var_block, params, what,
// member, threads) and
// the loop that consumes the totals through rivulet_fit_driver_c (see
// engine/entry.cpp and R/blocks.R).
#ifndef RIVULET_MODELS_MODEL_H
#define RIVULET_MODELS_MODEL_H

#include <cstddef>
#include <vector>

namespace rivulet {

// Rows per block of the engine's grid.  Fixed, so that the sums are the same
// for any number of threads or workers.
constexpr int block_rows = 512;

// Lower bound of the variance parameters on the fitted scale (data of unit
// spread); the reference loop has the same bound.
constexpr double variance_floor = 1e-05;

enum class Family { diagonal, full };

struct Model {
  const char* name;         // as mclust names its models
  const char* description;  // one line for print() and the help
  Family family;
  // Number of variance parameters for k clusters and p columns (for the
  // full family: the covariance matrices, p x p each, column-major).
  int (*nvar)(int k, int p);
  // The variance parameter of cluster j in column c (for the full family:
  // the covariance matrix of cluster j).
  int (*param)(int j, int c, int k, int p);
  // One variance per cluster for all columns (sigma2 is then that variance).
  bool spherical;
};

// The model table, and one model by name (null when there is none).
const Model* const* model_table(int* count);
const Model* find_model(const char* name);

// Free parameters of a fit: centres, variance parameters, mixing weights.
double model_df(const Model& m, int k, int p);

// Which clusters are degenerate: on_floor[j] when a variance parameter of
// cluster j (for the full family: the smallest eigenvalue of its
// covariance) lies within twice the floor while the weighted harmonic mean
// of its rows' measurement variances (for the full family: their error
// variances along that eigenvector) plus the floor stays below ten times
// the floor; empty[j] when its membership sum is below half a row (and it
// is not on the floor).  member n x k column-major; var n x p or one value;
// S null or the rows' error covariance matrices (n x p x p); prec and obs
// scratch of n values, eig of 5 p^2 + 2 p; flag[j] (k values) is set to 0
// (sound), 1 (on the floor) or 2 (empty).
void degenerate_clusters(const Model& m, int n, int p, int k,
                         const double* member, const double* var, bool scalar_var,
                         const double* S, const double* s, double* prec, double* obs,
                         double* eig, int* flag);

// A block of rows: x and v hold rows [0, m) of column c at c * ld (v null
// when one value v0 serves every element); missing elements (variance Inf)
// only when `missing`; vmax the largest finite variance of the block.
struct BlockView {
  const double* x = nullptr;
  const double* v = nullptr;
  std::size_t ld = 0;
  int m = 0;
  int p = 0;
  double v0 = 0;
  bool missing = false;
  double vmax = 0;
  // Rows after the block (at x + m, v + m and the memberships' rows after
  // the block's) that the same thread takes next: the block functions ask
  // for them to be brought into the cache while they work on this block,
  // so that the next block does not wait for memory.  0 when unknown.
  int next = 0;
  // Error covariance matrices of the rows (element (i, a, b) at i + a ld +
  // b ld p; v their diagonal), or null.
  const double* S = nullptr;
  // When set, the membership step writes each row's log density here (m
  // values; -Inf for a row no cluster gives a positive density).
  double* rowll = nullptr;
  bool scalar() const { return v == nullptr; }
};

// Largest finite measurement variance of a block.
double block_vmax(const BlockView& b);

// The parameters a block needs: centres (k x p, cluster j at j * p), the
// variance parameters (nvar) and the logs of the mixing weights (k).
struct BlockParams {
  const Model* model = nullptr;
  int k = 0;
  const double* centres = nullptr;
  const double* s = nullptr;
  const double* lmixw = nullptr;
};

struct Sums {
  enum What { estep, moments, trial };
};

// Length of a block's sums.
std::size_t sums_length(Sums::What what, const BlockParams& par, int p,
                        bool scalar_var);

// Scratch (doubles) that the block functions need for one block.
std::size_t block_scratch(int k, int p);

// The membership step of one block: memberships into member (m x k, cluster
// j at j * ldm), and its sums (Sums::estep) added to part.
void estep_block(const BlockView& b, const BlockParams& par, double* member,
                 std::size_t ldm, double* part, double* scratch);

// The membership step of one block (heteroscedastic variances, diagonal
// family) and, into tpart, its trial sums at the same variance parameters
// around the same centres, each bit for bit as estep_block and trial_block
// give them.  keep: scratch of keep_scratch(k, p) doubles, in which the
// terms of the membership step are kept for the trial sums, or null (the
// trial sums are then made again from the rows).
void estep_trial_block(const BlockView& b, const BlockParams& par, double* member,
                       std::size_t ldm, double* part, double* tpart, double* scratch,
                       double* keep);
// The doubles of that scratch; 0 when it would be too large to stay in the
// cache (then estep_trial_block takes no keep).
std::size_t keep_scratch(int k, int p);

// The moments of one block around cref (k x p) under the memberships
// member, added to part (M1 then M2, k p each).
void moments_block(const BlockView& b, int k, const double* member,
                   std::size_t ldm, const double* cref, double* part);

// The trial sums of one block at variance parameters s around cref under
// the memberships member, added to part (k (6 p + 1) values).
void trial_block(const BlockView& b, const Model& model, int k,
                 const double* member, std::size_t ldm, const double* s,
                 const double* cref, double* part, double* scratch);

// The variance step's objective, gradient, Fisher information (diagonal,
// nvar each) and centres (k x p) from summed trial sums around cref; cconst
// the part of the objective that does not depend on s.
void trial_point(const Model& model, int k, int p, const double* total,
                 const double* cref, double cconst, double* f, double* g,
                 double* fisher, double* mu);

// The same for one common measurement variance v0, from the membership
// step's sums W, M1, M2 around cref, without a sweep.
void scalar_point(const Model& model, int k, int p, double v0, const double* s,
                  const double* W, const double* M1, const double* M2,
                  const double* cref, double cconst, double* f, double* g,
                  double* fisher, double* mu);

// The full family (full.cpp).  Its membership step's sums (Sums::estep)
// are [loglik part, observed elements, W (k), S1 (k x p), S2 (k x p x p)]
// around the centres of the parameters: for one common measurement
// variance the moments of the data, otherwise S1 = sum z (b - mu) and S2 =
// sum z ((b - mu)(b - mu)' + B - Sigma) (see full.cpp).  Its variance
// parameters are the covariance matrices.
void estep_block_full(const BlockView& b, const BlockParams& par, double* member,
                      std::size_t ldm, double* part, double* scratch);
std::size_t full_scratch(int k, int p);
// The deconvolution EM's M-step from the totals: centres (k x p, cluster
// major, on entry those the sums are centred on) and covariances (as the
// variance parameters, on entry those of the membership step) updated in
// place, eigenvalues floored at variance_floor.
void full_mstep(const Model& model, int k, int p, const double* total,
                bool scalar_var, double v0, double* centres, double* cov,
                double n);
// Symmetrises s (p x p) and raises its eigenvalues to floor; true when one
// was below.
bool floor_covariance(double* s, int p, double floor);
// Whether s + shift I (s symmetric p x p, its lower triangle read) has a
// Cholesky factor; work of p^2 doubles.
bool positive_definite(const double* s, int p, double shift, double* work);
// Smallest eigenvalue of the symmetric s; work of 2 p^2 + p doubles.
double smallest_eigenvalue(const double* s, int p, double* work);
// Eigenvalues (w) and eigenvectors (columns of v) of the symmetric p x p
// matrix a, which is destroyed.
void symmetric_eigen(double* a, int p, double* w, double* v);

// Whether trial sums around cref cancel so much that they are to be made
// again around the new centres (then moves cref there and returns true).
bool recentre_trial(int k, int p, const double* total, double* cref);

}  // namespace rivulet

#endif
