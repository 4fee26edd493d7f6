/*
 * Checks what ManagedResources reports about drives, groups, virtual drives and the consistency
 * check in one reply. Each test describes a machine with add_dg, add_pd and the configuration
 * message, starts the service, plants live values where needed, and compares the snapshot with the
 * service's own objects. The tests cover a populated machine, one without groups, and a service
 * that is not ready. In the last case the reply may still list drives, but nothing taken from the
 * shared page, the groups or the check.
 */
#include <gtest/gtest.h>

#include "jolvoserver/service/testing/misc_ops.h"
#include "jolvoserver/storage/drive_group.h"
#include "jolvoserver/storage/physical_drive.h"

namespace {

// The rebuild_end_pos expected of a drive that is not rebuilding, inside a group or outside. A
// drive in PDS_REBUILD reports its group's pd_used_sectors() instead.
constexpr uint64_t kAllOnes = ~uint64_t{0};

class ManagedResourcesTest : public MiscOpsTest {
 protected:
  jvapi::ManagedResourcesInfo snapshot() {
    jvapi::ManagedResourcesInfo info;
    service->ManagedResources(&info);
    return info;
  }
  // The result points into info, so info has to outlive it. A missing id throws, which fails the
  // test at once instead of comparing against an empty drive.
  static const jvapi::PhysicalDrive& by_id(const jvapi::ManagedResourcesInfo& info, int pd_id) {
    for (auto& p : info.pds())
      if (p.pd_id() == pd_id) return p;
    throw std::runtime_error("no PD" + std::to_string(pd_id));
  }
  // DG0 RAID1 over PDs 1, 2 with two VDs, DG1 over PDs 3, 4 at an unknown rebuild speed, PDs 5
  // and 6 outside; a stored running CC task over DG0 and the vanished DG2; DGs 1 and 7 excluded.
  void start_populated() {
    add_dg(0, {1, 2}, 2);
    // The enum has no name for 32, which makes the rebuild_speed attribute of DG1 come out as
    // "(null)" further down.
    add_dg(1, {3, 4}).set_rebuild_speed(static_cast<jvapi::RebuildSpeed>(32));
    add_pd(5);
    add_pd(6);
    // The task goes into the configuration before start(), so the service meets it as one stored
    // by an earlier run.
    auto* task = msg().mutable_cc_conf()->mutable_cur_task();
    task->set_running(true);
    task->set_started_epoch(500);
    task->set_policy(jvapi::CCP_AUTO_FIX);
    task->set_cur_idx(0);
    // The positions differ by group, 10 for DG0 and 12 for DG2, so a mixed-up sub-task would show.
    // The IC error count and the estimate are non-zero here because the reply is expected to carry
    // 0 for both.
    for (uint32_t id : {0u, 2u}) {
      auto* sub = task->add_sub_tasks();
      sub->set_dg_id(id);
      sub->set_cur_pos(10 + id);
      sub->set_end_pos(100);
      sub->set_started_epoch(500);
      sub->set_nr_cc_errors(3);
      sub->set_nr_ic_errors(4);
      sub->set_estimate_time(9);
    }
    // DG1 exists and DG7 does not: the reply must repeat both ids but can give a uuid for DG1
    // alone.
    msg().mutable_cc_conf()->add_excluded_dgs(1);
    msg().mutable_cc_conf()->add_excluded_dgs(7);
    start();
  }
};

TEST_F(ManagedResourcesTest, APopulatedMachineIsAnsweredWhole) {
  start_populated();
  // The kernels would rewrite the report planted below: none runs.
  access().locked_stop_gpu_thread();
  access().locked([&] {
    // The group id -1 makes PD 5 a global spare. PD 6 is tied to DGs 1 and 3, of which only DG1
    // exists.
    HotspareManager::set_spare(access().hotspares(), pd(5), {-1});
    HotspareManager::set_spare(access().hotspares(), pd(6), {1, 3});
    pd(2)->state = jvapi::PDS_REBUILD;
    // Byte 0 of the SMART log has to come back as critical_warning 3 and byte 5 as wearout 42.
    pd(1)->smart_log[0] = 3;
    pd(1)->smart_log[5] = 42;
    pd(1)->flags |= jvapi::PDF_LOCATING;
    // The page holds one progress_dg for the whole machine, so DG1 is expected as the rebuilding
    // group on each drive, even on PDs 5 and 6, which belong to no group.
    ipc_store(service->ipc_page()->progress_dg, 1);
    ipc_store(service->ipc_page()->dg_current[0][5], 2);
    ipc_store(service->ipc_page()->dg_current[1][5], 0);
  });
  const auto info = snapshot();

  ASSERT_EQ(info.pds_size(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(info.pds(i).guid(), fake_guid(i + 1));  // GUID order
  const auto& p1 = by_id(info, 1);
  EXPECT_EQ(p1.uuid(), pd(1)->uuid);
  EXPECT_EQ(p1.dg_id(), 0);
  EXPECT_EQ(p1.dg_uuid(), 0x1000u);
  EXPECT_EQ(p1.dg_state(), dg(0).state);
  EXPECT_EQ(p1.state(), pd(1)->state);
  EXPECT_EQ(p1.type(), jvapi::PDT_FAKE);
  EXPECT_EQ(p1.sector_num(), pd(1)->sects);
  EXPECT_EQ(p1.numa_node(), -1);
  EXPECT_EQ(p1.critical_warning(), 3);
  EXPECT_EQ(p1.wearout(), 42);
  EXPECT_TRUE(p1.is_locating());
  EXPECT_EQ(p1.rebuild_end_pos(), kAllOnes);
  // PD 2 was put into PDS_REBUILD above, so its end is the used size of DG0 rather than all ones.
  EXPECT_EQ(by_id(info, 2).rebuild_end_pos(), dg(0).pd_used_sectors());
  for (auto& p : info.pds()) {
    EXPECT_EQ(p.rebuilding_dg_id(), 1) << p.pd_id();
    EXPECT_EQ(p.rebuilding_dg_uuid(), 0x1001u) << p.pd_id();
    // The raw log stays out of the reply even for PD 1, whose bytes were planted; only the values
    // derived from it are sent.
    EXPECT_EQ(p.smart_log().ByteSizeLong(), 0u);
  }
  // A drive outside the groups answers 0 for both the group's uuid and its state.
  EXPECT_EQ(by_id(info, 5).dg_uuid(), 0u);
  EXPECT_EQ(by_id(info, 5).dg_state(), 0);
  EXPECT_TRUE(by_id(info, 5).is_global_hotspare());
  // Being a global spare is told by the flag alone; the -1 is not repeated in the list of groups.
  EXPECT_EQ(by_id(info, 5).hotspares_size(), 0);
  EXPECT_FALSE(by_id(info, 6).is_global_hotspare());
  EXPECT_EQ(std::vector<uint64_t>(by_id(info, 6).hotspares().begin(), by_id(info, 6).hotspares().end()),
            std::vector<uint64_t>{0x1001u});  // DG3 does not exist

  ASSERT_EQ(info.dgs_size(), 2);
  // These seven attributes are the same for both groups. Together with rebuild_speed, checked
  // separately below, they make the eight that attrs_size() must give.
  const std::map<std::string, std::string> fixed = {
      {"init_speed", "normal"},   {"cc_speed", "normal"},      {"resync_speed", "normal"},
      {"copyback_speed", "normal"}, {"transform_speed", "normal"}, {"auto_failover", "DISABLE"},
      {"spdk_bdev", "DISABLE"}};
  for (int i = 0; i < 2; ++i) {
    const auto& d = info.dgs(i);
    SCOPED_TRACE(i);
    EXPECT_EQ(d.dg_id(), i);
    EXPECT_EQ(d.uuid(), 0x1000u + i);
    EXPECT_EQ(d.block_num(), 3000u);
    EXPECT_EQ(d.pd_uuids_size(), 2);
    // The member order counts too: group 0 lists PDs 1 and 2, group 1 lists PDs 3 and 4.
    EXPECT_EQ(d.pd_uuids(0), pd(2 * i + 1)->uuid);
    EXPECT_EQ(d.pd_uuids(1), pd(2 * i + 2)->uuid);
    EXPECT_EQ(d.attrs_size(), 8);
    for (auto& [k, v] : fixed) EXPECT_EQ(d.attrs().at(k), v) << k;
    EXPECT_EQ(d.sync_end_pos(), dg(i).pd_used_sectors());
    EXPECT_TRUE(d.cur_vwc());
    EXPECT_TRUE(d.saved_vwc());
  }
  EXPECT_EQ(info.dgs(0).attrs().at("rebuild_speed"), "normal");
  EXPECT_EQ(info.dgs(1).attrs().at("rebuild_speed"), "(null)");
  EXPECT_EQ(info.dgs(0).vd_num(), 2);
  EXPECT_EQ(info.dgs(1).vd_num(), 0);
  // The running task has a sub-task for DG0 and none for DG1, so the flag must differ between the
  // groups.
  EXPECT_TRUE(info.dgs(0).cc_running());
  EXPECT_FALSE(info.dgs(1).cc_running());

  ASSERT_EQ(info.vds_size(), 2);
  for (int v = 0; v < 2; ++v) {
    EXPECT_EQ(info.vds(v).dg_id(), 0);
    EXPECT_EQ(info.vds(v).vd_id(), v);
    EXPECT_EQ(info.vds(v).dg_uuid(), 0x1000u);
    EXPECT_EQ(info.vds(v).block_num(), 1000u);
    EXPECT_EQ(info.vds(v).uuid(), dg(0).vds.at(v).uuid);
    EXPECT_EQ(info.vds(v).vd_state(), dg(0).vds.at(v).get_vd_state());
    EXPECT_EQ(info.vds(v).dev_path(), dg(0).vds.at(v).get_display_path(true));
  }

  const auto& cc = info.cc_info();
  EXPECT_EQ(std::vector<uint32_t>(cc.setting().excluded_dg_ids().begin(), cc.setting().excluded_dg_ids().end()),
            (std::vector<uint32_t>{1, 7}));
  EXPECT_EQ(std::vector<uint64_t>(cc.setting().excluded_dg_uuids().begin(), cc.setting().excluded_dg_uuids().end()),
            std::vector<uint64_t>{0x1001u});
  ASSERT_TRUE(cc.cur_tasks().contains(0));
  const auto& task = cc.cur_tasks().at(0);
  EXPECT_TRUE(task.running());
  EXPECT_EQ(task.started_epoch(), 500);
  EXPECT_EQ(task.policy(), jvapi::CCP_AUTO_FIX);
  ASSERT_EQ(task.sub_tasks_size(), 1);  // DG2 is gone
  EXPECT_EQ(task.sub_tasks(0).dg_id(), 0u);
  EXPECT_EQ(task.sub_tasks(0).dg_uuid(), 0x1000u);
  EXPECT_EQ(task.sub_tasks(0).cur_pos(), 10u);
  EXPECT_EQ(task.sub_tasks(0).nr_cc_errors(), 3u);
  // Stored as 4, and the estimate below as 9, yet both are expected as 0 in the snapshot.
  EXPECT_EQ(task.sub_tasks(0).nr_ic_errors(), 0u);
  EXPECT_EQ(task.sub_tasks(0).estimate_time(), 0u);
}

TEST_F(ManagedResourcesTest, AMachineWithoutGroups) {
  add_pd(1);
  start();
  const auto info = snapshot();
  ASSERT_EQ(info.pds_size(), 1);
  const auto& p = info.pds(0);
  EXPECT_EQ(p.dg_uuid(), 0u);
  EXPECT_EQ(p.dg_state(), 0);
  EXPECT_EQ(p.rebuild_end_pos(), kAllOnes);
  // No group is being rebuilt, which is told by -1 because 0 is a valid group id.
  EXPECT_EQ(p.rebuilding_dg_id(), -1);
  EXPECT_EQ(info.dgs_size(), 0);
  EXPECT_EQ(info.vds_size(), 0);
  // A ready service without a task still answers an idle one under key 0. A service that is not
  // ready leaves out cc_info altogether.
  ASSERT_TRUE(info.cc_info().cur_tasks().contains(0));
  EXPECT_FALSE(info.cc_info().cur_tasks().at(0).running());
  EXPECT_EQ(info.cc_info().cur_tasks().at(0).sub_tasks_size(), 0);
}

TEST_F(ManagedResourcesTest, WithoutAStartedServiceNoPageOrGroupValueIsRead) {
  // The step in fail runs after the group has been added and leaves the service not ready, each
  // time at a different depth of the start.
  struct Case {
    const char* name;
    std::function<void()> fail;
    int pds;  // drives the snapshot still lists
  } const cases[] = {
      {"before the start", [] {}, 0},
      {"the GPU cannot be opened", [this] { failed_start(); }, 0},
      // Late: groups built, the page mapped, then everything released again.
      {"the worker cannot start",
       [this] {
         settings("[global]\nadaptive_gpu_kernel = false\n");
         access().fail_thread_start("worker");
         // A failed ASSERT leaves only this lambda, and the checks in the loop still run.
         ASSERT_LT(service->Initialize(), 0);
       },
       0},
      // Drives, groups and a page reporting DG0's rebuild are all there; only the start is not.
      {"started, then no longer ready",
       [this] {
         start();
         // The page now names DG0 as rebuilding. If the snapshot read it, rebuilding_dg_id would
         // be 0, so the -1 expected below proves that the page was left alone.
         access().locked([&] { ipc_store(service->ipc_page()->progress_dg, 0); });
         access().set_ready(false);
       },
       2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh machine, so the fixture is taken down and set up by hand. The first
    // round discards the set-up made by the framework, and the framework's own TearDown closes the
    // last one.
    TearDown();
    SetUp();
    add_dg(0, {1, 2}, 1);
    c.fail();
    const auto info = snapshot();
    ASSERT_EQ(info.pds_size(), c.pds);
    for (auto& p : info.pds()) EXPECT_EQ(p.rebuilding_dg_id(), -1);
    EXPECT_EQ(info.dgs_size(), 0);
    EXPECT_EQ(info.vds_size(), 0);
    EXPECT_FALSE(info.has_cc_info());
    if (c.pds) access().set_ready(true);  // torn down as a started service
  }
}

}  // namespace
