// The bash script in an interactive bash on a terminal, set up as an administrator sets it up:
// the program named by an alias, and Tab where there is nothing to offer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <thread>

#include "jolvoapi_public.pb.h"
#include "jolvoctl/testing/run.h"
#include "jolvoctl/testing/scripted_server.h"
#include "port/sim/builder.h"

namespace jolvoctl {
namespace {

namespace fs = std::filesystem;

class BashCompletion : public ::testing::Test {
 protected:
  BashCompletion() {
    folder_ = fs::temp_directory_path() / ("jolvoctl-bash-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    std::ofstream(folder_ / "zz-stray-file") << "";
  }
  ~BashCompletion() override { fs::remove_all(folder_); }

  // Types `line` and Tab twice into a fresh bash where jolvoctl is `alias_to`; gives what the
  // terminal showed from the typing on. A candidate that must show is waited for (`shows`): a
  // loaded machine may take longer than the pause to answer.
  std::string tab(const std::string& alias_to, const std::string& line, const std::string& shows = "") {
    return tab_after("alias jolvoctl='" + alias_to + "'", line, shows);
  }
  // The same after the shell line `setup`.
  std::string tab_after(const std::string& setup, const std::string& line, const std::string& shows = "") {
    testing::TerminalSession bash({"/bin/bash", "--norc", "--noprofile", "-i"},
                                  {{"JOLVO_MACHINE", machine_.folder()}, {"INPUTRC", "/dev/null"}, {"PS1", "$ "}},
                                  200);
    bash.send("cd '" + folder_.string() + "' && " + setup + "\n");
    bash.send("source <(" + testing::JolvoctlBin() + " completion bash) && echo LOADED-$((40+2))\n");
    EXPECT_TRUE(bash.expect("LOADED-42")) << bash.seen();
    size_t from = bash.seen().size();
    bash.send(line + "\t\t");
    if (!shows.empty()) {
      EXPECT_TRUE(bash.expect(shows, 30, from)) << bash.seen().substr(from);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    bash.send("\x03");  // the line is dropped
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bash.send("echo DONE-$((40+2))\n");
    EXPECT_TRUE(bash.expect("DONE-42")) << bash.seen();
    bash.send("exit\n");
    bash.wait();
    return bash.seen().substr(from);
  }

  sim::TestMachine machine_;
  fs::path folder_;
};

TEST_F(BashCompletion, TheAliasedProgramAnswers) {
  EXPECT_NE(tab(testing::JolvoctlBin(), "jolvoctl li", "list").find("jolvoctl list "), std::string::npos);
  std::string objects = tab(testing::JolvoctlBin(), "jolvoctl list ", "physical_drive");
  EXPECT_NE(objects.find("physical_drive"), std::string::npos) << objects;
  EXPECT_NE(objects.find("nvme_drive"), std::string::npos) << objects;
}

TEST_F(BashCompletion, NothingToOfferOffersNoFileNames) {
  struct Case {
    std::string alias_to, line;
  } cases[] = {
      {testing::JolvoctlBin(), "jolvoctl version zz"},
      {testing::JolvoctlBin(), "jolvoctl describe dg zz"},  // no server to ask
      {testing::JolvoctlBin(), "jolvoctl create dg RAID1 zz"},
      {testing::JolvoctlBin(), "jolvoctl list event -s zz"},
      {testing::JolvoctlBin(), "jolvoctl list pd --format zz"},
      {testing::JolvoctlBin(), "jolvoctl list pd --daemon-port zz"},
      {"/nonexistent/jolvoctl", "jolvoctl zz"},             // no program to ask
  };
  for (auto& c : cases) {
    std::string shown = tab(c.alias_to, c.line);
    EXPECT_EQ(shown.find("zz-stray-file"), std::string::npos) << c.line << "\n" << shown;
    EXPECT_NE(shown.find(c.line), std::string::npos) << shown;
  }
}

TEST_F(BashCompletion, FlagWordsAndTheKeyFile) {
  std::string severity = tab(testing::JolvoctlBin(), "jolvoctl list event -s W", "Warning");
  EXPECT_NE(severity.find("jolvoctl list event -s Warning"), std::string::npos) << severity;
  std::string file = tab(testing::JolvoctlBin(), "jolvoctl edit config sed file zz", "zz-stray-file");
  EXPECT_NE(file.find("zz-stray-file"), std::string::npos) << file;
}

// The README's line for a server on another port: a function that puts the flag behind the verb,
// which Tab follows to that server.
TEST_F(BashCompletion, FollowsTheFunctionThatNamesThePort) {
  testing::ScriptedServer server;
  ::jvapi::DriveGroupListIDReply dgs;
  for (uint32_t id : {5, 7}) dgs.add_dg_ids(id);
  server.reply(testing::Public("DriveGroupListID"), dgs);
  std::string setup = "jolvoctl() { command '" + testing::JolvoctlBin() + "' \"${@:1:1}\" ${1:+--daemon-port " +
                      std::to_string(server.port()) + "} \"${@:2}\"; }";
  std::string shown = tab_after(setup, "jolvoctl create vd ", "7");
  EXPECT_NE(shown.find("5"), std::string::npos) << shown;
  EXPECT_NE(shown.find("7"), std::string::npos) << shown;
  auto asked = server.methods();
  EXPECT_NE(std::find(asked.begin(), asked.end(), testing::Public("DriveGroupListID")), asked.end());
}

}  // namespace
}  // namespace jolvoctl
