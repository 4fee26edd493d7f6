/*
 * Builds the command tree and turns a raw command line into an exit code. The first word can be
 * checked against the tree before parsing, and Execute then either answers a completion request or
 * runs the parser, whose hooks set log levels and port before a command runs. Execute also keeps
 * the raw argv in a file-level variable, because the pre-run hook logs the line as typed while
 * hooks receive only parsed arguments. Errors come back as Error values or as a thrown
 * ExitRequest, and both end as the exit code.
 */
#include "jolvoctl/internal/subcmd/root/root.h"

#include <algorithm>

#include "jolvoctl/internal/jvapi/client.h"
#include "jolvoctl/internal/jvlog/log.h"
#include "jolvoctl/internal/jvoutput/result.h"
#include "jolvoctl/internal/subcmd/subcmd.h"
#include "jolvoctl/pkg/common/execute.h"
#include "jolvoctl/pkg/common/streams.h"

namespace jolvoctl::root {
namespace {

// Set by Execute and read by RootPersistentPreRun, so a hook that runs outside Execute logs an
// empty or an earlier line.
std::vector<std::string> g_argv;

constexpr const char* kRootLong = R"(Welcome to Tessaradisk Management Tool

  # Create physical drives from the NVMe drives
  jolvoctl icreate pd
  # Create a RAID5 drive group from PD0, PD1 and PD2
  jolvoctl create dg RAID5 0-2
  # Create a virtual drive on DG0
  jolvoctl create vd 0
  # List the virtual drives
  jolvoctl list vd)";

}  // namespace

std::unique_ptr<Command> NewRootCmd() {
  auto root = std::make_unique<Command>("jolvoctl");
  root->long_text = kRootLong;
  root->add_persistent_flag(BoolFlag("verbosity", "", "output verbosity"));
  root->add_persistent_flag(StringFlag("format", "", "default", "output format <default|json>")).choices = {"default",
                                                                                                             "json"};
  root->add_persistent_flag(Int32Flag("daemon-port", "", jvapi::kDefaultPort, "JOLVO Daemon Port"));
  // A verb with its own persistent_pre_run replaces this hook instead of adding to it, so log
  // levels and port are then set only if that verb's hook does it.
  root->persistent_pre_run = RootPersistentPreRun;
  root->run = [](Command& cmd, const Args& args) -> Error {
    if (args.empty()) Out() << HelpText(cmd);
    return {};
  };
  root->persistent_post_run = [](Command&, const Args&) -> Error {
    jvapi::CloseAPIClient();
    return {};
  };
  root->flag_error_func = FlagParseError;
  // Completion does not go through ExecuteC and its pre-run hook, so the port for candidate
  // requests is set here.
  root->before_completion = [](Command& cmd) { jvapi::SetPort(cmd.GetInt32("daemon-port")); };

  using namespace subcmd;
  for (auto make : {NewCreateCmd, NewICreateCmd, NewListCmd, NewDescribeCmd, NewDeleteCmd, NewEditCmd,
                    NewReplaceCmd, NewRestoreCmd, NewSetCmd, NewStartCmd, NewStopCmd, NewUpdateCmd, NewVersionCmd,
                    NewCompletionCmd, NewTestCmd})
    root->add(make());
  return root;
}

bool CheckFirstArg(Command& root, const std::vector<std::string>& argv) {
  if (argv.size() < 2) return true;
  std::vector<std::string> names;
  for (Command* c : root.sorted_children()) {
    names.push_back(c->name());
    names.insert(names.end(), c->aliases.begin(), c->aliases.end());
  }
  // The completion word is handled by Execute and is no child of the root, so it has to be added
  // by hand.
  names.push_back(kCompleteCommand);
  if (std::find(names.begin(), names.end(), argv[1]) != names.end()) return true;
  Out() << "Unknown command " << argv[1] << "\n";
  // Flushed before the usage is written, so the two streams appear in this order on a terminal.
  Out().flush();
  Err() << UsageText(root);
  Err().flush();
  return false;
}

int RefusedFirstArgExitCode(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return 0;
  const std::string& a = argv[1];
  return a == "help" || a == "-h" || a == "--help" ? 0 : 3;
}

// Decides from the words alone, before any parsing: "list pd" needs the machine, "list" (not
// runnable) and "list pd --help" do not. An unknown first word gives false as well.
bool NeedsMachine(Command& root, const std::vector<std::string>& argv) {
  if (argv.size() < 2 || argv[1] == kCompleteCommand || !root.find_child(argv[1])) return false;
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  for (const std::string& w : args) {
    // Behind "--" a word such as "-h" is an argument and no request for help.
    if (w == "--") break;
    if (w == "-h" || w == "--help") return false;
  }
  Command* cmd = SelectedCommand(root, args);
  return cmd->runnable() && cmd->name() != "version" && cmd->name() != "completion";
}

