// The engine's .Call entry points (see entry.h).  rivulet_engine_c and
// rivulet_fit_driver_c are split as the other entry points are (see
// r_guard.h): the outer function reads and checks the arguments and
// allocates the results from the result table, the inner one (run_engine)
// runs the fit with C++ objects and reaches R only through the guarded
// calls.  rivulet_block_sums_c, rivulet_degeneracy_c and
// rivulet_model_info_c hold no C++ resources: their work arrays are R
// vectors, and the kernels they call neither throw nor reach R.
#include "host/engine/entry.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "host/engine/inputs.h"
#include "host/engine/loop.h"
#include "host/engine/sweep.h"
#include "host/entry_support.h"
#include "host/threads.h"

namespace rivulet {
namespace {

// The result list of a fit, one row per slot: its name, type and shape
// (rows and columns from n, k, p, nvar: 'n', 'k', 'p', 'v', '1'; columns
// 0 for a vector); 'later' slots are filled by the inner function.
struct Slot {
  const char* name;
  SEXPTYPE type;
  char rows;
  char cols;
  bool driver;  // also in a driver fit's result
};
enum SlotId {
  slot_cluster, slot_centers, slot_sigma2, slot_membership, slot_mixweight,
  slot_score, slot_loglik, slot_trace, slot_passes, slot_converged,
  slot_evaluations, slot_threads, slot_start, slot_score_trace, slot_count
};
const Slot result_slots[slot_count] = {
    {"cluster", INTSXP, 'n', 0, false},    {"centers", REALSXP, 'k', 'p', true},
    {"sigma2", REALSXP, 'v', 0, true},     {"membership", REALSXP, 'n', 'k', false},
    {"mixweight", REALSXP, 'k', 0, true},  {"score", REALSXP, '1', 0, true},
    {"loglik", REALSXP, '1', 0, true},     {"loglik_trace", REALSXP, 0, 0, true},
    {"passes", INTSXP, '1', 0, true},      {"converged", LGLSXP, '1', 0, true},
    {"evaluations", REALSXP, 0, 0, true},  {"threads", INTSXP, '1', 0, true},
    {"start_sigma2", REALSXP, 'v', 0, true}, {"score_trace", REALSXP, 0, 0, true}};

int extent(char what, const EngineInput& in) {
  switch (what) {
    case 'n': return in.n;
    case 'k': return in.k;
    case 'p': return in.p;
    case 'v': return in.model->nvar(in.k, in.p);
    default: return 1;
  }
}

// Allocates the result list (protected, counted in nprot) and points out's
// fields at its slots; slots a driver fit lacks stay NULL.
SEXP allocate_results(const EngineInput& in, bool driver, EngineOutput* out,
                      int* nprot) {
  SEXP list = protect_counted(Rf_allocVector(VECSXP, slot_count), nprot);
  SEXP nms = protect_counted(Rf_allocVector(STRSXP, slot_count), nprot);
  void* at[slot_count] = {nullptr};
  for (int s = 0; s < slot_count; ++s) {
    const Slot& sl = result_slots[s];
    SET_STRING_ELT(nms, s, Rf_mkChar(sl.name));
    if (sl.rows == 0 || (driver && !sl.driver)) continue;
    SEXP v = sl.cols == 0
                 ? Rf_allocVector(sl.type, extent(sl.rows, in))
                 : Rf_allocMatrix(sl.type, extent(sl.rows, in), extent(sl.cols, in));
    SET_VECTOR_ELT(list, s, v);
    at[s] = sl.type == REALSXP ? static_cast<void*>(REAL(v))
                               : static_cast<void*>(INTEGER(v));
  }
  Rf_setAttrib(list, R_NamesSymbol, nms);
  out->cluster = static_cast<int*>(at[slot_cluster]);
  out->centres = static_cast<double*>(at[slot_centers]);
  out->sigma2 = static_cast<double*>(at[slot_sigma2]);
  out->member = static_cast<double*>(at[slot_membership]);
  out->mixweight = static_cast<double*>(at[slot_mixweight]);
  out->score = static_cast<double*>(at[slot_score]);
  out->loglik = static_cast<double*>(at[slot_loglik]);
  out->passes = static_cast<int*>(at[slot_passes]);
  out->converged = static_cast<int*>(at[slot_converged]);
  out->threads = static_cast<int*>(at[slot_threads]);
  out->start_sigma2 = static_cast<double*>(at[slot_start]);
  out->list = list;
  out->trace_slot = slot_trace;
  out->evals_slot = slot_evaluations;
  out->score_trace_slot = slot_score_trace;
  return list;
}

SEXP run_fit(const EngineInput& in, bool driver, int* nprot) {
  EngineOutput out;
  SEXP list = allocate_results(in, driver, &out, nprot);
  SEXP token = protect_counted(R_MakeUnwindCont(), nprot);
  char msg[message_capacity] = {0};
  finish_outcome(run_engine(in, out, token, msg), token, msg);
  return list;
}

// A named element of a list, or R_NilValue.
SEXP list_elt(SEXP list, const char* name) {
  SEXP nms = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < XLENGTH(list) && nms != R_NilValue; ++i)
    if (std::strcmp(CHAR(STRING_ELT(nms, i)), name) == 0) return VECTOR_ELT(list, i);
  return R_NilValue;
}

// A k x p R matrix (or nvar vector) of params, checked and coerced.
SEXP param_elt(SEXP params, const char* name, R_xlen_t len, int* nprot) {
  SEXP v = list_elt(params, name);
  if (v == R_NilValue) Rf_error("params: lacks '%s'", name);
  v = protect_counted(Rf_coerceVector(v, REALSXP), nprot);
  if (XLENGTH(v) != len)
    Rf_error("params: '%s' must have %lld values", name, static_cast<long long>(len));
  return v;
}

// The accelerate argument of the fits: TRUE or FALSE.
bool accelerate_flag(SEXP a) {
  if (TYPEOF(a) != LGLSXP || XLENGTH(a) != 1 || LOGICAL(a)[0] == NA_LOGICAL)
    Rf_error("accelerate: must be TRUE or FALSE");
  return LOGICAL(a)[0] != 0;
}

// The rows of a block whose elements were checked when the block was read
// (params$checked TRUE; the workers' blocks): x and var are taken as they
// are, without the pass over every element at every sweep, and a matrix of
// variances stays one even when its values are all equal (the sums of such
// a block are then those of the other blocks of the fit; params$missing
// says whether the fit has missing elements).  False (nothing read) for
// unchecked data and for error covariance matrices, which read_data()
// takes.
bool read_checked_data(SEXP x, SEXP var, SEXP checked, EngineInput* in, int* nprot) {
  if (checked == R_NilValue) return false;
  if (TYPEOF(checked) != LGLSXP || XLENGTH(checked) != 1 || LOGICAL(checked)[0] == NA_LOGICAL)
    Rf_error("params: 'checked' must be TRUE or FALSE");
  if (!LOGICAL(checked)[0]) return false;
  if (TYPEOF(x) != REALSXP) Rf_error("x: must be a double matrix");
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER(dim)[0] < 1 ||
      INTEGER(dim)[1] < 1)
    Rf_error("x: must be a matrix with rows and columns");
  const R_xlen_t nelem = static_cast<R_xlen_t>(INTEGER(dim)[0]) * INTEGER(dim)[1];
  if (TYPEOF(var) != REALSXP || (XLENGTH(var) != 1 && XLENGTH(var) != nelem)) return false;
  (void)nprot;
  in->n = INTEGER(dim)[0];
  in->p = INTEGER(dim)[1];
  in->x = REAL(x);
  in->S = nullptr;
  in->missing = false;
  in->v = XLENGTH(var) == 1 ? nullptr : REAL(var);
  in->v0 = XLENGTH(var) == 1 ? REAL(var)[0] : 0;
  in->vmin = in->v0;
  in->scalar_var = in->v == nullptr;
  return true;
}

