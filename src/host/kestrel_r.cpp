// kestrel() for R: the .Call entry point.
//
// The outer frame reads the arguments (which the R wrapper has checked and
// brought to their full lengths), allocates the result objects and, at the
// end, raises the error of a failed run or resumes an R error that came out
// of a user function; the inner frame is run_kestrel (kestrel_problem.h).
// Why the two frames: see r_guard.h.
#include <Rinternals.h>

#include <cmath>
#include <cstring>

#include "host/entry_points.h"
#include "host/entry_support.h"
#include "host/kestrel_problem.h"
#include "optimizer/framework/kestrel_state.h"

namespace rivulet {
namespace {

// A double vector argument of the given length (the R wrapper has recycled
// it); anything else is an internal error.
const double* real_arg(SEXP x, R_xlen_t len, const char* what) {
  // The type is tested first, so the length is read only for a double vector. An integer vector is
  // refused rather than converted. Rf_error does not return, so REAL below sees only a vector that
  // passed both tests.
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != len)
    Rf_error("internal: '%s' must be a double vector of length %lld", what,
             static_cast<long long>(len));
  return REAL(x);
}

// The element of list named name.  The R wrapper hands the lists over in a
// fixed order, so the position found last time for this name (hint) is
// tried first.
SEXP list_elt(SEXP list, const char* name, int* hint = nullptr) {
  // The list must carry names, because they are compared by position with the entry asked for.
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  const R_xlen_t len = XLENGTH(list);
  // The remembered position is only a guess. It is checked against this list's length and the name
  // is compared again, so a list in another order costs a scan but cannot yield the wrong element.
  if (hint && *hint >= 0 && *hint < len && std::strcmp(CHAR(STRING_ELT(names, *hint)), name) == 0)
    return VECTOR_ELT(list, *hint);
  // The scan takes the first match, so with duplicate names the earlier entry wins.
  for (R_xlen_t i = 0; i < len; ++i)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) {
      if (hint) *hint = static_cast<int>(i);
      return VECTOR_ELT(list, i);
    }
  Rf_error("internal: control entry '%s' is missing", name);
  // Rf_error jumps out, so this return is not reached; it only gives the function a value on its
  // last path.
  return R_NilValue;
}

// The readers of the kinds of kestrel_controls.h: one value of the kind,
// within the row's range (the R wrapper has checked it; anything else is an
// internal error).
void out_of_range(const char* name) {
  // The jump out of Rf_error means that a reader calling this does not go on to return the bad
  // value.
  Rf_error("internal: control entry '%s' is out of its range", name);
}

double control_real(SEXP control, const char* name, double lo, double hi, int* hint) {
  SEXP v = list_elt(control, name, hint);
  if (TYPEOF(v) != REALSXP || XLENGTH(v) != 1)
    Rf_error("internal: control entry '%s' must be one double", name);
  const double x = REAL(v)[0];
  // The test is written as a negated conjunction so that NaN and NA, for which both comparisons
  // are false, are refused too. Both ends of the range are allowed.
  if (!(x >= lo && x <= hi)) out_of_range(name);
  return x;
}

int control_whole(SEXP control, const char* name, double lo, double hi, int* hint) {
  SEXP v = list_elt(control, name, hint);
  // NA_INTEGER is stored as the smallest int, so without its own test it would enter the range
  // check as an ordinary negative number.
  if (TYPEOF(v) != INTSXP || XLENGTH(v) != 1 || INTEGER(v)[0] == NA_INTEGER)
    Rf_error("internal: control entry '%s' must be one integer", name);
  const int x = INTEGER(v)[0];
  // The int is compared as a double, which holds every 32-bit int exactly, so no rounding occurs
  // at the ends of the range.
  if (!(x >= lo && x <= hi)) out_of_range(name);
  return x;
}

// The two unnamed range parameters keep the signature equal to that of the other readers, since
// the reading macro calls all kinds with the same arguments.
int control_flag(SEXP control, const char* name, double, double, int* hint) {
  SEXP v = list_elt(control, name, hint);
  if (TYPEOF(v) != LGLSXP || XLENGTH(v) != 1 || LOGICAL(v)[0] == NA_LOGICAL)
    Rf_error("internal: control entry '%s' must be TRUE or FALSE", name);
  return LOGICAL(v)[0] ? 1 : 0;
}

