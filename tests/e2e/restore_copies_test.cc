// What `restore config --auto` takes of the copies on the drives: never one the server's start
// would refuse, however new it is.
#include <fstream>

#include "metadata/meta_header.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using RestoreCopiesTest = E2eTest;

// The metadata area of a drive's backing file: 64 MiB before its end (its size rounded to 4 KiB).
uint64_t area_of(const fs::path& image) { return fs::file_size(image) / 4096 * 4096 - (uint64_t{64} << 20); }

std::string read_at(const fs::path& image, uint64_t offset, size_t length) {
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string out(length, '\0');
  in.read(out.data(), static_cast<std::streamsize>(length));
  return out;
}

void write_at(const fs::path& image, uint64_t offset, const std::string& bytes) {
  std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << image;
}

// A copy newer by epoch and clock than the server's own on nvme0, which the start refuses: the
// restore passes it over, takes the server's copy on nvme1, and the server starts from it.
TEST_F(RestoreCopiesTest, AutoTakesNoCopyTheStartRefuses) {
  start_server();
  create_pds(2);
  ctl_expect({"create", "dg", "RAID1", "0", "1"});
  ctl_expect({"create", "vd", "0", "1G"});
  stop_server();
  jvapi::JolvoConfig good;

  struct Case {
    const char* name;
    void (*edit)(jvapi::JolvoConfig&);
    std::string reason;
  } const cases[] = {
      {"a RAID5 of 2 members", [](jvapi::JolvoConfig& c) { (*c.mutable_dg_map())[0].set_mode(jvapi::DGM_RAID5); },
       "DG0: Invalid number of PDs for RAID5: 2"},
      {"a VD at another VD's offset",
       [](jvapi::JolvoConfig& c) {
         auto& vds = *(*c.mutable_dg_map())[0].mutable_virtual_drives_map();
         jvapi::VirtualDriveConfig second = vds.at(0);
         second.set_vd_id(1), second.set_nqn(second.nqn() + "-1"), second.set_block_num(1);
         vds[1] = second;
       },
       "DG0/VD1 at block "},
      {"a VD past its DG's end",
       [](jvapi::JolvoConfig& c) {
         auto& dg = (*c.mutable_dg_map())[0];
         auto& vd = (*dg.mutable_virtual_drives_map())[0];
         vd.set_block_num(dg.block_num() - vd.block_offset() + 1);
       },
       " ends past the "},
  };
  const fs::path nvme0 = backing_file("nvme0");
  const uint64_t area = area_of(nvme0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(drive_copy(backing_file("nvme1"), &good));
    const std::string own = read_at(nvme0, area, 2 * kMetaHeaderSize);
    jvapi::JolvoConfig unfit = good;
    unfit.set_config_epoch(good.config_epoch() + 10);
    c.edit(unfit);
    const std::string bytes = unfit.SerializeAsString();
    const MetaHeaderBytes h = build_meta_header(unfit.uuid_low(), unfit.uuid_high(), 4000000000,
                                                {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    write_at(nvme0, area, std::string(reinterpret_cast<const char*>(h.data()), h.size()) + bytes);
    { std::ofstream(config_file(), std::ios::binary | std::ios::trunc) << "damaged"; }

    Ctl restored = ctl_expect({"restore", "config", "--auto"});
    EXPECT_TRUE(holds(restored.out, "Not selected ")) << restored.out;
    EXPECT_TRUE(holds(restored.out, c.reason)) << restored.out;
    const jvapi::JolvoConfig file = saved_config();
    EXPECT_EQ(file.config_epoch(), good.config_epoch());
    EXPECT_EQ(file.dg_map().at(0).mode(), jvapi::DGM_RAID1);

    // nvme0's own copy back: the start then meets the drives as they were.
    write_at(nvme0, area, own);
    start_server();
    json dgs = ctl_json({"list", "dg"});
    EXPECT_TRUE(holds(dgs.dump(), "RAID1")) << dgs.dump();
    stop_server();
  }
}

}  // namespace
}  // namespace e2e
