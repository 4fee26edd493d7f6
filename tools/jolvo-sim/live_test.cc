// jolvo-sim against a process that serves the machine (jolvo_sim_host, a stand-in for the server).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/background.h"

namespace {
namespace fs = std::filesystem;
using test_support::Background;
using test_support::Outcome;

// Each test gets its own machine folder. host() starts a process that serves it, sim() runs the
// tool to its end, and live() does the same for a command that must succeed and answer in JSON.
// Commands for a stopped machine, such as `add` or `sed enable`, have to run before host().
class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/jolvo-live-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    // The machine goes one level down, into a folder that does not exist yet, so `init` finds
    // nothing to overwrite. TearDown removes the parent and with it everything.
    dir += "/machine";
    ASSERT_EQ(sim("init").status, 0);
  }
  void TearDown() override { fs::remove_all(fs::path(dir).parent_path()); }

  // Splits `args` itself, with no shell involved. Quotes group and are dropped: "set --model 'A
  // B'" becomes set, --model, A B. Empty words are skipped, so '' passes no argument.
  Outcome sim(const std::string& args) {
    std::vector<std::string> argv;
    std::string word;
    bool quoted = false;
    for (char c : args) {
      if (c == '\'') quoted = !quoted;
      else if (c == ' ' && !quoted) {
        if (!word.empty()) argv.push_back(word);
        word.clear();
      } else word += c;
    }
    // The last word has no space after it to push it, so it is added here.
    if (!word.empty()) argv.push_back(word);
    return test_support::run(JOLVO_SIM_BIN, argv, dir);
  }
  // The result of a live verb, parsed.
  nlohmann::json live(const std::string& args) {
    Outcome o = sim("live " + args);
    EXPECT_EQ(o.status, 0) << args << "\n" << o.output;
    // With exceptions turned off, output that is not JSON gives a discarded value, so the failure
    // recorded above is reported with the tool's own text.
    return nlohmann::json::parse(o.output, nullptr, false);
  }
  std::unique_ptr<Background> host() {
    auto h = std::make_unique<Background>(JOLVO_SIM_HOST_BIN, std::vector<std::string>{}, dir);
    // The host prints this line after it has taken the machine and subscribed to both kinds of
    // events, so no event caused by a later command can be missed.
    EXPECT_TRUE(h->wait_for_line("serving " + dir)) << h->output();
    return h;
  }
  nlohmann::json machine_json() {
    std::ifstream in(dir + "/machine.json");
    return nlohmann::json::parse(in);
  }

  std::string dir;
};

TEST_F(LiveTest, OneServerPerMachineAndStaleSocketsDoNotCount) {
  auto first = host();
  Background second(JOLVO_SIM_HOST_BIN, {}, dir);
  // The second host fails in serve(), prints the reason to stderr and returns 1 without ever
  // printing "serving".
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.output().find("another process already serves the simulated machine in " + dir), std::string::npos)
      << second.output();

  // Every verb that changes a stopped machine refuses and points at the live verbs.
  for (const char* verb : {"init --force", "sed lock nvme0", "sed enable nvme1 --key k", "add disk d9 --serial S9",
                           "remove nvme7", "set --model M"}) {
    Outcome o = sim(verb);
    EXPECT_EQ(o.status, 1) << verb;
    EXPECT_NE(o.output.find("running server"), std::string::npos) << verb << "\n" << o.output;
  }
  EXPECT_NE(sim("set --model M").output.find("jolvo-sim live"), std::string::npos);
  // Eight controllers are still listed, so the refused `remove nvme7` did not touch the file.
  EXPECT_EQ(machine_json()["nvme"].size(), 8u);

  // A killed server leaves its socket; the machine is stopped all the same.
  first->signal(SIGKILL);
  // SIGKILL cannot be caught, so the host has no chance to tidy up; wait() reports such an end as
  // 128 + 9 = 137.
  EXPECT_EQ(first->wait(), 128 + SIGKILL);
  // Makes sure the socket really is left over; without it the commands below would not show that a
  // stale one is ignored.
  EXPECT_TRUE(fs::exists(dir + "/control.sock"));
  EXPECT_EQ(sim("set --model M").status, 0);
  EXPECT_EQ(sim("add disk d9 --serial S9 --size-mib 8").status, 0);
  Outcome gone = sim("live storage help");
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.output.find("no running server"), std::string::npos) << gone.output;
  // And the next server takes the socket over.
  auto next = host();
  EXPECT_TRUE(live("storage help").is_array());
}

