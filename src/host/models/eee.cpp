// EEE: one full covariance matrix for every cluster.  Row i in cluster j
// is normal with mean mu[j] and covariance Sigma + S_i.
#include "host/models/model.h"

namespace rivulet {
namespace {
int eee_nvar(int, int p) { return p * p; }
int eee_param(int, int, int, int) { return 0; }
}  // namespace

extern const Model model_eee = {"EEE", "ellipsoidal, equal volume, shape and orientation",
                                Family::full, eee_nvar, eee_param, false};

}  // namespace rivulet
