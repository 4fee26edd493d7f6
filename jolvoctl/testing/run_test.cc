/*
 * Checks both runners with small shell scripts: separate streams and exit code on pipes, a real
 * terminal on the pseudo-terminal.
 */
#include "jolvoctl/testing/run.h"

#include <gtest/gtest.h>

namespace jolvoctl::testing {
namespace {

TEST(Runner, PipesKeepStreamsApartAndPassTheExitCode) {
  ProgramRun r = RunProgram({"/bin/sh", "-c", "read x; echo out:$x; echo err >&2; exit 7"}, {}, "typed\n");
  EXPECT_EQ(r.out, "out:typed\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 7);
}

TEST(Runner, PseudoTerminalIsATerminal) {
  ProgramRun r = RunOnTerminal({"/bin/sh", "-c", "stty -echo; read x; test -t 0 && test -t 1 && echo tty:$x"}, {},
                               "typed\n");
  // A search, not a comparison: the terminal may echo the input before stty takes effect.
  EXPECT_NE(r.out.find("tty:typed"), std::string::npos) << r.out;
  EXPECT_EQ(r.exit_code, 0);
}

}  // namespace
}  // namespace jolvoctl::testing
