/*
 * Checks how signals become console events and how the standard output handle is replaced. The
 * signal part runs in a child process, because it ends in a real SIGINT. There the handlers record
 * events in shared atomics while the main thread sends one signal at a time and waits for the
 * count to rise. Distinct exit codes tell which step failed.
 */
#include "port/os/console.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "port/os/file.h"
#include "port/sim/builder.h"
#include "port/sim/process_control.h"

namespace {

std::atomic<int> g_count{0};
std::atomic<uint32_t> g_events[8];
std::atomic<bool> g_on_main_or_worker{false};
std::thread::id g_main, g_worker;

int record(uint32_t type) {
  if (std::this_thread::get_id() == g_main || std::this_thread::get_id() == g_worker) g_on_main_or_worker = true;
  // The event is stored before the count rises, so a waiter that sees the new count can read the
  // slot.
  g_events[g_count % 8] = type;
  ++g_count;
  return 1;
}

int decline(uint32_t) { return 0; }

bool signal_and_wait(int signal, int count) {
  kill(getpid(), signal);
  // Waits for at least 5000 naps of 1 ms before giving up. The exact comparison afterwards also
  // fails if one signal gave two events.
  for (int i = 0; i < 5000 && g_count < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return g_count == count;
}

// A child process: the signals are blocked before any thread, then each one arrives as its
// console event on the signal thread; with no handler taking it, SIGINT ends the process.
[[noreturn]] void console_child() {
  os::PrepareProcessControl();
  g_main = std::this_thread::get_id();
  std::atomic<bool> stop{false};
  // A second thread that could be picked for a signal; started after PrepareProcessControl, it
  // inherits the blocked mask.
  std::thread worker([&] {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  g_worker = worker.get_id();
  // Handlers are asked newest first, so record takes each event before decline is reached.
  if (!os::SetConsoleCtrlHandler(decline, true) || !os::SetConsoleCtrlHandler(record, true)) std::_Exit(2);
  const int signals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
  const uint32_t expected[] = {os::CTRL_C_EVENT, os::CTRL_C_EVENT, os::CTRL_BREAK_EVENT, os::CTRL_CLOSE_EVENT};
  for (int i = 0; i < 4; ++i) {
    if (!signal_and_wait(signals[i], i + 1)) std::_Exit(10 + i);
    if (g_events[i] != expected[i]) std::_Exit(20 + i);
  }
  if (g_on_main_or_worker) std::_Exit(3);
  stop = true;
  worker.join();
  // Only a handler that declines is left: the signal's own action ends the process.
  if (!os::SetConsoleCtrlHandler(record, false)) std::_Exit(4);
  kill(getpid(), SIGINT);
  // Leaves time for the signal to end the process; exit code 5 means that it survived.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  std::_Exit(5);
}

TEST(SimConsoleTest, SignalsArriveAsConsoleEventsOnAThreadOfTheirOwn) {
  // This style runs the test program anew for the child, so no threads from earlier tests are
  // carried into it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(console_child(), testing::KilledBySignal(SIGINT), "");
}

TEST(SimConsoleTest, RemovingAHandlerThatIsNotThereFails) {
  // The other test adds decline only in its child, so it is not in this process's list.
  EXPECT_FALSE(os::SetConsoleCtrlHandler(decline, false));
  EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_PARAMETER);
}

TEST(SimConsoleTest, StandardOutputHandleCanBeRedirectedToAFile) {
  sim::TestMachine machine;
  os::Handle original = os::GetStdHandle(os::STD_OUTPUT_HANDLE);
  ASSERT_NE(original, os::INVALID_HANDLE_VALUE);
  EXPECT_EQ(os::GetStdHandle(os::STD_OUTPUT_HANDLE), original);
  uint32_t mode = 0;
  // The expected result depends on whether the tests run at a terminal.
  EXPECT_EQ(os::GetConsoleMode(original, &mode), ::isatty(1) == 1);

  os::Handle file = os::CreateFileA("C:\\out.log", os::GENERIC_READ | os::GENERIC_WRITE, os::FILE_SHARE_READ,
                                    os::OPEN_ALWAYS, 0);
  ASSERT_NE(file, os::INVALID_HANDLE_VALUE);
  EXPECT_FALSE(os::GetConsoleMode(file, &mode));  // a file is no console: no colours
  ASSERT_TRUE(os::SetStdHandle(os::STD_OUTPUT_HANDLE, file));
  uint32_t written = 0;
  EXPECT_TRUE(os::WriteFile(os::GetStdHandle(os::STD_OUTPUT_HANDLE), "line\r\n", 6, &written, nullptr));
  // Put back before the file is closed, so the standard handle doesn't refer to a closed one.
  ASSERT_TRUE(os::SetStdHandle(os::STD_OUTPUT_HANDLE, original));
  os::CloseHandle(file);
  std::ifstream in(machine.host_path("C:\\out.log"), std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "line\r\n");
  EXPECT_FALSE(os::SetStdHandle(12345, file));
}

}  // namespace
