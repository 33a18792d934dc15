// Text for the protocol file with an optional copy to console output: the
// writer behind the trace blocks and the final report.  Either destination
// may be absent (a file that is not open, or no copy asked for); the text
// then goes only to the other.
#ifndef RIVULET_PROTOCOL_TEXT_H
#define RIVULET_PROTOCOL_TEXT_H

#include <cstdarg>
#include <string>

#include "kestrel_state.h"

namespace rivulet {

class ProtocolText {
 public:
  ProtocolText(Optimizer& s, bool to_console) : s_(s), con_(to_console) {}

  // Text for both destinations.
#if defined(__GNUC__)
  __attribute__((format(printf, 2, 3)))
#endif
  void put(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    std::string t = vformat(fmt, ap);
    va_end(ap);
    file(t);
    console(t);
  }
  // Text for the protocol file only, or for console output only.
  void file(const std::string& t) { Optimizer::fout(s_.prou, "%s", t.c_str()); }
  void console(const std::string& t) {
    if (con_) s_.con_out("%s", t.c_str());
  }

 protected:
  Optimizer& s_;

 private:
  bool con_;
};

}  // namespace rivulet

#endif
