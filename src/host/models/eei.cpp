// EEI: diagonal clusters of one shape.  In every cluster an element of
// column c has variance s[c] + v[i, c]: one variance parameter per column,
// shared by the clusters.
#include "host/models/model.h"

namespace rivulet {
namespace {
int eei_nvar(int, int p) { return p; }
int eei_param(int, int c, int, int) { return c; }
}  // namespace

extern const Model model_eei = {"EEI", "diagonal, equal volume and shape",
                                Family::diagonal, eei_nvar, eei_param, false};

}  // namespace rivulet