// Seven processes read, change and write the same file at once. If two of them overlapped, the
// later write would undo the earlier one and a disk or the model would be missing.
TEST_F(LiveTest, ConcurrentChangesOfMachineJsonAreAllKept) {
  std::vector<std::unique_ptr<Background>> adders;
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    adders.push_back(std::make_unique<Background>(
        JOLVO_SIM_BIN, std::vector<std::string>{"add", "disk", "x" + n, "--serial", "X" + n, "--size-mib", "8"}, dir));
  }
  adders.push_back(std::make_unique<Background>(JOLVO_SIM_BIN, std::vector<std::string>{"set", "--model", "Both"}, dir));
  // Waits for all of them before the file is read; each must succeed by itself, since giving up on
  // a busy file would also lose a change.
  for (auto& a : adders) EXPECT_EQ(a->wait(std::chrono::seconds(30)), 0) << a->output();
  auto state = machine_json();
  EXPECT_EQ(state["disks"].size(), 7u);  // sys0 and every one added
  EXPECT_EQ(state["sysinfo"]["model"], "Both");
}

TEST_F(LiveTest, PullAndReinsertReachTheTreeTheDriverAndThePciBus) {
  ASSERT_EQ(sim("add nvme nvme8 --bdf 0000:99:00.0 --serial SN8 --subnqn nqn.sim:n8 --size-mib 128 --driver jolvo").status,
            0);
  ASSERT_EQ(sim("add disk sas0 --serial SAS0 --bus sas --size-mib 8").status, 0);
  auto h = host();
  EXPECT_EQ(live("pci_space read bdf=0000:99:00.0 offset=0 length=2")["bytes"], "4b1e");

  live("storage pull id=nvme8");
  EXPECT_TRUE(h->wait_for_line("device removal \\\\?\\pci#")) << h->output();
  // nvme8 was added with --driver jolvo, so its removal is told twice: by the device tree as a
  // path and by the driver as an event with its nqn.
  EXPECT_TRUE(h->wait_for_line("driver event 1 nqn.sim:n8")) << h->output();
  auto pci = live("pci_space read bdf=0000:99:00.0 offset=0 length=2");
  EXPECT_EQ(pci["present"], false);
  // All ones is what a PCI read gives when no device answers, so the command succeeds and marks
  // the device as not present.
  EXPECT_EQ(pci["bytes"], "ffff");
  EXPECT_EQ(sim("live storage pull id=nvme8").status, 1);  // already out

  live("storage insert id=nvme8");
  EXPECT_TRUE(h->wait_for_line("driver event 0 nqn.sim:n8")) << h->output();
  EXPECT_EQ(live("pci_space read bdf=0000:99:00.0 offset=0 length=2")["bytes"], "4b1e");

  // An inbox-bound controller brings its disk; a plain disk comes and goes by itself.
  live("storage pull id=nvme3");
  EXPECT_TRUE(h->wait_for_line("device removal \\\\?\\scsi#disk&ven_nvme&prod_sim_nvme_ssd_384#5&nvme3")) << h->output();
  live("storage insert id=nvme3");
  EXPECT_TRUE(h->wait_for_line("device arrival \\\\?\\scsi#disk&ven_nvme&prod_sim_nvme_ssd_384#5&nvme3")) << h->output();
  live("storage pull id=sas0");
  EXPECT_TRUE(h->wait_for_line("device removal \\\\?\\scsi#disk&ven_simdisk&prod_sim_sata_ssd#4&sas0")) << h->output();
  EXPECT_EQ(sim("live storage pull id=nvme99").status, 1);

  EXPECT_TRUE(live("kernel_driver status").contains("drive_numbers"));
  // The event is passed on as given: no drive added here has this nqn, and the host prints it all
  // the same.
  live("kernel_driver event code=3 nqn=nqn.sim:any");
  EXPECT_TRUE(h->wait_for_line("driver event 3 nqn.sim:any")) << h->output();
  EXPECT_EQ(sim("live kernel_driver event nqn=x").status, 1);  // no code
}

