/*
 * Runs the service's drive listings against a simulated machine and compares the replies with that
 * machine's own description. The fixture builds the machine with two SCSI disks, and a helper can
 * store two PDs before the service starts, so the tests see how a configured drive is treated. The
 * NVMe lists drop such a drive, while the SCSI list keeps it and marks it. The process-wide system
 * disk ids are reset around each test, since they belong to one machine only.
 */
#include <gtest/gtest.h>

#include "jolvoserver/platform/disks.h"
#include "jolvoserver/platform/testing/log_capture.h"
#include "jolvoserver/platform/volumes.h"
#include "jolvoserver/service/testing/misc_ops.h"
#include "port/sim/nvme_identity.h"
#include "port/sim/testing.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;

// Two SCSI disks beside the SATA system disk and the eight NVMe disks.
class ListingTest : public MiscOpsTest {
 protected:
  // The sizes go to the disks in order: sas0 gets 256 MiB and sas1 gets 128 MiB, which the
  // capacity check below relies on.
  ListingTest() : MiscOpsTest(machine_with_scsi_disks({256 * kMiB, 128 * kMiB})) {}
  void SetUp() override {
    reset_rootfs_disk_ids();  // computed once per process, from another machine otherwise
    MiscOpsTest::SetUp();
  }
  void TearDown() override {
    MiscOpsTest::TearDown();
    // Reset again after the base has finished, so a later test in this process does not inherit
    // the ids of this machine.
    reset_rootfs_disk_ids();
  }
  static std::string nqn(int i) { return sim::nvme_nqn(sim::Machine::get().section("nvme")[i]); }
  // Stored PDs: a simulated drive under the NQN of nvme0 and the SCSI disk sas0.
  void start_with_pds() {
    // The records must be complete before start(), because the service brings its drives up from
    // them.
    add_pd(1);
    (*msg().mutable_pd_map_v3())[1].set_guid(nqn(0));
    add_pd(2, -1, jvapi::PDT_SCSI);
    (*msg().mutable_pd_map_v3())[2].set_guid(disk_wwid("sas0"));
    (*msg().mutable_pd_map_v3())[2].set_flags(jvapi::PDF_NO_METADATA);
    start();
    ASSERT_EQ(service->physical_drives().size(), 2u);
  }
  // The handlers are called directly, so there is no gRPC context to pass. A failed status is
  // recorded as a test failure and the reply is still returned to the caller.
  jvapi::NVMeDriveListReply nvme_list() {
    jvapi::NVMeDriveListRequest request;
    jvapi::NVMeDriveListReply reply;
    auto status = service->NVMeDriveList(nullptr, &request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }
  std::vector<std::string> nvme_paths() {
    jvapi::NVMeDriveListPathRequest request;
    jvapi::NVMeDriveListPathReply reply;
    auto status = service->NVMeDriveListPath(nullptr, &request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return {reply.nvme_paths().begin(), reply.nvme_paths().end()};
  }
  jvapi::SCSIDriveListReply scsi_list() {
    jvapi::SCSIDriveListRequest request;
    jvapi::SCSIDriveListReply reply;
    auto status = service->SCSIDriveList(nullptr, &request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }
};

TEST_F(ListingTest, NvmeListsLeaveOutConfiguredPds) {
  start_with_pds();
  auto reply = nvme_list();
  std::vector<std::string> ids, paths;
  for (auto& d : reply.nvme_drives()) {
    ids.push_back(d.nqn());
    paths.push_back(d.dev_path());
  }
  std::vector<std::string> expected;
  // nvme0 is a PD, so 7 of the 8 drives remain, indexes 1 to 7.
  for (int i = 1; i <= 7; ++i) expected.push_back(nqn(i));
  std::sort(expected.begin(), expected.end());  // ascending NQN
  EXPECT_EQ(ids, expected);
  // The path list has to name the same drives in the same order as the detailed list.
  EXPECT_EQ(nvme_paths(), paths);

  const auto& machine_nvme = sim::Machine::get().section("nvme");
  for (auto& d : reply.nvme_drives()) {
    SCOPED_TRACE(d.nqn());
    // The reply is sorted by NQN, not by position in the machine, so the index is searched for. It
    // starts at 1 because nvme0 is not listed.
    int i = 1;
    while (nqn(i) != d.nqn()) ++i;
    EXPECT_EQ(trim_right(d.serial()), machine_nvme[i].value("serial", ""));  // the identify field, padded
    EXPECT_EQ(d.fw_rev(), "SIM10001");
    EXPECT_FALSE(d.model().empty());
    EXPECT_EQ(d.capacity(), 4ull << 30);
    EXPECT_EQ(d.nsid(), 1);
    EXPECT_EQ(d.address(), machine_nvme[i].value("bdf", ""));
    // Indexes 1 to 3 are expected on node 0 and 4 to 7 on node 1.
    EXPECT_EQ(d.numa_node(), i < 4 ? 0 : 1);
    EXPECT_FALSE(d.dev_path().empty());
    EXPECT_FALSE(d.binded());
    EXPECT_FALSE(d.is_root());
    EXPECT_EQ(d.slot_id(), 0);
    EXPECT_EQ(d.vendor(), "");
    EXPECT_EQ(d.sed_state(), "");
  }
}

TEST_F(ListingTest, ScsiListKeepsPdsMarkedAndSkipsTheSystemDisk) {
  LogCapture log;  // before the service threads, which log too
  start_with_pds();
  auto reply = scsi_list();
  std::map<std::string, jvapi::SCSIDrive> by_wwid;
  for (auto& d : reply.scsi_drives()) by_wwid[d.wwid()] = d;
  EXPECT_EQ(by_wwid.size(), 2u);
  const auto system_ids = get_rootfs_disk_ids();
  // An empty set would let the loop below pass without checking anything.
  ASSERT_FALSE(system_ids.empty());
  for (auto& id : system_ids) EXPECT_FALSE(by_wwid.contains(id)) << id;
  // These two stop the test on a missing disk, since operator[] below would otherwise insert an
  // empty drive and compare against that.
  ASSERT_TRUE(by_wwid.contains(disk_wwid("sas0")));
  ASSERT_TRUE(by_wwid.contains(disk_wwid("sas1")));
  EXPECT_TRUE(by_wwid[disk_wwid("sas0")].binded());
  EXPECT_FALSE(by_wwid[disk_wwid("sas1")].binded());
  EXPECT_EQ(by_wwid[disk_wwid("sas1")].capacity(), 128 * kMiB);
  EXPECT_EQ(by_wwid[disk_wwid("sas1")].dev_path(), sim::testing::disk_interface_path("sas1"));
  EXPECT_FALSE(by_wwid[disk_wwid("sas1")].model().empty());

  // A disk that cannot be read is left out with a warning; the others are still listed.
  const std::string sas1 = sim::testing::disk_interface_path("sas1");
  // Both the control code and the path must match, so the same request to sas0 still succeeds. The
  // path is captured by value, which gives the fault its own copy.
  sim::faults().add({.fn = "DeviceIoControl",
                     .match = [sas1](const sim::CallInfo& c) { return c.code == 0x7405C && c.path.find(sas1) != std::string_view::npos; },
                     .times = -1});
  auto fewer = scsi_list();
  ASSERT_EQ(fewer.scsi_drives_size(), 1);
  EXPECT_EQ(fewer.scsi_drives(0).wwid(), disk_wwid("sas0"));
  EXPECT_TRUE(log.has("warning", "Failed to get info of SCSI disk " + sas1 + ": "));
}

// No PD is configured here, so nothing is filtered out and all 8 NVMe disks and both SCSI disks
// appear. The listings must give the same counts after failed_start().
TEST_F(ListingTest, ListsAnswerWithoutAStartedService) {
  EXPECT_EQ(nvme_list().nvme_drives_size(), 8);
  EXPECT_EQ(nvme_paths().size(), 8u);
  EXPECT_EQ(scsi_list().scsi_drives_size(), 2);
  failed_start();
  EXPECT_EQ(nvme_list().nvme_drives_size(), 8);
  EXPECT_EQ(scsi_list().scsi_drives_size(), 2);
}

}  // namespace
