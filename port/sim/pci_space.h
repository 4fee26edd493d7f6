// PCI configuration spaces of the machine's functions (4 KiB each), reached through the kernel
// driver. A function that does not exist reads all ones and ignores writes, as on the bus.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "port/sim/machine.h"

namespace sim {

// "dddd:bb:dd.f" -> (domain << 24) | (bus << 16) | (device << 8) | function.
std::optional<uint64_t> parse_bdf(std::string_view text);


class PciSpace : public Module {
 public:
  const char* name() const override { return "pci_space"; }
  // Root ports of machine.json "pci" get a PCIe capability with slot registers (and NPEM when
  // asked for); NVMe controllers and GPUs a plain endpoint header; "pci" "functions"
  // [{"bdf": "0000:ff:1e.3", "bytes": {"0x94": 192}}] a zeroed space with those bytes.
  void load(Machine& machine, const json& state) override { load_state(state); }
  void load_state(const json& state);
  // Verbs: read bdf=... offset=N length=N (hex bytes); leds: the indicator and NPEM state of
  // every root port (slot_leds of the live spaces); help.
  json control(const std::string& verb, const json& args) override;

  // A zeroed configuration space for `address` (replacing any there was).
  void define(uint64_t address);
  void remove(uint64_t address);
  bool exists(uint64_t address) const;
  // A function leaves the bus (its space kept aside) and comes back as it was.
  void detach(uint64_t address);
  void reattach(uint64_t address);
  // Width 1, 2 or 4 within the 4 KiB; false for a bad width or offset.
  bool read(uint64_t address, uint32_t offset, uint32_t width, uint32_t* value) const;
  bool write(uint64_t address, uint32_t offset, uint32_t width, uint32_t value);

 private:
  void put(std::array<uint8_t, 4096>& s, uint32_t offset, uint32_t width, uint32_t value);
  mutable std::mutex mutex_;
  std::map<uint64_t, std::array<uint8_t, 4096>> spaces_;
  std::map<uint64_t, std::array<uint8_t, 4096>> detached_;
};

// What the root ports of `state` show: [{"bdf", "slot", "power", "attention", "npem"}], the
// indicators as "on", "off", "blink" or "-" (no indicator), NPEM as its control word's
// indications ("ok", "locate", "fail", "rebuild", "hotspare", "enabled", "off") or "-".
json slot_leds(const PciSpace& pci, const json& state);

}  // namespace sim
