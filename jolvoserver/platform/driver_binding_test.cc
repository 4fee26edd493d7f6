/*
 * Drives the bind and unbind functions on a simulated machine and checks them from outside: by the
 * driver in the machine file, the journals, the log lines and the count of open handles. Commands
 * are journalled both as the lines the interpreter received and as the programs started, which
 * shows that the redirections were taken off in between. The fixture clears faults and journals
 * before each test, since they are not tied to one machine. Besides single switches, the tests
 * cover threads binding at once and the start-up pass, with and without another holder of the
 * machine's lock.
 */
#include "jolvoserver/platform/driver_binding.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "jolvoserver/platform/disks.h"

#include <gtest/gtest.h>

#include "jolvoserver/platform/nvme_inventory.h"
#include "jolvoserver/platform/testing/storage_log_capture.h"
#include "port/sim/builder.h"
#include "port/sim/device_tree.h"
#include "port/sim/faults.h"
#include "port/sim/handles.h"
#include "port/sim/journal.h"
#include "port/sim/machine.h"
#include "port/sim/storage_devices.h"

namespace {

// Order counts: the tests compare this list element by element with what the interpreter received.
const std::vector<std::string> kBefore = {"diskperf.exe -N >nul 2>&1", "taskkill /F /IM taskmgr* >nul 2>&1",
                                          "taskkill /F /IM wmiapsrv* >nul 2>&1"};
const std::string kAfter = "diskperf.exe -Y >nul 2>&1";
// What the programs themselves were started with, the redirections taken off by the interpreter.
const std::vector<std::string> kPrograms = {"diskperf.exe -N", "taskkill /F /IM taskmgr*", "taskkill /F /IM wmiapsrv*",
                                            "diskperf.exe -Y"};

// The lines the interpreter received, and the programs the rest of the journal shows were started.
std::vector<std::string> interpreted() { return sim::journal("interpreter").lines(); }
std::vector<std::string> programs() {
  std::vector<std::string> out;
  // The interpreter that carries a command is journalled as well; leaving out its lines keeps the
  // programs themselves.
  for (const auto& line : sim::journal("commands").lines())
    if (line.find("cmd.exe") == std::string::npos) out.push_back(line);
  return out;
}

sim::NvmeSpec spec(int i, const std::string& driver) {
  char bdf[16];
  // Bus numbers count up in hex, so i = 1 gives "0000:5f:00.0". The subnqn below must stay equal
  // to nqn(i), by which the tests look controllers up.
  std::snprintf(bdf, sizeof bdf, "0000:%02x:00.0", 0x5e + i);
  return sim::NvmeSpec{.id = "nvme" + std::to_string(i), .bdf = bdf, .serial = "SN" + std::to_string(i),
                       .subnqn = "nqn.2023-01.com.sim:c" + std::to_string(i), .size_bytes = 8 << 20, .driver = driver};
}

std::string nqn(int i) { return "nqn.2023-01.com.sim:c" + std::to_string(i); }

std::string binding(const sim::TestMachine& m, int i) {
  // Read from the machine's file, so the check does not rest on the code being tested.
  return sim::read_machine_file(m.folder())["nvme"][i]["driver"].get<std::string>();
}

class Binding : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::faults().clear();
    sim::clear_journals();
  }
  void TearDown() override { sim::faults().clear(); }
};

