#include "port/sim/kernel_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "port/os/device.h"
#include "port/os/file.h"
#include "port/os/text.h"
#include "port/sim/builder.h"
#include "port/sim/device_tree.h"

namespace {

constexpr uint32_t kDgCreate = 0x42430, kVdCreate = 0x42438;

// {total size, command, payload size, payload, 0}
uint32_t send(os::Handle h, uint32_t command, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> envelope(16 + payload.size(), 0);
  uint32_t head[3] = {static_cast<uint32_t>(envelope.size()), command, static_cast<uint32_t>(payload.size())};
  std::memcpy(envelope.data(), head, 12);
  std::memcpy(envelope.data() + 12, payload.data(), payload.size());
  std::vector<uint8_t> out(payload.size() + 16, 0);
  uint32_t returned = 0;
  if (os::DeviceIoControl(h, os::IOCTL_MINIPORT_PROCESS_SERVICE_IRP, envelope.data(),
                          static_cast<uint32_t>(envelope.size()), out.data(), static_cast<uint32_t>(out.size()),
                          &returned, nullptr))
    return 0;
  return os::GetLastError();
}

os::Handle open_driver() {
  return os::CreateFileW(os::utf8_to_utf16(sim::KernelDriver::kInterfacePath), os::GENERIC_READ | os::GENERIC_WRITE, 0,
                         os::OPEN_EXISTING, 0);
}

TEST(SimKernelDriverTest, VirtualDrivesStartedAtOnceGetDistinctDiskNumbers) {
  sim::TestMachine machine;
  os::Handle h = open_driver();
  ASSERT_NE(h, os::INVALID_HANDLE_VALUE);
  ASSERT_EQ(send(h, kDgCreate, std::vector<uint8_t>(160, 0)), 0u);

  constexpr int kDrives = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kDrives; ++i)
    threads.emplace_back([i] {
      os::Handle mine = open_driver();
      std::vector<uint8_t> vd(392, 0);
      uint32_t ids[2] = {0, static_cast<uint32_t>(i)};
      std::memcpy(vd.data() + 16, ids, 8);
      std::string nqn = "nqn.test:vd" + std::to_string(i);
      std::memcpy(vd.data() + 68, nqn.data(), nqn.size());
      EXPECT_EQ(send(mine, kVdCreate, vd), 0u);
      os::CloseHandle(mine);
    });
  for (auto& t : threads) t.join();

  std::set<int> numbers;
  int drives = 0;
  for (auto& n : sim::device_tree().nodes())
    if (n.extra.contains("disk") && n.extra["disk"].contains("vd_key")) {
      ++drives;
      numbers.insert(n.extra["disk"]["number"].get<int>());
    }
  EXPECT_EQ(drives, kDrives);
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kDrives));
  os::CloseHandle(h);
}

}  // namespace
