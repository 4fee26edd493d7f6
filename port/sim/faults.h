// Fault injection for platform calls: fail the n-th matching call (or every one from it on) with
// a given Windows error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  // Instead of failing, a due call blocks until the rule is released (or removed), then goes on.
  bool hold = false;
  std::string label;                             // how status() shows the rule
};

struct FaultStatus {
  int id;
  std::string label;
  uint32_t seen;
  int fired;
  int waiting;  // calls a hold rule blocks right now
};

class Faults {
 public:
  int add(FaultRule rule);
  void remove(int id);
  void clear();
  // The error to fail this call with, if a rule says so; counts the call for every rule it matches.
  std::optional<uint32_t> check(const CallInfo& call);
  // Whether any rule is in place (check() then has calls to count).
  bool armed() const;
  // How many times a rule has fired.
  int fired(int id) const;
  // Lets the calls a hold rule blocks go on; it holds no further ones.
  void release(int id);
  // Waits until a hold rule blocks `count` calls at once; false after `timeout_ms`.
  bool wait_waiting(int id, int count, uint32_t timeout_ms);
  std::vector<FaultStatus> status() const;
};

// The faults of the running machine for jolvo-sim (module "faults", listed in make_modules()).
class Module;
std::unique_ptr<Module> make_faults_module();

Faults& faults();

// Shorthand for platform functions.
inline std::optional<uint32_t> injected(std::string_view fn, std::string_view path = {}, uint32_t code = 0,
                                        std::span<const uint8_t> input = {}) {
  return faults().check(CallInfo{fn, path, code, input});
}

// injected() for a call about an open object: its description, a string made for the purpose,
// only while a rule is in place.
template <class Describe>
std::optional<uint32_t> injected_about(std::string_view fn, const Describe& describe, uint32_t code = 0,
                                       std::span<const uint8_t> input = {}) {
  if (!faults().armed()) return std::nullopt;
  return injected(fn, describe(), code, input);
}

}  // namespace sim
