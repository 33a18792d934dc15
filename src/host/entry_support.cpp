/*
 * Turns the way an inner C++ frame ended into something R can act on, and moves results into R
 * objects. A catch (...) block reduces the exception in flight to an Outcome and a text; the outer
 * frame passes both to finish_outcome, which leaves by a jump unless all went well. That jump
 * skips C++ destructors, so objects owning memory must be gone by then.
 */
#include "host/entry_support.h"

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "host/entry_points.h"
#include "host/r_guard.h"
#include "host/models/model.h"
#include "optimizer/framework/fatal.h"

namespace rivulet {

SEXP protect_counted(SEXP x, int* nprot) {
  PROTECT(x);
  ++*nprot;
  return x;
}

void copy_message(char* msg, const char* text) {
  std::string line;
  for (const char* p = text; *p != '\0'; ++p) {
    const char c = *p == '\n' ? ' ' : *p;
    // Line ends already count as blanks here, so "\n a\n\nb " ends up as "a b".
    if (c == ' ' && (line.empty() || line.back() == ' ')) continue;
    line += c;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  std::snprintf(msg, message_capacity, "%s", line.c_str());
}

Outcome failed_outcome(char* msg, const char* where) noexcept {
  try {
    // Rethrows to sort by type, so an exception must be in flight; otherwise the program
    // terminates.
    throw;
  } catch (const RUnwind&) {
    return Outcome::r_jump;
  } catch (const FatalError& e) {
    char text[message_capacity];
    copy_message(text, e.text().c_str());
    // The 42-character prefix plus at most 1900 characters fits the 2048 bytes.
    std::snprintf(msg, message_capacity,
                  "the optimizer stopped with a fatal error: %.1900s", text);
  } catch (const std::bad_alloc&) {
    std::snprintf(msg, message_capacity, "out of memory %s", where);
  } catch (const std::exception& e) {
    copy_message(msg, e.what());
  } catch (...) {
    std::snprintf(msg, message_capacity, "unknown failure %s", where);
  }
  return Outcome::failed;
}

namespace {
struct VectorStore {
  const std::vector<double>* values;
  SEXP list;
  int slot;
};

SEXP do_store_vector(void* data) {
  VectorStore* t = static_cast<VectorStore*>(data);
  const R_xlen_t len = static_cast<R_xlen_t>(t->values->size());
  SEXP v = Rf_allocVector(REALSXP, len);
  for (R_xlen_t i = 0; i < len; ++i)
    REAL(v)[i] = (*t->values)[static_cast<std::size_t>(i)];
  // No allocation may come between creating v and this store: v is unprotected until the list,
  // which the caller keeps protected, holds it.
  SET_VECTOR_ELT(t->list, t->slot, v);
  return R_NilValue;
}
}  // namespace

void store_vector(SEXP token, SEXP list, int slot,
                  const std::vector<double>& values) {
  VectorStore store{&values, list, slot};
  guarded_call(token, do_store_vector, &store);
}

void finish_outcome(Outcome outcome, SEXP token, const char* msg) {
  if (outcome == Outcome::r_jump) R_ContinueUnwind(token);
  if (outcome == Outcome::failed) Rf_error("%s", msg);
}

}  // namespace rivulet

extern "C" SEXP rivulet_constants_c() {
  SEXP v = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(v)[0] = rivulet::Optimizer::infinity;
  REAL(v)[1] = rivulet::variance_floor;
  // This allocation can trigger a collection, hence the protected v.
  SEXP nms = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(nms, 0, Rf_mkChar("infinity"));
  SET_STRING_ELT(nms, 1, Rf_mkChar("variance_floor"));
  Rf_setAttrib(v, R_NamesSymbol, nms);
  UNPROTECT(2);
  return v;
}
