// The one exception type of a fatal optimizer error.
//
// A fatal error writes its fixed text to the console error sink and then
// abandons the run by throwing FatalError, which carries the exit status the
// error is defined with (1 for input and evaluation errors, -1 for failed
// allocations) and the text.  Whoever started the run catches it: the R entry
// points release all state and raise an R error with the text; the standalone
// tests inspect status and text.
#ifndef RIVULET_FATAL_H
#define RIVULET_FATAL_H

#include <exception>
#include <string>

namespace rivulet {

class FatalError : public std::exception {
 public:
  FatalError(int status, std::string text)
      : status_(status), text_(std::move(text)) {}
  int status() const noexcept { return status_; }
  const std::string& text() const noexcept { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  int status_;
  std::string text_;
};

}  // namespace rivulet

#endif
