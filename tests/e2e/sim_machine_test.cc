// The simulated machine as the server and the client meet it: the default machine of an empty
// folder, a machine.json edited by hand, what the machine's disks and devices answer, and the
// live verbs of jolvo-sim on a running server.
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using SimMachineTest = E2eTest;

// An empty folder gets the default machine, with the product's installed files.
TEST_F(SimMachineTest, ServerOnAnEmptyFolderAnswersListEvent) {
  fs::remove_all(machine_);
  fs::create_directories(machine_);
  start_server();
  Ctl events = ctl_expect({"list", "event"});
  EXPECT_FALSE(holds(events.err, "en-us.json")) << events.err;
  EXPECT_TRUE(fs::exists(tessaradisk() / "l10n/en-us.json"));
}

// A bad machine.json ends the server with one clear line and exit 1, never a signal.
TEST_F(SimMachineTest, BadMachineFileEndsTheServerWithOneLine) {
  struct Case {
    const char* field;
    json value;
    std::string line;
  } cases[] = {{"lba_bytes", 0, "nvme[0].namespace.lba_bytes must be a power of two from 512 to 65536"},
               {"serial", 7, "nvme[0].serial must be a text"},
               {"id", "nvme0", "nvme[1].id must be unique: nvme0 is also nvme[0].id"}};
  const json good = machine_file();
  for (auto& c : cases) {
    json state = good;
    if (std::string(c.field) == "lba_bytes") state["nvme"][0]["namespace"]["lba_bytes"] = c.value;
    else if (std::string(c.field) == "id") state["nvme"][1]["id"] = c.value;
    else state["nvme"][0][c.field] = c.value;
    write_machine_file(state);
    auto o = test_support::run(JOLVO_SERVER_BIN, {"debug", "-p", std::to_string(port_)}, machine_);
    EXPECT_EQ(o.status, 1) << c.line << "\n" << o.output;
    EXPECT_EQ(o.output, "jolvo_server: machine.json of " + machine_ + ": " + c.line + "\n");
    auto shown = try_sim({"add", "disk", "d9", "--serial", "S9"});
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(shown.output, "jolvo-sim: machine.json of " + machine_ + ": " + c.line + "\n");
  }
  write_machine_file(good);
}

// An NVMe disk holding a mounted volume is busy, as the volume lookup finds it.
TEST_F(SimMachineTest, NvmeDriveWithAMountedVolumeIsBusy) {
  json state = machine_file();
  state["volumes"].push_back({{"name", "\\\\?\\Volume{4c1b2a90-0000-0000-0000-200000000000}\\"},
                              {"mount_points", {"D:\\"}},
                              {"extents", {{{"disk", "nvme2"}, {"offset", 1 << 20}, {"length", 1 << 30}}}}});
  write_machine_file(state);
  start_server();
  std::vector<std::string> paths = nvme_paths();
  ASSERT_EQ(paths.size(), 8u);
  std::string busy;
  for (auto& p : paths)
    if (holds(p, "nvme2&")) busy = p;
  ASSERT_FALSE(busy.empty());
  Ctl refused = ctl({"create", "pd", busy, "--format", "json"});
  EXPECT_EQ(refused.parsed().at("ErrorCode"), 1001) << refused.out;
  EXPECT_TRUE(holds(refused.out, "Device ") && holds(refused.out, " is busy")) << refused.out;
  EXPECT_EQ(ctl_json({"list", "pd"}).size(), 0u);
  ctl_expect({"create", "pd", paths[3]});
}

// A drive whose NUMA node is unknown shows "N/A", in the listings and in the PD's description.
TEST_F(SimMachineTest, DriveWithoutANumaNodeShowsNA) {
  json state = machine_file();
  state["nvme"][5]["numa_node"] = -1;
  write_machine_file(state);
  start_server();
  EXPECT_TRUE(holds(ctl_expect({"list", "nd"}).out, "N/A"));
  json nd = ctl_json({"list", "nd"});
  ASSERT_EQ(nd.size(), 8u);
  EXPECT_EQ(nd[5].at("Numa"), "N/A") << nd[5].dump(2);
  EXPECT_EQ(nd[4].at("Numa"), "1");
  create_pds();
  EXPECT_EQ(describe_pd(5).at("NumaNode"), "N/A");
  EXPECT_FALSE(holds(ctl_json({"list", "pd"}).dump(), "65535"));
}

