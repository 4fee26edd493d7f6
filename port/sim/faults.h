// Fault injection for platform calls: fail the n-th matching call (or every one from it on) with
// a given Windows error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sim {

struct CallInfo {
  std::string_view fn;    // "CreateFileA", "ReadFile", "DeviceIoControl", ...
  std::string_view path;  // the path or device the call is about, when it has one
  uint32_t code = 0;      // a control or command code, when it has one
  std::span<const uint8_t> input = {};
};

struct FaultRule {
  std::string fn;                                // empty: any function
  std::function<bool(const CallInfo&)> match;    // empty: any call of fn
  uint32_t nth = 1;                              // the first matching call that fails (1-based)
  int times = 1;                                 // how many calls fail from there; -1 for ever
  uint32_t error = 31;                           // ERROR_GEN_FAILURE
};

class Faults {
 public:
  int add(FaultRule rule);
  void remove(int id);
  void clear();
  // The error to fail this call with, if a rule says so; counts the call for every rule it matches.
  std::optional<uint32_t> check(const CallInfo& call);
  // How many times a rule has fired.
  int fired(int id) const;
};

Faults& faults();

// Shorthand for platform functions.
inline std::optional<uint32_t> injected(std::string_view fn, std::string_view path = {}, uint32_t code = 0,
                                        std::span<const uint8_t> input = {}) {
  return faults().check(CallInfo{fn, path, code, input});
}

}  // namespace sim
