#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "port/sim/builder.h"
#include "port/sim/faults.h"
#include "port/sim/journal.h"
#include "port/sim/machine.h"

namespace {
namespace fs = std::filesystem;

TEST(MachineTest, DefaultMachineHasItsHardware) {
  sim::TestMachine m;
  sim::json s = sim::Machine::get().state();
  ASSERT_EQ(s["gpus"].size(), 1u);
  ASSERT_EQ(s["nvme"].size(), 8u);
  std::set<int> nodes;
  std::set<std::string> bdfs;
  for (auto& n : s["nvme"]) {
    nodes.insert(n["numa_node"].get<int>());
    bdfs.insert(n["bdf"].get<std::string>());
    EXPECT_EQ(fs::file_size(m.folder() + "/" + n["namespace"]["image"].get<std::string>()),
              n["namespace"]["size_bytes"].get<uint64_t>());
  }
  EXPECT_EQ(nodes, (std::set<int>{0, 1}));
  EXPECT_EQ(bdfs.size(), 8u);
  EXPECT_EQ(s["pci"]["root_ports"].size(), 8u);
  ASSERT_EQ(s["volumes"].size(), 1u);
  EXPECT_EQ(s["volumes"][0]["mount_points"][0], "C:\\");
  EXPECT_TRUE(fs::is_directory(m.folder() + "/drives/C/Program Files/Tessaradisk/conf"));
}

TEST(MachineTest, UpdateKeepsChangesOfOtherProcesses) {
  sim::TestMachine m{sim::MachineBuilder()};
  // Another process changes the file behind our back.
  sim::json on_file = sim::read_machine_file(m.folder());
  on_file["registry"]["other"] = 1;
  sim::write_machine_file(m.folder(), on_file);

  sim::Machine::get().update([](sim::json& s) { s["registry"]["ours"] = 2; });
  sim::json after = sim::read_machine_file(m.folder());
  EXPECT_EQ(after["registry"]["other"], 1);
  EXPECT_EQ(after["registry"]["ours"], 2);
  EXPECT_EQ(sim::Machine::get().section("registry")["ours"], 2);

  // A new process sees both.
  sim::Machine::release();
  sim::Machine::use(m.folder());
  EXPECT_EQ(sim::Machine::get().section("registry")["other"], 1);
}

TEST(MachineTest, EmptyFolderGetsTheDefaultMachine) {
  std::string folder = fs::temp_directory_path() / ("jolvo-empty-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  setenv("JOLVO_MACHINE", folder.c_str(), 1);
  sim::Machine::release();
  EXPECT_EQ(sim::Machine::get().folder(), folder);
  EXPECT_EQ(sim::Machine::get().state()["nvme"].size(), 8u);
  sim::Machine::release();
  unsetenv("JOLVO_MACHINE");
  fs::remove_all(folder);
}

TEST(JournalTest, KeepsOrderPerName) {
  sim::journal("a").clear();
  sim::journal("a").add("first", {1, 2});
  sim::journal("b").add("other");
  sim::journal("a").add("second");
  auto entries = sim::journal("a").entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].what, "first");
  EXPECT_EQ(entries[0].bytes, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(sim::journal("a").lines(), (std::vector<std::string>{"first", "second"}));
}

}  // namespace

#include <cstdlib>

#include "port/os/env.h"

namespace {

TEST(MachineTest, OneProcessServesAMachine) {
  sim::TestMachine m;
  EXPECT_FALSE(sim::machine_served(m.folder()));
  sim::Machine::get().serve();
  sim::Machine::get().serve();  // again: nothing changes
  EXPECT_TRUE(sim::machine_served(m.folder()));
  // Another owner (here: another machine object on the folder) is refused, naming the folder.
  sim::Machine other(m.folder());
  try {
    other.serve();
    ADD_FAILURE() << "a second owner was let in";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(m.folder()), std::string::npos) << e.what();
  }
  sim::Machine::release();
  EXPECT_FALSE(sim::machine_served(m.folder()));
}

TEST(MachineTest, DefaultMachinePresetsGpuScheduling) {
  sim::TestMachine m;
  EXPECT_EQ(sim::Machine::get().section("registry")[sim::kGraphicsDriversKey][sim::kHwSchMode]["data"], 2);
}

TEST(SleepScaleTest, CallThenEnvironmentThenMachine) {
  sim::MachineBuilder b;
  b.state()["host"]["sleep_scale"] = 0.5;
  sim::TestMachine m(b);
  sim::clear_sleep_scale();
  unsetenv("JOLVO_SLEEP_SCALE");
  EXPECT_EQ(sim::sleep_scale(), 0.5);
  setenv("JOLVO_SLEEP_SCALE", "0", 1);
  EXPECT_EQ(sim::sleep_scale(), 0.0);
  uint64_t slept = sim::slept_milliseconds();
  auto start = std::chrono::steady_clock::now();
  os::Sleep(60000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(sim::slept_milliseconds() - slept, 60000u);
  setenv("JOLVO_SLEEP_SCALE", "fast", 1);  // not a number: the machine's scale holds
  EXPECT_EQ(sim::sleep_scale(), 0.5);
  sim::set_sleep_scale(2);
  EXPECT_EQ(sim::sleep_scale(), 2.0);
  sim::clear_sleep_scale();
  unsetenv("JOLVO_SLEEP_SCALE");
}

}  // namespace

// Rules written into machine.json hold from the machine's load and go with the machine.
TEST(MachineTest, FaultRulesOfTheMachineFileHoldFromItsLoad) {
  sim::MachineBuilder builder;
  builder.state()["faults"] = sim::json::array({{{"fn", "OpenSCManagerW"}, {"nth", 2}, {"times", -1}, {"error", 5}}});
  uint32_t first = 0, second = 0, third = 0;
  {
    sim::TestMachine m{builder};
    (void)sim::Machine::get();
    first = sim::faults().check({"OpenSCManagerW"}).value_or(0);
    second = sim::faults().check({"OpenSCManagerW"}).value_or(0);
    third = sim::faults().check({"OpenSCManagerW"}).value_or(0);
  }
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 5u);
  EXPECT_EQ(third, 5u);
  EXPECT_FALSE(sim::faults().check({"OpenSCManagerW"}));
}
