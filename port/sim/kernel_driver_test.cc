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
#include "port/sim/testing.h"

namespace {

using namespace sim::testing;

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
