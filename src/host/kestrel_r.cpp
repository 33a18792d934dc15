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
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != len)
    Rf_error("internal: '%s' must be a double vector of length %lld", what,
             static_cast<long long>(len));
  return REAL(x);
}

SEXP list_elt(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < XLENGTH(list); ++i)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  Rf_error("internal: control entry '%s' is missing", name);
  return R_NilValue;
}

// The readers of the kinds of kestrel_controls.h: one value of the kind,
// within the row's range (the R wrapper has checked it; anything else is an
// internal error).
void out_of_range(const char* name) {
  Rf_error("internal: control entry '%s' is out of its range", name);
}

double control_real(SEXP control, const char* name, double lo, double hi) {
  SEXP v = list_elt(control, name);
  if (TYPEOF(v) != REALSXP || XLENGTH(v) != 1)
    Rf_error("internal: control entry '%s' must be one double", name);
  const double x = REAL(v)[0];
  if (!(x >= lo && x <= hi)) out_of_range(name);
  return x;
}

int control_whole(SEXP control, const char* name, double lo, double hi) {
  SEXP v = list_elt(control, name);
  if (TYPEOF(v) != INTSXP || XLENGTH(v) != 1 || INTEGER(v)[0] == NA_INTEGER)
    Rf_error("internal: control entry '%s' must be one integer", name);
  const int x = INTEGER(v)[0];
  if (!(x >= lo && x <= hi)) out_of_range(name);
  return x;
}

int control_flag(SEXP control, const char* name, double, double) {
  SEXP v = list_elt(control, name);
  if (TYPEOF(v) != LGLSXP || XLENGTH(v) != 1 || LOGICAL(v)[0] == NA_LOGICAL)
    Rf_error("internal: control entry '%s' must be TRUE or FALSE", name);
  return LOGICAL(v)[0] ? 1 : 0;
}

// A string translated to UTF-8, valid for the length of the call.
const char* control_text(SEXP control, const char* name, double, double) {
  SEXP v = list_elt(control, name);
  if (TYPEOF(v) != STRSXP || XLENGTH(v) != 1 || STRING_ELT(v, 0) == NA_STRING)
    Rf_error("internal: control entry '%s' must be one string", name);
  return Rf_translateCharUTF8(STRING_ELT(v, 0));
}

bool is_function_or_null(SEXP f) { return Rf_isNull(f) || Rf_isFunction(f); }

// The result list: its names, in order, with their types and lengths
// (resolved when the sizes are known).  The positions below name the rows.
enum Result {
  r_par, r_value, r_code, r_iterations, r_counts, r_u, r_lagrangian, r_value_known,
  r_stop, r_stop_function, r_stop_variable, r_stop_analytic, r_stop_point, r_hessian,
  r_hessian_ok, r_optimizer_message, r_scale_x, r_scale_f, r_scale_con, r_kkt,
  r_con_final, r_viol, r_worst, r_feasible, r_restarts, r_ws_bounds, r_count
};
struct ResultRow {
  const char* name;
  SEXPTYPE type;
};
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
  if (Rf_isNull(x)) return nullptr;
  return real_arg(x, len, what);
}

}  // namespace
}  // namespace rivulet

