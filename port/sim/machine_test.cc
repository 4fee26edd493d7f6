/*
 * Checks that a simulated machine's JSON file, its loaded state and the settings around it agree.
 * A builder prepares the state, a `TestMachine` puts it in a folder and brings it into use, and
 * `Machine::get()` then answers for it. Changes go through `update`, while `read_machine_file`
 * looks at the disk independently of the loaded state. The current machine is shared by the whole
 * process, so tests call `release()` before a folder is loaded afresh or served by another owner.
 * Environment variables and the sleep scale also outlive a machine and are cleared by the tests
 * that set them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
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
  // Sets drop duplicates: eight drives must leave exactly the nodes 0 and 1, while eight remaining
  // addresses prove that no two drives share one.
  std::set<int> nodes;
  std::set<std::string> bdfs;
  for (auto& n : s["nvme"]) {
    nodes.insert(n["numa_node"].get<int>());
    bdfs.insert(n["bdf"].get<std::string>());
    // The size recorded in the state must match the image on disk, since the two are stored
    // separately.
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
  // This edit reaches the file alone. An `update` that wrote back its earlier state from memory
  // would lose `other`, so it has to apply the change to what the file holds now.
  on_file["registry"]["other"] = 1;
  sim::write_machine_file(m.folder(), on_file);

  sim::Machine::get().update([](sim::json& s) { s["registry"]["ours"] = 2; });
  sim::json after = sim::read_machine_file(m.folder());
  EXPECT_EQ(after["registry"]["other"], 1);
  EXPECT_EQ(after["registry"]["ours"], 2);
  EXPECT_EQ(sim::Machine::get().section("registry")["ours"], 2);

  // A new process sees both.
  sim::Machine::release();
  // After the release nothing loaded is left to answer from, so `other` can only come from the
  // file.
  sim::Machine::use(m.folder());
  EXPECT_EQ(sim::Machine::get().section("registry")["other"], 1);
}

TEST(MachineTest, EmptyFolderGetsTheDefaultMachine) {
  // The process id keeps parallel runs apart, and removing leftovers means the machine has to be
  // made from nothing.
  std::string folder = fs::temp_directory_path() / ("jolvo-empty-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  setenv("JOLVO_MACHINE", folder.c_str(), 1);
  // The variable is consulted when no machine is in use, so the current one must go before `get()`
  // can pick up the new folder.
  sim::Machine::release();
  EXPECT_EQ(sim::Machine::get().folder(), folder);
  EXPECT_EQ(sim::Machine::get().state()["nvme"].size(), 8u);
  // With the product's installed files, as `jolvo-sim init` makes it.
  std::ifstream texts(folder + "/drives/C/Program Files/Tessaradisk/l10n/en-us.json");
  // With exceptions turned off, a missing or malformed file parses to a discarded value, which is
  // no object, so the test fails here without throwing.
  EXPECT_TRUE(sim::json::parse(texts, nullptr, false).is_object());
  EXPECT_TRUE(fs::exists(folder + "/drives/C/Program Files/Tessaradisk/conf/jolvoserver.conf"));
  // The media and the lock are the owner's only; what every user's client reads stays readable.
  EXPECT_EQ(fs::status(folder + "/disks/nvme0.img").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(fs::status(folder + "/machine.json").permissions() & fs::perms::others_read, fs::perms::none);
  EXPECT_EQ(fs::status(folder + "/machine.lock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The machine is let go before its folder is deleted, and the variable is unset so that later
  // tests do not find this folder.
  sim::Machine::release();
  unsetenv("JOLVO_MACHINE");
  fs::remove_all(folder);
}

TEST(JournalTest, KeepsOrderPerName) {
  // A journal is found by name and outlives a test, so entries left under this name would upset
  // the count of two. The entry for `b` is added in between to show that names do not mix.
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
  // Both machine objects live in this process, so the refusal has to tell owners apart by object,
  // not just by process id.
  try {
    other.serve();
    ADD_FAILURE() << "a second owner was let in";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(m.folder()), std::string::npos) << e.what();
  }
  // Releasing the serving machine gives up the server lock. `other` still exists, but its refused
  // `serve()` must leave nothing behind that counts as serving.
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
  // A scale set by a call wins over the variable and the machine, so one left by an earlier test
  // would hide both.
  sim::clear_sleep_scale();
  unsetenv("JOLVO_SLEEP_SCALE");
  EXPECT_EQ(sim::sleep_scale(), 0.5);
  setenv("JOLVO_SLEEP_SCALE", "0", 1);
  EXPECT_EQ(sim::sleep_scale(), 0.0);
  // The count is a running total, so the test takes a difference. At scale 0 the sleep of 60000 ms
  // returns almost at once, yet the full 60000 is counted as slept.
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
  // With `nth` 2 and `times` -1 the first call passes and the second and third both get error 5,
  // so the rule does not stop after one hit.
  builder.state()["faults"] = sim::json::array({{{"fn", "OpenSCManagerW"}, {"nth", 2}, {"times", -1}, {"error", 5}}});
  uint32_t first = 0, second = 0, third = 0;
  {
    // The inner scope ends the machine before the last check, which must find no rule. The results
    // are kept outside it to be compared afterwards.
    sim::TestMachine m{builder};
    (void)sim::Machine::get();
    // `check` gives an empty value when no rule applies, which becomes 0 here. Each check also
    // counts as a call, so their order decides which one fails.
    first = sim::faults().check({"OpenSCManagerW"}).value_or(0);
    second = sim::faults().check({"OpenSCManagerW"}).value_or(0);
    third = sim::faults().check({"OpenSCManagerW"}).value_or(0);
  }
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 5u);
  EXPECT_EQ(third, 5u);
  EXPECT_FALSE(sim::faults().check({"OpenSCManagerW"}));
}

namespace {

// A hand-edited machine.json is refused at load with one line naming the file, the entry and the
// field, never read as another value or ended by a library text.
TEST(MachineCheckTest, RefusesEachBadFieldWithOneLine) {
  // `edit` spoils one thing in a copy of a good state and `line` is the start of the expected
  // refusal. Since only the start is compared, the `size_bytes` lines can stop at "to" and leave
  // the upper limit out.
  struct Case {
    std::function<void(sim::json&)> edit;
    std::string line;  // after "machine.json of FOLDER: "
  } cases[] = {
      {[](sim::json& s) { s["nvme"][0]["namespace"]["lba_bytes"] = 0; }, "nvme[0].namespace.lba_bytes must be a power of two from 512 to 65536"},
      {[](sim::json& s) { s["nvme"][2]["serial"] = 5; }, "nvme[2].serial must be a text"},
      {[](sim::json& s) { s["nvme"][1]["id"] = "nvme0"; }, "nvme[1].id must be unique: nvme0 is also nvme[0].id"},
      {[](sim::json& s) { s["disks"][0]["id"] = "nvme3"; }, "disks[0].id must be unique: nvme3 is also nvme[3].id"},
      {[](sim::json& s) { s["nvme"][0]["numa_node"] = -2; }, "nvme[0].numa_node must be an integer from -1 to 1"},
      {[](sim::json& s) { s["nvme"][0]["vendor_id"] = 65536; }, "nvme[0].vendor_id must be an integer from 0 to 65535"},
      {[](sim::json& s) { s["nvme"][0]["driver"] = "other"; }, "nvme[0].driver must be inbox or jolvo"},
      {[](sim::json& s) { s["nvme"][0]["bdf"] = "5e:00.0"; }, "nvme[0].bdf must be a PCI address dddd:bb:dd.f"},
      {[](sim::json& s) { s["disks"][0]["size_bytes"] = -1; }, "disks[0].size_bytes must be an integer from 1 to"},
      {[](sim::json& s) { s["disks"][0]["designators"] = {{{"hex", "xyz"}}}; }, "disks[0].designators[0].hex must be"},
      {[](sim::json& s) { s["gpus"][0]["sm_count"] = 1.5; }, "gpus[0].sm_count must be an integer from 1 to 65535"},
      {[](sim::json& s) { s["host"]["numa_nodes"] = "2"; }, "host.numa_nodes must be an integer from 1 to 128"},
      {[](sim::json& s) { s["host"]["sleep_scale"] = -1; }, "host.sleep_scale must be a number from 0 to 100"},
      {[](sim::json& s) { s["pci"]["functions"] = {{{"bdf", "0000:01:00.0"}, {"bytes", {{"x", 1}}}}}; },
       "pci.functions[0].bytes.x must be named by an offset from 0 to 4095"},
      {[](sim::json& s) { s["volumes"][0]["mount_points"] = "C:\\"; }, "volumes[0].mount_points must be a list of texts"},
      {[](sim::json& s) { s["faults"] = {{{"nth", 0}}}; }, "faults[0].nth must be an integer from 1 to 4294967295"},
      {[](sim::json& s) { s["gpus"] = sim::json::object(); }, "gpus must be a list"},
      // What each field allows on its own, but the modules cannot take.
      {[](sim::json& s) { s["format"] = "1"; }, "format must be 1"},
      {[](sim::json& s) { s["format"] = 2; }, "format must be 1"},
      {[](sim::json& s) { s["format"] = 1e300; }, "format must be 1"},
      {[](sim::json& s) { s["nvme"][3]["numa_node"] = 99; }, "nvme[3].numa_node must be an integer from -1 to 1"},
      {[](sim::json& s) { s["disks"][0]["numa_node"] = 2; }, "disks[0].numa_node must be an integer from -1 to 1"},
      {[](sim::json& s) { s["gpus"][0]["numa_node"] = 2; }, "gpus[0].numa_node must be an integer from -1 to 1"},
      {[](sim::json& s) { s["nvme"][0]["root_port"] = "0000:01:02.0"; },
       "nvme[0].root_port must be the bdf of one of pci.root_ports"},
      {[](sim::json& s) { s["nvme"][4]["bdf"] = "0000:5e:00.0"; },
       "nvme[4].bdf must be unique: 0000:5e:00.0 is also nvme[0].bdf"},
      {[](sim::json& s) { s["nvme"][0]["namespace"]["image"] = "../nvme0.img"; },
       "nvme[0].namespace.image must be a path inside the machine folder"},
      {[](sim::json& s) { s["nvme"][0]["namespace"]["image"] = "disks/../../x/.."; },
       "nvme[0].namespace.image must be a path inside the machine folder"},
      {[](sim::json& s) { s["nvme"][0]["namespace"]["image"] = "/dev/sda"; },
       "nvme[0].namespace.image must be a path inside the machine folder"},
      {[](sim::json& s) { s["disks"][0]["image"] = "disks\\..\\..\\sys0.img"; },
       "disks[0].image must be a path inside the machine folder"},
      {[](sim::json& s) { s["disks"][0]["size_bytes"] = 0; }, "disks[0].size_bytes must be an integer from 1 to"},
      {[](sim::json& s) { s["host"]["env"]["ProgramFiles"] = "C:\\Program Files\\..\\.."; },
       "host.env.ProgramFiles must be a drive path (C:\\...) without .."},
      {[](sim::json& s) { s["host"]["env"]["ProgramFiles"] = "Program Files"; },
       "host.env.ProgramFiles must be a drive path (C:\\...) without .."},
      {[](sim::json& s) { s["host"]["env"] = {{"PROGRAMFILES", "C:/x/../../y"}}; },
       "host.env.PROGRAMFILES must be a drive path (C:\\...) without .."},
      {[](sim::json& s) { s["nvme"][0]["namespace"]["size_bytes"] = 512; },
       "nvme[0].namespace.size_bytes must be an integer from 1048576 to"},
      {[](sim::json& s) { s["nvme"][1]["driver_query"] = "fast"; }, "nvme[1].driver_query must be an object"},
      {[](sim::json& s) { s["nvme"][1]["driver_query"] = {{"nrq", "32"}}; },
       "nvme[1].driver_query.nrq must be an integer from 0 to 4294967295"},
      {[](sim::json& s) { s["nvme"][1]["driver_query"] = {{"mdts", -1}}; },
       "nvme[1].driver_query.mdts must be an integer from 0 to 65535"},
      {[](sim::json& s) { s["nvme"][1]["driver_query"] = {{"forced", 1}}; },
       "nvme[1].driver_query.forced must be true or false"},
      {[](sim::json& s) { s["nvme"][2]["opal"] = {{"opal2", "yes"}}; }, "nvme[2].opal.opal2 must be true or false"},
      {[](sim::json& s) { s["nvme"][2]["opal"] = {{"admin1_pin", 7}}; },
       "nvme[2].opal.admin1_pin must be an even number of hexadecimal digits"},
      {[](sim::json& s) { s["nvme"][0]["compatible_drivers"] = {{{"install_needs_reboot", "no"}}}; },
       "nvme[0].compatible_drivers[0].install_needs_reboot must be true or false"},
      {[](sim::json& s) { s["driver"]["test_counters"] = {{"total_gpu_request", "x"}}; },
       "driver.test_counters.total_gpu_request must be an integer from 0 to 4294967295"},
  };
  // The unedited state must pass first, otherwise a refusal below could come from the default
  // machine and not from the edit.
  sim::json good = sim::MachineBuilder::default_machine().state();
  EXPECT_NO_THROW(sim::check_machine_state("F", good));
  // Their neighbours pass: a node of a larger host, another drive, no format, small but usable media.
  sim::json wider = good;
  // The node range follows the host: with 4 nodes, node 3 passes, while the unchanged host refuses
  // 2 with "from -1 to 1".
  wider["host"]["numa_nodes"] = 4;
  wider["nvme"][0]["numa_node"] = 3;
  // Two dots inside a longer name, as in `Apps..` or `..x`, do not climb a folder. A plain text
  // search for ".." would wrongly refuse both paths.
  wider["host"]["env"]["ProgramFiles"] = "D:\\Apps..\\x";
  wider.erase("format");
  // This is 1048576, exactly the lowest size accepted, while the case with 512 is refused.
  wider["nvme"][1]["namespace"]["size_bytes"] = 1 << 20;
  wider["nvme"][1]["driver_query"] = {{"nrq", 4}, {"forced", true}};
  wider["disks"][0]["image"] = "disks/..x/sys0.img";
  EXPECT_NO_THROW(sim::check_machine_state("F", wider));
  for (auto& c : cases) {
    // Each case starts from a fresh copy, so an earlier edit cannot cause or hide a later refusal.
    sim::json state = good;
    c.edit(state);
    try {
      sim::check_machine_state("F", state);
      ADD_FAILURE() << "accepted: " << c.line;
    } catch (const std::runtime_error& e) {
      // `rfind` with position 0 can match only at the start, so a result of 0 means the message
      // begins with the expected text.
      EXPECT_EQ(std::string(e.what()).rfind("machine.json of F: " + c.line, 0), 0u) << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
  }
}

// The load refuses such a file, and a change of the file refuses to rewrite it.
TEST(MachineCheckTest, LoadAndUpdateRefuseABadFile) {
  sim::TestMachine m;
  sim::json state = sim::read_machine_file(m.folder());
  state["nvme"][0]["namespace"]["lba_bytes"] = 0;
  // `write_machine_file` stores the state unchecked, which is how the test gets a bad file onto
  // the disk.
  sim::write_machine_file(m.folder(), state);
  sim::Machine::release();
  EXPECT_THROW(sim::Machine::use(m.folder()), std::runtime_error);
  // The change itself is harmless; the refusal comes from the zero `lba_bytes` already in the
  // file, and `x` must not be written.
  EXPECT_THROW(sim::update_machine_file(m.folder(), [](sim::json& s) { s["registry"]["x"] = 1; }), std::runtime_error);
  EXPECT_FALSE(sim::read_machine_file(m.folder())["registry"].contains("x"));
  // Nor does a change write what would not load.
  state["nvme"][0]["namespace"]["lba_bytes"] = 4096;
  sim::write_machine_file(m.folder(), state);
  // Now the file is good and the change is bad: node 500 is beyond the host's range. The node read
  // back must still be 0, so the check comes before the write.
  EXPECT_THROW(sim::update_machine_file(m.folder(), [](sim::json& s) { s["nvme"][0]["numa_node"] = 500; }),
               std::runtime_error);
  EXPECT_EQ(sim::read_machine_file(m.folder())["nvme"][0]["numa_node"], 0);
}

// A reader of one section checks what it read as the load checks the whole file.
TEST(MachineCheckTest, SectionReadRefusesABadFile) {
  sim::TestMachine m;
  sim::Machine::release();
  const std::string file = m.folder() + "/machine.json";
  sim::json state = sim::read_machine_file(m.folder());
  state["host"]["env"]["ProgramFiles"] = "..\\Program Files";
  // The temporary stream closes at the end of the statement, so the text is fully on disk before
  // the section is read.
  std::ofstream(file, std::ios::trunc) << state.dump();
  EXPECT_THROW(sim::read_machine_section(m.folder(), "host"), std::runtime_error);
  // Wrapped in a list, the top value is no longer an object, so a reader must refuse it instead of
  // looking for `host` inside.
  std::ofstream(file, std::ios::trunc) << "[" << state.dump() << "]";
  EXPECT_THROW(sim::read_machine_section(m.folder(), "host"), std::runtime_error);
  state["host"]["env"]["ProgramFiles"] = "C:\\Program Files";
  std::ofstream(file, std::ios::trunc) << state.dump();
  EXPECT_EQ(sim::read_machine_section(m.folder(), "host")["env"]["ProgramFiles"], "C:\\Program Files");
}

// A probe of the server lock takes nothing that a server starting at that moment would find taken.
TEST(MachineTest, ProbesDoNotMakeAStartingServerRefuseItself) {
  sim::TestMachine m;
  std::atomic<bool> done{false};
  // Probes without pause while servers start, to make an overlap with one of the 40 starts likely.
  std::thread prober([&] {
    while (!done) sim::machine_served(m.folder());
  });
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    // Each owner is destroyed at the end of its round, giving up the server lock before the next
    // one starts.
    sim::Machine owner(m.folder());
    try {
      owner.serve();
    } catch (const std::runtime_error&) {
      // Refusals are counted, not thrown on: leaving the test with the prober still joinable would
      // end the whole process.
      ++refused;
    }
  }
  // The flag must be set before the join, since the prober loops until it sees it.
  done = true;
  prober.join();
  EXPECT_EQ(refused, 0);
}

// A stopped-machine change checks and writes under one hold of the file lock, and a server takes
// its lock before it loads: the change is either refused or in what the server loaded.
TEST(MachineTest, StoppedMachineChangeIsInTheServerOrRefused) {
  sim::TestMachine m;
  sim::Machine::release();
  EXPECT_NO_THROW(sim::update_stopped_machine_file(m.folder(), [](sim::json& s) { s["registry"]["before"] = 1; }));

  // A change holds the file lock (taken here by hand) while a server starts.
  int lock = ::open((m.folder() + "/machine.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // `get_serving` takes no folder, so the server thread finds this one through the variable. The
  // earlier release matters too, as no machine may be in use by then.
  setenv("JOLVO_MACHINE", m.folder().c_str(), 1);
  std::thread server([] { sim::Machine::get_serving(); });
  // The server holds its lock before it can read the file.
  for (int i = 0; i < 500 && !sim::machine_served(m.folder()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The file lock is still held here, so seeing the server lock taken proves that it comes first.
  // The loop before this gives the thread up to 500 times 10 ms, or 5 seconds.
  EXPECT_TRUE(sim::machine_served(m.folder()));
  ::close(lock);
  // Closing the descriptor has dropped the file lock, which lets the server load. Joining before
  // that would leave it waiting for a lock this thread holds.
  server.join();
  unsetenv("JOLVO_MACHINE");
  EXPECT_THROW(sim::update_stopped_machine_file(m.folder(), [](sim::json& s) { s["registry"]["after"] = 3; }),
               sim::MachineServed);
  // The server thread loaded the machine that the whole process shares, so its state can be read
  // here. The earlier change is in it and the refused one did not reach the file.
  EXPECT_EQ(sim::Machine::get().section("registry")["before"], 1);
  EXPECT_FALSE(sim::read_machine_file(m.folder())["registry"].contains("after"));
  sim::Machine::release();
}

}  // namespace

namespace {

// A JOLVO_SLEEP_SCALE that is no number from 0 is ignored and a huge one capped, each said once.
TEST(SleepScaleTest, BadEnvironmentScaleIsIgnoredOrCappedAndSaidOnce) {
  sim::MachineBuilder b;
  b.state()["host"]["sleep_scale"] = 0.5;
  sim::TestMachine m(b);
  sim::clear_sleep_scale();
  // `scale` is the value expected for `text`: 0.5 where the machine's own scale has to stand in,
  // the maximum for a finite number that is too large, and the number itself otherwise.
  struct Case {
    const char* text;
    double scale;
  } cases[] = {{"slow", 0.5}, {"-1", 0.5}, {"inf", 0.5}, {"nan", 0.5}, {"1e300", sim::kMaxSleepScale},
               {"100", 100}, {"0.25", 0.25}};
  testing::internal::CaptureStderr();
  for (auto& c : cases) {
    setenv("JOLVO_SLEEP_SCALE", c.text, 1);
    EXPECT_EQ(sim::sleep_scale(), c.scale) << c.text;
    // The second read must give the same scale without printing again; a repeated message would
    // show up in the captured text.
    EXPECT_EQ(sim::sleep_scale(), c.scale) << c.text;
  }
  std::string said = testing::internal::GetCapturedStderr();
  unsetenv("JOLVO_SLEEP_SCALE");
  // The whole output is compared, so the lines must come in the order of the cases, and 100, the
  // limit itself, and 0.25 must print nothing.
  EXPECT_EQ(said,
            "JOLVO_SLEEP_SCALE=slow is ignored: a scale is a number from 0 to 100\n"
            "JOLVO_SLEEP_SCALE=-1 is ignored: a scale is a number from 0 to 100\n"
            "JOLVO_SLEEP_SCALE=inf is ignored: a scale is a number from 0 to 100\n"
            "JOLVO_SLEEP_SCALE=nan is ignored: a scale is a number from 0 to 100\n"
            "JOLVO_SLEEP_SCALE=1e300 is capped: a scale is a number from 0 to 100\n");
}

}  // namespace