// Cluster-major copy (j * p + c) of a k x p R matrix.
void to_cluster_major(const double* r, int k, int p, double* c) {
  for (int j = 0; j < k; ++j)
    for (int col = 0; col < p; ++col)
      c[static_cast<std::size_t>(j) * p + col] =
          r[static_cast<std::size_t>(j) + static_cast<std::size_t>(col) * k];
}

// What a call for block sums asks (what and params, see entry.h): the kind
// of sums, the parameters cluster-major (in an R work vector) and the
// lengths of the sums and of the scratch of one block.
struct SweepRequest {
  Sums::What kind = Sums::estep;
  bool membership = false;  // the memberships ("membership" or "logdens")
  bool logdens = false;
  BlockParams par;
  const double* cref = nullptr;
  const double* trial = nullptr;
  std::size_t len = 0;   // the sums of kind
  std::size_t elen = 0;  // the membership step's sums
  std::size_t zlen = 0;  // the memberships of one grid block
  std::size_t slen = 0;  // the scratch of one grid block
  // "estep_trial": the membership step's sums, then (from the same pass)
  // the trial sums at its own variance parameters around its centres.
  bool with_trial = false;
  std::size_t klen = 0;  // the fused kernel's kept terms of one grid block
};

// Reads what and params for the data in (p, scalar_var, model set; the
// flag of missing elements is set from params$missing).  rows: whether
// "membership" and "logdens" are taken.
void read_sweep_request(SEXP what, SEXP params, bool rows, EngineInput* in,
                        SweepRequest* r, int* nprot) {
  const char* choices = rows ? "what: must be one of \"estep\", \"moments\", \"trial\", "
                               "\"membership\", \"logdens\""
                             : "what: must be one of \"estep\", \"estep_trial\", "
                               "\"moments\", \"trial\"";
  if (TYPEOF(what) != STRSXP || XLENGTH(what) != 1 || STRING_ELT(what, 0) == NA_STRING)
    Rf_error("%s", choices);
  const char* w = CHAR(STRING_ELT(what, 0));
  // "logdens": each row's log density at the parameters (its memberships
  // are made and dropped); "membership": the memberships.
  r->logdens = rows && std::strcmp(w, "logdens") == 0;
  r->membership = r->logdens || (rows && std::strcmp(w, "membership") == 0);
  if (std::strcmp(w, "moments") == 0)
    r->kind = Sums::moments;
  else if (std::strcmp(w, "trial") == 0)
    r->kind = Sums::trial;
  else if (!rows && std::strcmp(w, "estep_trial") == 0)
    r->with_trial = true;
  else if (!r->membership && std::strcmp(w, "estep") != 0)
    Rf_error("%s", choices);
  // The data of a fit with missing elements anywhere take the kernels of
  // missing elements in every block, as the engine does, so that a block's
  // sums do not depend on which rows were passed with it.
  SEXP miss = list_elt(params, "missing");
  if (miss != R_NilValue) {
    if (TYPEOF(miss) != LGLSXP || XLENGTH(miss) != 1 || LOGICAL(miss)[0] == NA_LOGICAL)
      Rf_error("params: 'missing' must be TRUE or FALSE");
    if (LOGICAL(miss)[0]) in->missing = true;
  }
  SEXP cen = list_elt(params, "centers");
  SEXP cdim = Rf_getAttrib(cen, R_DimSymbol);
  if (TYPEOF(cdim) != INTSXP || XLENGTH(cdim) != 2 || INTEGER(cdim)[1] != in->p ||
      INTEGER(cdim)[0] < 1)
    Rf_error("params: 'centers' must be a k x ncol(x) matrix");
  const int k = INTEGER(cdim)[0];
  const int p = in->p;
  const int nv = in->model->nvar(k, p);
  const R_xlen_t kp = static_cast<R_xlen_t>(k) * p;
  cen = param_elt(params, "centers", kp, nprot);
  SEXP s = param_elt(params, "sigma2", nv, nprot);
  SEXP lmw = param_elt(params, "log_mixweight", k, nprot);
  SEXP ref = R_NilValue, trial = R_NilValue;
  if (r->kind != Sums::estep) ref = param_elt(params, "reference", kp, nprot);
  if (r->kind == Sums::trial) trial = param_elt(params, "trial", nv, nprot);
  if (r->kind == Sums::moments && !in->scalar_var)
    Rf_error("what: \"moments\" serve one common measurement variance only");
  if ((r->kind != Sums::estep || r->with_trial) && in->model->family == Family::full)
    Rf_error("what: model %s has only \"estep\" and \"membership\" sums", in->model->name);
  if (r->with_trial && in->scalar_var)
    Rf_error("what: \"estep_trial\" serves variances per element only");
  // Centres (and reference) cluster by cluster.
  SEXP work = protect_counted(Rf_allocVector(REALSXP, 2 * kp), nprot);
  double* c = REAL(work);
  to_cluster_major(REAL(cen), k, p, c);
  if (ref != R_NilValue) {
    to_cluster_major(REAL(ref), k, p, c + kp);
    r->cref = c + kp;
  }
  r->par.model = in->model;
  r->par.k = k;
  r->par.centres = c;
  r->par.s = REAL(s);
  r->par.lmixw = REAL(lmw);
  r->trial = trial == R_NilValue ? nullptr : REAL(trial);
  r->elen = sums_length(Sums::estep, r->par, p, in->scalar_var);
  r->len = sums_length(r->kind, r->par, p, in->scalar_var);
  if (r->with_trial) {
    r->len += sums_length(Sums::trial, r->par, p, in->scalar_var);
    r->klen = keep_scratch(k, p);
  }
  r->zlen = static_cast<std::size_t>(block_rows) * k;
  r->slen = block_scratch(k, p);
}

