#include "port/sim/storage_devices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port/os/file.h"
#include "port/sim/builder.h"
#include "port/sim/opal_tper.h"

namespace {

using namespace os;

// Reads or writes `size` bytes at `offset` of a disk: 0 or the Windows error.
uint32_t transfer(const std::string& disk, int64_t offset, uint32_t size, bool write) {
  Handle h = CreateFileA(disk, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  std::vector<uint8_t> buffer(size, 0x5A);
  uint32_t done = 0;
  bool ok = SetFilePointerEx(h, offset, nullptr, FILE_BEGIN) &&
            (write ? WriteFile(h, buffer.data(), size, &done) : ReadFile(h, buffer.data(), size, &done));
  uint32_t rc = ok ? 0 : GetLastError();
  CloseHandle(h);
  return rc;
}

TEST(SimDiskTest, RawTransfersMoveWholeSectorsAtSectorOffsets) {
  sim::TestMachine m;
  struct Case {
    int64_t offset;
    uint32_t size;
    uint32_t rc;
  } cases[] = {{0, 512, 0}, {4096, 8192, 0}, {0, 100, ERROR_INVALID_PARAMETER}, {100, 512, ERROR_INVALID_PARAMETER},
               {512, 513, ERROR_INVALID_PARAMETER}};
  for (auto& c : cases)
    for (bool write : {false, true})
      EXPECT_EQ(transfer("\\\\.\\PHYSICALDRIVE1", c.offset, c.size, write), c.rc)
          << c.offset << "+" << c.size << (write ? " write" : " read");
}

TEST(SimDiskTest, LockedSelfEncryptingDriveRefusesItsDiskHandle) {
  sim::MachineBuilder b = sim::MachineBuilder::default_machine();
  ASSERT_TRUE(sim::set_sed(b.state(), "nvme0", {.key = "k"}));
  ASSERT_TRUE(sim::set_sed(b.state(), "nvme1", {.locked = false, .key = "k"}));
  sim::TestMachine m(b);
  EXPECT_EQ(transfer("\\\\.\\PHYSICALDRIVE1", 0, 512, false), ERROR_ACCESS_DENIED);
  EXPECT_EQ(transfer("\\\\.\\PHYSICALDRIVE1", 1 << 20, 4096, true), ERROR_ACCESS_DENIED);
  EXPECT_EQ(transfer("\\\\.\\PHYSICALDRIVE2", 0, 512, false), 0u);
  EXPECT_EQ(transfer("\\\\.\\PHYSICALDRIVE2", 0, 512, true), 0u);
  sim::opal_tper("nvme1")->power_cycle();  // locks again
  EXPECT_EQ(transfer("\\\\.\\PHYSICALDRIVE2", 0, 512, false), ERROR_ACCESS_DENIED);
}

}  // namespace
