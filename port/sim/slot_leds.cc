/*
 * Turns the PCIe registers of each root port with a readable address into a JSON list of slot lamp
 * states in words. slot_leds reads the raw values from PciSpace, and two helpers decode them, one
 * a two-bit field, the other a bit mask.
 */
#include <string>

#include "port/sim/pci_space.h"

namespace sim {
namespace {

constexpr uint32_t kPcieCap = 0x60, kNpemCap = 0x180;

// Only the low two bits count, so callers shift without masking.
std::string indicator(uint32_t field) {
  switch (field & 3) {
    case 1: return "on";
    case 2: return "blink";
    case 3: return "off";
    default: return "reserved";
  }
}

std::string npem_word(uint32_t control) {
  // Bit 0 gates the rest: 0x14 gives "off", 0x15 "ok+fail", 0x01 "enabled".
  if (!(control & 1)) return "off";
  std::string out;
  const std::pair<uint32_t, const char*> bits[] = {{0x04, "ok"},       {0x08, "locate"},  {0x10, "fail"},
                                                   {0x20, "rebuild"},  {0x80, "hotspare"}};
  for (auto& [bit, name] : bits)
    if (control & bit) {
      if (!out.empty()) out += '+';
      out += name;
    }
  return out.empty() ? "enabled" : out;
}

}  // namespace

json slot_leds(const PciSpace& pci, const json& state) {
  json out = json::array();
  if (!state.contains("pci")) return out;
  for (auto& p : state["pci"].value("root_ports", json::array())) {
    auto a = parse_bdf(p.value("bdf", ""));
    if (!a) continue;
    uint32_t caps = 0, control = 0, npem = 0;
    pci.read(*a, kPcieCap + 0x14, 4, &caps);
    pci.read(*a, kPcieCap + 0x18, 2, &control);
    bool has_npem = p.value("npem", false);
    if (has_npem) pci.read(*a, kNpemCap + 8, 4, &npem);
    // A control of 0x0240 reads as power "blink", attention "on".
    out.push_back({{"bdf", p.value("bdf", "")},
                   {"slot", p.value("slot", 0)},
                   {"power", (caps & 0x10) ? indicator(control >> 8) : "-"},
                   {"attention", (caps & 0x08) ? indicator(control >> 6) : "-"},
                   {"npem", has_npem ? npem_word(npem) : "-"}});
  }
  return out;
}

}  // namespace sim
