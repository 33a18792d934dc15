// The engine's own block source: threads over the fixed grid of row blocks
// (see the block interface in src/host/models/model.h).  Each block's sums
// are made by one thread into a part of their own, and the parts are added
// in block order, so the results do not depend on the number of threads.
// Interrupts are checked between groups of blocks.
#ifndef RIVULET_ENGINE_SWEEP_H
#define RIVULET_ENGINE_SWEEP_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "host/engine/loop.h"
#include "host/r_guard.h"

namespace rivulet {

// Below this much work per sweep (rows x clusters x columns) threads cost
// more than they save, and the fit runs serially.
constexpr double serial_work = 2e5;
// Blocks per thread between two interrupt checks.
constexpr int blocks_per_check = 8;

class ThreadedBlocks : public BlockSource {
 public:
  // member: the n x k memberships, written by every membership step.
  ThreadedBlocks(const EngineInput& in, double* member, SEXP token)
      : in_(in), member_(member), token_(token) {
    nblocks_ = (in.n + block_rows - 1) / block_rows;
    const double work = static_cast<double>(in.n) * in.k * in.p;
    nthreads_ = 1;
#ifdef _OPENMP
    if (work >= serial_work) nthreads_ = std::max(1, std::min(in.threads, nblocks_));
#else
    (void)work;
#endif
    // Largest finite measurement variance of each block.
    vmax_.assign(static_cast<std::size_t>(nblocks_), 0.0);
    if (in.v != nullptr)
      for (int b = 0; b < nblocks_; ++b) vmax_[static_cast<std::size_t>(b)] = block_vmax(view(b));
    scratch_.assign(static_cast<std::size_t>(nthreads_) * block_scratch(in.k, in.p), 0.0);
  }

  int threads() const override { return nthreads_; }

  void totals(Sums::What what, const BlockParams& zpar, const double* cref,
              const double* s, std::vector<double>& total) override {
    const std::size_t stride = sums_length(what, zpar, in_.p, in_.v == nullptr);
    const std::size_t ldm = static_cast<std::size_t>(in_.n);
    const int group = nthreads_ * blocks_per_check;
    total.assign(stride, 0.0);
    part_.resize(static_cast<std::size_t>(group) * stride);
    for (int b0 = 0; b0 < nblocks_; b0 += group) {
      const int nb = std::min(group, nblocks_ - b0);
      std::fill(part_.begin(),
                part_.begin() + static_cast<std::ptrdiff_t>(
                                    static_cast<std::size_t>(nb) * stride),
                0.0);
#ifdef _OPENMP
#pragma omp parallel for num_threads(nthreads_) schedule(static) if (nthreads_ > 1)
#endif
      for (int c = 0; c < nb; ++c) {
        const int b = b0 + c;
        const BlockView bv = view(b);
        double* part = part_.data() + static_cast<std::size_t>(c) * stride;
        double* member = member_ + static_cast<std::size_t>(b) * block_rows;
        double* scr = scratch_.data() +
                      static_cast<std::size_t>(thread_id()) * block_scratch(in_.k, in_.p);
        switch (what) {
          case Sums::estep:
            estep_block(bv, zpar, member, ldm, part, scr);
            break;
          case Sums::moments:
            moments_block(bv, in_.k, member, ldm, cref, part);
            break;
          case Sums::trial:
            trial_block(bv, *zpar.model, in_.k, member, ldm, s, cref, part, scr);
            break;
        }
      }
      for (int c = 0; c < nb; ++c) {
        const double* q = part_.data() + static_cast<std::size_t>(c) * stride;
        for (std::size_t e = 0; e < stride; ++e) total[e] += q[e];
      }
      guarded_check_interrupt(token_);
    }
  }

 private:
  BlockView view(int b) const {
    const int i0 = b * block_rows;
    const std::size_t off = static_cast<std::size_t>(i0);
    BlockView bv;
    bv.x = in_.x + off;
    bv.v = in_.v == nullptr ? nullptr : in_.v + off;
    bv.ld = static_cast<std::size_t>(in_.n);
    bv.m = std::min(in_.n, i0 + block_rows) - i0;
    bv.p = in_.p;
    bv.v0 = in_.v0;
    bv.missing = in_.missing;
    bv.vmax = vmax_.empty() ? 0 : vmax_[static_cast<std::size_t>(b)];
    return bv;
  }
  static int thread_id() {
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
  }

  const EngineInput& in_;
  double* member_;
  SEXP token_;
  int nblocks_ = 0;
  int nthreads_ = 1;
  std::vector<double> vmax_, part_, scratch_;
};

}  // namespace rivulet

#endif
