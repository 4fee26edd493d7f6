// The bash script in an interactive bash on a terminal, set up as an administrator sets it up:
// the program named by an alias, and Tab where there is nothing to offer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <thread>

#include "jolvoctl/testing/run.h"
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
  // terminal showed from the typing on.
  std::string tab(const std::string& alias_to, const std::string& line) {
    testing::TerminalSession bash({"/bin/bash", "--norc", "--noprofile", "-i"},
                                  {{"JOLVO_MACHINE", machine_.folder()}, {"INPUTRC", "/dev/null"}, {"PS1", "$ "}},
                                  200);
    bash.send("cd '" + folder_.string() + "' && alias jolvoctl='" + alias_to + "'\n");
    bash.send("source <(" + testing::JolvoctlBin() + " completion bash) && echo LOADED-$((40+2))\n");
    EXPECT_TRUE(bash.expect("LOADED-42")) << bash.seen();
    size_t from = bash.seen().size();
    bash.send(line + "\t\t");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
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
  EXPECT_NE(tab(testing::JolvoctlBin(), "jolvoctl li").find("jolvoctl list "), std::string::npos);
  std::string objects = tab(testing::JolvoctlBin(), "jolvoctl list ");
  EXPECT_NE(objects.find("physical_drive"), std::string::npos) << objects;
  EXPECT_NE(objects.find("nvme_drive"), std::string::npos) << objects;
}

TEST_F(BashCompletion, NothingToOfferOffersNoFileNames) {
  struct Case {
    std::string alias_to, line;
  } cases[] = {
      {testing::JolvoctlBin(), "jolvoctl version zz"},
      {testing::JolvoctlBin(), "jolvoctl describe dg zz"},  // no server to ask
      {"/nonexistent/jolvoctl", "jolvoctl zz"},             // no program to ask
  };
  for (auto& c : cases) {
    std::string shown = tab(c.alias_to, c.line);
    EXPECT_EQ(shown.find("zz-stray-file"), std::string::npos) << c.line << "\n" << shown;
    EXPECT_NE(shown.find(c.line), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace jolvoctl