// The threads argument of the block sums: a whole number >= 1.
int read_threads(SEXP threads) {
  const int n = Rf_asInteger(threads);
  if (n == NA_INTEGER || n < 1) Rf_error("threads: must be a whole number >= 1");
  return n;
}

// The sums of one grid block: its memberships into z (ldz) unless given,
// then into part (zeroed by the caller; null for the memberships alone)
// the sums of the request's kind.  ebuf and sbuf: scratch of r.elen and
// r.slen doubles, kbuf of r.klen (the fused step's kept terms; null when
// r.klen is 0).  No R call.
void grid_block_sums(const BlockView& bv, const SweepRequest& r, double* z, std::size_t ldz,
                     bool given, double* part, double* ebuf, double* sbuf,
                     double* kbuf = nullptr) {
  if (r.with_trial) {
    estep_trial_block(bv, r.par, z, ldz, part, part + r.elen, sbuf, kbuf);
    return;
  }
  if (!given) {
    double* epart = r.kind == Sums::estep && !r.membership ? part : ebuf;
    std::fill(ebuf, ebuf + r.elen, 0.0);
    estep_block(bv, r.par, z, ldz, epart, sbuf);
  }
  if (r.membership) return;
  if (r.kind == Sums::moments) moments_block(bv, r.par.k, z, ldz, r.cref, part);
  if (r.kind == Sums::trial)
    trial_block(bv, *r.par.model, r.par.k, z, ldz, r.trial, r.cref, part, sbuf);
}

