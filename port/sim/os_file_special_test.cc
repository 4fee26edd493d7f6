// Entries that are no plain files are not opened as files: a FIFO would hold the opener until a
// writer comes, a device of the host answers as no file does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "port/os/file.h"
#include "port/sim/builder.h"

namespace {
using namespace os;

TEST(SimSpecialFileTest, AFifoIsRefusedWithoutWaitingForAWriter) {
  sim::TestMachine machine{sim::MachineBuilder()};
  const std::string windows = "C:\\Windows\\Temp\\fifo";
  const std::string host = machine.host_path(windows);
  ASSERT_EQ(::mkfifo(host.c_str(), 0600), 0);
  for (const std::string& name : {windows, host}) {
    for (uint32_t access : {uint32_t{GENERIC_READ}, uint32_t{GENERIC_WRITE}, uint32_t{GENERIC_READ | GENERIC_WRITE}}) {
      SCOPED_TRACE(name + " access " + std::to_string(access));
      auto open = std::async(std::launch::async, [&] {
        Handle h = CreateFileA(name, access, 0, OPEN_EXISTING, 0);
        return std::pair{h, GetLastError()};
      });
      if (open.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        // Let the open go on, so the case can end.
        int other = ::open(host.c_str(), O_RDWR | O_NONBLOCK);
        auto [h, error] = open.get();
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        ::close(other);
        ADD_FAILURE() << "the open waited for the other end";
        continue;
      }
      auto [h, error] = open.get();
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(error, ERROR_ACCESS_DENIED);
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
  }
  // A host device is no file either.
  EXPECT_EQ(CreateFileA("/dev/null", GENERIC_READ, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