TEST_F(LiveTest, FaultsAndHoldsInTheRunningServer) {
  auto h = host();
  // sys0 is drive 0 and the controllers' disks follow it, so nvme1 is drive 2.
  const std::string disk = "\\\\.\\PHYSICALDRIVE2";  // nvme1
  // times=1 limits the rule to one hit: the first read fails with 23 and the same read repeated
  // goes through. The used-up rule stays listed with fired = 1 until it is cleared by its ID.
  int rule = live("faults add fn=ReadFile path=nvme1 error=23 times=1")["id"];
  h->send_line("read " + disk + " 0 512");
  EXPECT_TRUE(h->wait_for_line("read rc=23 bytes=0")) << h->output();
  h->send_line("read " + disk + " 0 512");
  EXPECT_TRUE(h->wait_for_line("read rc=0 bytes=512")) << h->output();
  EXPECT_EQ(live("faults status")[0]["fired"], 1);
  live("faults clear id=" + std::to_string(rule));

  // A SMART read blocks until released.
  int hold = live("faults hold fn=DeviceIoControl path=nvme1 code=2954240")["id"];
  h->send_line("smart " + disk);
  nlohmann::json st;
  // The host reaches the hold at its own pace, so this asks again every 10 ms, up to 200 times.
  // Its command loop is blocked by then, and the server still answers.
  for (int i = 0; i < 200 && (st = live("faults status"))[0]["waiting"] != 1; ++i) usleep(10000);
  EXPECT_EQ(st[0]["waiting"], 1) << st.dump();
  // Means something only once the read is known to be waiting; checked earlier, it would also pass
  // because the host had not started.
  EXPECT_EQ(h->output().find("smart rc="), std::string::npos);
  live("faults release id=" + std::to_string(hold));
  EXPECT_TRUE(h->wait_for_line("smart rc=0")) << h->output();
  live("faults clear");
  EXPECT_TRUE(live("faults status").empty());
  EXPECT_EQ(sim("live faults release").status, 1);
}

TEST_F(LiveTest, LiveSedLockStaysLocked) {
  ASSERT_EQ(sim("sed enable nvme0 --key k --unlocked").status, 0);
  auto h = host();
  const std::string disk = "\\\\.\\PHYSICALDRIVE1";
  h->send_line("read " + disk + " 0 512");
  EXPECT_TRUE(h->wait_for_line("read rc=0 bytes=512")) << h->output();
  EXPECT_EQ(live("opal lock id=nvme0")["locked"], true);
  // The host opens the drive anew for each read, so this shows that the lock also holds for
  // handles opened after it.
  h->send_line("read " + disk + " 4096 512");
  EXPECT_TRUE(h->wait_for_line("read rc=5 bytes=0")) << h->output();
  h->send_line("exit");
  // The host must have ended before machine.json is read and the stopped machine is queried below.
  EXPECT_EQ(h->wait(), 0);
  EXPECT_EQ(machine_json()["nvme"][0]["opal"]["read_locked"], true);
  EXPECT_NE(sim("sed show").output.find("nvme0: Opal 2, locking enabled, locked"), std::string::npos);
  EXPECT_EQ(sim("live opal lock id=nvme0").status, 1);  // no server now
}

TEST_F(LiveTest, LettingGoOfTheMachineReportsWhatIsStillOpen) {
  auto h = host();
  // Unlike `read`, which closes its handle, `open` keeps it until the host ends, so it is still
  // open when the machine is released.
  h->send_line("open \\\\.\\PHYSICALDRIVE0");
  EXPECT_TRUE(h->wait_for_line("opened")) << h->output();
  h->send_line("exit");
  EXPECT_EQ(h->wait(), 0);
  EXPECT_NE(h->output().find("open at exit: handle 0x"), std::string::npos) << h->output();
  EXPECT_NE(h->output().find("(disk 0 \\\\?\\scsi#disk&ven_simdisk"), std::string::npos) << h->output();

  // A clean owner reports nothing; SIGTERM lets go of the machine as well.
  auto clean = host();
  // The signal handler writes to a pipe that wakes the host's loop, which then leaves by the same
  // path as `exit`; hence status 0 and not 128 + 15.
  clean->signal(SIGTERM);
  EXPECT_EQ(clean->wait(), 0);
  EXPECT_NE(clean->output().find("released"), std::string::npos);
  EXPECT_EQ(clean->output().find("open at exit"), std::string::npos) << clean->output();
}

}  // namespace