TEST_F(Binding, BindSwitchesBetweenTheCommandsAndTheDiskGoes) {
  sim::MachineBuilder b;
  b.add_nvme(spec(0, "inbox"));
  sim::TestMachine m{b};
  // What had run when the disk went away.
  std::vector<std::string> at_switch;
  // The callback copies the interpreter's lines at the moment the disk is removed, in the middle
  // of the switch. It writes to a local variable, so it must be unsubscribed before the test ends.
  int listener = sim::device_tree().subscribe([&](const sim::DeviceEvent& e) {
    if (e.kind == sim::DeviceEvent::removal) at_switch = interpreted();
  });
  StorageLogCapture log;
  ASSERT_EQ(bind_nqn(nqn(0)), 0);
  sim::device_tree().unsubscribe(listener);
  // The closing diskperf -Y must not have run yet when the disk goes.
  EXPECT_EQ(at_switch, kBefore);
  auto all = kBefore;
  all.push_back(kAfter);
  EXPECT_EQ(interpreted(), all);
  EXPECT_EQ(programs(), kPrograms);
  for (const auto& line : sim::journal("commands").lines()) {
    if (line.find("cmd.exe") != std::string::npos) {
      EXPECT_EQ(line.rfind("\"C:\\Windows\\System32\\cmd.exe\" /c ", 0), 0u) << line;
    }
  }
  EXPECT_EQ(binding(m, 0), "jolvo");
  std::set<std::string> disks, bound;
  list_disk_paths(disks, false, true);
  // A controller on the product's driver presents no disk to Windows; it appears in the list of
  // bound controllers instead.
  EXPECT_TRUE(disks.empty());
  jolvo_os_nvme_list(bound, true);
  EXPECT_EQ(bound.size(), 1u);
  EXPECT_TRUE(log.has("debug", "Current driver 'Standard NVM Express Controller'; jolvo_binded=false, bind to jolvo"));
  EXPECT_TRUE(log.has("debug", "Set driver to Jolvo NVMe Controller"));
  EXPECT_TRUE(log.has("debug", "bind " + nqn(0) + " done"));

  // Already bound: nothing runs.
  sim::clear_journals();
  ASSERT_EQ(bind_nqn(nqn(0)), 0);
  EXPECT_TRUE(sim::journal("commands").lines().empty());
  EXPECT_TRUE(log.has("debug", "nqn " + nqn(0) + " binded to jolvo"));

  // And back: the disk returns with an arrival.
  ASSERT_EQ(unbind_nqn(nqn(0)), 0);
  EXPECT_EQ(binding(m, 0), "inbox");
  // The journals were cleared before the second bind, which switched nothing, so the single event
  // belongs to this unbind.
  EXPECT_EQ(sim::journal("device_events").lines().size(), 1u);
  disks.clear();
  list_disk_paths(disks, false, true);
  EXPECT_EQ(disks.size(), 1u);
  // Unbinding an inbox controller is a lookup failure.
  EXPECT_EQ(unbind_nqn(nqn(0)), -2);
  EXPECT_TRUE(log.has("error", "Failed to get devpath of nqn " + nqn(0)));
  // Neither of bind_nqn's two lookups finds this name, so the first one's code comes back.
  EXPECT_EQ(bind_nqn("nqn.none"), -2);
}

TEST_F(Binding, SwitchEdgeCases) {
  sim::MachineBuilder b;
  b.add_nvme(spec(0, "jolvo"));
  auto s1 = spec(1, "inbox");
  b.add_nvme(s1);
  b.state()["nvme"][1]["compatible_drivers"] = sim::json::array();
  b.add_nvme(spec(2, "inbox"));
  b.state()["nvme"][2]["install_needs_reboot"] = true;
  sim::TestMachine m{b};
  auto path = [](int i) {
    auto s = spec(i, "");
    // The path is built from the id and vendor ids, so the driver argument can stay blank.
    return sim::StorageDevices::controller_interface({{"id", s.id}, {"vendor_id", s.vendor_id}, {"subsystem_vendor_id", s.subsystem_vendor_id}});
  };
  StorageLogCapture log;
  size_t handles = sim::open_handle_count();
  // Already in the requested state.
  EXPECT_EQ(switch_disk_driver(string_to_wstring(path(0)), true), 0);
  EXPECT_TRUE(log.has("debug", "Driver already binded"));
  EXPECT_EQ(switch_disk_driver(string_to_wstring(path(1)), false), 0);
  // No compatible driver of the wanted kind.
  EXPECT_EQ(switch_disk_driver(string_to_wstring(path(1)), true), 0);
  EXPECT_TRUE(log.has("debug", "Setting driver done"));
  EXPECT_EQ(binding(m, 1), "inbox");
  EXPECT_TRUE(sim::journal("driver_install").lines().empty());
  // A reboot asked for still counts as done.
  EXPECT_EQ(bind_nqn(nqn(2)), 0);
  EXPECT_TRUE(log.has("info", "Please reboot to finish!!!\n"));
  EXPECT_EQ(binding(m, 2), "jolvo");
  // Failures of the installation and of the driver list.
  sim::faults().add({.fn = "DiInstallDevice"});
  // The failed installation leaves controller 2 bound, which the next unbind_nqn needs in order to
  // find it again.
  EXPECT_EQ(unbind_nqn(nqn(2)), -22);
  EXPECT_TRUE(log.has("error", "unbind " + nqn(2) + " failed"));
  EXPECT_TRUE(log.has("debug", "Setting driver failed"));
  sim::faults().add({.fn = "SetupDiBuildDriverInfoList"});
  EXPECT_EQ(unbind_nqn(nqn(2)), -22);
  // No interface has this path, so switch_steps stops at its first call.
  EXPECT_EQ(switch_disk_driver(u"\\\\?\\pci#none", false), -2);
  // Every failure path gave back its device lists.
  EXPECT_EQ(sim::open_handle_count(), handles);
}

