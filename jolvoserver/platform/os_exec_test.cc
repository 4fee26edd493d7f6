#include "jolvoserver/platform/os_exec.h"

#include <gtest/gtest.h>

#include "port/sim/builder.h"
#include "port/sim/journal.h"

namespace {

sim::MachineBuilder machine() {
  sim::MachineBuilder b;
  b.add_file("C:\\Tools\\print100.exe", "");
  b.add_file("C:\\Tools\\printbig.exe", "");
  b.state()["commands"]["print100.exe"] = {{"output", std::string(100, 'a')}, {"exit_code", 3}};
  b.state()["commands"]["printbig.exe"] = {{"output", std::string(100 * 1024, 'b')}};
  return b;
}

TEST(OsExec, CollectsTheWholeOutput) {
  sim::TestMachine m{machine()};
  std::string out = "old";
  EXPECT_EQ(os_exec("C:\\Tools\\print100.exe --x", out), 0);  // the exit code is not looked at
  EXPECT_EQ(out, std::string(100, 'a'));
  EXPECT_EQ(os_exec("C:\\Tools\\printbig.exe", out), 0);
  EXPECT_EQ(out.size(), 100u * 1024);
}

TEST(OsExec, SystemProgramsAnswerFromTheMachine) {
  sim::TestMachine m{machine()};
  sim::clear_journals();
  std::string out = "old";
  EXPECT_EQ(os_exec("diskperf.exe -N >nul 2>&1", out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(os_exec("taskkill /F /IM taskmgr* >nul 2>&1", out), 0);
  EXPECT_EQ(sim::journal("commands").lines(),
            (std::vector<std::string>{"diskperf.exe -N >nul 2>&1", "taskkill /F /IM taskmgr* >nul 2>&1"}));
}

TEST(OsExec, UnstartableIsMinus40AndLeavesOutputAlone) {
  sim::TestMachine m{machine()};
  std::string out = "untouched";
  EXPECT_EQ(os_exec("dmsetup create vd0 --table x", out), -40);  // the platform has none
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(os_exec("C:\\Tools\\missing.exe", out), -40);
  EXPECT_EQ(out, "untouched");
}

}  // namespace
