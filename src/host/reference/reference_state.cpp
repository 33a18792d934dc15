/*
 * Allocates and releases the working arrays of one reference fit. Each pointer is stored in the
 * module as soon as its allocation returns, so when a later one throws RUnwind, freemem or the
 * destructor still finds the earlier blocks.
 */
#include "host/reference/reference_state.h"

#include "host/r_guard.h"

namespace rivulet {

// Drops the pointers without freeing them, so it must not run while the module owns blocks.
void ClusterModule::initialparams() noexcept {
  mu = nullptr;
  sigma2 = nullptr;
  xdata = nullptr;
  xvar = nullptr;
  member.clear();
  mixweight = nullptr;
  res_cluster = nullptr;
  res_centres = nullptr;
  res_sigma2 = nullptr;
  res_member = nullptr;
  res_score = nullptr;
}

void ClusterModule::allocatemem(const double* centres, const double* sigma) {
  const std::size_t k = static_cast<std::size_t>(nclust);
  const std::size_t rows = static_cast<std::size_t>(nrow);
  const std::size_t ncentre = k * static_cast<std::size_t>(ncol);

  mixweight = static_cast<double*>(guarded_calloc(token, k, sizeof(double)));
  if (res_member != nullptr) {
    // Only guarded_calloc hands out zeroed memory; a result matrix has to be cleared here.
    for (std::size_t e = 0; e < rows * k; ++e) res_member[e] = 0;
    member.view(res_member, rows);
  } else {
    member.own(static_cast<double*>(guarded_calloc(token, rows * k, sizeof(double))),
               rows);
  }
  mu = static_cast<double*>(guarded_calloc(token, ncentre, sizeof(double)));
  sigma2 = static_cast<double*>(guarded_calloc(token, k, sizeof(double)));
  for (std::size_t e = 0; e < ncentre; ++e) mu[e] = centres[e];
  for (std::size_t j = 0; j < k; ++j) sigma2[j] = sigma[j];
}

void ClusterModule::freemem() noexcept {
  // A viewed table is the result matrix itself and must outlive the module.
  if (member.owned()) r_free(member.data());
  member.clear();
  r_free(mixweight);
  mixweight = nullptr;
  r_free(mu);
  mu = nullptr;
  r_free(sigma2);
  sigma2 = nullptr;
}

}  // namespace rivulet
