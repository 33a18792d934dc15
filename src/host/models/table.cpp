// The model table, the parameter count and the degeneracy test of every
// model, and the table as R sees it (rivulet_models_c).
#include <cmath>
#include <cstring>

#include <Rinternals.h>

#include "host/models/model.h"

namespace rivulet {

// The models, each defined in a file of its own, in the order of the help
// and of rivulet_select()'s table.
extern const Model model_vii;

namespace {

const Model* const table[] = {&model_vii};
constexpr int table_size = sizeof(table) / sizeof(table[0]);

// Relative margin above the floor within which a variance parameter lies on
// it, and the weighted harmonic mean of a cluster's measurement variances
// (in units of the floor) below which the floor, not the measurement
// variances, keeps the cluster's variances from 0.  Effective size below
// which a cluster is (near-)empty: half a row, so that a cluster of one row
// is judged by its variance parameter instead.
constexpr double floor_margin = 1;
constexpr double floor_var_units = 10;
constexpr double empty_size = 0.5;

}  // namespace

const Model* const* model_table(int* count) {
  *count = table_size;
  return table;
}

const Model* find_model(const char* name) {
  for (const Model* m : table)
    if (std::strcmp(m->name, name) == 0) return m;
  return nullptr;
}

double model_df(const Model& m, int k, int p) {
  return static_cast<double>(k) * p + m.nvar(k, p) + (k - 1.0);
}

void degenerate_clusters(const Model& m, int n, int p, int k,
                         const double* member, const double* var, bool scalar_var,
                         const double* s, double* prec, double* obs, int* flag) {
  const std::size_t un = static_cast<std::size_t>(n);
  bool any_low = false;
  for (int j = 0; j < k; ++j) {
    flag[j] = 0;
    for (int c = 0; c < p; ++c)
      if (s[m.param(j, c, k, p)] <= variance_floor * (1 + floor_margin)) flag[j] = 1;
    if (flag[j] == 1) any_low = true;
  }
  // Precision of each row: the mean over its observed elements of 1 / (v +
  // floor).
  if (any_low) {
    for (std::size_t i = 0; i < un; ++i) {
      prec[i] = scalar_var ? 1 / (var[0] + variance_floor) : 0;
      obs[i] = 0;
    }
    if (!scalar_var) {
      for (int c = 0; c < p; ++c)
        for (std::size_t i = 0; i < un; ++i) {
          const double v = var[i + static_cast<std::size_t>(c) * un];
          prec[i] += 1 / (v + variance_floor);
          obs[i] += v < HUGE_VAL ? 1 : 0;
        }
      for (std::size_t i = 0; i < un; ++i) prec[i] /= obs[i];
    }
  }
  for (int j = 0; j < k; ++j) {
    const double* z = member + static_cast<std::size_t>(j) * un;
    long double size = 0;
    for (std::size_t i = 0; i < un; ++i) size += z[i];
    if (flag[j] == 1) {
      double zp = 0;
      for (std::size_t i = 0; i < un; ++i) zp += z[i] * prec[i];
      const double hm = static_cast<double>(size) / zp;
      if (hm >= floor_var_units * variance_floor) flag[j] = 0;
    }
    if (flag[j] == 0 && static_cast<double>(size) < empty_size) flag[j] = 2;
  }
}

}  // namespace rivulet

// The model table for R: a list with one entry per model (name,
// description, spherical) in table order.
extern "C" SEXP rivulet_models_c() {
  using rivulet::table;
  using rivulet::table_size;
  SEXP name = PROTECT(Rf_allocVector(STRSXP, table_size));
  SEXP desc = PROTECT(Rf_allocVector(STRSXP, table_size));
  SEXP sph = PROTECT(Rf_allocVector(LGLSXP, table_size));
  for (int i = 0; i < table_size; ++i) {
    SET_STRING_ELT(name, i, Rf_mkChar(table[i]->name));
    SET_STRING_ELT(desc, i, Rf_mkChar(table[i]->description));
    LOGICAL(sph)[i] = table[i]->spherical ? 1 : 0;
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(out, 0, name);
  SET_VECTOR_ELT(out, 1, desc);
  SET_VECTOR_ELT(out, 2, sph);
  SEXP nms = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(nms, 0, Rf_mkChar("name"));
  SET_STRING_ELT(nms, 1, Rf_mkChar("description"));
  SET_STRING_ELT(nms, 2, Rf_mkChar("spherical"));
  Rf_setAttrib(out, R_NamesSymbol, nms);
  UNPROTECT(5);
  return out;
}
