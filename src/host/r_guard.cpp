#include "host/r_guard.h"

#include <csetjmp>

#include <R_ext/Memory.h>
#include <R_ext/Print.h>
#include <R_ext/RS.h>
#include <R_ext/Utils.h>

namespace rivulet {

namespace {

struct JumpTarget {
  std::jmp_buf buf;
};

// Called by R_UnwindProtect on the way out of fn; on a jump it returns
// control to the guard instead of letting R continue through C++ frames.
void stop_jump(void* data, Rboolean jump) {
  if (jump) std::longjmp(static_cast<JumpTarget*>(data)->buf, 1);
}

struct CallocRequest {
  std::size_t count;
  std::size_t size;
  void* result;
};

SEXP do_calloc(void* data) {
  CallocRequest* req = static_cast<CallocRequest*>(data);
  req->result = R_chk_calloc(req->count, req->size);
  return R_NilValue;
}

SEXP do_print(void* data) {
  Rprintf("%s", static_cast<const char*>(data));
  return R_NilValue;
}

SEXP do_check_interrupt(void*) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

}  // namespace

// The frame that calls setjmp holds only trivially destructible objects, and
// the longjmp crosses only R's own C frames, so no destructor is skipped.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void guarded_call(SEXP token, SEXP (*fn)(void*), void* data) {
  JumpTarget target;
  if (setjmp(target.buf)) throw RUnwind();
  R_UnwindProtect(fn, data, stop_jump, &target, token);
}

void* guarded_calloc(SEXP token, std::size_t count, std::size_t size) {
  CallocRequest req{count, size, nullptr};
  guarded_call(token, do_calloc, &req);
  return req.result;
}

void guarded_print(SEXP token, const char* text) {
  guarded_call(token, do_print, const_cast<char*>(text));
}

void guarded_check_interrupt(SEXP token) {
  guarded_call(token, do_check_interrupt, nullptr);
}

void r_free(void* p) noexcept {
  if (p != nullptr) R_chk_free(p);
}

}  // namespace rivulet
