// VVV: full covariance matrices of their own.  Row i in cluster j is
// normal with mean mu[j] and covariance Sigma_j + S_i: k covariance
// matrices.
#include "host/models/model.h"

namespace rivulet {
namespace {
int vvv_nvar(int k, int p) { return k * p * p; }
int vvv_param(int j, int, int, int) { return j; }
}  // namespace

extern const Model model_vvv = {"VVV", "ellipsoidal, varying volume, shape and orientation",
                                Family::full, vvv_nvar, vvv_param, false};

}  // namespace rivulet