// The grid block of rows [i0, i0 + block_rows) of the n x p rows x with
// variances v (null: one value v0 for all).
BlockView grid_view(const double* x, const double* v, int n, int i0, int p, double v0,
                    bool missing) {
  BlockView bv;
  bv.x = x + i0;
  bv.v = v == nullptr ? nullptr : v + i0;
  bv.ld = static_cast<std::size_t>(n);
  bv.m = std::min(n, i0 + block_rows) - i0;
  bv.p = p;
  bv.v0 = v0;
  bv.missing = missing;
  return bv;
}

// One block of a worker's share (rivulet_worker_sums_c): its rows x (m x
// p), variances v (or one v0), its memberships z with the largest variance
// of each grid block vmax (or null), and its first grid block in the
// order of all the share's grid blocks.
struct WorkerBlock {
  const double* x;
  const double* v;
  double v0;
  int m;
  int first;
  double* z;
  double* vmax;
};

// Doubles of the grid blocks' sums that a worker's sweep holds at a time
// (1 MB: 430 grid blocks of 5 clusters' trial sums in 10 columns, enough
// for the threads of one worker, and little garbage per sweep).
constexpr std::size_t worker_slot_budget = std::size_t(1) << 17;

}  // namespace
}  // namespace rivulet

using rivulet::protect_counted;

extern "C" SEXP rivulet_engine_c(SEXP x, SEXP var, SEXP model, SEXP k,
                                 SEXP centres, SEXP sigma2, SEXP mixweight,
                                 SEXP tol, SEXP del0, SEXP rule, SEXP maxit,
                                 SEXP progress, SEXP threads, SEXP accelerate) {
  int nprot = 0;
  rivulet::EngineInput in;
  in.model = rivulet::read_model(model);
  in.threads = rivulet::fork_safe_threads(rivulet::requested_threads(threads));
  rivulet::read_data(x, var, &in, &nprot);
  rivulet::read_controls(k, centres, sigma2, mixweight, tol, del0, rule, maxit,
                         progress, threads, &in, &nprot);
  in.accelerate = rivulet::accelerate_flag(accelerate);
  SEXP list = rivulet::run_fit(in, false, &nprot);
  UNPROTECT(nprot);
  return list;
}

extern "C" SEXP rivulet_fit_driver_c(SEXP model, SEXP dims, SEXP vinfo, SEXP k,
                                     SEXP centres, SEXP sigma2, SEXP mixweight,
                                     SEXP tol, SEXP del0, SEXP rule, SEXP maxit,
                                     SEXP progress, SEXP sums, SEXP accelerate) {
  int nprot = 0;
  rivulet::EngineInput in;
  in.model = rivulet::read_model(model);
  dims = protect_counted(Rf_coerceVector(dims, INTSXP), &nprot);
  vinfo = protect_counted(Rf_coerceVector(vinfo, REALSXP), &nprot);
  if (XLENGTH(dims) != 2 || INTEGER(dims)[0] == NA_INTEGER ||
      INTEGER(dims)[1] == NA_INTEGER || INTEGER(dims)[0] < 1 || INTEGER(dims)[1] < 1)
    Rf_error("dims: must be the numbers of rows and columns (>= 1)");
  if (XLENGTH(vinfo) != 2 || !R_FINITE(REAL(vinfo)[0]) || REAL(vinfo)[0] < 0 ||
      (!ISNAN(REAL(vinfo)[1]) && !(REAL(vinfo)[1] == REAL(vinfo)[0])))
    Rf_error("vinfo: must be c(smallest measurement variance, the one common "
             "variance or NA)");
  if (!Rf_isFunction(sums)) Rf_error("sums: must be a function(what, params)");
  in.n = INTEGER(dims)[0];
  in.p = INTEGER(dims)[1];
  in.vmin = REAL(vinfo)[0];
  in.scalar_var = !ISNAN(REAL(vinfo)[1]);
  in.v0 = in.scalar_var ? REAL(vinfo)[1] : 0;
  in.sums = sums;
  rivulet::read_controls(k, centres, sigma2, mixweight, tol, del0, rule, maxit,
                         progress, Rf_ScalarInteger(1), &in, &nprot);
  in.accelerate = rivulet::accelerate_flag(accelerate);
  SEXP list = rivulet::run_fit(in, true, &nprot);
  UNPROTECT(nprot);
  return list;
}

