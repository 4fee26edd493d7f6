/*
 * Runs the jolvo-sim command-line tool as a child process and judges it by its exit status, its
 * printed text and the files it leaves in a machine folder. Tests on the fixture work on a stopped
 * machine: they create a folder with `init`, change it by further commands or by hand, and read
 * machine.json back. The GPU tests build a machine in the test process and have that process serve
 * it, so the child's commands reach state that the test can also probe with direct calls. The
 * child learns which folder to use from JOLVO_MACHINE, or from -m in one test.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {
namespace fs = std::filesystem;

// `status` is the exit code, or -1 if the shell did not exit normally; `out` holds stdout and
// stderr in one string, so error texts are looked up there too.
struct Outcome {
  int status;
  std::string out;
};

// The command goes through a shell, so quoting inside `args` counts: --key 'k e y' arrives as one
// argument. `env` is put in front as a NAME=value assignment and holds for this one command.
Outcome run(const std::string& args, const std::string& env = "") {
  std::string cmd = env + " " JOLVO_SIM_BIN " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output is read to its end before this wait; the other way round, a child that filled the
  // pipe would block and never exit.
  int st = ::pclose(p);
  // pclose gives a wait status, not an exit code: exit(1) comes back as 256 and is unpacked to 1
  // here. -1 lies outside the 0 to 255 of real exit codes.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

class JolvoSimTest : public ::testing::Test {
 protected:
  // The process ID keeps test processes that run side by side out of each other's folder. Tests
  // within one process share the name, so it is removed both before and after each of them.
  std::string dir = fs::temp_directory_path() / ("jolvo-sim-test-" + std::to_string(::getpid()));
  void SetUp() override { fs::remove_all(dir); }
  void TearDown() override { fs::remove_all(dir); }
};

// `show` comes before `init` on purpose: SetUp leaves no folder, which is the only moment the "no
// machine" answer can be seen.
TEST_F(JolvoSimTest, InitThenShowPrintsTheDefaultMachine) {
  std::string env = "JOLVO_MACHINE=" + dir;
  Outcome shown = run("show", env);
  EXPECT_EQ(shown.status, 1);
  EXPECT_NE(shown.out.find("no machine"), std::string::npos);

  Outcome made = run("init", env);
  ASSERT_EQ(made.status, 0) << made.out;
  EXPECT_TRUE(fs::exists(dir + "/machine.json"));
  EXPECT_TRUE(fs::exists(dir + "/disks/nvme7.img"));
  EXPECT_TRUE(fs::is_directory(dir + "/drives/C/Windows"));
  const std::string install = dir + "/drives/C/Program Files/Tessaradisk/";
  for (const char* folder : {"conf", "logs", "led_conf", "l10n"}) EXPECT_TRUE(fs::is_directory(install + folder)) << folder;
  std::ifstream l10n(install + "l10n/en-us.json");
  ASSERT_TRUE(l10n);
  auto table = nlohmann::json::parse(l10n);
  // The number of messages is pinned, so a change to the default table that adds or drops one has
  // to change this count as well.
  EXPECT_EQ(table.size(), 78u);
  EXPECT_EQ(table["kt.raid.pd.created"]["messages"]["0"], "Physical Drive ${pd_id} has been successfully created.");
  std::ifstream settings(install + "conf/jolvoserver.conf");
  std::string text((std::istreambuf_iterator<char>(settings)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[global]"), std::string::npos);
  EXPECT_NE(text.find("hold_pd_handle = true"), std::string::npos);

  shown = run("show", env);
  ASSERT_EQ(shown.status, 0) << shown.out;
  for (const char* want : {"NVMe controllers (8)", "GPUs (1)", "Volumes (1)", "C:\\", "nvme7", "0000:d8:00.0",
                           "SIMBIOS 2.4.1", "PCI root ports (8)"})
    EXPECT_NE(shown.out.find(want), std::string::npos) << want << "\n" << shown.out;

  Outcome js = run("show --json", env);
  ASSERT_EQ(js.status, 0);
  // stderr is merged into the output and parse() throws on stray text, so this also demands that
  // --json prints the document and nothing else.
  auto state = nlohmann::json::parse(js.out);
  EXPECT_EQ(state["nvme"].size(), 8u);
}

TEST_F(JolvoSimTest, InitRefusesToOverwriteUnlessForced) {
  ASSERT_EQ(run("init -m " + dir).status, 0);
  // One image is taken away and a foreign one put in, so the folder shows what `init` did: a
  // refused run must leave nvme0.img missing, a forced one must bring it back and drop stale.img.
  fs::remove(dir + "/disks/nvme0.img");
  // The temporary stream closes at the end of the statement, so the byte is on disk before the
  // next command starts.
  std::ofstream(dir + "/disks/stale.img") << "x";
  Outcome again = run("init -m " + dir);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.out.find("--force"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir + "/disks/nvme0.img"));
  ASSERT_EQ(run("init --force -m " + dir).status, 0);
  EXPECT_TRUE(fs::exists(dir + "/disks/nvme0.img"));
  EXPECT_FALSE(fs::exists(dir + "/disks/stale.img"));
}

}  // namespace

#include "jolvoapi_private.pb.h"
#include "port/gpu/runtime.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"
#include "port/sim/gpu.h"
#include "port/sim/machine.h"

namespace {

// The process that serves the machine answers the GPU's short verbs.
TEST(JolvoSimGpuTest, VerbsReachTheLiveMachine) {
  // The machine's folder exists from here on but nobody serves it yet, so the first `gpu status`
  // must fail for want of a server.
  sim::TestMachine m;
  std::string env = "JOLVO_MACHINE=" + m.folder();
  Outcome none = run("gpu status", env);
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("no running server"), std::string::npos) << none.out;

  // From here this process is the server. The test thread sits in run() reading the child's output
  // while the child waits for its answer, so that answer has to come from another thread.
  sim::Machine::get().serve();
  Outcome st = run("gpu status", env);
  ASSERT_EQ(st.status, 0) << st.out;
  EXPECT_NE(st.out.find("\"running_grids\": 0"), std::string::npos) << st.out;
  EXPECT_EQ(run("gpu speed blocks_per_second=1000", env).status, 0);
  // `live gpu` takes the driver's drive number as it stands.
  Outcome bad = run("live gpu fail-pd pd=3 state=4", env);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("state is 3"), std::string::npos) << bad.out;
  EXPECT_EQ(run("gpu cc-events count=8193", env).status, 1);
  EXPECT_EQ(run("gpu launch", env).status, 1);
  Outcome bare = run("gpu fail-pd pd", env);
  EXPECT_EQ(bare.status, 1);
  // Work no kernel could see is refused, not answered "done".
  Outcome unseen = run("live gpu fail-pd pd=1 state=3", env);
  EXPECT_EQ(unseen.status, 1);
  EXPECT_NE(unseen.out.find("no kernel run"), std::string::npos) << unseen.out;
  EXPECT_EQ(run("gpu cc-events count=2", env).status, 1);  // a batch belongs to a DG
  // A launch failure injected into the serving process hits its next launch of that kernel.
  Outcome inject = run("gpu fail-launch kernel=gpu_k2 error=14", env);
  ASSERT_EQ(inject.status, 0) << inject.out;
  // Another kernel is launched first and succeeds, which shows that the injected failure is
  // matched by kernel and not spent on whatever launches next. The gpu_k2 launch after it, made in
  // this process and not by the tool, gets the error.
  EXPECT_EQ(gpu::launch_kernel(gpu::Kernel::gpu_run_prep, {4}, {512}, 0, nullptr), gpu::Success);
  EXPECT_EQ(gpu::launch_kernel(gpu::Kernel::gpu_k2, {3}, {1024}, 0, nullptr), gpu::ErrorIllegalAddress);
  EXPECT_EQ(run("gpu fail-launch kernel=gpu_k9", env).status, 1);
  // An assertion injected there, and cleared for whatever runs next.
  ASSERT_EQ(run("gpu assert message=boom", env).status, 0);
  EXPECT_NE(run("gpu status", env).out.find("\"asserted\": true"), std::string::npos);
  ASSERT_EQ(run("gpu clear-assert", env).status, 0);
  EXPECT_NE(run("gpu status", env).out.find("\"asserted\": false"), std::string::npos);
  // The fault rules are reached without going through `m`, so what is left in them could hit a
  // later test in the same process.
  sim::faults().clear();
}

// `gpu fail-pd` and `gpu dma-errors` name a PD by its ID in the server's configuration; where
// that names no drive of the driver, nothing is sent.
TEST(JolvoSimGpuTest, PdIdsThatNameNoDriveOfTheDriverAreRefused) {
  sim::TestMachine m;
  std::string env = "JOLVO_MACHINE=" + m.folder();
  sim::Machine::get().serve();
  // Compares the whole output, not a part of it: the message must be the only line, with the
  // tool's prefix in front and one newline behind.
  auto refused = [&](const std::string& args, const std::string& line) {
    Outcome o = run(args, env);
    EXPECT_EQ(o.status, 1) << args;
    EXPECT_EQ(o.out, "jolvo-sim: " + line + "\n") << args;
  };
  // Turns the path as the simulated machine sees it into the real file under the machine's folder,
  // which the test can write and the error message quotes.
  const std::string conf = m.host_path("C:\\Program Files\\Tessaradisk\\conf\\jolvo.conf");
  const std::string unread = "cannot read the server's configuration " + conf + ": ";
  // The configuration file must still be absent here; each later step writes it and so reaches a
  // later check.
  refused("gpu fail-pd pd=2 state=3", unread + "No such file or directory");
  // Each of these bytes has its high bit set, which in protobuf means "more follows", so the first
  // field tag never ends and the file cannot be parsed.
  std::ofstream(conf, std::ios::binary) << "\xff\xff\xff\xff";
  refused("gpu fail-pd pd=2 state=3", unread + "not a configuration file");

  jvapi::JolvoConfig config;
  // Indexing the map creates entry 2. It gets a guid that no drive of the driver carries, so the
  // ID is found in the configuration but leads to no drive number.
  auto& pd = (*config.mutable_pd_map_v3())[2];
  pd.set_pd_id(2);
  pd.set_guid("nqn.sim:gone");
  std::string bytes;
  ASSERT_TRUE(config.SerializeToString(&bytes));
  std::ofstream(conf, std::ios::binary | std::ios::trunc) << bytes;
  // The cases stop at successive checks. 32 and -1 fail the range 0 to 31 before the configuration
  // is asked; 5 and 0 are in range but not in the map; 2 is in the map but has no drive behind it.
  struct Case {
    std::string args, line;
  } cases[] = {
      {"gpu fail-pd pd=5 state=3", "no PD 5 in the server's configuration (see jolvoctl list pd)"},
      {"gpu dma-errors pd=0 count=1", "no PD 0 in the server's configuration (see jolvoctl list pd)"},
      {"gpu fail-pd pd=2 state=3", "PD 2 (nqn.sim:gone) is not attached to the driver: it has no drive number"},
      {"gpu fail-pd pd=32 state=3", "pd must be an integer from 0 to 31"},
      {"gpu fail-pd pd=-1 state=3", "pd must be an integer from 0 to 31"},
      {"gpu dma-errors pd=x count=1", "pd must be an integer from 0 to 31"},
      // What the GPU itself refuses is said as before.
      {"gpu fail-pd state=3", "gpu fail-pd needs pd"},
      {"gpu fail-pd pd", "argument pd is not key=value"},
  };
  for (auto& c : cases) refused(c.args, c.line);
}

}  // namespace

namespace {

TEST_F(JolvoSimTest, SedVerbsKeepTheDriveInMachineJson) {
  std::string env = "JOLVO_MACHINE=" + dir;
  ASSERT_EQ(run("init", env).status, 0);
  Outcome made = run("sed enable nvme2 --key 'k e y' --opal1 --unlocked", env);
  ASSERT_EQ(made.status, 0) << made.out;
  EXPECT_NE(run("sed show", env).out.find("nvme2: Opal 2 + Opal 1, locking enabled, unlocked"), std::string::npos);
  ASSERT_EQ(run("sed lock nvme2", env).status, 0);
  EXPECT_NE(run("sed show", env).out.find("nvme2: Opal 2 + Opal 1, locking enabled, locked"), std::string::npos);

  std::ifstream in(dir + "/machine.json");
  auto state = nlohmann::json::parse(in);
  // contains() is used because indexing a missing key with [] would add it as null to this copy.
  EXPECT_FALSE(state["nvme"][2]["opal"].contains("admin1_pin"));  // the owner's alone, in secrets.json
  std::ifstream secret_in(dir + "/secrets.json");
  auto secrets = nlohmann::json::parse(secret_in);
  EXPECT_EQ(secrets["nvme"]["nvme2"]["admin1_pin"].get<std::string>().size(), 64u);
  // Searching the dumped text covers every field of the document, so the key may not turn up under
  // some other name either.
  EXPECT_EQ(state.dump().find("k e y"), std::string::npos);  // only the derived PIN is kept
  EXPECT_EQ(secrets.dump().find("k e y"), std::string::npos);

  // nvme3 exists but never had locking enabled in this test, while nvme99 in the next line does
  // not exist at all; both must fail.
  EXPECT_EQ(run("sed lock nvme3", env).status, 1);
  EXPECT_EQ(run("sed enable nvme99 --key x", env).status, 1);
  ASSERT_EQ(run("sed disable nvme2", env).status, 0);
  // Only nvme2 had been enabled, so once it is disabled the listing is empty, without even a
  // heading.
  EXPECT_EQ(run("sed show", env).out, "");
}

TEST_F(JolvoSimTest, AddRemoveAndSetOnAStoppedMachine) {
  std::string env = "JOLVO_MACHINE=" + dir;
  ASSERT_EQ(run("init", env).status, 0);
  Outcome added = run("add nvme nvme9 --bdf 0000:af:00.0 --serial SN9 --subnqn nqn.2024-01.com.sim:n9 --size-mib 16 "
                      "--driver jolvo", env);
  ASSERT_EQ(added.status, 0) << added.out;
  ASSERT_EQ(run("add disk sas0 --serial SAS0 --bus sas --size-mib 8", env).status, 0);
  ASSERT_EQ(run("set --manufacturer Maker --bios-version B2 --cpu-brand 'Intel(R) Xeon(R) Test'", env).status, 0);
  EXPECT_EQ(run("add nvme nvme9 --bdf 0000:af:00.0 --serial SN9", env).status, 1);  // taken
  // The ID becomes part of a file name, as nvme9 does in disks/nvme9.img, so one containing ../
  // would lead out of the disks folder.
  EXPECT_EQ(run("add disk ../x --serial X", env).status, 1);

  std::ifstream in(dir + "/machine.json");
  auto state = nlohmann::json::parse(in);
  EXPECT_EQ(state["nvme"].back()["id"], "nvme9");
  EXPECT_EQ(state["nvme"].back()["driver"], "jolvo");
  // --size-mib 16 is stored in bytes: 16 << 20 = 16777216. The image file checked below must have
  // the same length.
  EXPECT_EQ(state["nvme"].back()["namespace"]["size_bytes"], 16u << 20);
  EXPECT_EQ(state["disks"].back()["bus"], "sas");
  EXPECT_EQ(state["sysinfo"]["manufacturer"], "Maker");
  // --model was not given to `set`, so the default stays: only the named fields change.
  EXPECT_EQ(state["sysinfo"]["model"], "SIM-2U8N");
  EXPECT_EQ(state["host"]["cpu_brand"], "Intel(R) Xeon(R) Test");
  EXPECT_EQ(fs::file_size(dir + "/disks/nvme9.img"), 16u << 20);

  ASSERT_EQ(run("remove nvme9", env).status, 0);
  ASSERT_EQ(run("remove sys0", env).status, 0);  // the C: volume goes with its disk
  EXPECT_EQ(run("remove nvme9", env).status, 1);
  // A fresh stream is opened because `in` has already been read to its end and shows the file from
  // before the removals.
  std::ifstream again(dir + "/machine.json");
  state = nlohmann::json::parse(again);
  EXPECT_EQ(state["nvme"].size(), 8u);
  EXPECT_TRUE(state["volumes"].empty());
  EXPECT_FALSE(fs::exists(dir + "/disks/nvme9.img"));

  // A socket left behind is no running server.
  std::ofstream(dir + "/control.sock").put('x');
  EXPECT_EQ(run("set --model M", env).status, 0);

  // The GPU scheduling value the server asks for is preset, and can be cleared or set.
  auto hwsch = [&] {
    // The file is read again on each call, so every check sees what the last `set` wrote. The
    // lambda returns a copy, since the parsed document is gone once the statement ends.
    std::ifstream f(dir + "/machine.json");
    return nlohmann::json::parse(f)["registry"]["HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers"];
  };
  EXPECT_EQ(hwsch()["HwSchMode"]["data"], 2);
  ASSERT_EQ(run("set --hw-sch-mode none", env).status, 0);
  EXPECT_FALSE(hwsch().contains("HwSchMode"));
  ASSERT_EQ(run("set --hw-sch-mode 1", env).status, 0);
  EXPECT_EQ(hwsch()["HwSchMode"]["data"], 1);
  EXPECT_NE(run("set --hw-sch-mode two", env).status, 0);
}

}  // namespace

namespace {

// A machine.json edited by hand that would not load is refused in one line naming the file and
// the field; the verbs that change a stopped machine do not rewrite it.
TEST_F(JolvoSimTest, BadMachineFileIsRefusedAndNotRewritten) {
  std::string env = "JOLVO_MACHINE=" + dir;
  ASSERT_EQ(run("init", env).status, 0);
  std::ifstream in(dir + "/machine.json");
  auto state = nlohmann::json::parse(in);
  // Zero is no power of two and lies below 512, and the fault is in nvme0 alone; the commands
  // below must still be refused when they concern another device or none.
  state["nvme"][0]["namespace"]["lba_bytes"] = 0;
  std::ofstream(dir + "/machine.json", std::ios::trunc) << state.dump(2);
  std::string before = state.dump(2);
  const std::string line = "jolvo-sim: machine.json of " + dir + ": nvme[0].namespace.lba_bytes must be a power of two from 512 to 65536\n";
  for (const char* verb : {"add disk d9 --serial S9", "remove nvme7", "set --model M", "sed lock nvme0"}) {
    Outcome o = run(verb, env);
    EXPECT_EQ(o.status, 1) << verb;
    EXPECT_EQ(o.out, line) << verb;
  }
  std::ifstream after(dir + "/machine.json");
  // Both sides are dumped the same way, so this compares content and not the spacing of the file.
  EXPECT_EQ(nlohmann::json::parse(after).dump(2), before);
  // The check has to come before any work on disk: an image made first would be left behind by the
  // refused `add`.
  EXPECT_FALSE(fs::exists(dir + "/disks/d9.img"));
}

// Whatever reads the file, a bad one is said in one line and a non-zero exit; a sparse one that
// the check lets pass is shown.
TEST_F(JolvoSimTest, ReadersRefuseABadFileInOneLine) {
  std::string env = "JOLVO_MACHINE=" + dir;
  ASSERT_EQ(run("init", env).status, 0);
  nlohmann::json good;
  std::ifstream(dir + "/machine.json") >> good;
  const std::string good_text = good.dump();
  // nested(2) gives "[[]]": valid JSON whose depth is the only thing unusual about it.
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // Without `pci` the complaint names nvme[0].root_port, because that reference now points
  // nowhere. The bare nested list fails for not being an object whatever its depth; only when it
  // is spliced in before the closing brace of a good document does the limit of 64 levels answer.
  struct Case {
    std::string text;  // the whole machine.json
    std::string line;  // after "machine.json of DIR: "
  } cases[] = {
      {[&] { auto s = good; s["nvme"] = {{"id", "nvme0"}}; return s.dump(); }(), "nvme must be a list"},
      {[&] { auto s = good; s.erase("pci"); return s.dump(); }(), "nvme[0].root_port must be the bdf of one of pci.root_ports"},
      {"[" + good_text + "]", "the file must hold one JSON object"},
      {nested(100000), "the file must hold one JSON object"},
      {[&] { auto s = good.dump(); return s.substr(0, s.size() - 1) + ",\"deep\":" + nested(100000) + "}"; }(),
       "the file must not nest deeper than 64 levels"},
  };
  for (auto& c : cases) {
    std::ofstream(dir + "/machine.json", std::ios::trunc) << c.text;
    for (const char* verb : {"show", "show --json", "sed show"}) {
      Outcome o = run(verb, env);
      EXPECT_EQ(o.status, 1) << verb << ": " << c.line;
      EXPECT_EQ(o.out, "jolvo-sim: machine.json of " + dir + ": " + c.line + "\n") << verb;
    }
  }
  auto sparse = good;
  sparse.erase("pci");
  // Dropping every root_port along with `pci` is what makes this file pass: with no reference
  // left, the rule that refused the second case above has nothing to check.
  for (auto& n : sparse["nvme"]) n.erase("root_port");
  sparse["nvme"][0].erase("namespace");
  sparse["gpus"][0].erase("name");
  std::ofstream(dir + "/machine.json", std::ios::trunc) << sparse.dump();
  Outcome shown = run("show", env);
  EXPECT_EQ(shown.status, 0) << shown.out;
  EXPECT_NE(shown.out.find("NVMe controllers (8)"), std::string::npos) << shown.out;
  // A missing section is shown as a count of zero and not as an error.
  EXPECT_NE(shown.out.find("PCI root ports (0)"), std::string::npos) << shown.out;
}

// The request names the module and the verb under these keys: an argument may not replace them.
TEST_F(JolvoSimTest, LiveArgumentsCannotNameTheModuleOrTheVerb) {
  std::string env = "JOLVO_MACHINE=" + dir;
  ASSERT_EQ(run("init", env).status, 0);
  for (const char* args : {"live storage pull module=gpu verb=status", "live storage pull verb=status",
                           "gpu status module=storage"}) {
    Outcome o = run(args, env);
    EXPECT_EQ(o.status, 1) << args;
    // No server runs in this test, yet the complaint is about the name and not about the missing
    // server, so the arguments are checked before that is reported.
    EXPECT_NE(o.out.find("is not an argument name"), std::string::npos) << args << "\n" << o.out;
  }
}

}  // namespace
