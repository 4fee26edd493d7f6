// The pure parts of the NVMe inventory: NQN and size from Identify data, PCI locations and
// addresses, and the subsystem record's accessors.
#include <cstdio>
#include <cstring>
#include <regex>

#include "jolvoserver/platform/nvme_inventory.h"
#include "port/os/text.h"

namespace {

// Turns raw Identify data and PCI location text into the NQN, size and address the inventory works
// with, without any device I/O. The NQN functions share reported_subnqn, so the check for a
// cutting zero byte looks at the same fields the NQN is made from. Spans are read at fixed offsets
// with no length check: controller data must hold at least 1024 bytes.
constexpr size_t kSubnqnOffset = 768;
constexpr size_t kSubnqnSize = 256;

}  // namespace

std::string NvmeSubsystemInfo::first_controller_address() const {
  return controllers.empty() ? std::string() : controllers.begin()->second.address;
}

int32_t NvmeSubsystemInfo::first_controller_numa_node() const {
  return controllers.empty() ? -1 : controllers.begin()->second.numa_node;
}

bool NvmeSubsystemInfo::has_no_pcie_controller() const {
  for (const auto& [name, c] : controllers)
    if (c.transport == "pcie") return false;
  return true;
}

std::string trim_trailing_spaces(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

namespace {

// SUBNQN up to its zero, blanks cut; empty when the reply's NQN is built from the ids instead.
std::string reported_subnqn(std::span<const uint8_t> id) {
  const char* subnqn = reinterpret_cast<const char*>(id.data() + kSubnqnOffset);
  std::string nqn = trim_trailing_spaces(std::string(subnqn, strnlen(subnqn, kSubnqnSize)));
  // Bytes 80-83 hold the version; when it is 0 the field is ignored even if it has text.
  uint32_t version;
  std::memcpy(&version, id.data() + 80, 4);
  return version != 0 ? nqn : std::string();
}

}  // namespace

const char* nqn_cut_field(std::span<const uint8_t> id) {
  if (!reported_subnqn(id).empty()) {
    const uint8_t* field = id.data() + kSubnqnOffset;
    const size_t end = strnlen(reinterpret_cast<const char*>(field), kSubnqnSize);
    // After the first zero the rest must be zeros too. For "nqn.x:ab", a zero and "cd", `end` is 8
    // and the 'c' at 9 shows that text was lost.
    for (size_t i = end; i < kSubnqnSize; ++i)
      if (field[i] != 0) return "subsystem NQN";
    return nullptr;
  }
  // The driver's NQN holds every byte of both fields.
  if (std::memchr(id.data() + 4, 0, 20)) return "serial";
  if (std::memchr(id.data() + 24, 0, 40)) return "model";
  return nullptr;
}

std::string nqn_from_identify(std::span<const uint8_t> id) {
  if (std::string nqn = reported_subnqn(id); !nqn.empty()) return nqn;
  uint16_t vid, ssvid;
  std::memcpy(&vid, id.data(), 2);
  std::memcpy(&ssvid, id.data() + 2, 2);
  char ids[9];
  std::snprintf(ids, sizeof ids, "%04x%04x", vid, ssvid);
  std::string built = std::string("nqn.2014.08.org.nvmexpress:") + ids;
  built.append(reinterpret_cast<const char*>(id.data() + 4), 20);
  built.append(reinterpret_cast<const char*>(id.data() + 24), 40);
  built.resize(strnlen(built.c_str(), built.size()));
  return trim_trailing_spaces(built);
}

uint64_t namespace_size_from_identify(std::span<const uint8_t> ns) {
  uint64_t nsze;
  std::memcpy(&nsze, ns.data(), 8);
  unsigned index = ns[26] & 0x0F;
  // Format entries are 4 bytes each from byte 128, with the size exponent in their third byte:
  // FLBAS 0x11 gives index 1 and byte 134.
  unsigned lbads = ns[128 + 4 * index + 2];
  if (lbads == 0) lbads = 9;
  // Shifting a 64-bit value by 64 or more is undefined, so such an exponent gives size 0.
  if (lbads >= 64) return 0;
  return nsze << lbads;
}

void parse_pci_location(std::u16string_view location, uint64_t& address) {
  address = 0;
  // The first number may be missing: in "PCI bus 3, device 0, function 0" the domain group ends up
  // empty and counts as 0.
  static const std::regex pattern("^PCI[^0-9]*(\\d*)[^0-9]+(\\d+)[^0-9]+(\\d+)[^0-9]+(\\d+)$");
  std::string text = os::utf16_to_utf8(location);
  std::smatch m;
  if (!std::regex_search(text, m, pattern)) return;
  auto number = [&](int i) -> uint64_t {
    std::string s = m[i].str();
    if (s.empty()) return 0;
    // Digits beyond what a field can hold saturate instead of throwing.
    if (s.size() > 12) return ~uint64_t{0};
    return std::stoull(s);
  };
  uint64_t domain = number(1), bus = number(2), device = number(3), function = number(4);
  // Function takes bits 0-7, device 8-15, bus 16-23 and domain 24-40: bus 94, device 2, function 1
  // gives 0x5E0201.
  address = ((domain & 0x1FFFF) << 24) | ((bus & 0xFF) << 16) | ((device & 0xFF) << 8) | (function & 0xFF);
}

std::string format_bdf(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function) {
  char text[40];
  std::snprintf(text, sizeof text, "%.4x:%.2x:%.2x.%.1x", domain, bus, device, function);
  return text;
}
