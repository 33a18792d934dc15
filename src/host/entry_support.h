// Pieces shared by the package's .Call entry points: how the inner function
// reports its end to the outer frame (the two frames are explained in
// r_guard.h).
#ifndef RIVULET_ENTRY_SUPPORT_H
#define RIVULET_ENTRY_SUPPORT_H

#include <cstddef>
#include <vector>

#include <Rinternals.h>

#include "host/r_guard.h"
#include "optimizer/framework/console.h"
#include "optimizer/framework/kestrel_state.h"

namespace rivulet {

// An optimizer whose console text is kept off R's console (there is none
// with silent set, apart from the text of a fatal error, which becomes the R
// error).  Its long loops (the dual QP) check for a user interrupt through
// the guarded R call, whose jump comes back through token.
struct QuietOptimizer {
  StringSink out;
  StringSink err;
  Optimizer opt;
  explicit QuietOptimizer(SEXP token) {
    opt.out_sink = &out;
    opt.err_sink = &err;
    opt.check_interrupt = [token] { guarded_check_interrupt(token); };
  }
};

// Capacity of an error or warning text handed from the inner to the outer
// frame.
constexpr std::size_t message_capacity = 2048;

// How the inner function ended: normally, by an R jump caught at a guard
// (the continuation token holds it), or by a failure described in a text.
enum class Outcome { ok, r_jump, failed };

// PROTECT(x), counted in *nprot for the final UNPROTECT.
SEXP protect_counted(SEXP x, int* nprot);

// Copies text into msg (message_capacity bytes) as one line: line ends
// become blanks, runs of blanks one blank, and leading and trailing blanks
// are dropped (R adds its own line end).
void copy_message(char* msg, const char* text);

// The outcome of the exception in flight, with its text in msg; to be called
// from a catch (...) block.  An R jump gives Outcome::r_jump; a fatal
// optimizer error, a failed allocation or any other exception gives
// Outcome::failed with a text.  `where` completes the generic texts ("while
// clustering", "in the optimizer").
Outcome failed_outcome(char* msg, const char* where) noexcept;

// The outer frame's answer to the outcome of the inner function: resumes the
// R jump held by token, or raises the R error with the text msg.  Returns
// only for Outcome::ok.
void finish_outcome(Outcome outcome, SEXP token, const char* msg);

// Puts a new real vector with the given values into list[slot], under the
// guard of token (R's allocation may fail); for an inner frame.
void store_vector(SEXP token, SEXP list, int slot,
                  const std::vector<double>& values);

}  // namespace rivulet

#endif
