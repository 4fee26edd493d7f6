// Members that fail or go away: hot spares taking over, rebuilds, pulled and replaced drives.
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

class FailuresTest : public E2eTest {
 protected:
  // The PDs of a group, in member order.
  std::vector<int> members(int dg) { return describe_dg(dg).at("PdIds").get<std::vector<int>>(); }
  bool dg_is(int dg, const std::string& state) { return dg_state(dg) == state; }
  // The GPU's simulated rebuild speed in 4 KiB blocks a second.
  void gpu_speed(uint64_t blocks) { sim({"gpu", "speed", "blocks_per_second=" + std::to_string(blocks)}); }
};

TEST_F(FailuresTest, DedicatedThenGlobalSpareReplaceFailedMembersAndRebuild) {
  expect_error_line("state has transitioned from online to failed.");
  expect_error_line("state has transitioned from optimal to degraded.");
  expect_error_line("CreateDG: PD6 guid nqn.2014.08.org.nvmexpress:1e4b1e4bSIMN00001006        SIM NVMe SSD 3840 is hotspare");
  start_server();
  create_pds();
  ctl_expect({"create", "dg", "RAID5", "0", "1", "2"});
  ctl_expect({"create", "vd", "0"});
  ctl_expect({"create", "dg", "RAID1", "3", "4"});
  ctl_expect({"edit", "pd", "5", "hotspare", "0"});
  ctl_expect({"edit", "pd", "6", "hotspare", "global"});
  EXPECT_EQ(describe_pd(5).at("Attributes").at("hotspare"), "0");
  EXPECT_EQ(describe_pd(6).at("Attributes").at("hotspare"), "global");
  // A spare is no member: it cannot go into a group.
  Ctl refused = ctl({"create", "dg", "RAID1", "6", "7"});
  EXPECT_EQ(refused.code, 9) << refused.err;
  EXPECT_TRUE(holds(refused.err, "is hotspare")) << refused.err;

  // Slow enough that the rebuild is seen under way.
  gpu_speed(20000);
  gpu_fail_pd(1);
  ASSERT_TRUE(eventually([&] { return members(0) == std::vector<int>{0, 5, 2}; })) << describe_dg(0).dump(2);
  EXPECT_EQ(pd_state(1), "UNCONFIGURED_BAD");
  json dg = describe_dg(0);
  EXPECT_EQ(dg.at("State"), "RECOVERY") << dg.dump(2);
  EXPECT_EQ(dg.at("Status"), "in-progress");
  ASSERT_TRUE(eventually([&] {
    json pd = describe_pd(5);
    return pd.at("State") == "REBUILD" && pd.at("Progress") != "" && pd.at("Progress") != "0.00%";
  })) << describe_pd(5).dump(2);
  Ctl table = ctl_expect({"list", "pd"});
  EXPECT_TRUE(holds(table.out, "REBUILD (")) << table.out;
  EXPECT_TRUE(holds(table.out, "% in-progress)")) << table.out;
  // The global spare stays a spare while the dedicated one serves.
  EXPECT_EQ(describe_pd(6).at("State"), "UNCONFIGURED_GOOD (HOTSPARE: global)");

  gpu_speed(uint64_t{1} << 26);
  ASSERT_TRUE(eventually([&] { return dg_is(0, "OPTIMAL"); })) << describe_dg(0).dump(2);
  EXPECT_EQ(pd_state(5), "ONLINE");
  EXPECT_EQ(describe_pd(5).at("Attributes").at("hotspare"), "");
  // The failed drive has left its DG, which runs on: a failure aimed at it now is dropped, said of
  // the PD as given, for that reason.
  test_support::Outcome left = try_sim({"gpu", "fail-pd", "pd=1", "state=3"});
  EXPECT_EQ(left.status, 1) << left.output;
  EXPECT_TRUE(holds(left.output, "\njolvo-sim: fail-pd pd=1 dropped: it has left its DG in slot ")) << left.output;

  // A second failure, in the other group: only the global spare is left for it.
  gpu_fail_pd(4);
  ASSERT_TRUE(eventually([&] { return members(1) == std::vector<int>{3, 6}; })) << describe_dg(1).dump(2);
  ASSERT_TRUE(eventually([&] { return dg_is(1, "OPTIMAL"); })) << describe_dg(1).dump(2);

  // What the event log tells of it, drive (10000s) and group (20000s) events with their texts.
  json events = ctl_json({"list", "event"});
  auto has = [&](int series, const std::string& severity, const std::string& text) {
    for (auto& e : events)
      if (e.at("EventType").get<int>() / 10000 == series / 10000 && e.at("Severity") == severity &&
          holds(e.at("Message").get<std::string>(), text))
        return true;
    return false;
  };
  EXPECT_TRUE(has(10000, "CRITICAL", "Physical Drive 1 state has transitioned from online to failed."))
      << events.dump(2);
  EXPECT_TRUE(has(10000, "INFO", "Physical Drive 5 state has transitioned from unconfigured good to rebuild."));
  EXPECT_TRUE(has(10000, "INFO", "Physical Drive 5 state has transitioned from rebuild to online."));
  EXPECT_TRUE(has(20000, "CRITICAL", "Drive Group 0 state has transitioned from optimal to degraded."));
  EXPECT_TRUE(has(20000, "INFO", "Drive Group 0 state has transitioned from degraded to recovery."));
  EXPECT_TRUE(has(20000, "INFO", "Drive Group 0 state has transitioned from recovery to optimal."));
  EXPECT_TRUE(has(10000, "CRITICAL", "Physical Drive 4 state has transitioned from online to failed."));
  Ctl lines = ctl_expect({"list", "event", "-s", "critical"});
  EXPECT_TRUE(holds(lines.out, "[CRITICAL] Physical Drive 1 state has transitioned from online to failed."))
      << lines.out;
  EXPECT_FALSE(holds(lines.out, "[INFO]")) << lines.out;

  // The new members stay members over a restart.
  stop_server();
  start_server();
  EXPECT_EQ(members(0), (std::vector<int>{0, 5, 2}));
  EXPECT_EQ(members(1), (std::vector<int>{3, 6}));
  EXPECT_EQ(dg_state(0), "OPTIMAL");
}