extern "C" SEXP rivulet_block_sums_c(SEXP model, SEXP x, SEXP var, SEXP params,
                                     SEXP what, SEXP member, SEXP threads) {
  using namespace rivulet;
  int nprot = 0;
  EngineInput in;
  in.model = read_model(model);
  if (TYPEOF(params) != VECSXP) Rf_error("params: must be a list");
  if (!read_checked_data(x, var, list_elt(params, "checked"), &in, &nprot))
    read_data(x, var, &in, &nprot);
  [[maybe_unused]] const int nthreads_wanted = read_threads(threads);
  SweepRequest req;
  read_sweep_request(what, params, true, &in, &req, &nprot);
  const int k = req.par.k;
  const Sums::What kind = req.kind;
  const bool membership = req.membership;
  const bool logdens = req.logdens;
  // member: TRUE with "estep" returns the memberships of the step too (as
  // the attribute "membership"); an n x k matrix with "moments" or "trial"
  // is taken as the memberships at the parameters, which are then not made
  // again (a caller that kept them from the membership step at the same
  // parameters gets the same bits).
  const bool keep_member = kind == Sums::estep && !membership &&
                           TYPEOF(member) == LGLSXP && XLENGTH(member) == 1 &&
                           LOGICAL(member)[0] == 1;
  const double* given = nullptr;
  if (member != R_NilValue && !keep_member) {
    SEXP mdim = Rf_getAttrib(member, R_DimSymbol);
    if (kind == Sums::estep || TYPEOF(member) != REALSXP || TYPEOF(mdim) != INTSXP ||
        XLENGTH(mdim) != 2 || INTEGER(mdim)[0] != in.n || INTEGER(mdim)[1] != k)
      Rf_error("member: must be NULL, TRUE with \"estep\", or the nrow(x) x k memberships "
               "with \"moments\" and \"trial\"");
    given = REAL(member);
  }
  // The largest variance of every grid block, kept with the memberships
  // (their attribute "vmax"), so that a sweep on kept memberships does not
  // read the variances once more for it.
  const int nblocks = (in.n + block_rows - 1) / block_rows;
  const double* given_vmax = nullptr;
  if (given != nullptr) {
    SEXP gv = Rf_getAttrib(member, Rf_install("vmax"));
    if (TYPEOF(gv) == REALSXP && XLENGTH(gv) == nblocks) given_vmax = REAL(gv);
  }
  int nthreads = 1;
#ifdef _OPENMP
  nthreads = std::max(1, std::min(fork_safe_threads(nthreads_wanted), nblocks));
#endif
  const std::size_t len = req.len;
  const std::size_t per_thread = req.zlen + req.elen + req.slen;
  SEXP scr = protect_counted(
      Rf_allocVector(REALSXP, static_cast<R_xlen_t>(nthreads * per_thread)), &nprot);
  SEXP out = logdens ? Rf_allocVector(REALSXP, in.n)
             : membership
                 ? Rf_allocMatrix(REALSXP, in.n, k)
                 : Rf_allocMatrix(REALSXP, static_cast<int>(len), nblocks);
  protect_counted(out, &nprot);
  SEXP zout = R_NilValue;
  double* zvmax = nullptr;
  if (keep_member) {
    zout = protect_counted(Rf_allocMatrix(REALSXP, in.n, k), &nprot);
    SEXP zv = Rf_allocVector(REALSXP, nblocks);
    Rf_setAttrib(zout, Rf_install("vmax"), zv);
    zvmax = REAL(zv);
    Rf_setAttrib(out, Rf_install("membership"), zout);
  }
  if (!membership)
    std::fill(REAL(out), REAL(out) + len * static_cast<std::size_t>(nblocks), 0.0);
  double* const outp = REAL(out);
  double* const zoutp = keep_member ? REAL(zout) : nullptr;
  double* const scrp = REAL(scr);
  const int p = in.p;
  // Each block writes its own column of sums (or its own rows), so the
  // results are the same for any number of threads.  No R call inside.
#ifdef _OPENMP
#pragma omp parallel for num_threads(nthreads) schedule(static) if (nthreads > 1)
#endif
  for (int b = 0; b < nblocks; ++b) {
    int t = 0;
#ifdef _OPENMP
    t = omp_get_thread_num();
#endif
    double* zbuf = scrp + static_cast<std::size_t>(t) * per_thread;
    const int i0 = b * block_rows;
    BlockView bv = grid_view(in.x, in.v, in.n, i0, p, in.v0, in.missing);
    bv.S = in.S == nullptr ? nullptr : in.S + i0;
    bv.vmax = given_vmax != nullptr ? given_vmax[b] : block_vmax(bv);
    if (zvmax != nullptr) zvmax[b] = bv.vmax;
    double* part = membership ? nullptr : outp + len * static_cast<std::size_t>(b);
    if (logdens) bv.rowll = outp + i0;
    double* z = membership && !logdens ? outp + i0 : keep_member ? zoutp + i0 : zbuf;
    std::size_t ldz = (membership && !logdens) || keep_member
                          ? static_cast<std::size_t>(in.n)
                          : static_cast<std::size_t>(block_rows);
    if (given != nullptr) {
      z = const_cast<double*>(given) + i0;
      ldz = static_cast<std::size_t>(in.n);
    }
    grid_block_sums(bv, req, z, ldz, given != nullptr, part, zbuf + req.zlen,
                    zbuf + req.zlen + req.elen);
  }
  UNPROTECT(nprot);
  return out;
}

