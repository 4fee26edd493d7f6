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
#include "port/sim/journal.h"
#include "port/sim/storage_devices.h"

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

namespace {

constexpr uint32_t kQuery = 0x42410, kInternalIo = 0x4246C, kSecuritySend = 0x42474, kVersion = 0x42460;

uint32_t request(os::Handle h, uint32_t command, const std::vector<uint8_t>& payload, std::vector<uint8_t>* out) {
  std::vector<uint8_t> envelope(16 + payload.size(), 0);
  uint32_t head[3] = {static_cast<uint32_t>(envelope.size()), command, static_cast<uint32_t>(payload.size())};
  std::memcpy(envelope.data(), head, 12);
  if (!payload.empty()) std::memcpy(envelope.data() + 12, payload.data(), payload.size());
  uint32_t returned = 0;
  return os::DeviceIoControl(h, os::IOCTL_MINIPORT_PROCESS_SERVICE_IRP, envelope.data(),
                             static_cast<uint32_t>(envelope.size()), out->data(), static_cast<uint32_t>(out->size()),
                             &returned, nullptr)
             ? 0
             : os::GetLastError();
}

struct Answer {
  uint64_t capacity;
  uint32_t number;
};

Answer query(os::Handle h, const std::string& nqn) {
  std::vector<uint8_t> q(384, 0), out(384, 0);
  std::memcpy(q.data() + 76, nqn.data(), nqn.size());
  EXPECT_EQ(request(h, kQuery, q, &out), 0u);
  Answer a;
  std::memcpy(&a.capacity, out.data() + 16, 8);
  std::memcpy(&a.number, out.data() + 24, 4);
  return a;
}

uint32_t internal_read(os::Handle h, uint32_t number) {
  std::vector<uint8_t> io(40, 0), out(512, 0);
  uint64_t length = 512;
  std::memcpy(io.data() + 4, &number, 4);
  std::memcpy(io.data() + 32, &length, 8);
  return request(h, kInternalIo, io, &out);
}

TEST(SimKernelDriverTest, PulledControllerIsGoneForTheDriverAndComesBackWithANewNumber) {
  sim::MachineBuilder b = sim::MachineBuilder::default_machine();
  b.add_nvme({.id = "nvme8", .bdf = "0000:99:00.0", .serial = "SN8", .subnqn = "nqn.t:a", .size_bytes = 128ull << 20,
              .driver = "jolvo"});
  sim::TestMachine machine(b);
  sim::clear_journals();
  os::Handle h = open_driver();
  ASSERT_NE(h, os::INVALID_HANDLE_VALUE);
  Answer before = query(h, "nqn.t:a");
  EXPECT_GT(before.capacity, 0u);
  EXPECT_EQ(internal_read(h, before.number), 0u);
  int free_before = sim::Machine::get().module<sim::KernelDriver>().free_drive_numbers();

  sim::storage_devices().pull("nvme8");
  EXPECT_EQ(query(h, "nqn.t:a").capacity, 0u);
  EXPECT_EQ(internal_read(h, before.number), os::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(sim::Machine::get().module<sim::KernelDriver>().free_drive_numbers(), free_before + 1);
  EXPECT_FALSE(sim::device_tree().find_by_interface(
      "\\\\?\\pci#ven_1e4b&dev_0001&subsys_00011e4b#nvme8#{2accfe60-c130-11d2-b082-00a0c91efb8b}"));

  sim::storage_devices().insert("nvme8");
  Answer after = query(h, "nqn.t:a");
  EXPECT_EQ(after.capacity, before.capacity);
  EXPECT_NE(after.number, before.number);
  EXPECT_EQ(internal_read(h, after.number), 0u);
  EXPECT_EQ(sim::journal("driver_events").lines(),
            (std::vector<std::string>{"event 1 nqn.t:a", "event 0 nqn.t:a"}));
  os::CloseHandle(h);
}

TEST(SimKernelDriverTest, JournalKeepsNoSecurityPayloadAndStaysBounded) {
  sim::TestMachine machine;
  sim::clear_journals();
  os::Handle h = open_driver();
  std::vector<uint8_t> send(16 + 64, 0xA5), out(16, 0);
  uint32_t length = 64;
  std::memcpy(send.data() + 8, &length, 4);
  request(h, kSecuritySend, send, &out);
  auto entries = sim::journal("kernel_driver").entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].what, "IOCTL_SECURITY_SEND");
  EXPECT_EQ(entries[0].bytes.size(), 24u);  // the envelope's and the command's headers, no data

  std::vector<uint8_t> version(64, 0);
  for (int i = 0; i < 5000; ++i) request(h, kVersion, {}, &version);
  EXPECT_EQ(sim::journal("kernel_driver").entries().size(), 4096u);
  EXPECT_EQ(sim::journal("kernel_driver").entries().front().what, "IOCTL_DRIVER_VERSION_GET");
  os::CloseHandle(h);
}

}  // namespace
