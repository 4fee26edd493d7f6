/*
 * Starts programs on a simulated machine and checks their output, exit codes and last-error
 * values. A command table in the builder's state supplies what a program prints and returns, and
 * an empty file at its host path makes it exist; a start needs both. One helper covers the way
 * from pipe to exit code, while the inheritance test repeats those steps itself with varying
 * flags.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "port/os/file.h"
#include "port/os/process.h"
#include "port/sim/builder.h"
#include "port/sim/handles.h"
#include "port/sim/journal.h"

namespace {
using namespace os;

constexpr const char* kServer = "C:\\Program Files\\Tessaradisk\\bin\\jolvo_server.exe";

struct RunResult {
  bool started = false;
  uint32_t error = 0;
  std::string output;
  uint32_t exit_code = 0;
};

// Gathers the child's output and errors through one pipe, then waits for its exit code. After a
// failed start the pipe has no writer left, so the output stays empty.
RunResult run(std::string_view command_line) {
  RunResult r;
  Handle rd = nullptr, wr = nullptr;
  SecurityAttributes sa{.inherit_handle = true};
  EXPECT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
  StartupInfo si{.flags = STARTF_USESTDHANDLES, .std_output = wr, .std_error = wr};
  ProcessInformation pi;
  r.started = CreateProcessA(std::nullopt, command_line, true, CREATE_NO_WINDOW, &si, &pi);
  // Taken before CloseHandle, which could replace the last error.
  r.error = r.started ? 0 : GetLastError();
  // The parent's write end must go before the reading starts; while it is open the pipe still has
  // a writer and the loop would not end.
  CloseHandle(wr);
  // With five bytes, the 26-byte version line needs at least six reads.
  char buf[5];
  uint32_t n = 0;
  while (ReadFile(rd, buf, sizeof buf, &n) && n > 0) r.output.append(buf, n);
  if (r.started) {
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_EQ(WaitForSingleObject(pi.process, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(pi.process, &r.exit_code));
    CloseHandle(pi.thread);
    CloseHandle(pi.process);
  }
  CloseHandle(rd);
  return r;
}

sim::MachineBuilder with_commands() {
  sim::MachineBuilder b;
  // The entry without arguments answers for arguments that have no entry of their own: `--bogus`
  // yields "usage" and 87.
  b.state()["commands"] = {{"jolvo_server.exe -v", {{"output", "1.2.6-185.ged154bd7.da120\n"}, {"exit_code", 0}}},
                           {"jolvo_server.exe", {{"output", "usage\n"}, {"exit_code", 87}}}};
  return b;
}

TEST(Process, TableAnswersByNameAndArguments) {
  sim::TestMachine m{with_commands()};
  std::ofstream(m.host_path(kServer)) << "";
  // Baseline taken once the machine exists; after both runs the count must be back here, so a
  // leaked handle shows.
  size_t handles = sim::open_handle_count();
  sim::journal("commands").clear();

  RunResult v = run(std::string("\"") + kServer + "\" -v");
  ASSERT_TRUE(v.started);
  EXPECT_EQ(v.output, "1.2.6-185.ged154bd7.da120\n");
  EXPECT_EQ(v.exit_code, 0u);

  RunResult other = run(std::string("\"") + kServer + "\" --bogus");
  ASSERT_TRUE(other.started);
  EXPECT_EQ(other.output, "usage\n");
  EXPECT_EQ(other.exit_code, 87u);

  EXPECT_EQ(sim::open_handle_count(), handles);
  auto lines = sim::journal("commands").lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string("\"") + kServer + "\" -v");
}

TEST(Process, StandardHandlesReachTheChildOnlyWhenInheritable) {
  sim::TestMachine m{with_commands()};
  std::ofstream(m.host_path(kServer)) << "";
  const std::string line = std::string("\"") + kServer + "\" -v";
  // Output arrives only when the pipe is inheritable and the call also passes handles on; either
  // one alone leaves it empty.
  struct Case {
    bool inheritable_pipe;
    bool inherit_handles;
    bool output_arrives;
  } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.inheritable_pipe) + std::to_string(c.inherit_handles));
    Handle rd = nullptr, wr = nullptr;
    SecurityAttributes sa{.inherit_handle = c.inheritable_pipe};
    ASSERT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
    // Starts as neither expected value, so the check proves that the call wrote it.
    uint32_t flags = 7;
    ASSERT_TRUE(GetHandleInformation(rd, &flags));
    EXPECT_EQ(flags, c.inheritable_pipe ? uint32_t{HANDLE_FLAG_INHERIT} : 0u);
    StartupInfo si{.flags = STARTF_USESTDHANDLES, .std_output = wr};
    ProcessInformation pi;
    ASSERT_TRUE(CreateProcessA(std::nullopt, line, c.inherit_handles, 0, &si, &pi));
    CloseHandle(wr);
    std::string out;
    char buf[64];
    uint32_t n = 0;
    while (ReadFile(rd, buf, sizeof buf, &n) && n > 0) out.append(buf, n);
    EXPECT_EQ(WaitForSingleObject(pi.process, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(out, c.output_arrives ? "1.2.6-185.ged154bd7.da120\n" : "");
    CloseHandle(pi.thread);
    CloseHandle(pi.process);
    CloseHandle(rd);
  }
  // And the flag can be taken off again.
  Handle rd = nullptr, wr = nullptr;
  SecurityAttributes sa{.inherit_handle = true};
  ASSERT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
  ASSERT_TRUE(SetHandleInformation(wr, HANDLE_FLAG_INHERIT, 0));
  uint32_t flags = 7;
  ASSERT_TRUE(GetHandleInformation(wr, &flags));
  EXPECT_EQ(flags, 0u);
  EXPECT_FALSE(SetHandleInformation(reinterpret_cast<Handle>(0x5), HANDLE_FLAG_INHERIT, 0));
  CloseHandle(rd);
  CloseHandle(wr);
}

TEST(Process, MissingOrUnknownProgramFails) {
  sim::TestMachine m{with_commands()};
  // The table knows this command, but no file was created for it.
  RunResult missing = run(std::string("\"") + kServer + "\" -v");
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.error, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing.output, "");

  // Here the file exists and the table has no entry, which gives a different error.
  std::ofstream(m.host_path("C:\\Program Files\\Tessaradisk\\bin\\other.exe")) << "";
  RunResult unknown = run("\"C:\\Program Files\\Tessaradisk\\bin\\other.exe\"");
  EXPECT_FALSE(unknown.started);
  EXPECT_EQ(unknown.error, ERROR_BAD_EXE_FORMAT);
}

}  // namespace
