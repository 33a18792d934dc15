// Standard-stream sinks for the standalone build of the optimizer core.
// This file is not part of the R package (see src/Makevars), where the sinks
// write to R's console instead.
#include <cstdio>

#include "console.h"

namespace rivulet {

namespace {
class StdioSink : public Sink {
 public:
  explicit StdioSink(std::FILE* f) : f_(f) {}
  void write(const char* text) override {
    std::fputs(text, f_);
    std::fflush(f_);
  }

 private:
  std::FILE* f_;
};
}  // namespace

Sink& default_out_sink() {
  static StdioSink s(stdout);
  return s;
}

Sink& default_err_sink() {
  static StdioSink s(stderr);
  return s;
}

}  // namespace rivulet