extern "C" SEXP rivulet_worker_sums_c(SEXP model, SEXP blocks, SEXP params, SEXP what,
                                      SEXP member, SEXP threads, SEXP scratch) {
  using namespace rivulet;
  int nprot = 0;
  EngineInput in;
  in.model = read_model(model);
  if (TYPEOF(params) != VECSXP) Rf_error("params: must be a list");
  if (TYPEOF(blocks) != VECSXP || XLENGTH(blocks) < 1)
    Rf_error("blocks: must be a list of one or more list(x, var)");
  const int nb = static_cast<int>(XLENGTH(blocks));
  // The blocks: their rows (checked when they were read), each its own
  // matrices; all of the same columns and the same form of variances.
  WorkerBlock* wb = reinterpret_cast<WorkerBlock*>(
      R_alloc(static_cast<std::size_t>(nb), sizeof(WorkerBlock)));
  SEXP yes = protect_counted(Rf_ScalarLogical(1), &nprot);
  int ngrid = 0;
  bool scalar_var = false;
  for (int i = 0; i < nb; ++i) {
    SEXP d = VECTOR_ELT(blocks, i);
    if (TYPEOF(d) != VECSXP) Rf_error("blocks: must be a list of one or more list(x, var)");
    EngineInput bi;
    if (!read_checked_data(list_elt(d, "x"), list_elt(d, "var"), yes, &bi, &nprot))
      Rf_error("blocks: block %d has variances that are neither one number nor one per "
               "element", i + 1);
    if (i == 0) {
      in.p = bi.p;
      scalar_var = bi.scalar_var;
    } else if (bi.p != in.p || bi.scalar_var != scalar_var) {
      Rf_error("blocks: block %d differs from the first in its columns or in the form of "
               "its variances", i + 1);
    }
    wb[i].x = bi.x;
    wb[i].v = bi.v;
    wb[i].v0 = bi.v0;
    wb[i].m = bi.n;
    wb[i].first = ngrid;
    ngrid += (bi.n + block_rows - 1) / block_rows;
  }
  in.scalar_var = scalar_var;
  in.missing = false;
  [[maybe_unused]] const int nthreads_wanted = read_threads(threads);
  SweepRequest req;
  read_sweep_request(what, params, false, &in, &req, &nprot);
  const int k = req.par.k;
  // member: NULL, or one element per block: NULL (its memberships are
  // made), or its rows x k memberships with the attribute "vmax" (the
  // largest variance of each of its grid blocks), which "estep" writes (the
  // caller's buffer, reused from sweep to sweep) and "moments" and "trial"
  // read (kept from the membership step at the same parameters).
  if (member != R_NilValue && (TYPEOF(member) != VECSXP || XLENGTH(member) != nb))
    Rf_error("member: must be NULL or a list with one element per block");
  SEXP vmax_sym = Rf_install("vmax");
  for (int i = 0; i < nb; ++i) {
    wb[i].z = nullptr;
    wb[i].vmax = nullptr;
    SEXP zi = member == R_NilValue ? R_NilValue : VECTOR_ELT(member, i);
    if (zi == R_NilValue) continue;
    SEXP mdim = Rf_getAttrib(zi, R_DimSymbol);
    SEXP gv = Rf_getAttrib(zi, vmax_sym);
    const int nbg = (wb[i].m + block_rows - 1) / block_rows;
    if (TYPEOF(zi) != REALSXP || TYPEOF(mdim) != INTSXP || XLENGTH(mdim) != 2 ||
        INTEGER(mdim)[0] != wb[i].m || INTEGER(mdim)[1] != k || TYPEOF(gv) != REALSXP ||
        XLENGTH(gv) != nbg)
      Rf_error("member: element %d must be NULL or the block's rows x k memberships with "
               "the largest variance of each grid block as attribute \"vmax\"", i + 1);
    wb[i].z = REAL(zi);
    wb[i].vmax = REAL(gv);
  }
  const bool write_z = req.kind == Sums::estep;
  // The grid blocks of all blocks in order, taken by the threads in groups
  // of at most worker_slot_budget doubles of sums; the sums of a group's
  // grid blocks are added to those of their block in grid order (from
  // zeros), as the engine adds them.
  int* gb = reinterpret_cast<int*>(R_alloc(static_cast<std::size_t>(ngrid), sizeof(int)));
  for (int i = 0; i < nb; ++i) {
    const int nbg = (wb[i].m + block_rows - 1) / block_rows;
    for (int j = 0; j < nbg; ++j) gb[wb[i].first + j] = i;
  }
  int nthreads = 1;
#ifdef _OPENMP
  nthreads = std::max(1, std::min(fork_safe_threads(nthreads_wanted), ngrid));
#endif
  const std::size_t len = req.len;
  const int group = static_cast<int>(std::min<std::size_t>(
      static_cast<std::size_t>(ngrid),
      std::max<std::size_t>(static_cast<std::size_t>(blocks_per_run) * nthreads,
                            worker_slot_budget / std::max<std::size_t>(len, 1))));
  const std::size_t per_thread = req.zlen + req.elen + req.slen + req.klen;
  // The scratch: the caller's (a double vector kept from call to call, so
  // that a sweep allocates nothing of its size) when it is long enough.
  const R_xlen_t need =
      static_cast<R_xlen_t>(nthreads * per_thread + static_cast<std::size_t>(group) * len);
  const bool own = TYPEOF(scratch) != REALSXP || XLENGTH(scratch) < need;
  SEXP scr = own ? protect_counted(Rf_allocVector(REALSXP, need), &nprot) : scratch;
  SEXP out = protect_counted(Rf_allocVector(VECSXP, nb), &nprot);
  double** outp = reinterpret_cast<double**>(
      R_alloc(static_cast<std::size_t>(nb), sizeof(double*)));
  for (int i = 0; i < nb; ++i) {
    SEXP o = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(len));
    SET_VECTOR_ELT(out, i, o);
    outp[i] = REAL(o);
    std::fill(outp[i], outp[i] + len, 0.0);
  }
  double* const scrp = REAL(scr);
  double* const slots = scrp + nthreads * per_thread;
  const std::size_t lines = (len + 7) / 8;
  const int p = in.p;
  // No R call inside; every element of a block's sums is added in grid
  // order whatever the number of threads.
  for (int g0 = 0; g0 < ngrid; g0 += group) {
    const int ng = std::min(group, ngrid - g0);
#ifdef _OPENMP
#pragma omp parallel num_threads(nthreads) if (nthreads > 1)
#endif
    {
      int t = 0, team = 1;
#ifdef _OPENMP
      t = omp_get_thread_num();
      team = omp_get_num_threads();
#endif
      double* zbuf = scrp + static_cast<std::size_t>(t) * per_thread;
#ifdef _OPENMP
#pragma omp for schedule(dynamic, blocks_per_run)
#endif
      for (int c = 0; c < ng; ++c) {
        const int g = g0 + c;
        const WorkerBlock& w = wb[gb[g]];
        const int j = g - w.first;
        const int i0 = j * block_rows;
        BlockView bv = grid_view(w.x, w.v, w.m, i0, p, w.v0, in.missing);
        // The next grid block's rows, when this thread takes it next and
        // it is of the same block.
        if (c + 1 < ng && gb[g + 1] == gb[g] &&
            (nthreads == 1 || (c + 1) % blocks_per_run != 0))
          bv.next = std::min(w.m - i0 - block_rows, block_rows);
        const bool given = w.z != nullptr && !write_z;
        bv.vmax = given ? w.vmax[j] : block_vmax(bv);
        if (w.z != nullptr && write_z) w.vmax[j] = bv.vmax;
        double* z = w.z != nullptr ? w.z + i0 : zbuf;
        const std::size_t ldz = w.z != nullptr ? static_cast<std::size_t>(w.m)
                                               : static_cast<std::size_t>(block_rows);
        double* part = slots + static_cast<std::size_t>(c) * len;
        std::fill(part, part + len, 0.0);
        double* ebuf = zbuf + req.zlen;
        double* sbuf = ebuf + req.elen;
        grid_block_sums(bv, req, z, ldz, given, part, ebuf, sbuf,
                        req.klen == 0 ? nullptr : sbuf + req.slen);
      }
      // Each thread of the team adds a contiguous share of the elements.
      const std::size_t share = 8 * ((lines + team - 1) / team);
      const std::size_t e0 = std::min(len, share * static_cast<std::size_t>(t));
      const std::size_t e1 = std::min(len, e0 + share);
      for (int c = 0; c < ng && e0 < e1; ++c) {
        const double* slot = slots + static_cast<std::size_t>(c) * len;
        double* o = outp[gb[g0 + c]];
        for (std::size_t e = e0; e < e1; ++e) o[e] += slot[e];
      }
    }
  }
  // The length of the membership step's part of the fused sums, and the
  // scratch the call needed when the caller's was too short.
  if (req.with_trial)
    Rf_setAttrib(out, Rf_install("estep"), Rf_ScalarInteger(static_cast<int>(req.elen)));
  if (own) Rf_setAttrib(out, Rf_install("scratch"), Rf_ScalarReal(static_cast<double>(need)));
  UNPROTECT(nprot);
  return out;
}

