// The allocation family and the allocation of all state arrays of a run.
//
// The arrays are owning containers; the family keeps the procedures' names
// and failure texts.  A failed allocation, or a release of an array that does
// not exist, is fatal with status -1.
#include <new>

#include "kestrel_state.h"

namespace rivulet {

namespace {
template <class V>
bool alloc1(V& v, int count) {
  try {
    v.allocate(count);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
template <class M>
bool alloc2(M& m, int rows, int cols) {
  try {
    m.allocate(rows, cols);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
}  // namespace

// Every allocation is zero-filled by the containers, so the zero argument
// only documents the caller's intent.
void Optimizer::i1_malloc(IVec& v, int count, int /*zero*/) {
  if (!alloc1(v, count)) fatal(-1, "ERROR: i1_malloc: memory error: malloc failed");
}
void Optimizer::i1_free(IVec& v) {
  if (!v.allocated()) fatal(-1, "ERROR: i1_free: memory error: pointer is null");
  v.release();
}
void Optimizer::i2_malloc(IMat& m, int rows, int cols, int /*zero*/) {
  if (!alloc2(m, rows, cols)) fatal(-1, "ERROR: i2_malloc: memory error: malloc failed");
}
void Optimizer::i2_free(IMat& m, int /*rows*/) {
  if (!m.allocated()) fatal(-1, "ERROR: i2_free: memory error: pointer is null");
  m.release();
}
void Optimizer::d1_malloc(DVec& v, int count, int /*zero*/) {
  if (!alloc1(v, count)) fatal(-1, "ERROR: d1_malloc: memory error: malloc failed");
}
void Optimizer::d1_free(DVec& v) {
  if (!v.allocated()) fatal(-1, "ERROR: d1_free: memory error: pointer is null");
  v.release();
}
void Optimizer::d2_malloc(DMat& m, int rows, int cols, int /*zero*/) {
  if (!alloc2(m, rows, cols)) fatal(-1, "ERROR: d2_malloc: memory error: malloc failed");
}
void Optimizer::d2_free(DMat& m, int /*rows*/) {
  if (!m.allocated()) fatal(-1, "ERROR: d2_free: memory error: pointer is null");
  m.release();
}
void Optimizer::l1_malloc(LVec& v, int count, int /*zero*/) {
  if (!alloc1(v, count)) fatal(-1, "ERROR: l1_malloc: memory error: malloc failed");
}
void Optimizer::l1_free(LVec& v) {
  if (!v.allocated()) fatal(-1, "ERROR: l1_free: memory error: pointer is null");
  v.release();
}
void Optimizer::l2_malloc(LMat& m, int rows, int cols, int /*zero*/) {
  if (!alloc2(m, rows, cols)) fatal(-1, "ERROR: l2_malloc: memory error: malloc failed");
}
void Optimizer::l2_free(LMat& m, int /*rows*/) {
  if (!m.allocated()) fatal(-1, "ERROR: l2_free: memory error: pointer is null");
  m.release();
}

// The state arrays in allocation order.  MEM_ARRAYS expands D1/I1/L1/D2 for
// every array with its size expression; global_mem_malloc, global_mem_free
// and release_all_arrays all walk this one list, so the order and the sizes
// live in one place.
#define MEM_ARRAYS                                                       \
  D2(accinf, iterma + 1, 33)                                             \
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
  I1(o8qpdu_eqlist, n + 1)                                               \
  I1(o8qpdu_iqlist, mdualm + 1)                                          \
  D1(o8qpdu_y, ndualm + 1)                                               \
  D1(o8qpdu_mult, nres_ + 1)                                             \
  I1(o8qpdu_qpdel, mdualm + 1)                                           \
  I1(escongrad_errloc, m + 1)                                            \
  D1(escongrad_fhelp1, m + 1) D1(escongrad_fhelp2, m + 1)                \
  D1(escongrad_fhelp3, m + 1) D1(escongrad_fhelp4, m + 1)                \
  D1(escongrad_fhelp5, m + 1) D1(escongrad_fhelp6, m + 1)

void Optimizer::global_mem_malloc() {
  const int m = nlin + nonlin;
  const int nres_ = n + nlin + nonlin;
#define D1(v, size) d1_malloc(v, size, 1);
#define I1(v, size) i1_malloc(v, size, 1);
#define L1(v, size) l1_malloc(v, size, 1);
#define D2(v, rows, cols) d2_malloc(v, rows, cols, 1);
  MEM_ARRAYS
#undef D1
#undef I1
#undef L1
#undef D2
}

void Optimizer::global_mem_free() {
  const int m = nlin + nonlin;
  const int nres_ = n + nlin + nonlin;
  (void)m;
  (void)nres_;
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

}  // namespace rivulet
