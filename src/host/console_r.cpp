// Console sinks of the package: R's console.
#include <R_ext/Print.h>

#include "optimizer/framework/console.h"

namespace rivulet {

namespace {
class ROutSink : public Sink {
 public:
  void write(const char* text) override { Rprintf("%s", text); }
};
class RErrSink : public Sink {
 public:
  void write(const char* text) override { REprintf("%s", text); }
};
}  // namespace

Sink& default_out_sink() {
  static ROutSink s;
  return s;
}

Sink& default_err_sink() {
  static RErrSink s;
  return s;
}

}  // namespace rivulet
