// State of one call of the reference loop (rivulet_c, rivulet_fit_c).
//
// One ClusterModule object holds everything a call of the clustering entry
// points works on: the dimensions, read-only views of the data and of the
// measurement variances (they stay inside the caller's R objects), the
// working copies of the centres and variance parameters, the memberships and
// mixing weights, the two tolerances and the data pointers of the result
// objects.  The arrays come from R's allocator (R_chk_calloc); the destructor
// releases whatever is still allocated, so every way out of a call, an R
// error included, frees them.
#ifndef RIVULET_REFERENCE_STATE_H
#define RIVULET_REFERENCE_STATE_H

#include <cstddef>

#include <Rinternals.h>

namespace rivulet {

// The membership probabilities, member[i][j] for row i and cluster j, kept
// in one nrow x nclust column-major block.  When the fit has a result matrix
// for them, the table is that matrix itself, so the memberships exist once
// (the fit holds no second nrow x nclust copy); otherwise it owns a block
// from R's allocator.
class MemberTable {
 public:
  class Row {
   public:
    Row(double* p, std::size_t stride) : p_(p), stride_(stride) {}
    double& operator[](int j) const {
      return p_[static_cast<std::size_t>(j) * stride_];
    }

   private:
    double* p_;
    std::size_t stride_;
  };

  Row operator[](int i) const {
    return Row(base_ + static_cast<std::size_t>(i), stride_);
  }
  double* data() const { return base_; }
  bool owned() const { return owned_; }
  void view(double* base, std::size_t nrow) {
    base_ = base;
    stride_ = nrow;
    owned_ = false;
  }
  void own(double* base, std::size_t nrow) {
    base_ = base;
    stride_ = nrow;
    owned_ = true;
  }
  void clear() {
    base_ = nullptr;
    stride_ = 0;
    owned_ = false;
  }

 private:
  double* base_ = nullptr;
  std::size_t stride_ = 0;
  bool owned_ = false;
};

struct ClusterModule {
  // Dimensions: rows (observations), columns, clusters.
  int nrow = 0;
  int ncol = 0;
  int nclust = 0;

  // Data and measurement variances, nrow x ncol column-major; never written.
  const double* xdata = nullptr;
  const double* xvar = nullptr;
  // Smallest measurement variance (h = variance parameter + measurement
  // variance is positive for every element exactly when it is positive with
  // this one).
  double xvar_min = 0;
  // Every measurement variance is 0: the variance of every element of
  // cluster j is then exactly its variance parameter, so one logarithm per
  // cluster serves all its elements.
  bool xvar_zero = false;

  // Working arrays: centres (nclust x ncol column-major), variance parameters
  // (nclust), memberships (nrow rows of nclust), mixing weights (nclust).
  double* mu = nullptr;
  double* sigma2 = nullptr;
  MemberTable member;
  double* mixweight = nullptr;

  // Tolerance of the fitting loop and the start value of the optimizer's
  // del0.
  double convtol = 0;
  double del0start = 0;

  // Data pointers of the result objects: hard assignment (nrow), centres
  // (nclust x ncol), variance parameters (nclust), memberships (nrow x
  // nclust), score (1).
  int* res_cluster = nullptr;
  double* res_centres = nullptr;
  double* res_sigma2 = nullptr;
  double* res_member = nullptr;
  double* res_score = nullptr;

  // Continuation token for R calls made while C++ frames own resources
  // (allocation, console output); see r_guard.h.
  SEXP token = nullptr;

  ClusterModule() { initialparams(); }
  ~ClusterModule() { freemem(); }
  ClusterModule(const ClusterModule&) = delete;
  ClusterModule& operator=(const ClusterModule&) = delete;

  // Sets every array pointer to null.
  void initialparams() noexcept;
  // Allocates mixweight, the zero-filled membership table (in res_member
  // when that result matrix is set, else in a block of its own), mu and
  // sigma2, and copies the first nclust*ncol start centres and the first
  // nclust start variances into mu and sigma2.  Needs nrow, ncol, nclust and
  // token.  Throws RUnwind when R cannot allocate; what was allocated is
  // freed by freemem or the destructor.
  void allocatemem(const double* centres, const double* sigma);
  // Frees every non-null array (an owned membership block, mixweight, mu,
  // sigma2) and sets the pointers to null.
  void freemem() noexcept;

  // Element (i, k) of an nrow x ncol matrix and centre (j, k).
  std::size_t at(int i, int k) const {
    return static_cast<std::size_t>(i) +
           static_cast<std::size_t>(k) * static_cast<std::size_t>(nrow);
  }
  std::size_t cat(int j, int k) const {
    return static_cast<std::size_t>(j) +
           static_cast<std::size_t>(k) * static_cast<std::size_t>(nclust);
  }
};

}  // namespace rivulet

#endif