extern "C" SEXP rivulet_kestrel_c(SEXP par, SEXP fn, SEXP gr, SEXP con,
                                  SEXP con_jac, SEXP bounds, SEXP amat,
                                  SEXP control) {
  using namespace rivulet;
  int nprot = 0;
  KestrelInputs in;

  if (TYPEOF(par) != REALSXP || XLENGTH(par) < 1 || XLENGTH(par) > 1000000)
    Rf_error("internal: 'par' must be a double vector of 1 to 1e6 elements");
  const int n = static_cast<int>(XLENGTH(par));
  if (!Rf_isFunction(fn)) Rf_error("internal: 'fn' must be a function");
  if (!is_function_or_null(gr) || !is_function_or_null(con) || !is_function_or_null(con_jac))
    Rf_error("internal: 'gr', 'con' and 'con_jac' must be functions or NULL");
  if (TYPEOF(bounds) != VECSXP || TYPEOF(control) != VECSXP)
    Rf_error("internal: 'bounds' and 'control' must be lists");

  int nlin = 0;
  if (!Rf_isNull(amat)) {
    SEXP dim = Rf_getAttrib(amat, R_DimSymbol);
    if (TYPEOF(amat) != REALSXP || Rf_isNull(dim) || XLENGTH(dim) != 2 ||
        INTEGER(dim)[1] != n)
      Rf_error("internal: 'A' must be a double matrix with one column per parameter");
    nlin = INTEGER(dim)[0];
    in.amat = REAL(amat);
  }
  SEXP con_lower = list_elt(bounds, "con_lower");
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
  in.jac = nonlin > 0 ? con_jac : R_NilValue;
  in.lower = real_arg(list_elt(bounds, "lower"), n, "lower");
  in.upper = real_arg(list_elt(bounds, "upper"), n, "upper");
  in.lin_lower = real_arg(list_elt(bounds, "lin_lower"), nlin, "lin_lower");
  in.lin_upper = real_arg(list_elt(bounds, "lin_upper"), nlin, "lin_upper");
  in.con_lower = real_arg(con_lower, nonlin, "con_lower");
  in.con_upper = real_arg(list_elt(bounds, "con_upper"), nonlin, "con_upper");
  in.con0 = nonlin > 0 ? optional_real(list_elt(bounds, "con0"), nonlin, "con0") : nullptr;

#define RIVULET_KESTREL_READ(rname, member, kind, lo, hi, stage) \
  in.ctl.member = control_##kind(control, #rname, lo, hi);
  KESTREL_CONTROLS(RIVULET_KESTREL_READ)
#undef RIVULET_KESTREL_READ
  in.xsc = optional_real(list_elt(control, "xsc"), n, "xsc");
  in.consc = nlin + nonlin > 0 ? optional_real(list_elt(control, "consc"), nlin + nonlin, "consc")
                               : nullptr;
  SEXP fnscale = list_elt(control, "fnscale");
  if (!Rf_isNull(fnscale)) {
    in.fnscale_given = true;
    in.fnscale = real_arg(fnscale, 1, "fnscale")[0];
    if (!std::isfinite(in.fnscale) || in.fnscale == 0)
      Rf_error("internal: invalid control values");
  }
  if (!(in.ctl.taubnd > 0) || !(in.ctl.tau0 > 0) || !(in.ctl.del0 > 0) ||
      !(in.ctl.unbounded > 0))
    Rf_error("internal: invalid control values");
  for (int i = 0; in.xsc && i < n; ++i)
    if (!(in.xsc[i] > 0) || !std::isfinite(in.xsc[i]))
      Rf_error("internal: scale factors must be positive and finite");
  for (int i = 0; in.consc && i < nlin + nonlin; ++i)
    if (!(in.consc[i] > 0) || !std::isfinite(in.consc[i]))
      Rf_error("internal: scale factors must be positive and finite");

  // A problem whose dense matrices would not fit into memory is refused
  // before anything is allocated, with the size it needs.
  char too_big[rivulet::message_capacity];
  if (rivulet::Optimizer::exceeds_memory(n, nlin, nonlin, in.ctl.iterma, in.ctl.nstep,
                                         too_big, sizeof too_big))
    Rf_error("%s", too_big);

  const R_xlen_t nres = static_cast<R_xlen_t>(n) + nlin + nonlin;
  const R_xlen_t nn = static_cast<R_xlen_t>(n);
  const R_xlen_t ncon = static_cast<R_xlen_t>(nlin) + nonlin;
  const R_xlen_t lengths[r_count] = {nn, 1, 1, 1, 4, 2 * nres, 1, 1, 1, 1, 1, 1, nn,
                                     in.ctl.hessian ? nn * nn : 0, 1, 1, nn, 1, ncon, 3,
                                     nonlin, 3, 1, 1, 1, 2};
  SEXP list = protect_counted(Rf_allocVector(VECSXP, r_count), &nprot);
  SEXP nms = protect_counted(Rf_allocVector(STRSXP, r_count), &nprot);
  for (int i = 0; i < r_count; ++i) {
    SET_VECTOR_ELT(list, i, Rf_allocVector(result_rows[i].type, lengths[i]));
    SET_STRING_ELT(nms, i, Rf_mkChar(result_rows[i].name));
  }
  Rf_setAttrib(list, R_NamesSymbol, nms);
  SEXP token = protect_counted(R_MakeUnwindCont(), &nprot);
  auto dbl = [&](int r) { return REAL(VECTOR_ELT(list, r)); };
  auto itg = [&](int r) { return INTEGER(VECTOR_ELT(list, r)); };
  auto lgl = [&](int r) { return LOGICAL(VECTOR_ELT(list, r)); };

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
  for (R_xlen_t i = 0; i < lengths[r_hessian]; ++i) out.hessian[i] = NA_REAL;
  *out.hessian_ok = 0;
  for (int i = 0; i < n; ++i) out.scale_x[i] = 1;
  *out.scale_f = 1;
  for (R_xlen_t i = 0; i < ncon; ++i) out.scale_con[i] = 1;
  for (int i = 0; i < 3; ++i) out.kkt[i] = NA_REAL;
  for (int i = 0; i < nonlin; ++i) out.con_final[i] = NA_REAL;
  for (int i = 0; i < 3; ++i) out.viol[i] = NA_REAL;
  *out.worst = 0;
  *out.feasible = 0;
  *out.restarts = 0;
  out.ws_bounds[0] = out.ws_bounds[1] = 0;

  char msg[message_capacity] = {0};
  char warn[message_capacity] = {0};
  finish_outcome(run_kestrel(in, out, token, msg, warn), token, msg);
  if (warn[0] != '\0') Rf_warning("%s", warn);

  // The termination text as the optimizer's final report words it (NA when
  // the run ended without a code of the optimizer's).
  SET_STRING_ELT(VECTOR_ELT(list, r_optimizer_message), 0,
                 *out.code == NA_INTEGER
                     ? NA_STRING
                     : Rf_mkChar(Optimizer::termination_text(static_cast<float>(*out.code))));
  UNPROTECT(nprot);
  return list;
}