TEST_F(Binding, ConcurrentBindsDoNotInterleave) {
  sim::MachineBuilder b;
  for (int i = 0; i < 4; ++i) b.add_nvme(spec(i, "inbox"));
  sim::TestMachine m{b};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([i] { EXPECT_EQ(bind_nqn(nqn(i)), 0); });
  for (auto& t : threads) t.join();
  auto lines = interpreted();
  ASSERT_EQ(lines.size(), 16u);
  for (size_t k = 0; k < lines.size(); k += 4) {
    EXPECT_EQ(std::vector<std::string>(lines.begin() + k, lines.begin() + k + 3), kBefore) << k;
    EXPECT_EQ(lines[k + 3], kAfter) << k;
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(binding(m, i), "jolvo");
}

TEST_F(Binding, StartUpPassKeepsConfiguredAndUnidentifiable) {
  sim::MachineBuilder b;
  b.add_nvme(spec(0, "jolvo"));  // configured
  b.add_nvme(spec(1, "jolvo"));  // not configured
  b.add_nvme(spec(2, "jolvo"));  // configured, but cannot be identified now
  b.add_nvme(spec(3, "inbox"));
  // Makes the information query fail for this controller, so its NQN cannot be compared even
  // though it is configured.
  b.state()["nvme"][2]["vendor_id"] = 0;
  sim::TestMachine m{b};
  // The added spaces exercise the trimming of configured names; "nqn.gone" belongs to no
  // controller and has no effect.
  ASSERT_EQ(unbind_unconfigured_drives({nqn(0) + "  ", nqn(2), "nqn.gone"}), 0);
  EXPECT_EQ(binding(m, 0), "jolvo");
  EXPECT_EQ(binding(m, 1), "inbox");
  EXPECT_EQ(binding(m, 2), "jolvo");
  EXPECT_EQ(binding(m, 3), "inbox");
  // The start-up pass switches drivers without the surrounding commands.
  EXPECT_TRUE(sim::journal("commands").lines().empty());
}

// The machine's lock held past its bound by another holder: every controller it stops is a line
// and stays bound, nothing is thrown, and the next pass gives them back.
TEST_F(Binding, StartUpPassUnderAHeldLockSaysSoAndGoesOn) {
  sim::MachineBuilder b;
  b.add_nvme(spec(0, "jolvo"));
  b.add_nvme(spec(1, "jolvo"));
  sim::TestMachine m{b};
  // A short wait keeps the test quick, as each blocked switch has to run into this limit.
  sim::set_machine_lock_wait(std::chrono::milliseconds(50));
  // A lock of its own open file: flock sets the machine's own descriptor against it.
  int held = ::open((m.folder() + "/machine.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A shared lock admits other shared holders but keeps out an exclusive one. The listing
  // therefore still succeeds, while the driver changes wait and fail.
  ASSERT_EQ(::flock(held, LOCK_SH), 0);
  StorageLogCapture log;
  int rc = 0;
  EXPECT_NO_THROW(rc = unbind_unconfigured_drives({}));
  EXPECT_EQ(rc, 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(binding(m, i), "jolvo");
    EXPECT_TRUE(log.contains("nvme" + std::to_string(i))) << i;
  }
  EXPECT_TRUE(log.contains("back to the inbox driver; it stays bound until the next start"));
  ::close(held);
  // Closing the descriptor released the lock. The longer wait is set for the pass below and
  // whatever runs later.
  sim::set_machine_lock_wait(std::chrono::milliseconds(5000));
  EXPECT_EQ(unbind_unconfigured_drives({}), 0);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(binding(m, i), "inbox");
}

}  // namespace
