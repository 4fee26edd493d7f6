/*
 * Opens the disks of a simulated machine through Windows-style file calls and checks what raw
 * transfers and control codes answer. Every test starts a TestMachine before it opens a path,
 * either with the defaults or from a MachineBuilder filled beforehand. Most checks go through
 * `transfer` or `open_number`, which open, act and close in one call and hand back the error.
 * Tests that follow one handle across a change, or look at the bytes read, open the disk
 * themselves. The 0x5A that `transfer` writes is the marker those later reads look for.
 */
#include "port/sim/storage_devices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port/os/device.h"
#include "port/os/file.h"
#include "port/os/volume.h"
#include "port/sim/builder.h"
#include "port/sim/opal_tper.h"

namespace {

using namespace os;

// Reads or writes `size` bytes at `offset` of a disk: 0 or the Windows error.
uint32_t transfer(const std::string& disk, int64_t offset, uint32_t size, bool write) {
  // A new handle is opened for each call, so a refused open and a refused transfer come back
  // through the same return value.
  Handle h = CreateFileA(disk, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  std::vector<uint8_t> buffer(size, 0x5A);
  uint32_t done = 0;
  // The && chain skips the transfer when the seek fails, so the error reported is that of the
  // first call that failed.
  bool ok = SetFilePointerEx(h, offset, nullptr, FILE_BEGIN) &&
            (write ? WriteFile(h, buffer.data(), size, &done) : ReadFile(h, buffer.data(), size, &done));
  // The error is taken before CloseHandle, which could replace the thread's last error.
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
  // Length and offset are each broken alone: 100 bytes at 0 fails by its length, 512 bytes at 100
  // by its offset. Both directions must give the same answer.
  for (auto& c : cases)
    for (bool write : {false, true})
      EXPECT_EQ(transfer("\\\\.\\PHYSICALDRIVE1", c.offset, c.size, write), c.rc)
          << c.offset << "+" << c.size << (write ? " write" : " read");
}

// The disk class driver refuses a transfer that starts at or runs past the end whole: nothing
// moves, and a read gives no short count.
TEST(SimDiskTest, TransfersAtOrPastTheEndAreRefusedWhole) {
  sim::MachineBuilder b;
  b.add_disk({.id = "d0", .serial = "S0", .size_bytes = 1 << 20});
  sim::TestMachine m(b);
  const std::string disk = "\\\\.\\PHYSICALDRIVE0";
  // The disk is 1048576 bytes. 4096 bytes from 1044480 end exactly at its size and pass, while
  // 8192 from there would reach 1052672 and fail. The last two cases start at the end and beyond
  // it.
  struct Case {
    int64_t offset;
    uint32_t size;
    uint32_t rc;
  } cases[] = {{(1 << 20) - 4096, 4096, 0},
               {(1 << 20) - 4096, 8192, ERROR_INVALID_PARAMETER},
               {1 << 20, 512, ERROR_INVALID_PARAMETER},
               {2 << 20, 512, ERROR_INVALID_PARAMETER}};
  for (auto& c : cases)
    for (bool write : {false, true})
      EXPECT_EQ(transfer(disk, c.offset, c.size, write), c.rc) << c.offset << "+" << c.size << (write ? " write" : " read");

  // The refused write left the last sector as the good one wrote it, and the refused read moved nothing.
  Handle h = CreateFileA(disk, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> buffer(8192, 0);
  // The 7 shows that the failed read itself stores 0 in `done`. The buffer starts as zeros because
  // the disk holds 0x5A here, so a single copied byte would show.
  uint32_t done = 7;
  ASSERT_TRUE(SetFilePointerEx(h, (1 << 20) - 4096, nullptr, FILE_BEGIN));
  EXPECT_FALSE(ReadFile(h, buffer.data(), 8192, &done));
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(buffer[0], 0);
  // There is no new seek: the refused read must have left the file position at 1044480 for this
  // one to succeed and find the marker.
  ASSERT_TRUE(ReadFile(h, buffer.data(), 4096, &done));
  EXPECT_EQ(done, 4096u);
  EXPECT_EQ(buffer[4095], 0x5A);
  CloseHandle(h);
}

// Disk objects are named by the plain number.
TEST(SimDiskTest, PhysicalDriveNamesHaveNoLeadingZeros) {
  sim::TestMachine m;
  for (const char* name : {"\\\\.\\PHYSICALDRIVE01", "\\\\.\\PhysicalDrive00", "\\\\.\\PHYSICALDRIVE001"}) {
    Handle h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << name;
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND)) << name;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // The plain names open on the same machine, so the failures above come from the leading zeros
  // and not from missing disks.
  for (const char* name : {"\\\\.\\PHYSICALDRIVE0", "\\\\.\\PHYSICALDRIVE1"}) {
    Handle h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << name;
    CloseHandle(h);
  }
}

// A device without a NUMA node has none to give, as on the target: the query fails.
TEST(SimDiskTest, NumaNodeOfADeviceWithoutOneIsNotFound) {
  sim::MachineBuilder b;
  // A node of -1 means the device has none. Disks take their numbers in the order they are added,
  // so d0, d1 and n0 become drives 0, 1 and 2.
  b.add_disk({.id = "d0", .serial = "S0", .size_bytes = 1 << 20, .numa_node = -1});
  b.add_disk({.id = "d1", .serial = "S1", .size_bytes = 1 << 20, .numa_node = 1});
  b.add_nvme({.id = "n0", .bdf = "0000:5e:00.0", .numa_node = -1, .serial = "N0", .size_bytes = 1 << 30});
  sim::TestMachine m(b);
  struct Case {
    const char* path;
    bool found;
    uint16_t node;
  } cases[] = {{"\\\\.\\PHYSICALDRIVE0", false, 0},
               {"\\\\.\\PHYSICALDRIVE1", true, 1},
               {"\\\\.\\PHYSICALDRIVE2", false, 0}};
  for (auto& c : cases) {
    Handle h = CreateFileA(c.path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.path;
    // No case expects 77, so a match with node 1 proves that the call wrote it.
    uint16_t node = 77;
    EXPECT_EQ(GetNumaNodeNumberFromHandle(h, &node), c.found) << c.path;
    if (c.found) EXPECT_EQ(node, c.node) << c.path;
    else EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ERROR_NOT_FOUND)) << c.path;
    CloseHandle(h);
  }
}

TEST(SimDiskTest, LockedSelfEncryptingDriveRefusesItsDiskHandle) {
  sim::MachineBuilder b = sim::MachineBuilder::default_machine();
  // The drive states go into the builder before the machine is made from it. The first drive
  // leaves `locked` at its default and is refused below; the second turns it off and can be used.
  ASSERT_TRUE(sim::set_sed(b.state(), "nvme0", {.key = "k"}));
  ASSERT_TRUE(sim::set_sed(b.state(), "nvme1", {.locked = false, .key = "k"}));
  sim::TestMachine m(b);
  EXPECT_EQ(transfer("\\\\.\\PHYSICALDRIVE1", 0, 512, false), ERROR_ACCESS_DENIED);
  EXPECT_EQ(transfer("\\\\.\\PHYSICALDRIVE1", 1 << 20, 4096, true), ERROR_ACCESS_DENIED);
  EXPECT_EQ(transfer("\\\\.\\PHYSICALDRIVE2", 0, 512, false), 0u);
  EXPECT_EQ(transfer("\\\\.\\PHYSICALDRIVE2", 0, 512, true), 0u);
  // This acts on the running machine. The same read succeeded just before, so the power cycle
  // alone accounts for the refusal that follows.
  sim::opal_tper("nvme1")->power_cycle();  // locks again
  EXPECT_EQ(transfer("\\\\.\\PHYSICALDRIVE2", 0, 512, false), ERROR_ACCESS_DENIED);
}

// The device number a disk path answers, or the Windows error of its open.
struct Opened {
  // The number means something only when `error` is 0, since a failed open also leaves it at 0,
  // which is a real disk number.
  uint32_t number = 0;
  uint32_t error = 0;
};
Opened open_number(const std::string& disk) {
  Handle h = CreateFileA(disk, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  if (h == INVALID_HANDLE_VALUE) return {0, GetLastError()};
  // The reply is three 32-bit words, with the device number in the middle one.
  uint32_t number[3] = {};
  uint32_t returned = 0;
  Opened o;
  if (DeviceIoControl(h, 0x2D1080, nullptr, 0, number, sizeof number, &returned, nullptr)) o.number = number[1];
  else o.error = GetLastError();
  CloseHandle(h);
  return o;
}

TEST(SimDiskTest, PhysicalDriveNumberOpensThatDiskOnly) {
  // The four disks take numbers 0 to 3 in the order added. nvme1 has another driver and cannot be
  // opened as drive 2, yet it still uses up that number: nvme2 stays drive 3 and does not move
  // down.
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
    // Comparing the number as well catches a path that opens, but opens the wrong disk.
    EXPECT_EQ(got.number, c.want.number) << c.path;
  }
}

// A handle keeps its disk across changes of the machine until the disk itself leaves: its next
// transfer or control then fails, and works again once the disk is back.
TEST(SimDiskTest, OpenHandleFailsWhileItsDiskIsPulled) {
  sim::MachineBuilder b;
  b.add_nvme({.id = "nvme0", .bdf = "0000:5e:00.0", .serial = "N0", .size_bytes = 256ull << 20});
  b.add_nvme({.id = "nvme1", .bdf = "0000:5e:01.0", .serial = "N1", .size_bytes = 256ull << 20});
  sim::TestMachine m(b);
  Handle h = CreateFileA("\\\\.\\PHYSICALDRIVE0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> buffer(4096);
  uint8_t capacity[32] = {};
  // 0 or the Windows error of a read at 0, and of the capacity query.
  auto read = [&] {
    uint32_t done = 0;
    return SetFilePointerEx(h, 0, nullptr, FILE_BEGIN) && ReadFile(h, buffer.data(), 4096, &done) ? 0u : GetLastError();
  };
  auto query = [&] {
    uint32_t returned = 0;
    return DeviceIoControl(h, IOCTL_STORAGE_READ_CAPACITY, nullptr, 0, capacity, sizeof capacity, &returned, nullptr)
               ? 0u
               : GetLastError();
  };
  EXPECT_EQ(read(), 0u);
  sim::storage_devices().pull("nvme1");  // another disk
  EXPECT_EQ(read(), 0u);
  EXPECT_EQ(query(), 0u);
  sim::storage_devices().pull("nvme0");
  // The read is repeated after the query to show that the failure lasts while the disk is out, and
  // is not reported just once.
  EXPECT_EQ(read(), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(query(), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(read(), ERROR_DEVICE_NOT_CONNECTED);
  // `h` is not opened again, so the old handle itself has to find the returned disk.
  sim::storage_devices().insert("nvme0");
  EXPECT_EQ(query(), 0u);
  EXPECT_EQ(read(), 0u);
  CloseHandle(h);
}

// The whole-device trim zeroes the media through a handle opened to read as well.
TEST(SimDiskTest, TrimThroughAReadHandleZeroesTheDisk) {
  sim::MachineBuilder b;
  b.add_nvme({.id = "nvme0", .bdf = "0000:5e:00.0", .serial = "N0", .size_bytes = 256ull << 20});
  sim::TestMachine m(b);
  const std::string disk = "\\\\.\\PHYSICALDRIVE0";
  // Non-zero data is put down first and read back below; without it, zeros after the trim would
  // prove nothing.
  ASSERT_EQ(transfer(disk, 1 << 20, 4096, true), 0u);
  Handle h = CreateFileA(disk, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> buffer(4096, 0xEE);
  uint32_t done = 0;
  ASSERT_TRUE(SetFilePointerEx(h, 1 << 20, nullptr, FILE_BEGIN));
  ASSERT_TRUE(ReadFile(h, buffer.data(), 4096, &done));
  EXPECT_EQ(buffer[0], 0x5A);
  // The first word, 28, is the size of this block, and the same array serves as input and output.
  uint8_t trim[28] = {28, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0x80};
  uint32_t returned = 0;
  EXPECT_TRUE(DeviceIoControl(h, 0x2D9404, trim, sizeof trim, trim, sizeof trim, &returned, nullptr));
  // The earlier read moved the position past the block, so it has to be set again to read the same
  // bytes.
  ASSERT_TRUE(SetFilePointerEx(h, 1 << 20, nullptr, FILE_BEGIN));
  ASSERT_TRUE(ReadFile(h, buffer.data(), 4096, &done));
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[4095], 0);
  CloseHandle(h);
}

}  // namespace
