// Console output layer of the optimizer and the clustering front end.
//
// All console text goes through one of two sinks: console output and console
// error.  The package binds them to R's console (Rprintf / REprintf); the
// standalone C++ build binds them to the process's standard streams.  Exactly
// one of the two implementations is linked into any binary.
#ifndef RIVULET_CONSOLE_H
#define RIVULET_CONSOLE_H

#include <cstdarg>
#include <string>

namespace rivulet {

// A destination for console text.  write() receives complete, already
// formatted text.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const char* text) = 0;
};

// The build's default sinks (R console or stdio).
Sink& default_out_sink();
Sink& default_err_sink();

// A sink that collects everything written to it; used by tests and by callers
// that want to capture a transcript.
class StringSink : public Sink {
 public:
  void write(const char* text) override { text_ += text; }
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

// printf-style formatting into a std::string (no length limit).
std::string vformat(const char* fmt, std::va_list ap);
std::string format(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace rivulet

#endif
