/*
 * Drives the simulated driver as a client would and checks the result from a second side: the
 * device tree, the journals, the module's status, or the drive's image file. Each test first sets
 * up a TestMachine, which must outlive the handles opened on it. A command is packed as raw bytes
 * into an envelope and sent through os::DeviceIoControl. Drive I/O is addressed by number, so
 * query() comes first to turn an NQN into the number that internal_io() puts in its request.
 */
#include "port/sim/kernel_driver.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // Each thread opens a handle of its own, so the eight creations meet inside the driver and not
  // on a shared handle.
  for (int i = 0; i < kDrives; ++i)
    threads.emplace_back([i] {
      os::Handle mine = open_driver();
      std::vector<uint8_t> vd(392, 0);
      // The second word is the thread's index, so no two requests carry the same pair.
      uint32_t ids[2] = {0, static_cast<uint32_t>(i)};
      std::memcpy(vd.data() + 16, ids, 8);
      std::string nqn = "nqn.test:vd" + std::to_string(i);
      // No terminator is copied: the zero-filled buffer already ends the name.
      std::memcpy(vd.data() + 68, nqn.data(), nqn.size());
      // EXPECT and not ASSERT: an ASSERT would return from the lambda before the handle is closed.
      EXPECT_EQ(send(mine, kVdCreate, vd), 0u);
      os::CloseHandle(mine);
    });
  for (auto& t : threads) t.join();

  std::set<int> numbers;
  int drives = 0;
  for (auto& n : sim::device_tree().nodes())
    if (n.extra.contains("disk") && n.extra["disk"].contains("vd_key")) {
      ++drives;
      // A number given twice collapses in the set: eight drives with one clash would leave drives
      // at 8 but numbers.size() at 7.
      numbers.insert(n.extra["disk"]["number"].get<int>());
    }
  EXPECT_EQ(drives, kDrives);
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kDrives));
  os::CloseHandle(h);
}

}  // namespace

