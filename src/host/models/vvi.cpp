// VVI: diagonal clusters of their own shape.  In cluster j an element of
// column c has variance s[j, c] + v[i, c]: one variance parameter per
// cluster and column (kept at j * p + c).
#include "host/models/model.h"

namespace rivulet {
namespace {
int vvi_nvar(int k, int p) { return k * p; }
int vvi_param(int j, int c, int, int p) { return j * p + c; }
}  // namespace

extern const Model model_vvi = {"VVI", "diagonal, varying volume and shape",
                                Family::diagonal, vvi_nvar, vvi_param, false};

}  // namespace rivulet
