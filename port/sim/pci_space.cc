/*
 * Answers PCI configuration reads and writes from one 4 KiB byte array per function, kept in a map
 * keyed by the packed address parse_bdf builds. load_state fills that map from the machine's JSON,
 * while detach and reattach shift an array between it and a second map. One mutex guards both
 * maps. It is not recursive, so code holding it must not call a method that takes it.
 */
#include "port/sim/pci_space.h"

#include <cstdio>

#include "port/sim/control_args.h"

namespace sim {

std::optional<uint64_t> parse_bdf(std::string_view text) {
  unsigned domain = 0, bus = 0, dev = 0, fn = 0;
  char tail = 0;
  std::string t(text);
  // The trailing %c matches only when something follows the function number, so a count of exactly
  // 4 rejects both short input and leftovers. "0000:ff:1e.3" gives 0xFF1E03.
  if (std::sscanf(t.c_str(), "%x:%x:%x.%x%c", &domain, &bus, &dev, &fn, &tail) != 4) return std::nullopt;
  if (bus > 0xFF || dev > 0x1F || fn > 7) return std::nullopt;
  return (uint64_t{domain} << 24) | (bus << 16) | (dev << 8) | fn;
}

// Stores little-endian: 0x1e4b at offset 0 puts 0x4b first, then 0x1e. There is no bounds check,
// so callers keep offset + width within 4096.
void PciSpace::put(std::array<uint8_t, 4096>& s, uint32_t offset, uint32_t width, uint32_t value) {
  for (uint32_t i = 0; i < width; ++i) s[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Entries whose address does not parse are skipped. A later section replaces an earlier one at the
// same address, since each zeroes the space first.
void PciSpace::load_state(const json& state) {
  std::lock_guard lock(mutex_);
  spaces_.clear();
  auto endpoint = [&](const std::string& bdf, uint16_t vendor, uint16_t device, uint32_t class_code) {
    auto a = parse_bdf(bdf);
    if (!a) return;
    auto& s = spaces_[*a];
    s.fill(0);
    put(s, 0x00, 2, vendor);
    put(s, 0x02, 2, device);
    // The class code takes the upper three bytes above a zero revision: 0x010802 becomes
    // 0x01080200.
    put(s, 0x08, 4, class_code << 8);
  };
  if (state.contains("nvme"))
    for (auto& n : state["nvme"]) endpoint(n.value("bdf", ""), n.value("vendor_id", 0x1e4b), 0x1202, 0x010802);
  if (state.contains("gpus"))
    for (auto& g : state["gpus"]) endpoint(g.value("pci_bus_id", ""), 0x10de, 0x20b0, 0x030200);
  if (state.contains("pci") && state["pci"].contains("functions")) {
    for (auto& f : state["pci"]["functions"]) {
      auto a = parse_bdf(f.value("bdf", ""));
      if (!a) continue;
      auto& s = spaces_[*a];
      s.fill(0);
      const json bytes = f.value("bytes", json::object());
      for (auto& [offset, value] : bytes.items()) {
        // Base 0 accepts hex and decimal keys alike, so "0x94" sets byte 148; offsets past 4095
        // are dropped.
        unsigned long at = std::stoul(offset, nullptr, 0);
        if (at < s.size()) s[at] = value.get<uint8_t>();
      }
    }
  }
  if (!state.contains("pci") || !state["pci"].contains("root_ports")) return;
  for (auto& p : state["pci"]["root_ports"]) {
    auto a = parse_bdf(p.value("bdf", ""));
    if (!a) continue;
    auto& s = spaces_[*a];
    s.fill(0);
    put(s, 0x00, 2, 0x8086);
    put(s, 0x02, 2, 0x347a);
    put(s, 0x06, 2, 0x0010);  // capabilities list
    put(s, 0x08, 4, 0x060400u << 8);
    put(s, 0x0E, 1, 0x01);    // bridge header
    // The capability chain starts here: 0x34 points to 0x40, that entry to 0x60, and a next
    // pointer of 0 ends it.
    put(s, 0x34, 1, 0x40);
    // Power management at 0x40, then PCI Express at 0x60.
    put(s, 0x40, 1, 0x01);
    put(s, 0x41, 1, 0x60);
    put(s, 0x60, 1, 0x10);
    put(s, 0x61, 1, 0x00);
    put(s, 0x62, 2, 0x0142);  // version 2, root port, slot implemented
    uint32_t slot_caps = (static_cast<uint32_t>(p.value("slot", 0)) << 19);
    if (p.value("slot_led", false)) slot_caps |= 0x18;  // attention and power indicators
    put(s, 0x60 + 0x14, 4, slot_caps);
    put(s, 0x60 + 0x18, 2, 0x03C0);  // both indicators off
    // Extended capabilities: AER at 0x100, then NPEM at 0x180 when present.
    bool npem = p.value("npem", false);
    // The next offset sits in the top 12 bits: 0x18010001 leads on to NPEM, 0x00010001 ends the
    // chain.
    put(s, 0x100, 4, 0x00010001u | (npem ? (0x180u << 20) : 0));
    if (npem) {
      put(s, 0x180, 4, 0x00010029u);
      put(s, 0x184, 4, 0x00000FFFu);  // NPEM capability: every indication supported
    }
  }
}

void PciSpace::define(uint64_t address) {
  std::lock_guard lock(mutex_);
  spaces_[address].fill(0);
}

void PciSpace::remove(uint64_t address) {
  std::lock_guard lock(mutex_);
  spaces_.erase(address);
}

bool PciSpace::exists(uint64_t address) const {
  std::lock_guard lock(mutex_);
  return spaces_.count(address) != 0;
}

bool PciSpace::read(uint64_t address, uint32_t offset, uint32_t width, uint32_t* value) const {
  // Comparing with 4096 - width avoids the wrap offset + width could have; at width 4 the last
  // valid offset is 4092.
  if ((width != 1 && width != 2 && width != 4) || offset > 4096 - width) return false;
  std::lock_guard lock(mutex_);
  auto it = spaces_.find(address);
  // Two bytes of an absent function read 0xFFFF. Width 4 stands apart because shifting a 32-bit
  // value by 32 is undefined.
  if (it == spaces_.end()) {
    *value = width == 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1);
    return true;
  }
  uint32_t v = 0;
  for (uint32_t i = 0; i < width; ++i) v |= uint32_t{it->second[offset + i]} << (8 * i);
  *value = v;
  return true;
}

bool PciSpace::write(uint64_t address, uint32_t offset, uint32_t width, uint32_t value) {
  if ((width != 1 && width != 2 && width != 4) || offset > 4096 - width) return false;
  std::lock_guard lock(mutex_);
  auto it = spaces_.find(address);
  if (it != spaces_.end()) put(it->second, offset, width, value);
  return true;
}

json PciSpace::control(const std::string& verb, const json& a) {
  if (verb == "help")
    return json::array({"read bdf=dddd:bb:dd.f offset=N length=N: configuration bytes, in hex",
                        "leds: the indicators and NPEM state of every root port"});
  if (verb == "leds") return slot_leds(*this, Machine::get().state());
  if (verb != "read") return Module::control(verb, a);
  auto address = parse_bdf(text_arg_or(a, "bdf", ""));
  if (!address) throw std::invalid_argument("read needs bdf=dddd:bb:dd.f");
  uint32_t offset = integer_arg_or<uint32_t>(a, "offset", 0, 0, 4096);
  uint32_t length = integer_arg_or<uint32_t>(a, "length", 64, 0, 4096);
  if (offset > 4096 || length > 4096 - offset) throw std::invalid_argument("offset and length lie within 4096 bytes");
  std::string hex;
  for (uint32_t i = 0; i < length; ++i) {
    uint32_t v = 0;
    // The mutex is taken anew for each byte, so a concurrent write can show up partway through the
    // dump.
    read(*address, offset + i, 1, &v);
    char b[3];
    std::snprintf(b, sizeof b, "%02x", v);
    hex += b;
  }
  return {{"bdf", a["bdf"]}, {"offset", offset}, {"present", exists(*address)}, {"bytes", hex}};
}

// Moves a function's space between the bus and the side (a pull and its re-insertion).
void PciSpace::move_space(std::map<uint64_t, std::array<uint8_t, 4096>>& from,
                          std::map<uint64_t, std::array<uint8_t, 4096>>& to, uint64_t address) {
  // Nothing happens when `from` lacks the address, so a repeated detach keeps the saved copy.
  // Otherwise whatever `to` holds there is overwritten.
  std::lock_guard lock(mutex_);
  auto it = from.find(address);
  if (it == from.end()) return;
  to[address] = it->second;
  from.erase(it);
}

void PciSpace::detach(uint64_t address) { move_space(spaces_, detached_, address); }
void PciSpace::reattach(uint64_t address) { move_space(detached_, spaces_, address); }

}  // namespace sim
