// The stored configuration's identity across starts: the UUID its drive copies carry.
#include <gtest/gtest.h>

#include "jolvoserver/platform/os_files.h"
#include "jolvoserver/service/testing/dg_machine.h"
#include "port/sim/storage_devices.h"

namespace {

class ConfigIdentityTest : public DgMachineTest {
 protected:
  static std::string nvme_path(int i) {
    return sim::StorageDevices::nvme_disk_interface(sim::Machine::get().section("nvme")[i]);
  }
  // PDs 0 and 1 on NVMe controllers 0 and 1, with metadata, in a RAID1 DG0.
  void build_mirror() {
    start();
    jvapi::PhysicalDriveCreateParameter p;
    for (int i : {0, 1}) p.add_nvme_devs(nvme_path(i)), p.add_pd_ids(i);
    jvapi::PhysicalDriveCreateReply pd_reply;
    ASSERT_TRUE(service->PhysicalDriveCreate(nullptr, &p, &pd_reply).ok());
    jvapi::DriveGroupCreateRequest r;
    r.set_mode(jvapi::DGM_RAID1);
    r.add_pd_ids(0), r.add_pd_ids(1);
    jvapi::DriveGroupCreateReply dg_reply;
    ASSERT_TRUE(service->DriveGroupCreate(nullptr, &r, &dg_reply).ok());
    expect_mirror_online();
  }
  void expect_mirror_online() {
    for (int id : {0, 1}) {
      ASSERT_NE(pd(id), nullptr) << id;
      EXPECT_EQ(pd(id)->state, jvapi::PDS_ONLINE) << id;
    }
    ASSERT_TRUE(access().dgs().contains(0));
    EXPECT_EQ(access().dgs().at(0)->state, jvapi::DGS_OPTIMAL);
  }
};

// A file of layout 3 written without a UUID, whose drives' headers carry none either (as a
// server that saved such a file left them).
TEST_F(ConfigIdentityTest, AConfigurationWithoutAUuidKeepsItsDrivesAcrossStarts) {
  build_mirror();
  msg().set_uuid_low(0), msg().set_uuid_high(0);
  access().locked([&] { ASSERT_EQ(service->save_config(), 0); });
  service->stop();
  jvapi::JolvoConfig file = saved();
  ASSERT_EQ(file.uuid_low(), 0u);
  file.set_config_ver(3);
  ASSERT_EQ(write_file_content(config_file_path(), file.SerializeAsString()), 0);

  uint64_t low = 0, high = 0;
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    restart();
    EXPECT_FALSE(captured().has("error", "config UUID mismatch"));
    expect_mirror_online();
    EXPECT_NE(msg().uuid_low() | msg().uuid_high(), 0u);
    if (start == 1) {
      low = msg().uuid_low(), high = msg().uuid_high();
      EXPECT_EQ(saved().uuid_low(), low);  // in the file before any drive holds it
    }
    EXPECT_EQ(msg().uuid_low(), low);
    EXPECT_EQ(msg().uuid_high(), high);
  }
}

}  // namespace
