// EII: spherical clusters of one size.  In every cluster an element has
// variance sigma2 + v[i, c]: one variance parameter for all clusters and
// columns.
#include "host/models/model.h"

namespace rivulet {
namespace {
int eii_nvar(int, int) { return 1; }
int eii_param(int, int, int, int) { return 0; }
}  // namespace

extern const Model model_eii = {"EII", "spherical, equal volume", Family::diagonal,
                                eii_nvar, eii_param, true};

}  // namespace rivulet