// `jolvo-sim gpu fail-pd pd=N` fails PD N as the server shows it. After a restart the bring-up
// numbers only the PDs' drives, from 0: with PDs 0 to 2 deleted, no PD keeps its id as its number.
TEST_F(FailuresTest, GpuFailPdAfterARestartFailsThePdOfThatId) {
  expect_error_line("state has transitioned from online to failed.");
  expect_error_line("state has transitioned from optimal to degraded.");
  start_server();
  create_pds(6);
  for (const char* pd : {"0", "1", "2"}) ctl_expect({"delete", "pd", pd});
  ctl_expect({"create", "dg", "RAID5", "3", "4", "5"});
  ctl_expect({"create", "vd", "0"});
  stop_server();
  start_server();
  json numbers = sim_json({"live", "kernel_driver", "status"}).at("drive_numbers");
  for (int pd : {3, 4, 5}) {
    std::string guid = describe_pd(pd).at("GUID").get<std::string>();
    ASSERT_TRUE(numbers.contains(guid)) << guid << " in " << numbers.dump();
    ASSERT_NE(numbers.at(guid), pd) << numbers.dump();
  }

  // The GPU takes a failure once a kernel run has set up the page it is reported on.
  ASSERT_TRUE(eventually([&] { return sim_json({"gpu", "status"}).at("launches") != 0; }));
  test_support::Outcome failed = try_sim({"gpu", "fail-pd", "pd=4", "state=3"});
  ASSERT_EQ(failed.status, 0) << failed.output;
  std::string guid = describe_pd(4).at("GUID").get<std::string>();
  EXPECT_TRUE(holds(failed.output, "PD 4 (" + guid + ") is the driver's drive " +
                                       std::to_string(numbers.at(guid).get<int>()) + "\n"))
      << failed.output;
  EXPECT_TRUE(eventually([&] { return pd_state(4) != "ONLINE"; }, Deadline(10000))) << describe_pd(4).dump(2);
  EXPECT_EQ(pd_state(4), "FAILED");
  EXPECT_EQ(pd_state(3), "ONLINE");
  EXPECT_EQ(pd_state(5), "ONLINE");
  EXPECT_EQ(dg_state(0), "DEGRADED");
  // A PD made now (not before the restart, where it would take a drive number the checks above
  // count on) serves no DG, and no kernel reads a failure of its drive: refused, not "done".
  ctl_expect({"create", "pd", nvme_paths().back()});
  int free_pd = -1;
  for (const json& pd : ctl_json({"list", "pd"}))
    if (pd.at("DgId") == "N/A") free_pd = pd.at("PdId").get<int>();
  ASSERT_GE(free_pd, 0);
  const std::string named = "pd=" + std::to_string(free_pd);
  test_support::Outcome idle = try_sim({"gpu", "fail-pd", named, "state=3"});
  EXPECT_EQ(idle.status, 1) << idle.output;
  EXPECT_TRUE(holds(idle.output, "\njolvo-sim: fail-pd " + named + " dropped: it is a member of no DG\n")) << idle.output;
  EXPECT_EQ(pd_state(free_pd), "UNCONFIGURED_GOOD");
}

