// The allocation family and the allocation of all state arrays of a run.
//
// The arrays are owning containers; the family keeps the procedures' names
// and failure texts.  A failed allocation, or a release of an array that does
// not exist, is fatal with status -1.
#include <cstdio>
#include <new>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "kestrel_state.h"

namespace rivulet {

namespace {
bool valid_count(Count c) { return c >= 0 && c <= max_count; }
template <class V>
bool alloc1(V& v, Count count) {
  if (!valid_count(count)) return false;
  try {
    v.allocate(count);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
template <class M>
bool alloc2(M& m, Count rows, Count cols) {
  if (!valid_count(rows) || !valid_count(cols)) return false;
  try {
    m.allocate(rows, cols);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
// The accounting table starts with room for the first iterations and grows
// with the run (accinf_reserve), up to its iterma + 1 rows: a large
// iteration limit costs nothing until the iterations are made.
constexpr Count accinf_chunk = 64;
Count accinf_initial_rows(Count iterma) {
  return iterma + 1 < accinf_chunk ? iterma + 1 : accinf_chunk;
}

// A state array always has its element 0: a size below 1 comes from a
// negative dimension and is refused like an allocation that fails.
Count state_size(Count c) { return c >= 1 ? c : -1; }
}  // namespace

// Every allocation is zero-filled by the containers, so the zero argument
// only documents the caller's intent.
void Optimizer::i1_malloc(IVec& v, Count count, int /*zero*/) {
  if (!alloc1(v, count)) fatal(-1, "ERROR: i1_malloc: memory error: malloc failed");
}
void Optimizer::i1_free(IVec& v) {
  if (!v.allocated()) fatal(-1, "ERROR: i1_free: memory error: pointer is null");
  v.release();
}
void Optimizer::i2_malloc(IMat& m, Count rows, Count cols, int /*zero*/) {
  if (!alloc2(m, rows, cols)) fatal(-1, "ERROR: i2_malloc: memory error: malloc failed");
}
void Optimizer::i2_free(IMat& m, int /*rows*/) {
  if (!m.allocated()) fatal(-1, "ERROR: i2_free: memory error: pointer is null");
  m.release();
}
void Optimizer::d1_malloc(DVec& v, Count count, int /*zero*/) {
  if (!alloc1(v, count)) fatal(-1, "ERROR: d1_malloc: memory error: malloc failed");
}
void Optimizer::d1_free(DVec& v) {
  if (!v.allocated()) fatal(-1, "ERROR: d1_free: memory error: pointer is null");
  v.release();
}
void Optimizer::d2_malloc(DMat& m, Count rows, Count cols, int /*zero*/) {
  if (!alloc2(m, rows, cols)) fatal(-1, "ERROR: d2_malloc: memory error: malloc failed");
}
void Optimizer::d2_free(DMat& m, int /*rows*/) {
  if (!m.allocated()) fatal(-1, "ERROR: d2_free: memory error: pointer is null");
  m.release();
}
void Optimizer::l1_malloc(LVec& v, Count count, int /*zero*/) {
  if (!alloc1(v, count)) fatal(-1, "ERROR: l1_malloc: memory error: malloc failed");
}
void Optimizer::l1_free(LVec& v) {
  if (!v.allocated()) fatal(-1, "ERROR: l1_free: memory error: pointer is null");
  v.release();
}
void Optimizer::l2_malloc(LMat& m, Count rows, Count cols, int /*zero*/) {
  if (!alloc2(m, rows, cols)) fatal(-1, "ERROR: l2_malloc: memory error: malloc failed");
}
void Optimizer::l2_free(LMat& m, int /*rows*/) {
  if (!m.allocated()) fatal(-1, "ERROR: l2_free: memory error: pointer is null");
  m.release();
}

// Kept on purpose: o8qpdu_eqlist has nres + 1 entries rather than n + 1, as
// a working set can hold more equalities than there are variables (the
// equalities always enter it) and the QP lists all of them.
//
// The state arrays in allocation order.  MEM_ARRAYS expands D1/I1/L1/D2 for
// every array with its size expression; global_mem_malloc, global_mem_free
// and release_all_arrays all walk this one list, so the order and the sizes
// live in one place.
#define MEM_ARRAYS                                                       \
  D2(accinf, accinf_initial_rows(iterma), acc::columns)                  \
  D1(kestrel_x, n + 1) D1(x0, n + 1) D1(x1, n + 1) D1(xmin, n + 1)       \
  D1(d, n + 1) D1(d0, n + 1) D1(dd, n + 1) D1(difx, n + 1)               \
  D1(resmin, 2 * nres_ + 2)                                              \
  D1(gradf, n + 1) D1(qgf, n + 1) D1(gphi0, n + 1) D1(gphi1, n + 1)      \
  D2(gres, n + 1, m + 1)                                                 \
  D1(gresn, m + 1)                                                       \
  I1(perm, n + 1) I1(perm1, n + 1)                                       \
  I1(colno, 2 * nres_ + 1)                                               \
  D2(qr, n + 1, nres_ + 1)                                               \
  D1(betaq, nres_ + 1) D1(diag, nres_ + 1) D1(cscal, nres_ + 1)          \
  D1(colle, nres_ + 1)                                                   \
  D2(a, n + 1, n + 1)                                                    \
  D1(diag0, n + 1)                                                       \
  I1(violis, 2 * nstep * nres_ + 1)                                      \
  I1(alist, nres_ + 1)                                                   \
  I1(o8bind, 2 * nres_ + 1) I1(o8bind0, 2 * nres_ + 1)                   \
  I1(aalist, nres_ + 1)                                                  \
  I1(clist, m + 1)                                                       \
  D1(u, 2 * nres_ + 1) D1(u0, 2 * nres_ + 1) D1(w, 2 * nres_ + 1)        \
  D1(w1, 2 * nres_ + 1) D1(res, 2 * nres_ + 1) D1(res0, 2 * nres_ + 1)   \
  D1(res1, 2 * nres_ + 1) D1(resst, 2 * nres_ + 1)                       \
  D1(yu, nres_ + 1)                                                      \
  D1(slack, 2 * nres_ + 1)                                               \
  D1(ug, n + 1) D1(og, n + 1)                                            \
  D1(low, nres_ + 1) D1(up, nres_ + 1)                                   \
  D1(xst, n + 1) D1(xtr, n + 1) D1(xsc, n + 1)                           \
  D1(fu, m + 1)                                                          \
  D2(fugrad, n + 1, m + 1)                                               \
  D2(fud, m + 1, 7)                                                      \
  L1(val, m + 1)                                                         \
  L1(llow, n + 1) L1(lup, n + 1)                                         \
  I1(cres, m + 1) I1(cgres, m + 1)                                       \
  L1(confuerr, m + 1)                                                    \
  D1(qpnormal, ndualm + 1) D2(qpjmat, ndualm + 1, ndualm + 1)            \
  D1(qpjtn, ndualm + 1) D2(qprmat, ndualm + 1, ndualm + 1)               \
  D1(qpdual, mdualm + 1) D1(qpdualtry, mdualm + 1)                       \
  I1(qpdegset, mdualm + 1)                                               \
  D1(o8bfgs_dg, n + 1) D1(o8bfgs_adx, n + 1) D1(o8bfgs_ltdx, n + 1)      \
  D1(o8bfgs_gtdx, nres_ + 1)                                             \
  D1(o8bfgs_updx, n + 1) D1(o8bfgs_updz, n + 1) D1(o8opti_qtx, n + 1)    \
  D1(o8opti_yy, n + 1) D1(o8opti_yx, n + 1) D1(o8opti_trvec, n + 1)      \
  D1(o8opti_con, m + 1)                                                  \
  I1(o8opti_delist, nres_ + 1)                                           \
  I1(o8opti_bindba, 2 * nres_ + 1)                                       \
  D1(o8eval_con, m + 1)                                                  \
  D1(o8unim_step, nstep + 1)                                             \
  D1(o8dec_qri, n + 1) D1(o8dec_qri0, n + 1) D1(o8elim_qri, n + 1)       \
  D1(o8elim_y, n + 1)                                                    \
  D1(o8elim_rhsscal, n + nlin + 1)                                       \
  I1(o8elim_col, n + nlin + 1)                                           \
  D1(o8sol_xl, n + 1) D1(o8upd_sdiag, n + 1) D1(o8upd_rn1, n + 1)        \
  D1(o8upd_w, n + 1)                                                     \
  D1(o8qpdu_g0, ndualm + 1)                                              \
  D1(o8qpdu_ci0, mdualm + 1) D1(o8qpdu_cii, mdualm + 1)                  \
  D1(o8qpdu_cei, ndualm + 1) D1(o8qpdu_xd, ndualm + 1)                   \
  D1(o8qpdu_s, mdualm + 1)                                               \
  D1(o8qpdu_z, ndualm + 1)                                               \
  D1(o8qpdu_vr, mdualm + 1)                                              \
  D1(o8qpdu_xdold, ndualm + 1)                                           \
  D1(o8qpdu_udold, mdualm + 1)                                           \
  I1(o8qpdu_ai, mdualm + 1) I1(o8qpdu_iai, mdualm + 1)                   \
  I1(o8qpdu_iaexcl, mdualm + 1) I1(o8qpdu_aiold, mdualm + 1)             \
  I1(o8qpdu_eqlist, nres_ + 1)                                               \
  I1(o8qpdu_iqlist, mdualm + 1)                                          \
  D1(o8qpdu_y, ndualm + 1)                                               \
  D1(o8qpdu_mult, nres_ + 1)                                             \
  I1(o8qpdu_qpdel, mdualm + 1)                                           \
  I1(escongrad_errloc, m + 1)                                            \
  D1(escongrad_fhelp1, m + 1) D1(escongrad_fhelp2, m + 1)                \
  D1(escongrad_fhelp3, m + 1) D1(escongrad_fhelp4, m + 1)                \
  D1(escongrad_fhelp5, m + 1) D1(escongrad_fhelp6, m + 1)

// The size expressions of MEM_ARRAYS evaluated in 64 bits: these locals
// shadow the int members of the same names on purpose.
#define MEM_DIMENSIONS                                                    \
  const Count n = this->n, nlin = this->nlin, nonlin = this->nonlin;     \
  const Count nstep = this->nstep, iterma = this->iterma;                \
  const Count ndualm = this->ndualm, mdualm = this->mdualm;              \
  const Count m = nlin + nonlin;                                         \
  const Count nres_ = n + nlin + nonlin;                                 \
  (void)n; (void)nlin; (void)nonlin; (void)nstep; (void)iterma;           \
  (void)ndualm; (void)mdualm; (void)m; (void)nres_;

void Optimizer::global_mem_malloc() {
  MEM_DIMENSIONS
#define D1(v, size) d1_malloc(v, state_size(size), 1);
#define I1(v, size) i1_malloc(v, state_size(size), 1);
#define L1(v, size) l1_malloc(v, state_size(size), 1);
#define D2(v, rows, cols) d2_malloc(v, state_size(rows), state_size(cols), 1);
  MEM_ARRAYS
#undef D1
#undef I1
#undef L1
#undef D2
}

void Optimizer::global_mem_free() {
  MEM_DIMENSIONS
#define D1(v, size) d1_free(v);
#define I1(v, size) i1_free(v);
#define L1(v, size) l1_free(v);
#define D2(v, rows, cols) d2_free(v, rows);
  MEM_ARRAYS
#undef D1
#undef I1
#undef L1
#undef D2
}

void Optimizer::accinf_reserve(int row) {
  if (row < accinf.nrows()) return;
  // Doubling keeps the copies of the table linear in its final size.
  Count rows = 2 * static_cast<Count>(accinf.nrows());
  if (rows < static_cast<Count>(row) + 1) rows = static_cast<Count>(row) + 1;
  if (rows > static_cast<Count>(iterma) + 1) rows = static_cast<Count>(iterma) + 1;
  if (rows <= row || !valid_count(rows)) fatal(-1, "ERROR: d2_malloc: memory error: malloc failed");
  try {
    accinf.grow_rows(rows);
  } catch (const std::bad_alloc&) {
    fatal(-1, "ERROR: d2_malloc: memory error: malloc failed");
  }
}

// Bytes of the state arrays of a run of the given dimensions, from the same
// table global_mem_malloc allocates, with the accounting table at its
// initial size.  Computed in double: the sizes of absurd dimensions
// overflow no integer type here.
double Optimizer::memory_bytes(long long n_, long long nlin_, long long nonlin_,
                               long long iterma_, long long nstep_) {
  const double n = static_cast<double>(n_), nlin = static_cast<double>(nlin_);
  const double nonlin = static_cast<double>(nonlin_);
  const double nstep = static_cast<double>(nstep_);
  const double m = nlin + nonlin, nres_ = n + nlin + nonlin;
  const double ndualm = 2 * n + nlin + nonlin, mdualm = 2 * nres_;
  const double iterma = static_cast<double>(iterma_);
  auto accinf_initial_rows = [](double it) {
    return it + 1 < accinf_chunk ? it + 1 : static_cast<double>(accinf_chunk);
  };
  (void)nstep;
  double bytes = 0;
#define D1(v, size) bytes += (size) * sizeof(double);
#define I1(v, size) bytes += (size) * sizeof(int);
#define L1(v, size) bytes += (size) * sizeof(int);
#define D2(v, rows, cols) bytes += (rows) * ((cols) * sizeof(double) + sizeof(double*));
  MEM_ARRAYS
#undef D1
#undef I1
#undef L1
#undef D2
  return bytes;
}

void Optimizer::release_all_arrays() noexcept {
#define D1(v, size) v.release();
#define I1(v, size) v.release();
#define L1(v, size) v.release();
#define D2(v, rows, cols) v.release();
  MEM_ARRAYS
#undef D1
#undef I1
#undef L1
#undef D2
  fusave.release();
}

// The memory a run needs against the memory the machine has: a check hosts
// make before a run, so that a problem too large for the dense matrices of
// the optimizer is refused with its size instead of failing in the middle of
// the allocation (or of the zero-filling, under memory overcommitment).
namespace {
// Physical memory of the machine in bytes, 0 when it cannot be told.
double physical_memory() {
#if defined(_WIN32)
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status)) return static_cast<double>(status.ullTotalPhys);
  return 0;
#elif defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<double>(pages) * static_cast<double>(size);
#else
  return 0;
#endif
}
}  // namespace

bool Optimizer::exceeds_memory(long long n, long long nlin, long long nonlin,
                               long long iterma, long long nstep, char* text,
                               std::size_t capacity) {
  const double need = memory_bytes(n, nlin, nonlin, iterma, nstep);
  const double have = physical_memory();
  if (have <= 0 || need <= have) return false;
  const double gb = 1e9;
  std::snprintf(text, capacity,
                "a problem with %lld variables and %lld constraints needs about %.1f GB "
                "of memory for the optimizer's dense matrices, more than the %.1f GB "
                "of this machine",
                n, nlin + nonlin, need / gb, have / gb);
  return true;
}

}  // namespace rivulet