// The live verbs of jolvo-sim on a real server: a fault fires and goes, a driver event removes
// and brings back a member, a pull and an insert do the same through the device tree.
TEST_F(SimMachineTest, LiveVerbsDriveARealServer) {
  start_server();
  std::vector<std::string> paths = nvme_paths();
  ASSERT_EQ(paths.size(), 8u);
  ctl_expect({"create", "pd", paths[0], paths[1]});
  ctl_expect({"create", "dg", "RAID1", "0", "1"});

  // A fault on every call about nvme3's disk: creating its PD fails until the rule goes.
  json rule = sim_json({"live", "faults", "add", "path=5&nvme3&", "error=5"});
  ASSERT_TRUE(rule.contains("id")) << rule.dump();
  std::string id = std::to_string(rule.at("id").get<int>());
  expect_error_line("nvme3");
  Ctl refused = ctl({"create", "pd", paths[3]});
  EXPECT_NE(refused.code, 0) << refused.err;
  json status = sim_json({"live", "faults", "status"});
  ASSERT_EQ(status.size(), 1u) << status.dump();
  EXPECT_GE(status[0].at("fired").get<int>(), 1);
  EXPECT_EQ(sim_json({"live", "faults", "clear", "id=" + id}).at("cleared"), json::array({rule.at("id")}));
  EXPECT_EQ(try_sim({"live", "faults", "clear", "id=" + id}).status, 1);  // gone
  ctl_expect({"create", "pd", paths[3]});

  // The driver's removal event of a member, then its arrival.
  expect_error_line("state has transitioned from online to missing.");
  expect_error_line("state has transitioned from optimal to degraded.");
  std::string guid = describe_pd(1).at("GUID");
  expect_pull_race_lines(1, 1);
  sim({"live", "kernel_driver", "event", "code=1", "nqn=" + guid});
  ASSERT_TRUE(eventually([&] { return pd_state(1) == "MISSING"; })) << describe_pd(1).dump(2);
  EXPECT_TRUE(wait_for_log("jolvo event 1 nqn " + guid));
  EXPECT_EQ(dg_state(0), "DEGRADED");
  sim({"live", "kernel_driver", "event", "code=0", "nqn=" + guid});
  ASSERT_TRUE(eventually([&] { return pd_state(1) != "MISSING"; })) << describe_pd(1).dump(2);

  // A pull of the other member and its insert.
  ASSERT_TRUE(eventually([&] { return dg_state(0) == "OPTIMAL"; })) << describe_dg(0).dump(2);
  expect_pull_race_lines(0, 0);
  sim({"live", "storage", "pull", "id=nvme0"});
  ASSERT_TRUE(eventually([&] { return pd_state(0) == "MISSING"; })) << describe_pd(0).dump(2);
  sim({"live", "storage", "insert", "id=nvme0"});
  ASSERT_TRUE(eventually([&] { return dg_state(0) == "OPTIMAL"; })) << describe_dg(0).dump(2);
  EXPECT_EQ(pd_state(0), "ONLINE");
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

constexpr const char* kHoldMachineLock = R"(
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held")
time.sleep(120)
)";

// Another process of the machine's owner holding machine.lock past the server's bounded wait (a
// script's flock, a paused jolvo-sim) while `delete pd` hands the controller back: the call is
// answered with an error, the server keeps answering and stops on SIGTERM, and the PD is as it was,
// its copy of the configuration on the drive again, across a restart.
TEST_F(SimMachineTest, AMachineLockHeldPastItsBoundFailsADeleteAndLeavesThePd) {
  expect_error_line("the lock of the simulated machine in");
  start_server();
  create_pds(2);
  ASSERT_EQ(pd_state(1), "UNCONFIGURED_GOOD");
  const json before = describe_pd(1);

  // The server's switch of the controller back to the inbox driver waits at its start, so that
  // the lock is taken after the client has read the machine (it reads under the same lock).
  const int hold = sim_json({"live", "faults", "hold", "fn=DiInstallDevice"}).at("id").get<int>();
  test_support::Background deleting(JOLVOCTL_BIN, {"delete", "pd", "1", "--daemon-port", std::to_string(port_)},
                                    machine_);
  ASSERT_TRUE(eventually([&] { return sim_json({"live", "faults", "status"})[0].at("waiting") == 1; }));
  // The owner's own process (a script's flock), killed to let go.
  auto holder = std::make_unique<test_support::Background>(
      "/usr/bin/python3", std::vector<std::string>{"-u", "-c", kHoldMachineLock, machine_ + "/machine.lock"});
  ASSERT_TRUE(holder->wait_for_line("held")) << holder->output();
  const auto begin = std::chrono::steady_clock::now();
  sim({"live", "faults", "release", "id=" + std::to_string(hold)});
  auto status = deleting.wait(Deadline(30000));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "delete pd was not answered: " << deleting.output();
  EXPECT_NE(*status, 0) << deleting.output();
  EXPECT_TRUE(holds(deleting.output(), "PD1 not deleted")) << deleting.output();
  // The client reads the machine under the same lock: it asks once the lock is free.
  holder.reset();
  EXPECT_EQ(ctl_json({"list", "pd"}).size(), 2u);

  json after = describe_pd(1);
  EXPECT_EQ(after.at("State"), "UNCONFIGURED_GOOD") << after.dump(2);
  EXPECT_EQ(after.at("GUID"), before.at("GUID"));
  EXPECT_EQ(saved_config().pd_map_v3().count(1), 1u);
  stop_server();
  jvapi::JolvoConfig copy;
  ASSERT_TRUE(drive_copy(backing_file("nvme1"), &copy)) << "the drive's copy of the configuration is gone";
  EXPECT_EQ(copy.pd_map_v3().count(1), 1u);

  start_server();
  EXPECT_EQ(pd_state(1), "UNCONFIGURED_GOOD");
  // With the lock free, the delete goes through.
  ctl_expect({"delete", "pd", "1"});
  EXPECT_EQ(ctl_json({"list", "pd"}).size(), 1u);
}

}  // namespace
}  // namespace e2e
