/*
 * Checks raw disk transfers and the by-path NVMe calls against a simulated machine whose disks are
 * image files. The disk tests mark the image with a known byte, make the call through a device
 * path and read the image directly, so what reached the disk is seen without relying on the code
 * under test. Error paths come from missing devices, short transfers and injected faults; the
 * faults live outside the machine object, so the fixture clears them around each test.
 */
#include "jolvoserver/platform/nvme_passthrough.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "jolvoserver/platform/testing/storage_log_capture.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"
#include "port/sim/journal.h"
#include "port/sim/storage_devices.h"

namespace {

class Passthrough : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::faults().clear();
    sim::clear_journals();
  }
  // Runs even when an ASSERT ends a test early, so a fault left armed there cannot leak into the
  // next test.
  void TearDown() override { sim::faults().clear(); }
};

// Returns n bytes whatever the file holds: bytes past its end stay 0, so a short file looks like
// zeros.
std::vector<uint8_t> file_bytes(const std::string& path, size_t offset, size_t n) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> out(n);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
  return out;
}

// The in|out mode needs an existing file and does not truncate it, so the image keeps its size and
// just the first n bytes change.
void fill_file(const std::string& path, size_t n, uint8_t value) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  std::vector<char> data(n, static_cast<char>(value));
  f.write(data.data(), static_cast<std::streamsize>(n));
}

// One SATA disk of 1 MiB, PHYSICALDRIVE0, backed by disks/sata0.img.
sim::MachineBuilder one_disk() {
  sim::MachineBuilder b;
  b.add_disk(sim::DiskSpec{.id = "sata0", .serial = "S1", .size_bytes = 1 << 20});
  return b;
}

TEST_F(Passthrough, DiskRwAtBouncesSmallTransfers) {
  sim::TestMachine m{one_disk()};
  std::string image = m.folder() + "/disks/sata0.img";
  // The mark makes written bytes stand out: what still reads 0xEE was left alone.
  fill_file(image, 16384, 0xEE);
  const std::string disk = "\\\\.\\PHYSICALDRIVE0";

  std::vector<uint8_t> data(512, 0x5A);
  ASSERT_EQ(disk_rw_at(disk, data.data(), 0, 512, false), 0);
  // One byte more than a block is read. The 512-byte write reaches the disk as 4096 bytes, 512 of
  // data and 3584 zeros, so the old 0xEE content of that block's tail is lost.
  auto on_disk = file_bytes(image, 0, 4097);
  EXPECT_EQ(std::vector<uint8_t>(on_disk.begin(), on_disk.begin() + 512), data);
  EXPECT_EQ(std::vector<uint8_t>(on_disk.begin() + 512, on_disk.begin() + 4096), std::vector<uint8_t>(3584, 0));
  EXPECT_EQ(on_disk[4096], 0xEE);  // exactly one block was written

  std::vector<uint8_t> big(8192, 0x33);
  // Covers bytes 4096 to 12287. The read below starts at 4096, so its last byte is disk byte
  // 12288, the first that must be unchanged.
  ASSERT_EQ(disk_rw_at(disk, big.data(), 4096, 8192, false), 0);
  on_disk = file_bytes(image, 4096, 8193);
  EXPECT_EQ(std::vector<uint8_t>(on_disk.begin(), on_disk.begin() + 8192), big);
  EXPECT_EQ(on_disk[8192], 0xEE);

  std::vector<uint8_t> back(512, 0);
  ASSERT_EQ(disk_rw_at(disk, back.data(), 0, 512, true), 0);
  EXPECT_EQ(back, data);

  // Offset 0 never moves the file pointer.
  sim::faults().add({.fn = "SetFilePointerEx", .times = -1});
  EXPECT_EQ(disk_rw_at(disk, back.data(), 0, 512, true), 0);
  // Offset 512 does need the pointer moved, so here the injected fault shows as -5.
  EXPECT_EQ(disk_rw_at(disk, back.data(), 512, 512, true), -5);
  sim::faults().clear();

  // A transfer that moves less than asked is a failure: reading the last 512 bytes needs 4096.
  StorageLogCapture log;
  // The offset is 1048576 - 512 = 1048064. A 4096-byte read from there runs 3584 bytes past the
  // end of the disk, so the transfer comes back short.
  EXPECT_EQ(disk_rw_at(disk, back.data(), (1 << 20) - 512, 512, true), -5);
  EXPECT_TRUE(log.contains("Failed to read offset(1048064)-(4096)bytes => "));
  EXPECT_EQ(disk_rw_at("\\\\.\\PHYSICALDRIVE9", back.data(), 0, 512, true), -13);
}

TEST_F(Passthrough, ShortWriteIsAFailure) {
  sim::MachineBuilder b = one_disk();
  // Must be set before the machine is built from this state.
  b.state()["disks"][0]["short_io"] = true;
  sim::TestMachine m{b};
  std::vector<uint8_t> data(8192, 1);
  StorageLogCapture log;
  EXPECT_EQ(disk_rw_at("\\\\.\\PHYSICALDRIVE0", data.data(), 0, 8192, false), -5);
  EXPECT_TRUE(log.contains("Failed to write offset(0)-(8192)bytes => "));
  uint64_t size = 0;
  // The size query is unaffected by the short transfers.
  EXPECT_EQ(get_disk_size("\\\\.\\PHYSICALDRIVE0", size), 0);
  EXPECT_EQ(size, 1u << 20);
  EXPECT_EQ(get_disk_size("\\\\.\\PHYSICALDRIVE7", size), -13);
}