extern "C" SEXP rivulet_model_info_c(SEXP model, SEXP k, SEXP p) {
  const rivulet::Model* m = rivulet::read_model(model);
  const int nk = Rf_asInteger(k), np = Rf_asInteger(p);
  if (nk == NA_INTEGER || np == NA_INTEGER || nk < 1 || np < 1)
    Rf_error("k, p: must be whole numbers >= 1");
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));
  SET_VECTOR_ELT(out, 4, Rf_mkString(m->family == rivulet::Family::full ? "full" : "diagonal"));
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal(rivulet::model_df(*m, nk, np)));
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(m->nvar(nk, np)));
  SEXP map = Rf_allocMatrix(INTSXP, nk, np);
  SET_VECTOR_ELT(out, 2, map);
  for (int j = 0; j < nk; ++j)
    for (int c = 0; c < np; ++c)
      INTEGER(map)[static_cast<std::size_t>(j) + static_cast<std::size_t>(c) * nk] =
          m->param(j, c, nk, np) + 1;
  SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(m->spherical ? 1 : 0));
  SEXP nms = PROTECT(Rf_allocVector(STRSXP, 5));
  SET_STRING_ELT(nms, 4, Rf_mkChar("family"));
  SET_STRING_ELT(nms, 0, Rf_mkChar("df"));
  SET_STRING_ELT(nms, 1, Rf_mkChar("nvar"));
  SET_STRING_ELT(nms, 2, Rf_mkChar("param"));
  SET_STRING_ELT(nms, 3, Rf_mkChar("spherical"));
  Rf_setAttrib(out, R_NamesSymbol, nms);
  UNPROTECT(2);
  return out;
}