// A string translated to UTF-8, valid for the length of the call.
const char* control_text(SEXP control, const char* name, double, double, int* hint) {
  SEXP v = list_elt(control, name, hint);
  if (TYPEOF(v) != STRSXP || XLENGTH(v) != 1 || STRING_ELT(v, 0) == NA_STRING)
    Rf_error("internal: control entry '%s' must be one string", name);
  return Rf_translateCharUTF8(STRING_ELT(v, 0));
}

bool is_function_or_null(SEXP f) { return Rf_isNull(f) || Rf_isFunction(f); }

// The result list: its names, in order, with their types and lengths
// (resolved when the sizes are known).  The positions below name the rows.
enum Result {
  // The order is shared by three places: this enum, result_rows and the lengths array in the entry
  // point. A new result needs a row at the same position in each, and r_count must stay last
  // because it serves as the number of rows.
  r_par, r_value, r_code, r_iterations, r_counts, r_u, r_lagrangian, r_value_known,
  r_stop, r_stop_function, r_stop_variable, r_stop_analytic, r_stop_point, r_hessian,
  r_hessian_ok, r_optimizer_message, r_scale_x, r_scale_f, r_scale_con, r_kkt,
  r_con_final, r_viol, r_worst, r_feasible, r_restarts, r_ws_bounds, r_count
};
struct ResultRow {
  const char* name;
  SEXPTYPE type;
};
// The array is sized by r_count: a row too many does not compile, while a row too few would leave
// a null name that the loop making the names would read.
const ResultRow result_rows[r_count] = {
    {"par", REALSXP},          {"value", REALSXP},        {"code", INTSXP},
    {"iterations", INTSXP},    {"counts", INTSXP},        {"u", REALSXP},
    {"lagrangian_norm", REALSXP}, {"value_known", LGLSXP}, {"stop", INTSXP},
    {"stop_function", INTSXP}, {"stop_variable", INTSXP}, {"stop_analytic", LGLSXP},
    {"stop_point", REALSXP},   {"hessian", REALSXP},      {"hessian_ok", LGLSXP},
    {"optimizer_message", STRSXP}, {"xsc", REALSXP},       {"fnscale", REALSXP},
    {"consc", REALSXP},        {"kkt", REALSXP},          {"con_final", REALSXP},
    {"viol", REALSXP},         {"worst", INTSXP},         {"feasible", LGLSXP},
    {"restarts", INTSXP},      {"ws_bounds", REALSXP}};

// An optional double vector of the given length: NULL gives null.
const double* optional_real(SEXP x, R_xlen_t len, const char* what) {
  // Null is a meaningful value to the caller: for the scale factors it says that they are to be
  // measured.
  if (Rf_isNull(x)) return nullptr;
  return real_arg(x, len, what);
}

}  // namespace
}  // namespace rivulet