namespace {

constexpr uint32_t kQuery = 0x42410, kInternalIo = 0x4246C, kSecuritySend = 0x42474, kVersion = 0x42460;

// Sends one command and returns 0 or the Windows error. The envelope is a 12-byte head (total
// size, command, payload length), the payload, and 4 zero bytes that the total counts too: a
// 384-byte payload gives a 400-byte envelope with the head {400, command, 384}. The size of `out`
// is the room offered for the reply, so callers size it beforehand; it must not be null.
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

// Asks for a drive by NQN. The name goes in at offset 76 of 384 bytes, so it must be no longer
// than 308. A drive that is gone is no error here: the request still succeeds and the capacity
// comes back as 0.
Answer query(os::Handle h, const std::string& nqn) {
  std::vector<uint8_t> q(384, 0), out(384, 0);
  std::memcpy(q.data() + 76, nqn.data(), nqn.size());
  EXPECT_EQ(request(h, kQuery, q, &out), 0u);
  Answer a;
  std::memcpy(&a.capacity, out.data() + 16, 8);
  std::memcpy(&a.number, out.data() + 24, 4);
  return a;
}

// A read (type 0) into `data` of as many bytes as it holds, or a write (type 1) of them.
uint32_t internal_io(os::Handle h, uint32_t number, uint32_t type, std::vector<uint8_t>& data, uint64_t offset = 0) {
  // Only a write carries its data behind the 40-byte header: writing 4096 bytes makes a 4136-byte
  // payload, reading them a 40-byte one, with the data arriving as the reply.
  std::vector<uint8_t> io(40 + (type == 1 ? data.size() : 0), 0), none;
  uint64_t length = data.size();
  std::memcpy(io.data() + 4, &number, 4);
  std::memcpy(io.data() + 8, &type, 4);
  std::memcpy(io.data() + 24, &offset, 8);
  std::memcpy(io.data() + 32, &length, 8);
  if (type == 1) std::memcpy(io.data() + 40, data.data(), data.size());
  return request(h, kInternalIo, io, type == 0 ? &data : &none);
}
uint32_t internal_io(os::Handle h, uint32_t number, uint32_t type, std::vector<uint8_t>&& data) {
  // `data` has a name here and so is an lvalue, which picks the overload above; this one does not
  // call itself.
  return internal_io(h, number, type, data);
}

// The bytes read are dropped: callers want only the error code, to learn whether the number still
// reaches a drive.
uint32_t internal_read(os::Handle h, uint32_t number) { return internal_io(h, number, 0, std::vector<uint8_t>(512)); }

// The default machine with one more controller, bound to our driver.
sim::MachineBuilder machine_with_nvme8(uint64_t size_bytes = 128ull << 20) {
  sim::MachineBuilder b = sim::MachineBuilder::default_machine();
  b.add_nvme({.id = "nvme8", .bdf = "0000:99:00.0", .serial = "SN8", .subnqn = "nqn.t:a", .size_bytes = size_bytes,
              .driver = "jolvo"});
  return b;
}

TEST(SimKernelDriverTest, PulledControllerIsGoneForTheDriverAndComesBackWithANewNumber) {
  sim::TestMachine machine(machine_with_nvme8());
  // The event journal is compared whole at the end, so entries from setting up the machine must go
  // first.
  sim::clear_journals();
  os::Handle h = open_driver();
  ASSERT_NE(h, os::INVALID_HANDLE_VALUE);
  Answer before = query(h, "nqn.t:a");
  EXPECT_GT(before.capacity, 0u);
  EXPECT_EQ(internal_read(h, before.number), 0u);
  int free_before = sim::Machine::get().module<sim::KernelDriver>().free_drive_numbers();

  sim::KernelDriver& driver = sim::Machine::get().module<sim::KernelDriver>();
  EXPECT_EQ(driver.control("status", {})["drive_numbers"]["nqn.t:a"], before.number);

  sim::storage_devices().pull("nvme8");
  EXPECT_EQ(query(h, "nqn.t:a").capacity, 0u);
  EXPECT_EQ(internal_read(h, before.number), os::ERROR_INVALID_PARAMETER);
  // The pull gives the number back to the free ones, yet the re-inserted drive must get a
  // different one: a number remembered from before the pull must not reach it.
  EXPECT_EQ(sim::Machine::get().module<sim::KernelDriver>().free_drive_numbers(), free_before + 1);
  EXPECT_FALSE(driver.control("status", {})["drive_numbers"].contains("nqn.t:a"));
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

// What requests by number found is kept between them: each change of the machine or its drives
// must still reach the next request, with no query in between.
TEST(SimKernelDriverTest, RequestsByNumberSeeEveryChangeOfTheController) {
  sim::TestMachine machine(machine_with_nvme8());
  os::Handle h = open_driver();
  ASSERT_NE(h, os::INVALID_HANDLE_VALUE);
  Answer a = query(h, "nqn.t:a");
  // This read comes before any change, so that the driver has something kept that could go stale.
  ASSERT_EQ(internal_read(h, a.number), 0u);
  ASSERT_EQ(internal_io(h, a.number, 1, std::vector<uint8_t>(4096, 0x5A)), 0u);
  // A drive write's data stays out of the journal: only the envelope's head and the request.
  EXPECT_EQ(sim::journal("kernel_driver").entries().back().bytes.size(), 12u + 40u);

  sim::storage_devices().pull("nvme8");
  EXPECT_EQ(internal_read(h, a.number), os::ERROR_INVALID_PARAMETER);
  sim::storage_devices().insert("nvme8");
  a = query(h, "nqn.t:a");
  ASSERT_EQ(internal_read(h, a.number), 0u);

  // The namespace shrinks under the drive: a read past its new end is refused.
  auto resize = [](uint64_t bytes) {
    // Machine::update runs the change twice, on the file's state and then on the one in memory, so
    // it must give the same result each time; setting a fixed size does.
    sim::Machine::get().update([bytes](sim::json& state) {
      for (auto& c : state["nvme"])
        if (c.value("id", "") == "nvme8") c["namespace"]["size_bytes"] = bytes;
    });
  };
  std::vector<uint8_t> sector(512);
  resize(1ull << 20);
  // With 1 MiB left, offset 1048576 is the first byte past the end. The same read works again once
  // the size is restored, without a new query.
  EXPECT_EQ(internal_io(h, a.number, 0, sector, 1ull << 20), os::ERROR_INVALID_PARAMETER);
  resize(128ull << 20);
  EXPECT_EQ(internal_io(h, a.number, 0, sector, 1ull << 20), 0u);

  // Nor is a drive handed back to the inbox driver still ours.
  sim::Machine::get().update([](sim::json& state) {
    for (auto& c : state["nvme"])
      if (c.value("id", "") == "nvme8") c["driver"] = "inbox";
  });
  EXPECT_EQ(internal_read(h, a.number), os::ERROR_INVALID_PARAMETER);
  os::CloseHandle(h);
}

// Drive writes land in the image file itself, where its other users read and write: across
// the image's mapped windows, and in a last part too short to be mapped.
TEST(SimKernelDriverTest, DriveWritesAndReadsMeetTheImageFileAtEveryPlace) {
  constexpr uint64_t kMiB = 1 << 20, kSize = 128 * kMiB + 12 * 1024;
  sim::TestMachine machine(machine_with_nvme8(kSize));
  const std::string image = machine.folder() + "/disks/nvme8.img";
  os::Handle h = open_driver();
  ASSERT_NE(h, os::INVALID_HANDLE_VALUE);
  const uint32_t number = query(h, "nqn.t:a").number;
  int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // In turn: the start, a range across the 1 MiB mark, a length that is no multiple of 512, the
  // tail, and the last 100 bytes, which end exactly at the image's end.
  const struct {
    uint64_t offset, length;
  } places[] = {{0, 4096}, {kMiB - 4096, 8192}, {64 * kMiB + 512, 3500}, {kSize - 8192, 8192}, {kSize - 100, 100}};
  uint8_t fill = 1;
  for (const auto& p : places) {
    std::vector<uint8_t> data(p.length);
    // Neighbouring bytes differ by 7, so data landing at a shifted offset shows up. `fill` moves
    // on by 3 per place because the last two places overlap: bytes left by the earlier one cannot
    // pass for the later one's.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(fill + i * 7);
    ASSERT_EQ(internal_io(h, number, 1, data, p.offset), 0u) << p.offset;
    std::vector<uint8_t> on_file(p.length);
    ASSERT_EQ(::pread(fd, on_file.data(), on_file.size(), static_cast<off_t>(p.offset)), static_cast<ssize_t>(p.length));
    EXPECT_EQ(on_file, data) << p.offset;
    // Written beside the driver: its next read and write of the place see it.
    std::vector<uint8_t> outside(p.length, static_cast<uint8_t>(fill + 100));
    ASSERT_EQ(::pwrite(fd, outside.data(), outside.size(), static_cast<off_t>(p.offset)), static_cast<ssize_t>(p.length));
    std::vector<uint8_t> read(p.length);
    ASSERT_EQ(internal_io(h, number, 0, read, p.offset), 0u);
    EXPECT_EQ(read, outside) << p.offset;
    fill += 3;
  }
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  // Writes up to the very end must not have made the image longer.
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kSize);
  std::vector<uint8_t> none;
  // Type 2 moves no data either way: just the header goes out, with length 0.
  EXPECT_EQ(internal_io(h, number, 2, none), 0u);
  ::close(fd);
  os::CloseHandle(h);
}

TEST(SimKernelDriverTest, JournalKeepsNoSecurityPayloadAndStaysBounded) {
  sim::TestMachine machine;
  sim::clear_journals();
  os::Handle h = open_driver();
  std::vector<uint8_t> send(16 + 64, 0xA5), out(16, 0);
  uint32_t length = 64;
  std::memcpy(send.data() + 8, &length, 4);
  // The result is ignored on purpose: what counts is what the journal kept of the request, whether
  // or not it succeeded.
  request(h, kSecuritySend, send, &out);
  auto entries = sim::journal("kernel_driver").entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].what, "IOCTL_SECURITY_SEND");
  EXPECT_EQ(entries[0].bytes.size(), 24u);  // the envelope's and the command's headers, no data

  std::vector<uint8_t> version(64, 0);
  for (int i = 0; i < 5000; ++i) request(h, kVersion, {}, &version);
  // 5001 requests were made and 4096 entries stay, so the oldest 905 are gone, the security send
  // among them.
  EXPECT_EQ(sim::journal("kernel_driver").entries().size(), 4096u);
  EXPECT_EQ(sim::journal("kernel_driver").entries().front().what, "IOCTL_DRIVER_VERSION_GET");
  os::CloseHandle(h);
}

