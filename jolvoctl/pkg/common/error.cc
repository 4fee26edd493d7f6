/*
 * Formats into a string in two passes, one to measure and one to write; an empty result or a
 * formatting error gives "".
 */
#include "jolvoctl/pkg/common/error.h"

#include <cstdarg>
#include <cstdio>

namespace jolvoctl {

std::string Vsprintf(const char* format, va_list args) {
  va_list copy;
  // The measuring pass uses up its list, so it works on a copy.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    // One byte more for the terminating null, cut off again below.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
  }
  return out;
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = Vsprintf(format, args);
  va_end(args);
  return out;
}

}  // namespace jolvoctl