// The call checks its arguments, allocates every result vector, gives each a defined starting
// value, runs the optimizer, and then assembles the result. It returns a list of three: the result
// object, the raw list of all outputs, and a flag telling whether the result object is already
// complete.
extern "C" SEXP rivulet_kestrel_c(SEXP par, SEXP fn, SEXP gr, SEXP con,
                                  SEXP con_jac, SEXP bounds, SEXP amat,
                                  SEXP control) {
  using namespace rivulet;
  // Counts the protections made through protect_counted, so that a single UNPROTECT at the end
  // releases them all. On an R error, R restores its protection stack itself.
  int nprot = 0;
  KestrelInputs in;

  // The upper limit on the length also makes the narrowing to int below lossless.
  if (TYPEOF(par) != REALSXP || XLENGTH(par) < 1 || XLENGTH(par) > 1000000)
    Rf_error("internal: 'par' must be a double vector of 1 to 1e6 elements");
  const int n = static_cast<int>(XLENGTH(par));
  if (!Rf_isFunction(fn)) Rf_error("internal: 'fn' must be a function");
  if (!is_function_or_null(gr) || !is_function_or_null(con) || !is_function_or_null(con_jac))
    Rf_error("internal: 'gr', 'con' and 'con_jac' must be functions or NULL");
  if (TYPEOF(bounds) != VECSXP || TYPEOF(control) != VECSXP)
    Rf_error("internal: 'bounds' and 'control' must be lists");

  int nlin = 0;
  // Without a matrix nlin stays 0 and in.amat stays null. The number of linear constraints comes
  // from the matrix's rows, and the lengths of lin_lower and lin_upper are later checked against
  // it.
  if (!Rf_isNull(amat)) {
    SEXP dim = Rf_getAttrib(amat, R_DimSymbol);
    if (TYPEOF(amat) != REALSXP || Rf_isNull(dim) || XLENGTH(dim) != 2 ||
        INTEGER(dim)[1] != n)
      Rf_error("internal: 'A' must be a double matrix with one column per parameter");
    nlin = INTEGER(dim)[0];
    in.amat = REAL(amat);
  }
  SEXP con_lower = list_elt(bounds, "con_lower");
  // The number of nonlinear constraints is taken from the length of their lower bounds; con is not
  // called to find it. When con is NULL the count is 0, and the checks below then demand that
  // con_lower and con_upper be empty double vectors.
  const int nonlin = Rf_isNull(con) ? 0 : static_cast<int>(XLENGTH(con_lower));
  if (nonlin == 0 && !Rf_isNull(con))
    Rf_error("internal: nonlinear constraints need their bounds");

  in.n = n;
  in.nlin = nlin;
  in.nonlin = nonlin;
  in.par = REAL(par);
  in.par_names = Rf_getAttrib(par, R_NamesSymbol);
  in.fn = fn;
  in.gr = gr;
  in.con = con;
  // A Jacobian given without nonlinear constraints is dropped here.
  in.jac = nonlin > 0 ? con_jac : R_NilValue;
  in.lower = real_arg(list_elt(bounds, "lower"), n, "lower");
  in.upper = real_arg(list_elt(bounds, "upper"), n, "upper");
  in.lin_lower = real_arg(list_elt(bounds, "lin_lower"), nlin, "lin_lower");
  in.lin_upper = real_arg(list_elt(bounds, "lin_upper"), nlin, "lin_upper");
  in.con_lower = real_arg(con_lower, nonlin, "con_lower");
  in.con_upper = real_arg(list_elt(bounds, "con_upper"), nonlin, "con_upper");
  in.con0 = nonlin > 0 ? optional_real(list_elt(bounds, "con0"), nonlin, "con0") : nullptr;

// Each expansion has its own block and therefore its own static hint, which remembers that row's
// position from one call to the next. The kind is pasted into the reader's name: a row of kind
// real calls control_real. The row's stage is not used here.
#define RIVULET_KESTREL_READ(rname, member, kind, lo, hi, stage) \
  {                                                             \
    static int hint = -1;                                       \
    in.ctl.member = control_##kind(control, #rname, lo, hi, &hint); \
  }
  // One read per row of the table, so every row needs an entry of its name in the control list;
  // list_elt raises an error for one that is absent.
  KESTREL_CONTROLS(RIVULET_KESTREL_READ)
#undef RIVULET_KESTREL_READ
  in.xsc = optional_real(list_elt(control, "xsc"), n, "xsc");
  in.consc = nlin + nonlin > 0 ? optional_real(list_elt(control, "consc"), nlin + nonlin, "consc")
                               : nullptr;
  // NULL leaves fnscale_given false and the factor at 1. A negative value is accepted and turns
  // the problem into a maximisation: with -2 the optimizer minimises -f/2. Zero is refused because
  // f is divided by the factor.
  SEXP fnscale = list_elt(control, "fnscale");
  if (!Rf_isNull(fnscale)) {
    in.fnscale_given = true;
    in.fnscale = real_arg(fnscale, 1, "fnscale")[0];
    if (!std::isfinite(in.fnscale) || in.fnscale == 0)
      Rf_error("internal: invalid control values");
  }
  // The range checks of the readers include their end points, so strict positivity is tested
  // separately here.
  if (!(in.ctl.taubnd > 0) || !(in.ctl.tau0 > 0) || !(in.ctl.del0 > 0) ||
      !(in.ctl.unbounded > 0))
    Rf_error("internal: invalid control values");
  // The pointer is part of the loop condition, so factors left to be measured (null) skip the
  // check.
  for (int i = 0; in.xsc && i < n; ++i)
    if (!(in.xsc[i] > 0) || !std::isfinite(in.xsc[i]))
      Rf_error("internal: scale factors must be positive and finite");
  for (int i = 0; in.consc && i < nlin + nonlin; ++i)
    if (!(in.consc[i] > 0) || !std::isfinite(in.consc[i]))
      Rf_error("internal: scale factors must be positive and finite");

  // A problem whose dense matrices would not fit into memory is refused
  // before anything is allocated, with the size it needs.
  char too_big[rivulet::message_capacity];
  // The text in too_big is passed through a "%s" format, so a percent sign in it is not read as a
  // conversion.
  if (rivulet::Optimizer::exceeds_memory(n, nlin, nonlin, in.ctl.iterma, in.ctl.nstep,
                                         too_big, sizeof too_big))
    Rf_error("%s", too_big);

  const R_xlen_t nres = static_cast<R_xlen_t>(n) + nlin + nonlin;
  // The sizes are widened before they are multiplied: n = 50000 gives 2500000000 Hessian elements,
  // more than an int can hold.
  const R_xlen_t nn = static_cast<R_xlen_t>(n);
  const R_xlen_t ncon = static_cast<R_xlen_t>(nlin) + nonlin;
  // In the order of the Result enum. The Hessian has length 0 when it was not asked for, so its
  // row stays in the list without taking n*n doubles.
  const R_xlen_t lengths[r_count] = {nn, 1, 1, 1, 4, 2 * nres, 1, 1, 1, 1, 1, 1, nn,
                                     in.ctl.hessian ? nn * nn : 0, 1, 1, nn, 1, ncon, 3,
                                     nonlin, 3, 1, 1, 1, 3};
  SEXP list = protect_counted(Rf_allocVector(VECSXP, r_count), &nprot);
  // Each new vector is stored in the protected list before the next allocation, so it needs no
  // protection of its own. The numeric vectors are uninitialised at this point and are filled
  // further down.
  for (int i = 0; i < r_count; ++i)
    SET_VECTOR_ELT(list, i, Rf_allocVector(result_rows[i].type, lengths[i]));
  // The names (made once per session and kept): of the list, of the
  // counts, of the first-order test's parts and of the working-set figures.
  static SEXP names_kept = R_NilValue;
  // names_kept is set only once everything has been built, so an allocation error on the way
  // leaves it at R_NilValue and the next call starts afresh.
  if (names_kept == R_NilValue) {
    // The slots are used by number below: 0 the raw list, 1 counts, 2 kkt, 3 ws_bounds, 4 the two
    // sides, 5 the result object, 6 the flags of measured factors, 7 the scaling list, 8 the
    // class.
    SEXP keep = PROTECT(Rf_allocVector(VECSXP, 9));
    SEXP nms = Rf_allocVector(STRSXP, r_count);
    SET_VECTOR_ELT(keep, 0, nms);
    for (int i = 0; i < r_count; ++i) SET_STRING_ELT(nms, i, Rf_mkChar(result_rows[i].name));
    const char* cn[4] = {"fn", "gr", "con", "con_jac"};
    SEXP v = Rf_allocVector(STRSXP, 4);
    SET_VECTOR_ELT(keep, 1, v);
    for (int i = 0; i < 4; ++i) SET_STRING_ELT(v, i, Rf_mkChar(cn[i]));
    const char* kn[3] = {"stationarity", "sign", "complementarity"};
    SEXP w = Rf_allocVector(STRSXP, 3);
    SET_VECTOR_ELT(keep, 2, w);
    for (int i = 0; i < 3; ++i) SET_STRING_ELT(w, i, Rf_mkChar(kn[i]));
    const char* bn[3] = {"max", "mean", "full_qp_iterations"};
    SEXP b = Rf_allocVector(STRSXP, 3);
    SET_VECTOR_ELT(keep, 3, b);
    for (int i = 0; i < 3; ++i) SET_STRING_ELT(b, i, Rf_mkChar(bn[i]));
    SEXP sides = Rf_allocVector(STRSXP, 2);
    SET_VECTOR_ELT(keep, 4, sides);
    SET_STRING_ELT(sides, 0, Rf_mkChar("lower"));
    SET_STRING_ELT(sides, 1, Rf_mkChar("upper"));
    // These names go by position with the elements 0 to 18 of res set at the end; a change in one
    // place needs the same change in the other.
    const char* rn[19] = {"par", "value", "convergence", "code", "success", "status", "message",
                          "optimizer_message", "iterations", "counts", "multipliers",
                          "constraints", "lagrangian_norm", "violation", "feasible", "kkt",
                          "scaling", "restarts", "working_set_bounds"};
    SEXP resn = Rf_allocVector(STRSXP, 19);
    SET_VECTOR_ELT(keep, 5, resn);
    for (int i = 0; i < 19; ++i) SET_STRING_ELT(resn, i, Rf_mkChar(rn[i]));
    const char* mn[3] = {"xsc", "fnscale", "consc"};
    SEXP mnv = Rf_allocVector(STRSXP, 3);
    SET_VECTOR_ELT(keep, 6, mnv);
    for (int i = 0; i < 3; ++i) SET_STRING_ELT(mnv, i, Rf_mkChar(mn[i]));
    const char* sn[4] = {"xsc", "fnscale", "consc", "measured"};
    SEXP snv = Rf_allocVector(STRSXP, 4);
    SET_VECTOR_ELT(keep, 7, snv);
    for (int i = 0; i < 4; ++i) SET_STRING_ELT(snv, i, Rf_mkChar(sn[i]));
    SET_VECTOR_ELT(keep, 8, Rf_mkString("kestrel"));
    // The object is preserved before its protection is dropped, so there is no moment at which the
    // garbage collector could take it.
    R_PreserveObject(keep);
    names_kept = keep;
    UNPROTECT(1);
  }
  Rf_setAttrib(list, R_NamesSymbol, VECTOR_ELT(names_kept, 0));
  Rf_setAttrib(VECTOR_ELT(list, r_counts), R_NamesSymbol, VECTOR_ELT(names_kept, 1));
  Rf_setAttrib(VECTOR_ELT(list, r_kkt), R_NamesSymbol, VECTOR_ELT(names_kept, 2));
  Rf_setAttrib(VECTOR_ELT(list, r_ws_bounds), R_NamesSymbol, VECTOR_ELT(names_kept, 3));
  // The multipliers: an nres x 2 matrix with the restrictions' labels.
  {
    SEXP u = VECTOR_ELT(list, r_u);
    SEXP dim = protect_counted(Rf_allocVector(INTSXP, 2), &nprot);
    INTEGER(dim)[0] = static_cast<int>(nres);
    INTEGER(dim)[1] = 2;
    // The dimensions have to be set before the dimnames, because R accepts dimnames only on an
    // array. With n = 2, one linear and no nonlinear constraint, nres is 3: u[0] to u[2] are the
    // lower sides and u[3] to u[5] the upper ones.
    Rf_setAttrib(u, R_DimSymbol, dim);
    SEXP labels = list_elt(bounds, "labels");
    // The labels run over the variables first and then the constraints; the scaling part below
    // relies on this when it skips the first n.
    if (TYPEOF(labels) != STRSXP || XLENGTH(labels) != nres)
      Rf_error("internal: 'labels' must be a character vector with one label per restriction");
    SEXP dn = protect_counted(Rf_allocVector(VECSXP, 2), &nprot);
    SET_VECTOR_ELT(dn, 0, labels);
    SET_VECTOR_ELT(dn, 1, VECTOR_ELT(names_kept, 4));
    Rf_setAttrib(u, R_DimNamesSymbol, dn);
  }
  // Made and protected before the run, because run_kestrel and finish_outcome must be given the
  // same token for an interrupted R error to be resumed.
  SEXP token = protect_counted(R_MakeUnwindCont(), &nprot);
  // These turn a position into a raw data pointer, and the accessor must fit the type in
  // result_rows. The pointers stay valid because the list is protected and R does not move its
  // objects.
  auto dbl = [&](int r) { return REAL(VECTOR_ELT(list, r)); };
  auto itg = [&](int r) { return INTEGER(VECTOR_ELT(list, r)); };
  auto lgl = [&](int r) { return LOGICAL(VECTOR_ELT(list, r)); };

  // The fields are filled by position, so this order must follow the declaration of
  // KestrelOutputs. Several neighbours share a type, and a swap between them would compile.
  KestrelOutputs out{dbl(r_par),          dbl(r_value),         itg(r_code),
                     itg(r_iterations),   itg(r_counts),        dbl(r_u),
                     dbl(r_lagrangian),   lgl(r_value_known),   itg(r_stop),
                     itg(r_stop_function), itg(r_stop_variable), lgl(r_stop_analytic),
                     dbl(r_stop_point),   in.ctl.hessian ? dbl(r_hessian) : nullptr,
                     lgl(r_hessian_ok),   dbl(r_scale_x),       dbl(r_scale_f),
                     dbl(r_scale_con),    dbl(r_kkt),           dbl(r_con_final),
                     dbl(r_viol),         itg(r_worst),         lgl(r_feasible),
                     itg(r_restarts),     dbl(r_ws_bounds)};
  // Nothing is left undefined should the run end before the solution is
  // handed over.
  for (int i = 0; i < n; ++i) out.par[i] = in.par[i];
  *out.value = NA_REAL;
  *out.code = NA_INTEGER;
  *out.iterations = 0;
  for (int i = 0; i < 4; ++i) out.counts[i] = 0;
  for (R_xlen_t i = 0; i < 2 * nres; ++i) out.u[i] = 0;
  *out.lagrangian = NA_REAL;
  *out.fx_known = 0;
  *out.stop = stop_none;
  *out.stop_function = 0;
  *out.stop_variable = 0;
  *out.stop_analytic = 0;
  for (int i = 0; i < n; ++i) out.stop_point[i] = NA_REAL;
  // The bound is the allocated length, which is 0 when no Hessian was asked for, so the null
  // pointer is not dereferenced.
  for (R_xlen_t i = 0; i < lengths[r_hessian]; ++i) out.hessian[i] = NA_REAL;
  *out.hessian_ok = 0;
  // A factor of 1 means no scaling, which is what the result reports if the run ends before
  // factors are written.
  for (int i = 0; i < n; ++i) out.scale_x[i] = 1;
  *out.scale_f = 1;
  for (R_xlen_t i = 0; i < ncon; ++i) out.scale_con[i] = 1;
  for (int i = 0; i < 3; ++i) out.kkt[i] = NA_REAL;
  for (int i = 0; i < nonlin; ++i) out.con_final[i] = NA_REAL;
  for (int i = 0; i < 3; ++i) out.viol[i] = NA_REAL;
  *out.worst = 0;
  *out.feasible = 0;
  *out.restarts = 0;
  out.ws_bounds[0] = out.ws_bounds[1] = out.ws_bounds[2] = 0;

  char msg[message_capacity] = {0};
  char warn[message_capacity] = {0};
  // run_kestrel is evaluated as an argument, so msg is already filled when finish_outcome reads
  // it. The code below is reached only if finish_outcome returns.
  finish_outcome(run_kestrel(in, out, token, msg, warn), token, msg);
  if (warn[0] != '\0') Rf_warning("%s", warn);

  // The termination text as the optimizer's final report words it (NA when
  // the run ended without a code of the optimizer's).
  SET_STRING_ELT(VECTOR_ELT(list, r_optimizer_message), 0,
                 *out.code == NA_INTEGER
                     ? NA_STRING
                     : Rf_mkChar(Optimizer::termination_text(static_cast<float>(*out.code))));

  // The result object of kestrel() (R/kestrel.R completes it unless the run
  // is a plain success): the list above holds everything, and this one its
  // parts in the order and with the names of the result.
  bool finite_par = true;
  for (int i = 0; i < n; ++i) finite_par = finite_par && std::isfinite(out.par[i]);
  const int code = *out.code;
  bool bounded = nlin + nonlin > 0;
  // Any constraint settles the question; otherwise the scan stops at the first variable with a
  // bound inside plus or minus Optimizer::infinity. The answer selects one of two tables of
  // message texts.
  for (int i = 0; i < n && !bounded; ++i)
    bounded = in.lower[i] > -Optimizer::infinity || in.upper[i] < Optimizer::infinity;
  // The tolerance is looser than the optimizer's own by a factor of 100: an epsx of 1e-5 accepts
  // relative residuals up to 1e-3.
  const double eps = 100 * in.ctl.epsx;
  // The three parts start as NA, and comparisons with NaN are false, so a test that was not
  // carried out counts as failed.
  const bool kkt_ok = std::isfinite(out.kkt[0]) && out.kkt[0] <= eps && out.kkt[1] <= eps &&
                      out.kkt[2] <= eps;
  // A plain success: convergence 0 without anything for R to add.
  const bool fast = *out.stop == stop_none && finite_par && *out.fx_known && code != NA_INTEGER &&
                    code >= 0 && code <= 7 && *out.feasible && kkt_ok && !in.ctl.hessian &&
                    !in.ctl.files && in.ctl.trace == 0;
  SEXP texts = list_elt(control, "texts");
  SEXP res = protect_counted(Rf_allocVector(VECSXP, 19), &nprot);
  SEXP par_out = VECTOR_ELT(list, r_par);
  // par_out is the same object in the raw list and in the result, so both show the names.
  if (!Rf_isNull(in.par_names)) Rf_setAttrib(par_out, R_NamesSymbol, in.par_names);
  SET_VECTOR_ELT(res, 0, par_out);
  SET_VECTOR_ELT(res, 1, Rf_ScalarReal(*out.fx_known ? *out.value : NA_REAL));
  // NA here, and in the status fields that follow, marks a result that the R side still has to
  // complete.
  SET_VECTOR_ELT(res, 2, Rf_ScalarInteger(fast ? 0 : NA_INTEGER));
  SET_VECTOR_ELT(res, 3, VECTOR_ELT(list, r_code));
  SET_VECTOR_ELT(res, 4, Rf_ScalarLogical(fast ? 1 : NA_LOGICAL));
  // A plain success has a code from 0 to 7: 0 and 1 are reported as a solution, 2 to 7 as a
  // probable one.
  SET_VECTOR_ELT(res, 5, fast ? Rf_mkString(code <= 1 ? "solution" : "probable solution")
                              : Rf_ScalarString(NA_STRING));
  // The code indexes the text table directly. This branch is evaluated only when fast holds, which
  // limits the code to 0 to 7, so each table needs at least eight texts.
  SET_VECTOR_ELT(res, 6, fast ? Rf_ScalarString(STRING_ELT(VECTOR_ELT(texts, bounded ? 1 : 0), code))
                              : Rf_ScalarString(NA_STRING));
  SET_VECTOR_ELT(res, 7, VECTOR_ELT(list, r_optimizer_message));
  SET_VECTOR_ELT(res, 8, VECTOR_ELT(list, r_iterations));
  SET_VECTOR_ELT(res, 9, VECTOR_ELT(list, r_counts));
  SET_VECTOR_ELT(res, 10, VECTOR_ELT(list, r_u));
  // Without constraints, element 11 keeps the NULL with which R fills a new list.
  if (nlin + nonlin > 0) {
    // The two comparisons add up to the number of parts: three linear and no nonlinear constraints
    // give a list of length 1.
    SEXP cons = protect_counted(Rf_allocVector(VECSXP, (nlin > 0) + (nonlin > 0)), &nprot);
    SEXP cnames = protect_counted(Rf_allocVector(STRSXP, XLENGTH(cons)), &nprot);
    int at = 0;
    if (nlin > 0) {
      SEXP lin = Rf_allocVector(REALSXP, nlin);
      SET_VECTOR_ELT(cons, at, lin);
      for (int j = 0; j < nlin; ++j) {
        double v = 0;
        // Element (j, i) of the column-major matrix lies at j + i * nlin: with nlin = 2, row 1 and
        // column 2 are at 5. The index is computed in std::size_t so that the product cannot
        // overflow an int. The matrix is the caller's unscaled one, so the sum is in the problem's
        // units.
        for (int i = 0; i < n; ++i)
          v += in.amat[static_cast<std::size_t>(j) + static_cast<std::size_t>(i) *
                                                         static_cast<std::size_t>(nlin)] *
               out.par[i];
        REAL(lin)[j] = v;
      }
      SEXP lin_names = list_elt(bounds, "lin_names");
      if (!Rf_isNull(lin_names)) Rf_setAttrib(lin, R_NamesSymbol, lin_names);
      SET_STRING_ELT(cnames, at++, Rf_mkChar("linear"));
    }
    if (nonlin > 0) {
      // The index at is 1 if a linear part was stored before and 0 otherwise, so the parts leave
      // no gap.
      SET_VECTOR_ELT(cons, at, VECTOR_ELT(list, r_con_final));
      SET_STRING_ELT(cnames, at++, Rf_mkChar("nonlinear"));
    }
    Rf_setAttrib(cons, R_NamesSymbol, cnames);
    SET_VECTOR_ELT(res, 11, cons);
  }
  SET_VECTOR_ELT(res, 12, VECTOR_ELT(list, r_lagrangian));
  // Only the sum of the violations goes into the result object; the worst one, scaled and raw,
  // stays in the raw list.
  SET_VECTOR_ELT(res, 13, Rf_ScalarReal(out.viol[0]));
  SET_VECTOR_ELT(res, 14, VECTOR_ELT(list, r_feasible));
  SET_VECTOR_ELT(res, 15, VECTOR_ELT(list, r_kkt));
  {
    SEXP sc = protect_counted(Rf_allocVector(VECSXP, 4), &nprot);
    SEXP xs = VECTOR_ELT(list, r_scale_x);
    if (!Rf_isNull(in.par_names)) Rf_setAttrib(xs, R_NamesSymbol, in.par_names);
    SET_VECTOR_ELT(sc, 0, xs);
    SET_VECTOR_ELT(sc, 1, VECTOR_ELT(list, r_scale_f));
    if (nlin + nonlin > 0) {
      SEXP cs = VECTOR_ELT(list, r_scale_con);
      SEXP labels = list_elt(bounds, "labels");
      SEXP cl = protect_counted(Rf_allocVector(STRSXP, nlin + nonlin), &nprot);
      // The first n labels belong to the variables: with n = 3 the first constraint takes
      // labels[3].
      for (int j = 0; j < nlin + nonlin; ++j) SET_STRING_ELT(cl, j, STRING_ELT(labels, n + j));
      Rf_setAttrib(cs, R_NamesSymbol, cl);
      SET_VECTOR_ELT(sc, 2, cs);
    }
    SEXP measured = Rf_allocVector(LGLSXP, 3);
    SET_VECTOR_ELT(sc, 3, measured);
    // A null pointer means that the factors were not given. consc is not read when there are no
    // constraints, so its flag is then TRUE.
    LOGICAL(measured)[0] = in.xsc == nullptr;
    LOGICAL(measured)[1] = !in.fnscale_given;
    LOGICAL(measured)[2] = in.consc == nullptr;
    Rf_setAttrib(measured, R_NamesSymbol, VECTOR_ELT(names_kept, 6));
    Rf_setAttrib(sc, R_NamesSymbol, VECTOR_ELT(names_kept, 7));
    SET_VECTOR_ELT(res, 16, sc);
  }
  SET_VECTOR_ELT(res, 17, VECTOR_ELT(list, r_restarts));
  SET_VECTOR_ELT(res, 18, VECTOR_ELT(list, r_ws_bounds));
  Rf_setAttrib(res, R_NamesSymbol, VECTOR_ELT(names_kept, 5));
  // The class is set only on a complete result.
  if (fast) Rf_setAttrib(res, R_ClassSymbol, VECTOR_ELT(names_kept, 8));
  SEXP both = protect_counted(Rf_allocVector(VECSXP, 3), &nprot);
  SET_VECTOR_ELT(both, 0, res);
  SET_VECTOR_ELT(both, 1, list);
  SET_VECTOR_ELT(both, 2, Rf_ScalarLogical(fast ? 1 : 0));
  // Nothing is allocated between this line and the return, so the unprotected result cannot be
  // collected before R receives it.
  UNPROTECT(nprot);
  return both;
}
