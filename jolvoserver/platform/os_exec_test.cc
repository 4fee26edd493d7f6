/*
 * Runs os_exec and os_exec_shell on a simulated machine whose programs have scripted output. The
 * tests compare the collected text, then read the simulator's journals to see which command lines
 * were started, which handles were inherited and whether anything deadlocked.
 */
#include "jolvoserver/platform/os_exec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "port/sim/builder.h"
#include "port/sim/journal.h"

namespace {

sim::MachineBuilder machine() {
  sim::MachineBuilder b;
  b.add_file("C:\\Tools\\print100.exe", "");
  b.add_file("C:\\Tools\\printbig.exe", "");
  b.add_file("C:\\Tools\\complain.exe", "");
  // The non-zero exit code must not turn into an os_exec error.
  b.state()["commands"]["print100.exe"] = {{"output", std::string(100, 'a')}, {"exit_code", 3}};
  // Far more than the pipe holds: the child blocks until the output is read.
  b.state()["commands"]["printbig.exe"] = {{"output", std::string(100 * 1024, 'b')}};
  // Separate texts for the two streams show which of them reached the pipe.
  b.state()["commands"]["complain.exe"] = {{"output", "out;"}, {"error", "err;"}};
  return b;
}

class OsExec : public ::testing::Test {
 protected:
  // Journals are cleared so that a test sees only its own entries.
  void SetUp() override { sim::clear_journals(); }
  sim::TestMachine m{machine()};
};

TEST_F(OsExec, CollectsTheWholeOutput) {
  std::string out = "old";
  EXPECT_EQ(os_exec("C:\\Tools\\print100.exe --x", out), 0);  // the exit code is not looked at
  // os_exec reads at most 64 bytes at a time, so 100 bytes need more than one read, and the old
  // content must be gone.
  EXPECT_EQ(out, std::string(100, 'a'));
  // Read while the child runs: waiting for it first would never end.
  EXPECT_EQ(os_exec("C:\\Tools\\printbig.exe", out), 0);
  EXPECT_EQ(out, std::string(100 * 1024, 'b'));
  EXPECT_TRUE(sim::journal("deadlocks").lines().empty());
}

TEST_F(OsExec, OnlyTheChildsEndOfThePipeIsInherited) {
  std::string out;
  ASSERT_EQ(os_exec("C:\\Tools\\print100.exe", out), 0);
  // Other kinds of inherited handle are skipped; only pipe ends matter here.
  std::vector<std::string> pipes;
  for (const auto& d : sim::journal("inherited").lines())
    if (d.rfind("pipe", 0) == 0) pipes.push_back(d);
  EXPECT_EQ(pipes, (std::vector<std::string>{"pipe (write end)"}));
  EXPECT_EQ(out, std::string(100, 'a'));
}

TEST_F(OsExec, ShellAppliesTheRedirectionsItself) {
  // Each line goes to the interpreter whole, while the program must be started without the
  // redirections.
  struct Case {
    const char* line;
    std::string out;
    const char* program;  // what the program itself was started with
  } cases[] = {
      {"C:\\Tools\\complain.exe -v", "out;", "C:\\Tools\\complain.exe -v"},
      {"C:\\Tools\\complain.exe -v 2>&1", "out;err;", "C:\\Tools\\complain.exe -v"},
      {"C:\\Tools\\complain.exe >nul 2>&1", "", "C:\\Tools\\complain.exe"},
      {"C:\\Tools\\complain.exe 2>nul", "out;", "C:\\Tools\\complain.exe"},
      {"diskperf.exe -N >nul 2>&1", "", "diskperf.exe -N"},
      {"nosuch.exe 2>&1", "'nosuch.exe' is not recognized as an internal or external command,\r\n"
                          "operable program or batch file.\r\n", "nosuch.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    sim::clear_journals();
    std::string out = "old";
    // Even for nosuch.exe the result is 0, because cmd.exe itself started; its complaint arrives
    // as output through 2>&1.
    EXPECT_EQ(os_exec_shell(c.line, out), 0);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(sim::journal("interpreter").lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(sim::journal("commands").lines(),
              (std::vector<std::string>{"\"C:\\Windows\\System32\\cmd.exe\" /c " + std::string(c.line), c.program}));
  }
  // Into a file, replacing or appending.
  std::string out;
  // Only standard output is redirected, so the file gets "out;" and not "err;". The second line
  // appends "out;err;", which gives "out;out;err;".
  ASSERT_EQ(os_exec_shell("C:\\Tools\\complain.exe > C:\\Tools\\log.txt", out), 0);
  ASSERT_EQ(os_exec_shell("C:\\Tools\\complain.exe >>C:\\Tools\\log.txt 2>&1", out), 0);
  EXPECT_EQ(out, "");
  std::ifstream in(m.host_path("C:\\Tools\\log.txt"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "out;out;err;");
}

// The old text must survive, since os_exec clears `out` only once the process has started.
TEST_F(OsExec, UnstartableIsMinus40AndLeavesOutputAlone) {
  std::string out = "untouched";
  EXPECT_EQ(os_exec("dmsetup create vd0 --table x", out), -40);  // the platform has none
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(os_exec("C:\\Tools\\missing.exe", out), -40);
  EXPECT_EQ(out, "untouched");
}

}  // namespace
