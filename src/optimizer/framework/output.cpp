// Construction of the state and the output helpers of the optimizer: the
// console sinks, file output that skips files which are not open, and the
// fatal path.
#include <cstdarg>
#include <string>

#include "kestrel_state.h"

namespace rivulet {

Optimizer::Optimizer()
    : out_sink(&default_out_sink()), err_sink(&default_err_sink()) {}

Optimizer::~Optimizer() { close_files(); }

void Optimizer::con_out(const char* fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  out_sink->write(s.c_str());
}

void Optimizer::con_err(const char* fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  err_sink->write(s.c_str());
}

void Optimizer::fout(std::FILE* f, const char* fmt, ...) {
  if (f == nullptr) return;
  std::va_list ap;
  va_start(ap, fmt);
  std::vfprintf(f, fmt, ap);
  va_end(ap);
}

void Optimizer::fatal(int status, const char* fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  err_sink->write(s.c_str());
  throw FatalError(status, s);
}

void Optimizer::close_files() noexcept {
  if (prou != nullptr) {
    std::fclose(prou);
    prou = nullptr;
  }
  if (meu != nullptr) {
    std::fclose(meu);
    meu = nullptr;
  }
}

}  // namespace rivulet
