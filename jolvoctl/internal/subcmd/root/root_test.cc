/*
 * Checks the root from two sides. The first tests call its functions in this process, replace run
 * functions and clear hooks in the tree, and catch the output with CapturedStreams. The later ones
 * start the real program on a simulated machine and compare exit code, output and log file, mostly
 * against a scripted server that records the methods it was asked for. Those method lists add up
 * over all runs against one server object, so the order of runs and checks matters.
 */
#include "jolvoctl/internal/subcmd/root/root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "jolvoapi_private.pb.h"
#include "jolvoapi_public.pb.h"
#include "jolvoctl/pkg/common/execute.h"
#include "jolvoctl/pkg/common/streams.h"
#include "jolvoctl/testing/run.h"
#include "jolvoctl/testing/scripted_server.h"
#include "port/sim/builder.h"
#include "tests/support/background.h"

namespace jolvoctl::root {
namespace {

using jolvoctl::testing::JolvoctlBin;
using jolvoctl::testing::ProgramRun;
using jolvoctl::testing::RunProgram;
using jolvoctl::testing::ScriptedServer;
using jolvoctl::testing::Public;
using jolvoctl::testing::Private;

// The first word is compared as typed, so "LIST" and a flag in front of the verb are both refused.
// The exit code column is compared only in refused rows; an accepted row has to print nothing at
// all.
TEST(FirstArg, Table) {
  auto root = NewRootCmd();
  struct Case {
    std::vector<std::string> argv;
    bool accepted;
    int exit_code;
  } cases[] = {
      {{"jolvoctl"}, true, 0},
      {{"jolvoctl", "ls", "pd"}, true, 0},
      {{"jolvoctl", "list"}, true, 0},
      {{"jolvoctl", "test"}, true, 0},
      {{"jolvoctl", "__complete", "li"}, true, 0},
      {{"jolvoctl", "LIST", "pd"}, false, 3},
      {{"jolvoctl", "--format", "json", "list", "pd"}, false, 3},
      {{"jolvoctl", "foo"}, false, 3},
      {{"jolvoctl", "help"}, false, 0},
      {{"jolvoctl", "--help"}, false, 0},
      {{"jolvoctl", "-h"}, false, 0},
  };
  for (auto& c : cases) {
    // Made anew for each row, so the output of one row cannot satisfy the check of the next.
    CapturedStreams io;
    EXPECT_EQ(CheckFirstArg(*root, c.argv), c.accepted) << c.argv.back();
    if (c.accepted) {
      EXPECT_EQ(io.out() + io.err(), "");
      continue;
    }
    EXPECT_EQ(io.out(), "Unknown command " + c.argv[1] + "\n");
    // Only the start is compared, because the usage goes on with the commands and flags of the
    // tree.
    EXPECT_EQ(io.err().rfind("Usage:\n  jolvoctl [flags]\n", 0), 0u) << io.err();
    EXPECT_EQ(RefusedFirstArgExitCode(c.argv), c.exit_code) << c.argv[1];
  }
}

TEST(CommandLine, KeyAfterTheGuidIsMasked) {
  auto root = NewRootCmd();
  Command* conf = root->find_child("edit")->find_child("conf");
  // The parser does not run here, so the arguments it would have stored are set by hand;
  // CommandLineForLog reads them from the command.
  conf->args = {"sed", "nqn.2014-08.org:x", "s3cret"};
  // "sed" and the name behind it are the two loggable arguments. Masking then covers the rest, so
  // the harmless "--format json" is hidden together with the key.
  EXPECT_EQ(CommandLineForLog({"jolvoctl", "e", "conf", "sed", "nqn.2014-08.org:x", "--format", "json", "s3cret"}, *conf),
            "jolvoctl e conf sed nqn.2014-08.org:x ****** ****** ******");
  conf->args = {"sed", "file", "keys.yaml"};
  // The value of --format equals the first argument and is matched in its place. The second "sed"
  // then matches nothing, "file" completes the two loggable arguments, and only the last word is
  // masked.
  EXPECT_EQ(CommandLineForLog({"jolvoctl", "edit", "conf", "--format", "sed", "sed", "file", "keys.yaml"}, *conf),
            "jolvoctl edit conf --format sed sed file ******");
  Command* pd = root->find_child("delete")->find_child("pd");
  pd->args = {"1", "2"};
  // No argument of this command is held back, so the line is logged unchanged.
  EXPECT_EQ(CommandLineForLog({"jolvoctl", "delete", "pd", "1", "2"}, *pd), "jolvoctl delete pd 1 2");
}

// Each hook appends its name to calls, so the vector shows which hooks ran and in which order.
TEST(Execute, HookOrderAndFullExitCode) {
  std::vector<std::string> calls;
  // The returned lambda holds calls by reference but name and result by value, since those two are
  // gone once hook returns.
  auto hook = [&](std::string name, Error result = {}) {
    return [&calls, name, result](Command&, const Args&) {
      calls.push_back(name);
      return result;
    };
  };
  Command root("jolvoctl");
  root.persistent_pre_run = hook("root-pre");
  root.persistent_post_run = hook("root-post");
  auto& verb = root.add(std::make_unique<Command>("delete"));
  verb.persistent_pre_run = hook("verb-pre");
  auto& obj = verb.add(std::make_unique<Command>("physical_drive <PD_ID>..."));
  obj.aliases = {"pd"};
  obj.pre_run = hook("pre");
  obj.run = hook("run");
  EXPECT_EQ(Execute(root, {"jolvoctl", "delete", "pd", "1"}), 0);
  // Only the nearest persistent pre-run hook runs: "verb-pre" takes the place of "root-pre". The
  // verb has no persistent post-run hook, so the root's is used.
  EXPECT_EQ(calls, (std::vector<std::string>{"verb-pre", "pre", "run", "root-post"}));
  // The alias "pd" selected the command, and only the words behind it are arguments.
  EXPECT_EQ(obj.args, (std::vector<std::string>{"1"}));

  calls.clear();
  obj.run = hook("run", Error::Status(1001, "Failed to delete some PDs."));
  EXPECT_EQ(Execute(root, {"jolvoctl", "delete", "pd", "1"}), 1001);  // not reduced to 8 bits here
  // An error from run ends the chain, so "root-post" is missing this time.
  EXPECT_EQ(calls, (std::vector<std::string>{"verb-pre", "pre", "run"}));

  obj.run = hook("run", Error::Plain("open x: no such file"));
  // An error without a status code ends as 2. It is not the syntax code, so no usage is printed.
  EXPECT_EQ(Execute(root, {"jolvoctl", "delete", "pd"}), 2);
  CapturedStreams io;
  // The streams are captured from here on, because code 3 is the one in this test that makes
  // Execute print a usage.
  obj.run = hook("run", Error::Status(3, "Requires at least 1 argument(s)"));
  EXPECT_EQ(Execute(root, {"jolvoctl", "delete", "pd"}), 3);
  // The usage shows the command's real name although the alias "pd" was typed.
  EXPECT_EQ(io.err().rfind("Usage:\n  jolvoctl delete physical_drive <PD_ID>... [flags]", 0), 0u) << io.err();
}

// The real tree is used with its run functions replaced, so the declared flags and aliases are
// tested while no command does its work.
TEST(Execute, FlagValuesAndWordsThatNameCommands) {
  auto root = NewRootCmd();
  Command* vd = root->find_child("list")->find_child("vd");
  Command* ev = root->find_child("delete")->find_child("ev");
  std::vector<std::string> dg_ids, vd_ids;
  int32_t entries = 0;
  vd->run = [&](Command& c, const Args&) {
    dg_ids = c.GetStrings("dg-id");
    vd_ids = c.GetStrings("vd-id");
    return Error();
  };
  ev->run = [&](Command& c, const Args&) {
    entries = c.GetInt32("entries");
    return Error();
  };
  // The root's hook would write a log entry and set the port. The verbs' hooks are cleared as
  // well, because the nearest one is what the parser would run.
  root->persistent_pre_run = nullptr;
  root->find_child("list")->persistent_pre_run = nullptr;
  root->find_child("delete")->persistent_pre_run = nullptr;
  vd->pre_run = nullptr;  // the parser alone is under test
  ev->pre_run = nullptr;
  // "-d" and "--dg-id" are one list flag: "1,2" is split at the comma and the later "3" is
  // appended, which gives 1, 2, 3.
  EXPECT_EQ(Execute(*root, {"jolvoctl", "ls", "vd", "-d", "1,2", "--dg-id", "3", "--format", "json"}), 0);
  EXPECT_EQ(dg_ids, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(vd_ids.empty());
  // The persistent flag can also be read without the command, through GetSetting.
  EXPECT_EQ(GetSetting("format"), "json");
  // "-e" needs a value, so "-2" is taken as that value and not as another flag.
  EXPECT_EQ(Execute(*root, {"jolvoctl", "delete", "ev", "-e", "-2"}), 0);
  EXPECT_EQ(entries, -2);

  // Command names among an object's arguments stay arguments.
  Command* dg = root->find_child("edit")->find_child("dg");
  Args seen;
  dg->run = [&](Command&, const Args& args) {
    seen = args;
    return Error();
  };
  root->find_child("edit")->persistent_pre_run = nullptr;
  dg->pre_run = nullptr;
  EXPECT_EQ(Execute(*root, {"jolvoctl", "edit", "dg", "0", "list", "pd"}), 0);
  EXPECT_EQ(seen, (Args{"0", "list", "pd"}));
}

// A switch reads its value as a boolean; any other value is a flag error and nothing runs.
TEST(Execute, SwitchValues) {
  auto root = NewRootCmd();
  Command* vd = root->find_child("delete")->find_child("vd");
  // Counts the calls of run, so that a row with a flag error can show that the command was not
  // reached.
  int runs = 0;
  bool force = false;
  vd->run = [&](Command& c, const Args&) {
    ++runs;
    force = c.GetBool("force");
    return Error();
  };
  root->persistent_pre_run = nullptr;
  root->find_child("delete")->persistent_pre_run = nullptr;
  vd->pre_run = nullptr;
  struct Case {
    std::vector<std::string> flags;
    int code;
    bool force;
  } cases[] = {
      {{}, 0, false},
      {{"--force"}, 0, true},
      {{"-f"}, 0, true},
      {{"--force=1"}, 0, true},
      {{"--force=t"}, 0, true},
      {{"--force=T"}, 0, true},
      {{"--force=TRUE"}, 0, true},
      {{"--force=true"}, 0, true},
      {{"--force=True"}, 0, true},
      {{"--force=0"}, 0, false},
      {{"--force=f"}, 0, false},
      {{"--force=F"}, 0, false},
      {{"--force=FALSE"}, 0, false},
      {{"--force=false"}, 0, false},
      {{"--force=False"}, 0, false},
      {{"-f=false"}, 0, false},
      {{"-f=1"}, 0, true},
      {{"--force", "--force=false"}, 0, false},  // the last one holds
      {{"--force=false", "-f"}, 0, true},
      {{"--force=maybe"}, 3, false},
      {{"--force=yes"}, 3, false},
      {{"--force=tRUE"}, 3, false},
      {{"--force=2"}, 3, false},
      {{"--force="}, 3, false},
      {{"-f=off"}, 3, false},
  };
  // All rows use the same tree, and "vd 0 1" stays the same, so only the flags differ between
  // them.
  for (auto& c : cases) {
    std::vector<std::string> argv = {"jolvoctl", "delete", "vd", "0", "1"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    std::string flags = ::testing::PrintToString(c.flags);
    int before = runs;
    CapturedStreams io;
    EXPECT_EQ(Execute(*root, argv), c.code) << flags;
    if (c.code) {
      EXPECT_EQ(runs, before) << flags;
      // Each failing row has a single flag with "=", so the text behind that sign is the value the
      // message has to quote: "--force=maybe" gives "maybe".
      std::string value = c.flags.back().substr(c.flags.back().find('=') + 1);
      // The part behind the colon stays, because FlagParseError shortens only messages that
      // contain "flag: parsing".
      EXPECT_EQ(io.err().substr(0, io.err().find('\n')),
                "Delete virtual drive failed: invalid argument \"" + value + "\" for \"-f, --force\" flag: not a boolean value")
          << flags;
      EXPECT_NE(io.err().find("Usage:"), std::string::npos) << flags;
      continue;
    }
    EXPECT_EQ(runs, before + 1) << flags;
    EXPECT_EQ(force, c.force) << flags;
  }
}

// The parser's own errors read like the other flag errors; "-x=value" takes the value.
TEST(Execute, ParserErrorsAndShortFlagValues) {
  auto root = NewRootCmd();
  Command* pd = root->find_child("list")->find_child("pd");
  int32_t dg = 0, numa = 0;
  bool free = false;
  pd->run = [&](Command& c, const Args&) {
    dg = c.GetInt32("dg-id");
    numa = c.GetInt32("numa-node");
    free = c.GetBool("free");
    return Error();
  };
  root->persistent_pre_run = nullptr;
  root->find_child("list")->persistent_pre_run = nullptr;
  pd->pre_run = nullptr;
  {
    // In the short form the "=" is a separator and no part of the value: "-d=3" reads as 3 and
    // "-n=-1" as -1.
    CapturedStreams io;
    EXPECT_EQ(Execute(*root, {"jolvoctl", "list", "pd", "-d=3", "-n=-1", "-f=0"}), 0) << io.err();
  }
  EXPECT_EQ(dg, 3);
  EXPECT_EQ(numa, -1);
  EXPECT_FALSE(free);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--foo"}, "unknown flag: --foo"},
      {{"--foo=1"}, "unknown flag: --foo"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"--dg-id"}, "flag needs an argument: --dg-id"},
      {{"-d"}, "flag needs an argument: --dg-id"},
      {{"-d=x"}, "invalid argument \"x\" for \"-d, --dg-id\" flag"},
  };
  // A missing value is reported under the long name even when "-d" was typed. "-d=x" loses the
  // reader's diagnosis, because dg-id is a flag of this command itself.
  for (auto& c : cases) {
    std::vector<std::string> argv = {"jolvoctl", "list", "pd"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CapturedStreams io;
    EXPECT_EQ(Execute(*root, argv), 3) << c.args[0];
    EXPECT_EQ(io.err().substr(0, io.err().find('\n')), "List physical drive failed: " + c.message);
    EXPECT_NE(io.err().find("Usage:\n  jolvoctl list physical_drive"), std::string::npos) << io.err();
  }
}

// Runs the real program on a simulated machine.
class Program : public ::testing::Test {
 protected:
  // Derived fixtures pass their own builder to start from a different machine. GoogleTest makes a
  // new fixture for each test, so files and log entries do not carry over.
  explicit Program(sim::MachineBuilder builder = sim::MachineBuilder()) : machine_(builder) {}
  // The folder of the simulated machine reaches the child process through JOLVO_MACHINE.
  ProgramRun run(std::vector<std::string> args) {
    args.insert(args.begin(), JolvoctlBin());
    return RunProgram(args, {{"JOLVO_MACHINE", machine_.folder()}});
  }
  std::string port_of(const ScriptedServer& s) { return std::to_string(s.port()); }
  // Reads the whole log file of the simulated host; if it cannot be opened, the result is empty.
  std::string log_text() {
    // host_path turns a path of the simulated Windows host into one the test can open here.
    std::ifstream in(machine_.host_path("C:\\Program Files\\Tessaradisk\\logs\\jolvoctl.log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  sim::TestMachine machine_;
};

// Goes through the three outcomes that need no server: a refused word, help words with exit code
// 0, and help for a missing command or object.
TEST_F(Program, FirstArgumentAndHelp) {
  ProgramRun unknown = run({"foo"});
  EXPECT_EQ(unknown.exit_code, 3);
  EXPECT_EQ(unknown.out, "Unknown command foo\n");
  EXPECT_NE(unknown.err.find("Usage:"), std::string::npos);
  EXPECT_EQ(run({"--help"}).exit_code, 0);

  ProgramRun bare = run({});
  EXPECT_EQ(bare.exit_code, 0);
  EXPECT_EQ(bare.out.rfind("Welcome to Tessaradisk Management Tool", 0), 0u);

  ProgramRun verb = run({"ls"});  // a verb without object shows its help, no server check
  EXPECT_EQ(verb.exit_code, 0);
  EXPECT_NE(verb.out.find("physical_drive"), std::string::npos);
  EXPECT_EQ(verb.err, "");
}

// Tries a port below and one above the valid range. The root's hook throws ExitRequest with 1, so
// the commands themselves do not start.
TEST_F(Program, DaemonPortOutOfRangeEndsWithOne) {
  for (auto args : {std::vector<std::string>{"version", "--daemon-port", "0"},
                    std::vector<std::string>{"test", "--daemon-port", "70000", "--format", "json"}}) {
    ProgramRun r = run(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    // Even with "--format json" the refusal is one line on the error stream, and the standard
    // output stays empty.
    EXPECT_EQ(r.err, "Jolvoctl " + args[0] + " failed: Invalid JOLVO daemon port\n");
    EXPECT_EQ(r.out, "");
  }
  // The invocation reached the log file before the port was refused.
  EXPECT_NE(log_text().find("] [INFO] jolvoctl["), std::string::npos);
  // The arguments are logged as typed, with no masking, and end the line.
  EXPECT_NE(log_text().find(" version --daemon-port 0\n"), std::string::npos);
}

TEST_F(Program, FlagErrorsExitWithThree) {
  // daemon-port belongs to the root and is inherited by version, so the text from "parsing" on is
  // still there.
  ProgramRun inherited = run({"version", "--daemon-port", "abc"});
  EXPECT_EQ(inherited.exit_code, 3);
  EXPECT_EQ(inherited.err.rfind("Jolvoctl version failed: invalid argument \"abc\" for \"--daemon-port\" flag: parsing", 0),
            0u)
      << inherited.err;
  EXPECT_NE(inherited.err.find("Usage:\n  jolvoctl version [flags]"), std::string::npos);

  // numa-node is declared by "list pd" itself, so its message ends at "flag".
  ProgramRun own = run({"list", "pd", "-n", "abc"});
  EXPECT_EQ(own.exit_code, 3);
  EXPECT_EQ(own.err.substr(0, own.err.find('\n')),
            "List physical drive failed: invalid argument \"abc\" for \"-n, --numa-node\" flag");

  ProgramRun unknown_flag = run({"version", "--bogus"});
  EXPECT_EQ(unknown_flag.exit_code, 3);
  EXPECT_EQ(unknown_flag.err.rfind("Jolvoctl version failed: ", 0), 0u);
}

// The call succeeds at the RPC level but its content is wrong, which has to count the same as a
// service that is not running.
TEST_F(Program, WrongPingGivesNineAndNothingAfterIt) {
  ScriptedServer server;
  // Sends the request's own bytes back as the reply.
  server.on(Public("Ping"), [](const std::string& request, std::string* reply) {
    *reply = request;
    return grpc::Status::OK;
  });
  ProgramRun r = run({"test", "--daemon-port", port_of(server), "--format", "json"});
  EXPECT_EQ(r.exit_code, 9);
  EXPECT_EQ(r.err, "Jolvoctl test failed: JOLVO service is not running\n");
  EXPECT_EQ(r.out, "{\n    \"ErrorCode\": 9,\n    \"ErrorMessage\": \"JOLVO service is not running\",\n    \"Result\": null\n}\n");
  // Ping is the only method asked for, so the command stopped before its own request.
  EXPECT_EQ(server.methods(), std::vector<std::string>{Public("Ping")});
}

TEST_F(Program, TestCommandFormatCheckAndStatusPassThrough) {
  ScriptedServer server;
  // The choices given with the format flag do not make the parser refuse "xml": the exit code is
  // 9, not the 3 of a flag error.
  ProgramRun bad = run({"test", "--daemon-port", port_of(server), "--format", "xml"});
  EXPECT_EQ(bad.exit_code, 9);
  EXPECT_EQ(bad.err, "Jolvoctl test failed: output format 'xml' not supported\n");

  ::jvapi::TestReply reply;
  // Four different numbers, so that two swapped fields would show in the output.
  reply.set_total_gpu_request(4);
  reply.set_total_cpu_request(3);
  reply.set_inflight_gpu_request(2);
  reply.set_inflight_cpu_request(1);
  server.reply(Private("Test"), reply);
  ProgramRun ok = run({"test", "--daemon-port", port_of(server)});
  EXPECT_EQ(ok.exit_code, 0);
  // The success line goes to the error stream, which leaves only the result on the standard
  // output.
  EXPECT_EQ(ok.err, "Jolvoctl test successfully.\n");
  EXPECT_EQ(ok.out,
            "total gpu request:            4\n"
            "total cpu request:            3\n"
            "inflight gpu request:         2\n"
            "inflight cpu request:         1\n");
  // The JSON result has its own field names and order: the inflight GPU count comes before the
  // total CPU count, unlike in the text form.
  ProgramRun json = run({"test", "--daemon-port", port_of(server), "--format", "json"});
  EXPECT_NE(json.out.find("\"TotalGpuSubCnt\": 4,\n        \"InflightGpuSubCnt\": 2,\n        \"TotalCpuSubCnt\": 3,"),
            std::string::npos)
      << json.out;

}

// The three lines have three sources: the constants built into jolvoctl, the Version reply and the
// ExtendedVersion reply.
TEST_F(Program, VersionFromTheServer) {
  ScriptedServer server;
  ::jvapi::VersionReply version;
  version.set_product_line("Tessaradisk QE");
  version.set_server_version("1.2.6-185");
  server.reply(Public("Version"), version);
  ::jvapi::ExtendedVersionReply extended;
  extended.set_kmod_version("1.4.0.2611");
  server.reply(Private("ExtendedVersion"), extended);
  ProgramRun r = run({"version", "--daemon-port", port_of(server)});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "Jolvoctl version successfully.\n");
  EXPECT_EQ(r.out,
            "jolvoctl version:             Tessaradisk QE 1.2.6-185.ged154bd7.da120\n"
            "jolvo_server version:         Tessaradisk QE 1.2.6-185\n"
            "jolvo kernel driver version:  1.4.0.2611\n");
  // Compared before the second run, which would add its own calls to the list. Ping comes first,
  // then the public and the private request.
  EXPECT_EQ(server.methods(), (std::vector<std::string>{Public("Ping"), Public("Version"), Private("ExtendedVersion")}));

  // The gRPC status passes through unchanged: INTERNAL is 13, which becomes the exit code, and its
  // text becomes the message.
  server.fail(Private("ExtendedVersion"), grpc::Status(grpc::StatusCode::INTERNAL, "driver gone"));
  ProgramRun failed = run({"version", "--daemon-port", port_of(server)});
  EXPECT_EQ(failed.exit_code, 13);
  EXPECT_EQ(failed.err, "Jolvoctl version failed: driver gone\n");
}

// Gives the machine a scripted answer for "jolvo_server.exe -v" without installing the program
// file, so a test can treat the two apart.
sim::MachineBuilder with_server_program() {
  sim::MachineBuilder b;
  // The output ends in a line break on purpose; the version shown later must not contain it.
  b.state()["commands"] = {{"jolvo_server.exe -v", {{"output", "1.2.6-185.ged154bd7.da120\n"}, {"exit_code", 0}}}};
  return b;
}

// The builder has to be complete before the base class makes the machine from it, so it comes from
// a free function.
class ProgramWithServerBinary : public Program {
 protected:
  ProgramWithServerBinary() : Program(with_server_program()) {}
};

// With no server on the port, version falls back to the installed program. The first run finds no
// program file and fails, and the second finds one.
TEST_F(ProgramWithServerBinary, VersionWithoutServerRunsTheServerProgram) {
  std::string port = std::to_string(test_support::unused_port());
  // The command already has its scripted answer here, so it is the missing file that makes this
  // run fail. The code is 2, as for other errors without a status.
  ProgramRun missing = run({"version", "--daemon-port", port});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err.rfind("Jolvoctl version failed: cannot run C:\\Program Files\\Tessaradisk\\bin\\jolvo_server.exe", 0),
            0u)
      << missing.err;

  // An empty file is enough, since the version text comes from the scripted command. The unnamed
  // stream closes at the end of the statement, before the program is started.
  std::ofstream(machine_.host_path("C:\\Program Files\\Tessaradisk\\bin\\jolvo_server.exe")) << "";
  ProgramRun r = run({"version", "--daemon-port", port, "--format", "json"});
  EXPECT_EQ(r.exit_code, 0);
  // The program prints the bare version, and jolvoctl puts the product line in front of it, so the
  // field reads as it would with a running server.
  EXPECT_EQ(r.out,
            "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": {\n"
            "        \"JolvoCtlVersion\": \"Tessaradisk QE 1.2.6-185.ged154bd7.da120\",\n"
            "        \"JolvoServerVersion\": \"Tessaradisk QE 1.2.6-185.ged154bd7.da120\",\n"
            "        \"JolvoKernelDriverVersion\": \"\"\n    }\n}\n");
}

// Uses the default machine, where neither the program file nor its answer has to be added by the
// test.
class ProgramOnTheDefaultMachine : public Program {
 protected:
  ProgramOnTheDefaultMachine() : Program(sim::MachineBuilder::default_machine()) {}
};

// The default machine holds the installed server program, which tells its version.
TEST_F(ProgramOnTheDefaultMachine, VersionWithoutServer) {
  ProgramRun r = run({"version", "--daemon-port", std::to_string(test_support::unused_port())});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // In the running server's form: its product line, no line end of the program's own.
  EXPECT_EQ(r.out,
            "jolvoctl version:             Tessaradisk QE 1.2.6-185.ged154bd7.da120\n"
            "jolvo_server version:         Tessaradisk QE 1.2.6-185.ged154bd7.da120\n"
            "jolvo kernel driver version:  \n");
}

// The scripts are generated without a server and call the program back through its "__complete"
// word when candidates are needed.
TEST_F(Program, CompletionScriptsWithoutServer) {
  for (std::string shell : {"bash", "zsh", "fish"}) {
    ProgramRun r = run({"completion", shell});
    EXPECT_EQ(r.exit_code, 0) << shell;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(" __complete "), std::string::npos) << shell;
    EXPECT_NE(r.out.find("jolvoctl"), std::string::npos) << shell;
    EXPECT_EQ(r.out.find("@P@"), std::string::npos);
  }
  std::string script = run({"completion", "bash"}).out;
  std::string file = machine_.folder() + "/completion.bash";
  // The stream is a temporary and closes at the end of the statement, so bash reads a complete
  // file.
  std::ofstream(file) << script;
  // "bash -n" only parses the script, which finds syntax errors without running anything.
  EXPECT_EQ(RunProgram({"/bin/bash", "-n", file}).exit_code, 0);
  for (auto args : {std::vector<std::string>{"completion", "tcsh"}, std::vector<std::string>{"completion"},
                    std::vector<std::string>{"completion", "bash", "zsh"}}) {
    // An unknown shell, no shell and two shells all end with 2 and print nothing, whereas other
    // commands give 3 and a usage for a wrong word.
    ProgramRun r = run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out + r.err, "");
  }
}

// Asks first for words known from the tree alone, then for drive group ids that only the server
// can give.
TEST_F(Program, CompletionRequests) {
  ProgramRun verbs = run({"__complete", "de"});
  EXPECT_EQ(verbs.exit_code, 0);
  // A candidate and its description are separated by a tab, and the last line starts with a colon.
  EXPECT_EQ(verbs.out, "delete\tDelete JOLVO component\ndescribe\tShow details of a RAID component\n:4\n");
  ProgramRun flags = run({"__complete", "list", "pd", "--n"});
  EXPECT_EQ(flags.out, "--numa-node\tFilter by numa node\n:4\n");

  // A candidate request answered by the server, end to end through the bash script.
  ScriptedServer server;
  ::jvapi::DriveGroupListIDReply dgs;
  for (uint32_t id : {0, 1, 2}) dgs.add_dg_ids(id);
  server.reply(Public("DriveGroupListID"), dgs);
  // The last, empty word is the one to complete. "1" is already on the line, so of the ids 0, 1
  // and 2 only 0 and 2 are offered.
  ProgramRun ids = run({"__complete", "delete", "dg", "--daemon-port", port_of(server), "1", ""});
  EXPECT_EQ(ids.out, "0\n2\n:4\n");

  std::string file = machine_.folder() + "/completion.bash";
  std::ofstream(file) << run({"completion", "bash"}).out;
  // Sets the variables bash would set for a completion and calls the function directly. COMP_WORDS
  // counts from 0 at the program, so index 6 is the empty word behind "2".
  std::string line = "source '" + file + "'; COMP_WORDS=('" + JolvoctlBin() + "' del dg --daemon-port " +
                     port_of(server) + " 2 ''); COMP_CWORD=6; __jolvoctl_complete; printf '%s\\n' \"${COMPREPLY[@]}\"";
  ProgramRun bash = RunProgram({"/bin/bash", "-c", line}, {{"JOLVO_MACHINE", machine_.folder()}});
  // The script leaves out the closing colon line, and "2", already typed, is not offered again.
  EXPECT_EQ(bash.out, "0\n1\n") << bash.err;
  // One request for each of the two completions and no Ping: candidates are fetched without the
  // check that the service is running.
  EXPECT_EQ(server.methods(), (std::vector<std::string>{Public("DriveGroupListID"), Public("DriveGroupListID")}));
}

}  // namespace
}  // namespace jolvoctl::root