TEST_F(Passthrough, DiskRwAtRefusesLengthsOfFourGibOrMore) {
  sim::TestMachine m{one_disk()};
  std::string image = m.folder() + "/disks/sata0.img";
  fill_file(image, 8192, 0xEE);
  // Taken as 32 bits these would be small transfers that succeed; the buffer is never touched.
  std::vector<uint8_t> data(8192, 0x11);
  // Cut to 32 bits these are 0, 512 and 8192, which covers an empty transfer, one small enough to
  // bounce and one that fills the buffer exactly.
  for (uint64_t length : {uint64_t{1} << 32, (uint64_t{1} << 32) + 512, (uint64_t{1} << 32) + 8192}) {
    SCOPED_TRACE(length);
    EXPECT_LT(disk_rw_at("\\\\.\\PHYSICALDRIVE0", data.data(), 0, length, false), 0);
    // Disk and buffer hold different marks, so a transfer in either direction would show up in one
    // of the two comparisons.
    EXPECT_EQ(file_bytes(image, 0, 8192), std::vector<uint8_t>(8192, 0xEE));
    EXPECT_LT(disk_rw_at("\\\\.\\PHYSICALDRIVE0", data.data(), 0, length, true), 0);
    EXPECT_EQ(data, std::vector<uint8_t>(8192, 0x11));
  }
}

TEST_F(Passthrough, FeaturesSmartAndTrimByPath) {
  sim::MachineBuilder b;
  b.add_nvme(sim::NvmeSpec{.id = "nvme0", .bdf = "0000:5e:00.0", .serial = "SN", .size_bytes = 1 << 20});
  b.state()["nvme"][0]["oacs"] = 0x8;
  b.state()["nvme"][0]["oncs"] = 0x4;
  b.state()["nvme"][0]["smart"] = {{"temperature_kelvin", 320}};
  sim::TestMachine m{b};
  std::string path = sim::StorageDevices::nvme_disk_interface({{"id", "nvme0"}, {"model", "SIM NVMe SSD 3840"}});
  uint64_t features = 0;
  ASSERT_EQ(nvme_identify_by_path(path, features), 0);
  // The oacs and oncs values above account for the first two bits. DEALLOC_ZEROES is not among the
  // bits nvme_controller_features sets, so it depends on the namespace step.
  EXPECT_EQ(features, NVME_FEAT_NS_MGMT | NVME_FEAT_DEALLOC | NVME_FEAT_VWC | NVME_FEAT_DEALLOC_ZEROES);

  bool vwc = false;
  ASSERT_EQ(nvme_get_vwc_by_path(path, vwc), 0);
  EXPECT_TRUE(vwc);
  ASSERT_EQ(nvme_set_vwc_by_path(path, false), 0);
  ASSERT_EQ(nvme_get_vwc_by_path(path, vwc), 0);
  EXPECT_FALSE(vwc);
  // Any non-zero completion word means on.
  sim::storage_devices().set_feature("nvme0", 6, 4);
  ASSERT_EQ(nvme_get_vwc_by_path(path, vwc), 0);
  EXPECT_TRUE(vwc);

  uint8_t smart[512] = {};
  ASSERT_EQ(nvme_get_smart_by_path(path, smart), 0);
  // Little-endian at bytes 1 and 2: 320 is 0x140, stored as 0x40, 0x01.
  EXPECT_EQ(smart[1] | (smart[2] << 8), 320);

  std::string image = m.folder() + "/disks/nvme0.img";
  fill_file(image, 4096, 0xAB);
  const auto size = std::filesystem::file_size(image);
  ASSERT_EQ(nvme_dealloc_by_path(path), 0);
  EXPECT_EQ(file_bytes(image, 0, 4096), std::vector<uint8_t>(4096, 0));
  // The trim zeroes the content without shortening the image.
  EXPECT_EQ(std::filesystem::file_size(image), size);

  // The namespace error comes back with the controller bits already set.
  sim::faults().add({.fn = "DeviceIoControl", .match = [](const sim::CallInfo& c) {
                       return c.input.size() >= 20 && c.input[12] == 1 && c.input[16] == 0;  // Identify Namespace
                     }});
  features = 0;
  EXPECT_EQ(nvme_identify_by_path(path, features), -22);
  // Same set as before without DEALLOC_ZEROES, so a caller that gets an error may still find bits
  // in `features`.
  EXPECT_EQ(features, NVME_FEAT_NS_MGMT | NVME_FEAT_DEALLOC | NVME_FEAT_VWC);
  EXPECT_EQ(nvme_identify_by_path("\\\\?\\scsi#disk&ven_nvme&prod_x#none", features), -2);
}

}  // namespace
