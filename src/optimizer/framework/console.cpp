/*
 * Formats printf-style text into a string, trying a stack buffer before the heap.
 */
#include "console.h"

#include <cstdio>
#include <vector>

namespace rivulet {

std::string vformat(const char* fmt, std::va_list ap) {
  std::va_list ap2;
  // The first pass uses up its list, so ap is kept for a second.
  va_copy(ap2, ap);
  char small[512];
  int len = std::vsnprintf(small, sizeof small, fmt, ap2);
  va_end(ap2);
  if (len < 0) return std::string();
  // At most 511 characters fit here, as the terminator takes one byte.
  if (static_cast<size_t>(len) < sizeof small) return std::string(small, len);
  std::vector<char> big(static_cast<size_t>(len) + 1);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  return std::string(big.data(), len);
}

std::string format(const char* fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

}  // namespace rivulet
