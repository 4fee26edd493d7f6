// What the LED tests share: a machine with slots of every kind and the register writes the
// simulated driver saw.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "jolvoserver/platform/pci_config.h"
#include "port/sim/builder.h"
#include "port/sim/journal.h"
#include "port/sim/machine.h"
#include "port/sim/pci_space.h"

namespace led_testing {

constexpr uint64_t kSlotA = 0x5d0200;   // 0000:5d:02.0, both indicators
constexpr uint64_t kSlotB = 0x5d0300;   // 0000:5d:03.0, both indicators
constexpr uint64_t kBare = 0x5d0400;    // 0000:5d:04.0, no indicators
constexpr uint64_t kNpem = 0x5d0500;    // 0000:5d:05.0, NPEM
constexpr uint64_t kAbsent = 0x990000;  // no function there
constexpr uint64_t kBuiltin = (0x10000ull << 24) | 0x5d0200;  // 10000:5d:02.0: built-in values
constexpr uint64_t kDrive = 0x5e0000;   // 0000:5e:00.0, on bay 0 slot 3 of the backplane
// Functions with a PCI Express capability at 0x40 (Slot Control at 0x58) of other kinds:
constexpr uint64_t kDownstream = 0x5d0600;  // a switch's downstream port with a slot and indicators
constexpr uint64_t kEndpoint = 0x5d0700;    // an endpoint: its "Slot Control" bytes are no slot's
constexpr uint64_t kUpstream = 0x5d0800;    // an upstream port, the slot bit set all the same
constexpr uint32_t kSlotControl = 0x60 + 0x18;
constexpr uint32_t kNpemControl = 0x188;

inline sim::MachineBuilder slot_machine() {
  sim::MachineBuilder b;
  auto& ports = b.state()["pci"]["root_ports"];
  ports.push_back({{"bdf", "0000:5d:02.0"}, {"slot", 1}, {"slot_led", true}});
  ports.push_back({{"bdf", "0000:5d:03.0"}, {"slot", 2}, {"slot_led", true}});
  ports.push_back({{"bdf", "0000:5d:04.0"}, {"slot", 3}, {"slot_led", false}});
  ports.push_back({{"bdf", "0000:5d:05.0"}, {"slot", 4}, {"slot_led", true}, {"npem", true}});
  ports.push_back({{"bdf", "10000:5d:02.0"}, {"slot", 5}, {"slot_led", true}});
  // type: Device/Port Type; slot: Slot Implemented, with both indicators and both off.
  auto function = [](const char* bdf, int type, bool slot) {
    return sim::json{{"bdf", bdf},
                     {"bytes",
                      {{"0x06", 0x10}, {"0x34", 0x40}, {"0x40", 0x10}, {"0x42", (type << 4) | 2},
                       {"0x43", slot ? 1 : 0}, {"0x54", 0x18}, {"0x58", 0xC0}, {"0x59", 0x03}}}};
  };
  b.state()["pci"]["functions"] = {function("0000:5d:06.0", 6, true), function("0000:5d:07.0", 0, false),
                                   function("0000:5d:08.0", 5, true)};
  b.state()["bmc"] = {{"server_type", 0x30}, {"bays", {{{"bdf", "0000:5e:00.0"}, {"bay", 0}, {"slot", 3}}}}};
  return b;
}

struct PciWrite {
  uint64_t address;
  uint32_t offset;
  uint32_t value;
  uint64_t width;
  bool operator==(const PciWrite&) const = default;
};

// The configuration writes of the driver journal, oldest first; the request sits behind the
// envelope's three words.
inline std::vector<PciWrite> pci_writes(uint64_t address) {
  std::vector<PciWrite> out;
  for (auto& e : sim::journal("kernel_driver").entries()) {
    if (e.what != "IOCTL_PCI_CONFIG_WRITE" || e.bytes.size() < 12 + sizeof(PciConfigRequest)) continue;
    PciConfigRequest r;
    std::memcpy(&r, e.bytes.data() + 12, sizeof r);
    if (r.address == address) out.push_back({r.address, r.offset, r.value, r.width});
  }
  return out;
}

inline uint32_t config_read(uint64_t address, uint32_t offset, uint32_t width) {
  uint32_t v = 0;
  sim::Machine::get().module<sim::PciSpace>().read(address, offset, width, &v);
  return v;
}

inline void config_write(uint64_t address, uint32_t offset, uint32_t width, uint32_t value) {
  sim::Machine::get().module<sim::PciSpace>().write(address, offset, width, value);
}

}  // namespace led_testing