TEST(SimKernelDriverTest, ThreadsCompletingPendingRequestsEndAsTheyFinish) {
  sim::TestMachine machine;
  sim::KernelDriver& driver = sim::Machine::get().module<sim::KernelDriver>();
  // Each request is now finished by another thread, with no delay.
  driver.set_hooks({.completion = [](uint32_t, std::span<const uint8_t>) {
    return sim::Completion{sim::Completion::pending, 0};
  }});
  os::Handle h = open_driver();
  os::Handle event = os::CreateEventW(true, false);
  // The envelope of request() written out by hand: total size 16, command 0x42460 (kVersion) in
  // little-endian order, payload length 0 and the 4 closing bytes.
  std::vector<uint8_t> envelope = {16, 0, 0, 0, 0x60, 0x24, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0}, out(64, 0);
  for (int i = 0; i < 40; ++i) {
    os::Overlapped ov;
    ov.hEvent = event;
    uint32_t returned = 0;
    EXPECT_FALSE(os::DeviceIoControl(h, os::IOCTL_MINIPORT_PROCESS_SERVICE_IRP, envelope.data(), 16, out.data(), 64,
                                     &returned, &ov));
    EXPECT_EQ(os::GetLastError(), os::ERROR_IO_PENDING);
    // Waiting here keeps `ov` alive until the request is done; it goes out of scope at the end of
    // each round.
    EXPECT_TRUE(os::GetOverlappedResult(h, &ov, &returned, true));
  }
  // Were finished threads kept, 40 requests would leave about 40 of them; a few may still be
  // ending when the status is taken.
  EXPECT_LE(driver.control("status", {})["pending"]["threads"].get<size_t>(), 3u);
  driver.set_hooks({});
  os::CloseHandle(event);
  os::CloseHandle(h);
}

}  // namespace
