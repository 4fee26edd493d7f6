// The real program with a machine folder that holds no machine: it is said, never made.
#include <gtest/gtest.h>

#include <filesystem>

#include "jolvoapi_private.pb.h"
#include "jolvoapi_public.pb.h"
#include "jolvoctl/testing/run.h"
#include "jolvoctl/testing/scripted_server.h"
#include "tests/support/background.h"

namespace jolvoctl {
namespace {

namespace fs = std::filesystem;
using testing::JolvoctlBin;
using testing::ProgramRun;
using testing::RunProgram;

// Holds two folders without a machine: root_/empty exists but has no entries, and root_/mistyped
// is not made by the fixture, so a bare folder and a wrong path can both be tried. The process id
// in the name keeps test processes that run at the same time apart.
class NoMachine : public ::testing::Test {
 protected:
  NoMachine() {
    root_ = fs::temp_directory_path() / ("jolvoctl-no-machine-" + std::to_string(::getpid()));
    // A folder left by an earlier process with the same id would spoil the checks on what the
    // program leaves behind.
    fs::remove_all(root_);
    fs::create_directories(root_ / "empty");
  }
  ~NoMachine() override { fs::remove_all(root_); }
  // Runs the real program as a child process and hands it the folder through JOLVO_MACHINE.
  ProgramRun run(const fs::path& folder, std::vector<std::string> args) {
    args.insert(args.begin(), JolvoctlBin());
    return RunProgram(args, {{"JOLVO_MACHINE", folder.string()}});
  }
  // Counts direct entries. A missing folder counts as 0, because a directory_iterator on it would
  // throw.
  static size_t entries(const fs::path& folder) {
    return fs::exists(folder) ? std::distance(fs::directory_iterator(folder), fs::directory_iterator()) : 0;
  }
  fs::path root_;
};

TEST_F(NoMachine, CommandsThatUseItSayTheFolderInOneLine) {
  testing::ScriptedServer server;
  std::string port = std::to_string(server.port());
  for (fs::path folder : {root_ / "mistyped", root_ / "empty"}) {
    for (std::vector<std::string> args : {std::vector<std::string>{"list", "pd", "--daemon-port", port},
                                          std::vector<std::string>{"restore", "conf", "--daemon-port", port}}) {
      ProgramRun r = run(folder, args);
      EXPECT_EQ(r.exit_code, 1) << folder << " " << args[0];
      EXPECT_EQ(r.err, "jolvoctl: no simulated machine in " + folder.string() + "; make one with \"jolvo-sim init\"\n");
      EXPECT_EQ(r.out, "");
    }
    // A version that finds no server needs the machine's server program.
    ProgramRun version = run(folder, {"version", "--daemon-port", std::to_string(test_support::unused_port())});
    EXPECT_EQ(version.exit_code, 1);
    EXPECT_EQ(version.err, "jolvoctl: no simulated machine in " + folder.string() + "; make one with \"jolvo-sim init\"\n");
  }
  // Checked after both rounds: a refused command may neither make the folder it was given nor put
  // anything into it.
  EXPECT_FALSE(fs::exists(root_ / "mistyped"));
  EXPECT_EQ(entries(root_ / "empty"), 0u);
  // The scripted server was listening, so an empty list shows that list and restore stopped before
  // their first call, Ping included.
  EXPECT_EQ(server.methods(), std::vector<std::string>{});
}

TEST_F(NoMachine, HelpCompletionAndVersionNeedNone) {
  testing::ScriptedServer server;
  ::jvapi::VersionReply version;
  version.set_product_line("Tessaradisk QE");
  version.set_server_version("1.2.6-185");
  server.reply(testing::Public("Version"), version);
  server.reply(testing::Private("ExtendedVersion"), ::jvapi::ExtendedVersionReply());
  std::string port = std::to_string(server.port());
  fs::path folder = root_ / "mistyped";
  struct Case {
    std::vector<std::string> args;
    std::string out;  // what the output starts with
  } cases[] = {
      {{}, "Welcome to Tessaradisk Management Tool"},
      {{"--help"}, "Unknown command --help"},
      {{"list"}, "List RAID component"},
      {{"list", "pd", "--help"}, "List physical drives"},
      {{"completion", "bash"}, "# bash completion for jolvoctl"},
      {{"__complete", "li"}, "list"},
      {{"version", "--daemon-port", port}, "jolvoctl version:"},
  };
  // The folder does not exist in any row, so each command line has to finish without a machine.
  for (auto& c : cases) {
    ProgramRun r = run(folder, c.args);
    std::string line = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, 0) << line << r.err;
    // rfind at position 0 is a prefix test, so a row gives only the beginning of its output.
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << line << r.out;
    EXPECT_EQ(r.err.find("machine"), std::string::npos) << line << r.err;
  }
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace jolvoctl
