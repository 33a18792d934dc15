// Calling R from C++ frames that own resources.
//
// An R error or a user interrupt leaves the function that raised it by a
// longjmp, which would skip the destructors of every C++ frame in between.
// The guarded calls below run one R function under R_UnwindProtect; when R
// jumps, the jump is stopped at the guard and turned into a C++ exception
// (RUnwind), so the C++ frames unwind normally.  The entry point that created
// the continuation token then resumes R's jump with R_ContinueUnwind from a
// frame that owns no C++ resources, and R reports its own error (for example
// the allocator's "could not allocate memory") or handles the interrupt.
//
// The entry points are built around this in two frames.  The outer frame is
// the function R calls: it reads and checks the arguments, allocates the
// result objects, and owns no C++ resources, so that an R error raised
// there (a bad argument, a failed allocation) skips no destructor.  It then
// calls an inner function, which owns everything C++ (the optimizer's
// state, vectors, files), reaches R only through the guarded calls below,
// and lets no exception out: it reports how it ended (entry_support.h).
// Back in the outer frame, after every C++ destructor has run, the outcome
// is acted on: return the results, resume R's jump with R_ContinueUnwind
// (the user's own condition or the interrupt arrives unchanged), or raise
// the R error of a failed run.  This is the one place that explains the
// pattern; the entry points refer here.
#ifndef RIVULET_R_GUARD_H
#define RIVULET_R_GUARD_H

#include <cstddef>

#include <Rinternals.h>

namespace rivulet {

// Thrown by a guarded call when R jumped out of it.  Carries nothing: the
// continuation token that R filled is the one handed to the guarded call.
struct RUnwind {};

// Runs fn(data) under R_UnwindProtect with the given continuation token (made
// by R_MakeUnwindCont and protected by the caller).  Throws RUnwind when R
// jumps out of fn.  fn must not own C++ resources itself.
void guarded_call(SEXP token, SEXP (*fn)(void*), void* data);

// R_chk_calloc(count, size) under guard: a failed allocation throws RUnwind
// and leaves R's error pending in the token.
void* guarded_calloc(SEXP token, std::size_t count, std::size_t size);

// Rprintf("%s", text) under guard (console output can run R code, for
// example when the output is diverted to a connection).
void guarded_print(SEXP token, const char* text);

// R_CheckUserInterrupt under guard: an interrupt throws RUnwind.
void guarded_check_interrupt(SEXP token);

// An array of T from R's allocator, zero-filled, released with R_chk_free
// when the owner goes out of scope.
template <class T>
class RArray {
 public:
  RArray() = default;
  RArray(SEXP token, std::size_t count)
      : p_(static_cast<T*>(guarded_calloc(token, count, sizeof(T)))) {}
  ~RArray() { reset(); }
  RArray(const RArray&) = delete;
  RArray& operator=(const RArray&) = delete;

  void reset() noexcept;
  T* get() const { return p_; }
  T& operator[](std::size_t i) const { return p_[i]; }

 private:
  T* p_ = nullptr;
};

// Frees a block from R_chk_calloc; null is ignored.
void r_free(void* p) noexcept;

template <class T>
void RArray<T>::reset() noexcept {
  r_free(p_);
  p_ = nullptr;
}

}  // namespace rivulet

#endif
