// The client's error value: none, a status error (code and message, as the server's statuses
// travel) or a plain error (a message without code).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <utility>

namespace jolvoctl {

class Error {
 public:
  Error() = default;
  static Error Status(uint32_t code, std::string message) { return Error(true, code, std::move(message)); }
  static Error Plain(std::string message) { return Error(false, 0, std::move(message)); }

  explicit operator bool() const { return failed_; }
  bool has_status() const { return status_; }
  uint32_t code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Error(bool status, uint32_t code, std::string message)
      : failed_(true), status_(status), code_(code), message_(std::move(message)) {}
  bool failed_ = false;
  bool status_ = false;
  uint32_t code_ = 0;
  std::string message_;
};

// printf-style formatting into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Vsprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace jolvoctl
