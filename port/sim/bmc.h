// The baseboard management controller behind the Microsoft_IPMI provider of ROOT\WMI. It journals
// every request ("ipmi": bytes netfn, cmd, data...) and answers GetSystemInfo and the backplane's
// bay/slot and drive-state requests; everything else gets completion code 0 and no data.
//
// machine.json "bmc" (no section: no provider):
//   "server_type": 48               byte 10 of the GetSystemInfo answer
//   "bays": [{"bdf": "0000:5e:00.0", "bay": 0, "slot": 1}]    bays by the drive's PCI address
//   "answers": [{"netfn": 48, "cmd": 213, "data0": 1, "completion_code": 193, "data": [...]}]
//       the first rule that fits (netfn, cmd and, when given, the first request byte) replaces
//       the completion code and, when "data" is given, the response data (shorter data: a short
//       reply); "response_size" makes the provider report another ResponseDataSize than it
//       returns
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "port/sim/machine.h"

namespace sim {

struct BmcAnswer {
  uint8_t completion_code = 0;
  std::vector<uint8_t> data;  // after the completion code
  // ResponseDataSize the provider reports; -1: the true one (data plus the completion code)
  int32_t reported_size = -1;
};

class Bmc : public Module {
 public:
  const char* name() const override { return "bmc"; }
  void load(Machine& machine, const json& state) override;
  // "state": the last drive state of each bay as [{"bay", "slot", "state"}].
  json control(const std::string& verb, const json& args) override;

  bool present() const;
  BmcAnswer request(uint8_t netfn, uint8_t cmd, const std::vector<uint8_t>& data);
  // (bay, slot) -> the last drive-state code set.
  std::map<std::pair<int, int>, uint16_t> drive_states() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<int, int>, uint16_t> drive_states_;
};

}  // namespace sim
