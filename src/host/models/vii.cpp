// VII: spherical clusters of their own size.  In cluster j an element has
// variance sigma2[j] + v[i, c]: one variance parameter per cluster, for all
// columns alike.  The default model.
#include "host/models/model.h"

namespace rivulet {
namespace {
int vii_nvar(int k, int) { return k; }
int vii_param(int j, int, int, int) { return j; }
}  // namespace

extern const Model model_vii = {"VII", "spherical, varying volume", Family::diagonal,
                         vii_nvar, vii_param, true};

}  // namespace rivulet