// The code is returned in full, so 1001 stays 1001 here. An error with the syntax code also prints
// the usage of the command that failed.
int Execute(Command& root, const std::vector<std::string>& argv) {
  g_argv = argv;
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  if (!args.empty() && args[0] == kCompleteCommand) {
    CompleteRequest(root, std::vector<std::string>(args.begin() + 1, args.end()));
    jvapi::CloseAPIClient();
    return 0;
  }
  try {
    ExecuteResult r = ExecuteC(root, args);
    if (!r.error) return 0;
    auto [code, message] = jvoutput::ExtractCodeMessage(r.error);
    if (code == jvoutput::kCodeSyntax && r.command) {
      Err() << UsageText(*r.command);
      Err().flush();
    }
    return static_cast<int>(code);
  } catch (const ExitRequest& e) {
    return e.code;
  }
}

// Walks argv and matches it against the parsed arguments in order. With two loggable arguments,
// "conf sed ID --format json KEY" becomes "conf sed ID ****** ****** ******".
std::string CommandLineForLog(const std::vector<std::string>& argv, Command& cmd) {
  // Without a loggable_args rule all arguments may be logged, and the masking branch is then not
  // entered.
  size_t keep = cmd.loggable_args ? cmd.loggable_args(cmd.args) : cmd.args.size();
  bool masking = false;
  size_t matched = 0;
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    std::string word = argv[i];
    if (masking) {
      word = "******";
    } else if (i > 0 && keep < cmd.args.size()) {
      // The positional arguments appear in argv in order: everything behind the last one that
      // may be logged is masked, flags included.
      if (keep == 0 && word == cmd.args[0]) {
        // With nothing loggable the first argument is itself hidden, so masking starts on this
        // word and not behind it.
        masking = true;
        word = "******";
      } else if (matched < keep && word == cmd.args[matched] && ++matched == keep) {
        // The last loggable word is still printed; masking begins with the next one.
        masking = true;
      }
    }
    line += (i ? " " : "") + word;
  }
  return line;
}

Error RootPersistentPreRun(Command& cmd, const Args& args) {
  bool verbose = cmd.GetBool("verbosity");
  jvlog::ConsoleLogLvl = verbose ? jvlog::Level::Debug : jvlog::Level::Info;
  jvlog::FileLogLvl = verbose || std::string(BuildMode) == "debug" ? jvlog::Level::Debug : jvlog::Level::Info;
  // The levels are set before this first entry, and the entry comes before the port check, so a
  // call with a refused port is logged too.
  jvlog::FileInfof("%s", CommandLineForLog(g_argv, cmd).c_str());
  if (jvapi::SetPort(cmd.GetInt32("daemon-port"))) {
    jvoutput::PrintGeneralError(cmd, "Invalid JOLVO daemon port");
    // The throw skips the rest of the run, so the log is released first.
    jvlog::Free();
    throw ExitRequest{1};
  }
  return {};
}

// Prints the message at once and returns it with the syntax code, which makes Execute add the
// usage below it.
Error FlagParseError(Command& cmd, const Error& error) {
  std::string text = error.message();
  // An integer flag's value that does not read: its own flags' messages lose the reader's diagnosis.
  if (text.rfind("invalid argument \"", 0) == 0 && text.find("flag: parsing") != std::string::npos) {
    // For a flag of the command itself, a message ending in "flag: parsing ..." is cut at its
    // first colon. An inherited flag such as daemon-port is not matched and keeps the whole text.
    for (auto& f : cmd.local_flags())
      if (text.find(f.name) != std::string::npos) {
        text = text.substr(0, text.find(':'));
        break;
      }
  }
  Error e = Error::Status(jvoutput::kCodeSyntax, text);
  jvoutput::OutputCommandResult(cmd, e);
  return e;
}

}  // namespace jolvoctl::root

namespace jolvoctl::subcmd {

std::unique_ptr<Command> MakeCommand(std::string use, std::vector<std::string> aliases, std::string short_text,
                                     std::string long_text) {
  auto c = std::make_unique<Command>(std::move(use));
  c->aliases = std::move(aliases);
  c->short_text = std::move(short_text);
  c->long_text = std::move(long_text);
  return c;
}

}  // namespace jolvoctl::subcmd
