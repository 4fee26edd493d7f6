/*
 * Runs the command tree inside the test process and hands back its exit code and captured output.
 * CliTest replaces the process-wide host and prompter and puts the old ones back in its
 * destructor, so the lifetimes of two fixtures must not interleave. Its run and complete add the
 * scripted server's port to the words and end in run_root, which builds a fresh tree for each run.
 * Prompts that reach the scripted prompter take their answers from the front of its queue, which a
 * test fills beforehand.
 */
#include "jolvoctl/testing/cli.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "jolvoctl/internal/jvapi/client.h"
#include "jolvoctl/internal/mdutil/host.h"
#include "jolvoctl/internal/subcmd/root/root.h"
#include "jolvoctl/pkg/common/execute.h"
#include "jolvoctl/pkg/common/streams.h"

namespace jolvoctl::testing {

template <class T>
jvutils::Result<T> ScriptedPrompter::next(const std::string& message) {
  // The message is recorded first, so `asked` also holds a prompt that then finds no answer.
  asked.push_back(message);
  if (answers.empty()) {
    ADD_FAILURE() << "no answer for " << message;
    return {T{}, Error::Plain("no answer")};
  }
  Answer a = answers.front();
  answers.pop_front();
  // Tested before the wanted type, so an interrupt can answer any kind of prompt, a Confirm as
  // well as an Input. The answer is already off the queue here, even when its kind turns out
  // wrong.
  if (auto* s = std::get_if<std::string>(&a); s && *s == jvutils::kInterrupt) return {T{}, Error::Plain(*s)};
  if (auto* v = std::get_if<T>(&a)) return {*v, {}};
  ADD_FAILURE() << "answer of another kind for " << message;
  return {T{}, Error::Plain("wrong answer")};
}

jvutils::Result<int> ScriptedPrompter::Select(const std::string& m, const std::vector<std::string>& e) {
  menus.push_back(e);
  // An empty menu is recorded in `menus` but uses up no answer and leaves no entry in `asked`.
  if (e.empty()) return {0, Error::Plain("no options to choose from")};
  return next<int>(m);
}
jvutils::Result<std::vector<int>> ScriptedPrompter::MultiSelect(const std::string& m, const std::vector<std::string>& e) {
  menus.push_back(e);
  return next<std::vector<int>>(m);
}
jvutils::Result<std::string> ScriptedPrompter::Input(const std::string& m) { return next<std::string>(m); }
jvutils::Result<bool> ScriptedPrompter::Confirm(const std::string& m) { return next<bool>(m); }
jvutils::Result<std::string> ScriptedPrompter::ReadSecret() { return next<std::string>("<secret>"); }
jvutils::Result<std::string> ScriptedPrompter::ReadLine() { return next<std::string>("<line>"); }

namespace {
class NoPrograms : public mdutil::CommandRunner {
 public:
  Error Run(const std::string& program, const std::vector<std::string>&, std::string*) override {
    return Error::Plain(program + ": not available in tests");
  }
};
}  // namespace

CliTest::CliTest() {
  saved_host_ = mdutil::Host();
  // A host root with the folders every Linux host has, and nothing of the build machine's.
  const std::string linux_root = machine_.folder() + "/linux-root";
  std::filesystem::create_directories(linux_root + "/var/lock");
  mdutil::SetHost({mdutil::FsRoot(linux_root), std::make_shared<NoPrograms>()});
  auto p = std::make_unique<ScriptedPrompter>();
  // The plain pointer is taken before the move hands ownership to the process's slot; afterwards
  // it is the fixture's way to the script.
  prompter_ = p.get();
  saved_prompter_ = jvutils::SetPrompter(std::move(p));
}

CliTest::~CliTest() {
  mdutil::SetHost(saved_host_);
  jvapi::CloseAPIClient();
  jvutils::SetPrompter(std::move(saved_prompter_));
}

namespace {

// `args` after the program name.
CliRun run_root(std::vector<std::string> args) {
  auto root = root::NewRootCmd();
  args.insert(args.begin(), "jolvoctl");
  CliRun r;
  {
    CapturedStreams io;
    r.code = root::Execute(*root, args);
    // The texts are copied out while the capture still exists, as its buffers go with the end of
    // this block.
    r.out = io.out();
    r.err = io.err();
  }
  jvapi::CloseAPIClient();
  return r;
}

}  // namespace

// Without a "--" the search gives the end and the flag is appended. With port 5000, {"a", "--",
// "b"} becomes {"a", "--daemon-port", "5000", "--", "b"}.
CliRun RunCli(std::vector<std::string> args, int port) {
  // In front of a "--", where it is still a flag.
  args.insert(std::find(args.begin(), args.end(), "--"), {"--daemon-port", std::to_string(port)});
  return run_root(std::move(args));
}

CliRun CliTest::run(std::vector<std::string> args) { return RunCli(std::move(args), server_.port()); }

CliRun CliTest::complete(std::vector<std::string> words) {
  // In front, as the README's function for another port puts it: behind it may come a flag whose
  // value is being typed.
  words.insert(words.begin(), {"--daemon-port", std::to_string(server_.port())});
  // Inserted after the port flag so that it ends up before it: __complete --daemon-port <port>
  // <words>.
  words.insert(words.begin(), kCompleteCommand);
  return run_root(std::move(words));
}

void CliTest::write_event_table(const std::string& json) {
  std::string path = machine_.host_path("C:\\Program Files\\Tessaradisk\\l10n\\en-us.json");
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of the statement, so the whole table is on disk before
  // the next run reads it. An earlier table is overwritten.
  std::ofstream(path) << json;
}

}  // namespace jolvoctl::testing
