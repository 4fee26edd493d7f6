// PCI configuration space of one function, reached through the kernel driver.
#pragma once

#include <cstdint>
#include <memory>

#include "jolvoserver/platform/driver_request.h"

// The 24-byte input of IOCTL_PCI_CONFIG_READ and IOCTL_PCI_CONFIG_WRITE.
struct PciConfigRequest {
  uint64_t address;  // function | device << 8 | bus << 16 | domain << 24
  uint32_t offset;
  uint32_t value;    // 0 for a read
  uint64_t width;    // 1, 2 or 4
};
static_assert(sizeof(PciConfigRequest) == 24);

struct PciDevice {
  uint64_t address = 0;
  std::shared_ptr<JolvoHandle> handle;

  // All ones of the width when the read fails.
  uint8_t read8(uint32_t offset) const;
  uint16_t read16(uint32_t offset) const;
  uint32_t read32(uint32_t offset) const;
  // The same read with a result of its own, for registers whose all-ones value is a real one: 0
  // with the value, kErrIo when the request fails, kErrNotFound without a driver handle (value all
  // ones).
  int read(uint32_t offset, uint32_t width, uint32_t& value) const;
  // 0, kErrIo when the request fails, kErrNotFound without a driver handle; the value is cut to the
  // width.
  int write8(uint32_t offset, uint8_t value) const;
  int write16(uint32_t offset, uint32_t value) const;
  int write32(uint32_t offset, uint32_t value) const;
  // Offset of the first capability with this id, or -1.
  int find_capability(uint8_t id) const;
  int find_ext_capability(uint16_t id) const;

 private:
  uint32_t __pci_config_read(uint32_t offset, uint32_t width) const;
  int __pci_config_write(uint32_t offset, uint32_t value, uint32_t width) const;
};
