// kestrel() for R: one checked call of a user function (fn, gr, con or
// con_jac) at a point of the optimizer, under guard (r_guard.h).
//
// Each call gets a fresh numeric vector (with the names of par), so a
// function may keep its argument.  A result of the wrong type or length is an
// R error naming the function; a logical NA counts as a missing number and
// becomes NaN, as does an integer NA.
#ifndef RIVULET_KESTREL_USER_CALL_H
#define RIVULET_KESTREL_USER_CALL_H

#include <Rinternals.h>

namespace rivulet {

// What a user function must return (worded only for an error message).
enum UserShape { shape_number = 0, shape_per_parameter = 1, shape_as_at_par = 2, shape_jacobian = 3 };

struct UserCall {
  SEXP f;
  const char* what;  // the argument name, for the messages
  const double* x;   // one-based
  int n;
  SEXP names;
  int rows;          // expected shape: rows x cols values (cols = 1: a vector)
  int cols;
  bool jacobian;     // a rows x cols matrix is expected
  int shape;         // the expected result, for the messages: a UserShape
  double* out;       // rows * cols values, column-major for a matrix
};

// Calls c->f at c->x and copies the checked result into c->out; raises an R
// error for a result of the wrong type or shape.  To be run by guarded_call.
SEXP do_user_call(void* data);

}  // namespace rivulet

#endif
