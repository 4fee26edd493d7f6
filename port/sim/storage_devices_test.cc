#include "port/sim/storage_devices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port/os/device.h"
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

// The device number a disk path answers, or the Windows error of its open.
struct Opened {
  uint32_t number = 0;
  uint32_t error = 0;
};
Opened open_number(const std::string& disk) {
  Handle h = CreateFileA(disk, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  if (h == INVALID_HANDLE_VALUE) return {0, GetLastError()};
  uint32_t number[3] = {};
  uint32_t returned = 0;
  Opened o;
  if (DeviceIoControl(h, 0x2D1080, nullptr, 0, number, sizeof number, &returned, nullptr)) o.number = number[1];
  else o.error = GetLastError();
  CloseHandle(h);
  return o;
}

TEST(SimDiskTest, PhysicalDriveNumberOpensThatDiskOnly) {
  sim::MachineBuilder b;
  b.add_disk({.id = "sys0", .serial = "S0", .size_bytes = 256ull << 20, .system = true});
  b.add_nvme({.id = "nvme0", .bdf = "0000:5e:00.0", .serial = "N0", .size_bytes = 256ull << 20});
  b.add_nvme({.id = "nvme1", .bdf = "0000:5e:01.0", .serial = "N1", .size_bytes = 256ull << 20, .driver = "jolvo"});
  b.add_nvme({.id = "nvme2", .bdf = "0000:5e:02.0", .serial = "N2", .size_bytes = 256ull << 20});
  sim::TestMachine m(b);
  struct Case {
    const char* path;
    Opened want;
  } cases[] = {
      {"\\\\.\\PHYSICALDRIVE0", {0, 0}},
      {"\\\\.\\PhysicalDrive1", {1, 0}},
      {"\\\\.\\PHYSICALDRIVE2", {0, ERROR_FILE_NOT_FOUND}},  // its controller is on the product's driver
      {"\\\\.\\PHYSICALDRIVE3", {3, 0}},
      {"\\\\.\\PHYSICALDRIVE4", {0, ERROR_FILE_NOT_FOUND}},
  };
  for (auto& c : cases) {
    Opened got = open_number(c.path);
    EXPECT_EQ(got.error, c.want.error) << c.path;
    EXPECT_EQ(got.number, c.want.number) << c.path;
  }
}

}  // namespace
