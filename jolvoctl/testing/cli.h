// Runs jolvoctl's command tree in this process against a scripted server, with the streams
// captured; and a prompter that answers from a script.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "jolvoctl/internal/jvutils/prompt.h"
#include "jolvoctl/internal/mdutil/host.h"
#include "jolvoctl/testing/scripted_server.h"
#include "port/sim/builder.h"

namespace jolvoctl::testing {

struct CliRun {
  int code = -1;
  std::string out, err;
};

// Answers in order; an answer of the wrong kind or a missing one fails the test. The string
// kInterrupt as an answer is the Ctrl+C error.
class ScriptedPrompter : public jvutils::Prompter {
 public:
  using Answer = std::variant<int, std::vector<int>, std::string, bool>;
  std::deque<Answer> answers;
  std::vector<std::string> asked;  // the messages, in order
  std::vector<std::vector<std::string>> menus;  // the entries of each menu

  jvutils::Result<int> Select(const std::string& m, const std::vector<std::string>& e) override;
  jvutils::Result<std::vector<int>> MultiSelect(const std::string& m, const std::vector<std::string>& e) override;
  jvutils::Result<std::string> Input(const std::string& m) override;
  jvutils::Result<bool> Confirm(const std::string& m) override;
  jvutils::Result<std::string> ReadSecret() override;
  jvutils::Result<std::string> ReadLine() override;

 private:
  template <class T>
  jvutils::Result<T> next(const std::string& message);
};

// Runs `jolvoctl <args> --daemon-port <port>` in this process with the streams captured (the flag
// goes in front of a "--").
CliRun RunCli(std::vector<std::string> args, int port);

class CliTest : public ::testing::Test {
 protected:
  CliTest();
  ~CliTest() override;
  // Runs `jolvoctl <args> --daemon-port <server>`.
  CliRun run(std::vector<std::string> args);
  // A completion request for `words` (the last is the word being typed) against the server.
  CliRun complete(std::vector<std::string> words);
  void write_event_table(const std::string& json);

  sim::TestMachine machine_;
  ScriptedServer server_;
  ScriptedPrompter* prompter_;  // owned by the process's slot while the test runs
  std::unique_ptr<jvutils::Prompter> saved_prompter_;
  mdutil::LinuxHost saved_host_;
};

}  // namespace jolvoctl::testing
