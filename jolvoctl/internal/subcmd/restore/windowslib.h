// The restore's Windows layer: handing the product's NVMe controllers to a stock driver, listing
// the disks and reading them, all over port/os.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jolvoctl/pkg/common/error.h"
#include "port/os/types.h"

namespace jolvoctl::restore {

// Text of a Windows error number, as the messages of this layer print it.
std::string WindowsErrorText(uint32_t code);
// The last error of the calling thread as a plain error.
Error LastError();

// Hands every storage-port device whose driver description is `keyword` (ignoring case) to
// another compatible driver. Failures are printed; nothing is returned.
void FindAndUnbindDriver(const std::string& keyword);

// "\\.\PhysicalDrive%d" of every present disk, in the order of the interface list.
Error EnumPhysicalDrives(std::vector<std::string>* paths);

struct DiskSize {
  uint64_t block_count = 0;
  uint32_t block_length = 0;
};
Error QueryDiskSizeByHandle(os::Handle disk, DiskSize* size);
Error SeekFile(os::Handle file, int64_t offset);
// Reads exactly `size` bytes; a short read is an error.
Error ReadFull(os::Handle file, void* buffer, uint32_t size);

}  // namespace jolvoctl::restore
