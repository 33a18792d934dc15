// The engine's own block source: threads over the fixed grid of row blocks
// (see the block interface in src/host/models/model.h).  A sweep is one
// parallel region: each block's sums are made by one thread into a slot of
// their own, then the threads add the slots in block order, each thread for
// its share of the sums' elements; so the results do not depend on the
// number of threads.  (One region per group of blocks, each reduced by the
// master alone, kept the other threads waiting; slots for all blocks cost
// nblocks x the sums' length, a few MB at a million rows; beyond
// slot_budget the sweep takes the blocks in groups of that size.)  The
// master thread checks for interrupts between its blocks; an interrupt
// stops the other threads at their next block and is raised after the
// region.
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
// A thread takes this many consecutive blocks at a time, so that while it
// works on one it can have the next one's rows brought into its cache.
constexpr int blocks_per_run = 4;
// Largest number of doubles of the blocks' slots of one sweep (64 MB).
constexpr std::size_t slot_budget = std::size_t(1) << 23;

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
    if (in.v != nullptr) {
#ifdef _OPENMP
#pragma omp parallel for num_threads(nthreads_) schedule(dynamic, blocks_per_run) if (nthreads_ > 1)
#endif
      for (int b = 0; b < nblocks_; ++b) vmax_[static_cast<std::size_t>(b)] = block_vmax(view(b));
    }
    scratch_.assign(static_cast<std::size_t>(nthreads_) * block_scratch(in.k, in.p), 0.0);
  }

  int threads() const override { return nthreads_; }

  void totals(Sums::What what, const BlockParams& zpar, const double* cref,
              const double* s, std::vector<double>& total) override {
    const std::size_t stride = sums_length(what, zpar, in_.p, in_.v == nullptr);
    const std::size_t ldm = static_cast<std::size_t>(in_.n);
    sweep(stride, total, [&](const BlockView& bv, double* member, double* part, double* scr) {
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
    });
  }

  // Both kinds in one sweep: every block makes its memberships and then,
  // while its rows are in the cache, its trial sums at the same parameters;
  // each kind's totals are those of a sweep of its own, bit for bit.
  bool estep_and_trial(const BlockParams& zpar, std::vector<double>& estep,
                       std::vector<double>& trial) override {
    if (in_.v == nullptr || zpar.model->family != Family::diagonal) return false;
    const std::size_t ne = sums_length(Sums::estep, zpar, in_.p, false);
    const std::size_t nt = sums_length(Sums::trial, zpar, in_.p, false);
    const std::size_t ldm = static_cast<std::size_t>(in_.n);
    std::vector<double> total;
    const std::size_t nk = keep_scratch(in_.k, in_.p);
    keep_.resize(nk * static_cast<std::size_t>(nthreads_));
    sweep(ne + nt, total, [&](const BlockView& bv, double* member, double* part, double* scr) {
      double* keep = nk == 0 ? nullptr : keep_.data() + nk * static_cast<std::size_t>(thread_id());
      estep_trial_block(bv, zpar, member, ldm, part, part + ne, scr, keep);
    });
    estep.assign(total.begin(), total.begin() + static_cast<std::ptrdiff_t>(ne));
    trial.assign(total.begin() + static_cast<std::ptrdiff_t>(ne), total.end());
    return true;
  }

 private:
  // The sums (stride values per block) of block(view, memberships of the
  // block, its slot, scratch) over all blocks, added in block order into
  // total.
  template <class BlockFn>
  void sweep(std::size_t stride, std::vector<double>& total, BlockFn block) {
    const std::size_t scr_size = block_scratch(in_.k, in_.p);
    total.assign(stride, 0.0);
    // Blocks per region: all of them, unless their slots exceed the budget.
    const int group = static_cast<int>(std::min<std::size_t>(
        static_cast<std::size_t>(nblocks_),
        std::max<std::size_t>(static_cast<std::size_t>(nthreads_) * blocks_per_check,
                              slot_budget / std::max<std::size_t>(stride, 1))));
    part_.resize(static_cast<std::size_t>(group) * stride);
    double* parts = part_.data();
    double* tot = total.data();
    // Room for every thread's share of the elements in the reduction of the
    // slots (whole cache lines each).
    const std::size_t lines = (stride + 7) / 8;
    acc_.resize(8 * (lines + static_cast<std::size_t>(nthreads_)));
    bool stop = false;
    for (int b0 = 0; b0 < nblocks_ && !stop; b0 += group) {
      const int nb = std::min(group, nblocks_ - b0);
#ifdef _OPENMP
#pragma omp parallel num_threads(nthreads_) if (nthreads_ > 1)
#endif
      {
        const int t = thread_id();
        double* scr = scratch_.data() + static_cast<std::size_t>(t) * scr_size;
        int mine = 0;
#ifdef _OPENMP
#pragma omp for schedule(dynamic, blocks_per_run)
#endif
        for (int c = 0; c < nb; ++c) {
          bool skip;
#ifdef _OPENMP
#pragma omp atomic read
#endif
          skip = stop;
          if (skip) continue;
          const int b = b0 + c;
          BlockView bv = view(b);
          if (c + 1 < nb && (nthreads_ == 1 || (c + 1) % blocks_per_run != 0))
            bv.next = std::min(in_.n - (b + 1) * block_rows, block_rows);
          double* part = parts + static_cast<std::size_t>(c) * stride;
          std::fill(part, part + stride, 0.0);
          block(bv, member_ + static_cast<std::size_t>(b) * block_rows, part, scr);
          if (t == 0 && ++mine % blocks_per_check == 0) check_interrupt(&stop);
        }
        // The slots added in block order, each thread of the team (which
        // the runtime may have made smaller than asked) for a contiguous
        // share of the elements, which it reads slot by slot: every
        // element's additions are in block order whatever the number of
        // threads.
        const std::size_t team = static_cast<std::size_t>(team_size());
        const std::size_t share = 8 * ((lines + team - 1) / team);
        const std::size_t e0 = std::min(stride, share * static_cast<std::size_t>(t));
        const std::size_t e1 = std::min(stride, e0 + share);
        if (e0 < e1) {
          double* acc = acc_.data() + share * static_cast<std::size_t>(t);
          std::copy(tot + e0, tot + e1, acc);
          for (int c = 0; c < nb; ++c) {
            const double* slot = parts + static_cast<std::size_t>(c) * stride;
            for (std::size_t e = e0; e < e1; ++e) acc[e - e0] += slot[e];
          }
          std::copy(acc, acc + (e1 - e0), tot + e0);
        }
      }
      if (!stop) check_interrupt(&stop);
    }
    if (stop) throw RUnwind{};
  }

  // An interrupt (on the master thread only) sets *stop; the continuation
  // is kept in the token for the throw after the parallel region.
  void check_interrupt(bool* stop) {
    try {
      guarded_check_interrupt(token_);
    } catch (...) {
#ifdef _OPENMP
#pragma omp atomic write
#endif
      *stop = true;
    }
  }

  BlockView view(int b) const {
    const int i0 = b * block_rows;
    const std::size_t off = static_cast<std::size_t>(i0);
    BlockView bv;
    bv.x = in_.x + off;
    bv.v = in_.v == nullptr ? nullptr : in_.v + off;
    bv.S = in_.S == nullptr ? nullptr : in_.S + off;
    bv.ld = static_cast<std::size_t>(in_.n);
    bv.m = std::min(in_.n, i0 + block_rows) - i0;
    bv.p = in_.p;
    bv.v0 = in_.v0;
    bv.missing = in_.missing;
    bv.vmax = vmax_.empty() ? 0 : vmax_[static_cast<std::size_t>(b)];
    return bv;
  }
  static int team_size() {
#ifdef _OPENMP
    return omp_get_num_threads();
#else
    return 1;
#endif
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
  std::vector<double> vmax_, part_, scratch_, acc_, keep_;
};

}  // namespace rivulet

#endif