extern "C" SEXP rivulet_degeneracy_c(SEXP model, SEXP member, SEXP var, SEXP sigma2,
                                     SEXP ncol) {
  using namespace rivulet;
  const Model* m = read_model(model);
  SEXP dim = Rf_getAttrib(member, R_DimSymbol);
  if (TYPEOF(member) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
    Rf_error("membership: must be a double matrix");
  const int n = INTEGER(dim)[0], k = INTEGER(dim)[1];
  if (TYPEOF(var) != REALSXP) Rf_error("var: must be double");
  const bool scalar = XLENGTH(var) == 1;
  const int pp = Rf_asInteger(ncol);
  if (pp == NA_INTEGER || pp < 1) Rf_error("ncol: must be a whole number >= 1");
  const R_xlen_t np = static_cast<R_xlen_t>(n) * pp;
  const bool cov = !scalar && pp > 1 && XLENGTH(var) == np * pp;
  if (!scalar && !cov && XLENGTH(var) != np)
    Rf_error("var: must be one number, n x p, or n x p x p");
  if (cov && m->family != Family::full)
    Rf_error("var: error covariance matrices serve the full models only");
  int nprot = 0;
  sigma2 = protect_counted(Rf_coerceVector(sigma2, REALSXP), &nprot);
  if (XLENGTH(sigma2) != m->nvar(k, pp))
    Rf_error("sigma2: must have the model's %d variance parameters", m->nvar(k, pp));
  const R_xlen_t eig = 5 * static_cast<R_xlen_t>(pp) * pp + 2 * pp;
  SEXP work = protect_counted(Rf_allocVector(REALSXP, 2 * static_cast<R_xlen_t>(n) + eig), &nprot);
  SEXP flag = protect_counted(Rf_allocVector(INTSXP, k), &nprot);
  // With error covariance matrices, their diagonal stands for the variances.
  const double* v = REAL(var);
  if (cov) {
    SEXP d = protect_counted(Rf_allocVector(REALSXP, np), &nprot);
    for (R_xlen_t i = 0; i < n; ++i)
      for (int c = 0; c < pp; ++c)
        REAL(d)[i + c * static_cast<R_xlen_t>(n)] = v[i + c * static_cast<R_xlen_t>(n) + c * np];
    v = REAL(d);
  }
  degenerate_clusters(*m, n, pp, k, REAL(member), v, scalar, cov ? REAL(var) : nullptr,
                      REAL(sigma2), REAL(work), REAL(work) + n, REAL(work) + 2 * n,
                      INTEGER(flag));
  UNPROTECT(nprot);
  return flag;
}
