/*
 * Drives the simulated event log through its public calls and judges it by the journal lines, the
 * last error and the count of open handles. A last test covers the program path, both with enough
 * room and in a buffer that is too short. Each test builds its own machine. The first clears the
 * journal before it acts, because it compares the whole list of lines.
 */
#include "port/os/eventlog.h"

#include <gtest/gtest.h>

#include "port/os/module.h"
#include "port/os/text.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"
#include "port/sim/handles.h"
#include "port/sim/journal.h"

namespace {

using namespace os;

TEST(SimEventLogTest, ReportsAreJournalledWithTheirStrings) {
  sim::TestMachine machine;
  sim::journal("eventlog").clear();
  size_t handles = sim::open_handle_count();
  Handle source = RegisterEventSourceW(u"", u"JolvoServer");
  ASSERT_NE(source, nullptr);
  std::vector<std::u16string> strings = {u"JolvoServer", u"StartServiceCtrlDispatcher failed with 1063"};
  ASSERT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0xC0020001, nullptr, strings, nullptr, 0));
  ASSERT_TRUE(DeregisterEventSource(source));
  // The handle is closed by now, so the lookup fails before anything is journalled. That is why
  // the list below has three lines and not four.
  EXPECT_FALSE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, strings, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(sim::open_handle_count(), handles);
  EXPECT_EQ(sim::journal("eventlog").lines(),
            (std::vector<std::string>{"register JolvoServer",
                                      "report JolvoServer type 1 category 0 id 0xC0020001: JolvoServer | "
                                      "StartServiceCtrlDispatcher failed with 1063",
                                      "deregister JolvoServer"}));
}

TEST(SimEventLogTest, SourceRegistrationCanFail) {
  sim::TestMachine machine;
  EXPECT_EQ(RegisterEventSourceW(u"\\\\elsewhere", u"JolvoServer"), nullptr);
  sim::faults().add({.fn = "RegisterEventSourceW", .error = ERROR_ACCESS_DENIED});
  EXPECT_EQ(RegisterEventSourceW(u"", u"JolvoServer"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Takes the rule away again, so that it cannot fail a registration in a later test.
  sim::faults().clear();
}

TEST(SimModuleTest, ProgramPathIsTheInstalledServer) {
  sim::TestMachine machine;
  char16_t path[260];
  uint32_t n = GetModuleFileNameW(nullptr, path, 260);
  const std::u16string want = u"C:\\Program Files\\Tessaradisk\\bin\\jolvo_server.exe";
  EXPECT_EQ(std::u16string(path, n), want);
  EXPECT_EQ(path[n], u'\0');

  char16_t small[8];
  // Eight units hold seven characters and the terminator. The call returns the buffer size, 8, not
  // the seven characters copied, which are "C:\Prog".
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 8), 8u);  // cut short, still terminated
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(small), want.substr(0, 7));
}

}  // namespace
