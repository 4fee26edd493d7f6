/*
 * Reads and writes the configuration space of one PCI function through driver requests, and walks
 * its two capability lists on top of those reads. The sized accessors funnel into one read and one
 * write, which need a driver handle. A failed read comes back as all ones, as PCI does for an
 * absent device, and the walks count on that value to stop.
 */
#include "jolvoserver/platform/pci_config.h"

#include <string>
#include <vector>

#include "jolvoserver/platform/driver_commands.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/nvme_inventory.h"
#include "jolvoserver/platform/errors.h"

namespace {

// Width 4 has a case of its own because shifting a 32-bit value by 32 is undefined. Width 2 gives
// (1 << 16) - 1 = 0xFFFF.
uint32_t all_ones(uint32_t width) { return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

os::Handle native(const std::shared_ptr<JolvoHandle>& h) { return h ? h->native_handle() : nullptr; }

}  // namespace

int PciDevice::read(uint32_t offset, uint32_t width, uint32_t& value) const {
  // Set before the first early return, so both failure paths leave all ones behind.
  value = all_ones(width);
  os::Handle h = native(handle);
  if (!h) {
    jolvo_log()->warn("{}: Failed to get jolvo handle", "__pci_config_read");
    return kErrNotFound;
  }
  PciConfigRequest request{address, offset, 0, width};
  uint32_t out = 0;
  int error = 0;
  if (!driver_ioctl(h, IOCTL_PCI_CONFIG_READ, &request, sizeof request, &out, sizeof out, &error)) {
    jolvo_log()->debug("Failed to read pci config of {}, error = {}", format_bdf(bdf_domain(address), bdf_bus(address), bdf_device(address), bdf_function(address)), error);
    return kErrIo;
  }
  value = out & all_ones(width);
  return 0;
}

// The result code is dropped here; a caller that must tell a failure from a register full of ones
// has to use read().
uint32_t PciDevice::__pci_config_read(uint32_t offset, uint32_t width) const {
  uint32_t value = 0;
  read(offset, width, value);
  return value;
}

int PciDevice::__pci_config_write(uint32_t offset, uint32_t value, uint32_t width) const {
  os::Handle h = native(handle);
  if (!h) {
    jolvo_log()->warn("{}: Failed to get jolvo handle", "__pci_config_write");
    return kErrNotFound;
  }
  // Bits above the width are cut: 0x12345 with width 2 goes out as 0x2345.
  PciConfigRequest request{address, offset, value & all_ones(width), width};
  int error = 0;
  if (!driver_ioctl(h, IOCTL_PCI_CONFIG_WRITE, &request, sizeof request, nullptr, 0, &error)) {
    jolvo_log()->warn("Failed to write pci config.");
    return kErrIo;
  }
  return 0;
}

uint8_t PciDevice::read8(uint32_t offset) const { return static_cast<uint8_t>(__pci_config_read(offset, 1)); }
uint16_t PciDevice::read16(uint32_t offset) const { return static_cast<uint16_t>(__pci_config_read(offset, 2)); }
uint32_t PciDevice::read32(uint32_t offset) const { return __pci_config_read(offset, 4); }
int PciDevice::write8(uint32_t offset, uint8_t value) const { return __pci_config_write(offset, value, 1); }
int PciDevice::write16(uint32_t offset, uint32_t value) const { return __pci_config_write(offset, value, 2); }
int PciDevice::write32(uint32_t offset, uint32_t value) const { return __pci_config_write(offset, value, 4); }

int PciDevice::find_capability(uint8_t id) const {
  // Bit 4 of the status register says whether a capability list exists. An absent device reads
  // 0xFFFF and passes this test, but its pointer then masks to 0xFC and the id 0xFF found there
  // ends the walk.
  if (!(read16(0x06) & 0x10)) return -1;
  std::vector<uint8_t> visited(256, 0);
  uint32_t p = read8(0x34) & ~3u;
  if (p == 0) return -1;
  for (;;) {
    uint8_t cap = read8(p);
    uint32_t next = read8(p + 1) & ~3u;
    // Meeting an offset twice means the list loops, as in 0x40 to 0x50 to 0x40; without this check
    // the walk would not end.
    if (visited[p]++) return -1;
    if (cap == 0xFF) return -1;
    if (cap == id) return static_cast<int>(p);
    p = next;
    if (p == 0) return -1;
  }
}

int PciDevice::find_ext_capability(uint16_t id) const {
  // Extended capabilities exist only on PCI Express functions, which carry capability 0x10 in the
  // ordinary list.
  if (find_capability(0x10) < 0) return -1;
  std::vector<uint8_t> visited(4096, 0);
  uint32_t p = 0x100;
  for (;;) {
    uint32_t h = read32(p);
    if (h == 0 || h == 0xFFFFFFFFu) return -1;
    if (visited[p]++) return -1;
    if ((h & 0xFFFF) == id) return static_cast<int>(p);
    // The next offset sits in the top 12 bits: 0x18000001 leads to 0x180. The mask aligns it to 4
    // bytes and keeps it below 4096, so it stays inside `visited`; a next of 0x003 becomes 0 and
    // ends the list.
    p = (h >> 20) & 0xFFC;
    if (p == 0) return -1;
  }
}
