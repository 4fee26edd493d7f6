/*
 * Answers IPMI requests from the "bmc" section of the machine's state and remembers the drive
 * states that requests set. request() journals first, then builds a built-in answer, then lets the
 * first fitting configured rule override it. The section is fetched again for each request, while
 * the drive states sit in a map under mutex_, which load() empties and the "state" verb reads
 * through a copy.
 */
#include "port/sim/bmc.h"

#include <cstdio>
#include <string>

#include "port/sim/journal.h"
#include "port/sim/pci_space.h"

namespace sim {
namespace {

constexpr uint8_t kAppNetfn = 0x06, kGetSystemInfo = 0x59;
constexpr uint8_t kOemNetfn = 0x30, kBackplane = 0xD5;

std::string hex_line(uint8_t netfn, uint8_t cmd, const std::vector<uint8_t>& data) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x %02x", netfn, cmd);
  std::string line = buf;
  for (uint8_t b : data) {
    std::snprintf(buf, sizeof buf, " %02x", b);
    line += buf;
  }
  return line;
}

}  // namespace

void Bmc::load(Machine&, const json&) {
  std::lock_guard lock(mutex_);
  drive_states_.clear();
}

bool Bmc::present() const { return Machine::get().state().contains("bmc"); }

BmcAnswer Bmc::request(uint8_t netfn, uint8_t cmd, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> bytes{netfn, cmd};
  bytes.insert(bytes.end(), data.begin(), data.end());
  journal("ipmi").add(hex_line(netfn, cmd, data), bytes);

  const json config = Machine::get().section("bmc");
  BmcAnswer answer;
  if (netfn == kAppNetfn && cmd == kGetSystemInfo) {
    answer.data.assign(16, 0);
    answer.data[10] = static_cast<uint8_t>(config.value("server_type", 0));
  } else if (netfn == kOemNetfn && cmd == kBackplane && data.size() >= 8 && data[0] == 0x01) {
    // Bay and slot of the device at bus data[6], device/function data[7].
    answer.data.assign(10, 0);
    // 0xFF in both bytes is what remains when no configured bay has the requested address.
    answer.data[7] = answer.data[8] = 0xFF;
    for (auto& b : config.value("bays", json::array())) {
      auto a = parse_bdf(b.value("bdf", ""));
      // The parsed address has the bus from bit 16, the device from bit 8 and the function in the
      // low bits. The request packs device and function into one byte: device 3, function 1 is (3
      // << 3) | 1 = 0x19.
      if (a && ((*a >> 16) & 0xFF) == data[6] && ((((*a >> 8) & 0x1F) << 3) | (*a & 7)) == data[7]) {
        answer.data[7] = static_cast<uint8_t>(b.value("bay", 0));
        answer.data[8] = static_cast<uint8_t>(b.value("slot", 0));
        break;
      }
    }
  } else if (netfn == kOemNetfn && cmd == kBackplane && data.size() >= 12 && data[0] == 0x00) {
    std::lock_guard lock(mutex_);
    // Low byte first: 0x34 then 0x12 is stored as 0x1234. A later request for the same pair
    // overwrites it, and a rule below changes only the answer, not this entry.
    drive_states_[{data[8], data[9]}] = static_cast<uint16_t>(data[10] | (data[11] << 8));
  }
  for (auto& rule : config.value("answers", json::array())) {
    // The default -1 equals no byte value, so a rule lacking netfn or cmd fits no request.
    if (rule.value("netfn", -1) != netfn || rule.value("cmd", -1) != cmd) continue;
    if (rule.contains("data0") && (data.empty() || rule["data0"].get<int>() != data[0])) continue;
    answer.completion_code = static_cast<uint8_t>(rule.value("completion_code", 0));
    if (rule.contains("data")) answer.data = rule["data"].get<std::vector<uint8_t>>();
    answer.reported_size = rule.value("response_size", -1);
    break;
  }
  return answer;
}

std::map<std::pair<int, int>, uint16_t> Bmc::drive_states() const {
  std::lock_guard lock(mutex_);
  return drive_states_;
}

json Bmc::control(const std::string& verb, const json& args) {
  if (verb != "state") return Module::control(verb, args);
  json out = json::array();
  for (auto& [bay, state] : drive_states()) out.push_back({{"bay", bay.first}, {"slot", bay.second}, {"state", state}});
  return out;
}

}  // namespace sim