TEST_F(FailuresTest, PulledMemberGoesMissingComesBackAndIsReplacedByAFreeDrive) {
  expect_error_line("state has transitioned from online to missing.");
  expect_error_line("state has transitioned from optimal to degraded.");
  // The replaced drive is gone: the server says so while it hands its place on.
  expect_error_line("Failed to get devpath of nqn nqn.2014.08.org.nvmexpress:1e4b1e4bSIMN00001001");
  expect_error_line("PDReplace: PD0 not in FAILED|OFFLINE|MISSING state");
  expect_pull_race_lines(0, 0);
  expect_pull_race_lines(1, 1);
  start_server();
  create_pds(7);  // nvme7 stays free for the replacement
  ctl_expect({"create", "dg", "RAID1", "0", "1"});
  ctl_expect({"create", "vd", "0", "1G"});

  json pulled = sim_json({"live", "storage", "pull", "id=nvme0"});
  EXPECT_EQ(pulled.at("pulled"), true);
  ASSERT_TRUE(eventually([&] { return pd_state(0) == "MISSING"; })) << describe_pd(0).dump(2);
  EXPECT_EQ(dg_state(0), "DEGRADED");
  EXPECT_EQ(ctl_json({"list", "vd"})[0].at("State"), "DEGRADED");

  sim({"live", "storage", "insert", "id=nvme0"});
  ASSERT_TRUE(eventually([&] { return dg_is(0, "OPTIMAL"); })) << describe_dg(0).dump(2);
  EXPECT_EQ(pd_state(0), "ONLINE");
  EXPECT_EQ(members(0), (std::vector<int>{0, 1}));

  // A member lost for good is replaced by a drive that is no PD yet; it keeps the PD's id. A
  // member that is still online is not replaced.
  json free = ctl_json({"list", "nd"});
  ASSERT_EQ(free.size(), 1u) << free.dump(2);
  std::string nqn = free[0].at("NQN");
  Ctl online = ctl({"replace", "pd", "0", nqn});
  EXPECT_NE(online.code, 0);
  EXPECT_TRUE(holds(online.err, "PD0 not in FAILED|OFFLINE|MISSING state")) << online.err;
  EXPECT_EQ(ctl_json({"list", "nd"}).size(), 1u);
  sim({"live", "storage", "pull", "id=nvme1"});
  ASSERT_TRUE(eventually([&] { return pd_state(1) == "MISSING"; }));
  Ctl replaced = ctl_expect({"replace", "pd", "1", nqn});
  EXPECT_TRUE(holds(replaced.err, "Replace physical drive successfully.")) << replaced.err;
  ASSERT_TRUE(eventually([&] { return dg_is(0, "OPTIMAL"); })) << describe_dg(0).dump(2);
  json pd = describe_pd(1);
  EXPECT_EQ(pd.at("Serial"), "SIMN00001007") << pd.dump(2);
  EXPECT_EQ(pd.at("State"), "ONLINE");
  EXPECT_EQ(members(0), (std::vector<int>{0, 1}));
  EXPECT_EQ(ctl_json({"list", "nd"}), json::array());

  stop_server();
  start_server();
  EXPECT_EQ(describe_pd(1).at("Serial"), "SIMN00001007");
  EXPECT_EQ(dg_state(0), "OPTIMAL");
}

}  // namespace
}  // namespace e2e
