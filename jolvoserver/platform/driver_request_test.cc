/*
 * Checks the driver channel against a simulated machine: the envelope's bytes, the ways a request
 * can complete, concurrent requests on one handle, the handle's lifetime and the search for the
 * driver's device. Each test builds its TestMachine before it opens a handle, then steers outcomes
 * with fault rules or completion hooks where it needs them. Results are read from return values,
 * captured log lines and the journal of what the driver received. Faults and journals are shared
 * between tests, so the fixture clears them first.
 */
#include "jolvoserver/platform/driver_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "jolvoserver/platform/driver_commands.h"
#include "jolvoserver/platform/pci_config.h"
#include "jolvoserver/platform/testing/log_capture.h"
#include "port/os/device.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"
#include "port/sim/handles.h"
#include "port/sim/journal.h"
#include "port/sim/kernel_driver.h"
#include "port/sim/pci_space.h"

namespace {

using sim::json;

// Bytes of the newest request in the driver's journal, so a test must look before it sends another
// one. Empty when nothing has been journalled since the last clear.
std::vector<uint8_t> last_envelope() {
  auto e = sim::journal("kernel_driver").entries();
  return e.empty() ? std::vector<uint8_t>{} : e.back().bytes;
}

class DriverRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::faults().clear();
    sim::clear_journals();
  }
  void TearDown() override { sim::faults().clear(); }
  sim::KernelDriver& driver() { return sim::Machine::get().module<sim::KernelDriver>(); }
  LogCapture log;
};

TEST_F(DriverRequestTest, EnvelopeFraming) {
  sim::TestMachine m{sim::MachineBuilder()};
  auto h = open_kernel_interface();
  ASSERT_TRUE(h);

  EXPECT_GT(ioctl_cpu_nr_get(h), 0);
  // Without input the envelope is just the 12-byte header and the 4 zero bytes at its end: total
  // 16, the command, input size 0.
  EXPECT_EQ(last_envelope(), (std::vector<uint8_t>{16, 0, 0, 0, 0x4C, 0x24, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  int id = ioctl_id_alloc(h);
  ASSERT_EQ(id, 0);
  ASSERT_EQ(ioctl_id_free(h, 7), -5);  // never handed out
  // The 4-byte ID starts at offset 12 and the total is 4 + 16 = 20. A request the driver refuses
  // is journalled too.
  EXPECT_EQ(last_envelope(), (std::vector<uint8_t>{20, 0, 0, 0, 0x20, 0x24, 0x04, 0, 4, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}));

  // DG 1, VD 2, resume flag set.
  ioctl_vd_resume(h, (uint64_t{1} << 32) | (1u << 16) | 2u);
  auto e = last_envelope();
  // An 8-byte input makes 8 + 16 = 24 bytes. Bytes 12 to 19 are the input, low byte first: VD in
  // the low 16 bits, DG in the next 16, the flag at bit 32.
  ASSERT_EQ(e.size(), 24u);
  EXPECT_EQ(std::vector<uint8_t>(e.begin() + 12, e.begin() + 20), (std::vector<uint8_t>{2, 0, 1, 0, 1, 0, 0, 0}));
}

TEST_F(DriverRequestTest, CompletionModes) {
  sim::TestMachine m{sim::MachineBuilder()};
  auto h = open_kernel_interface();
  ASSERT_TRUE(h);
  uint32_t n = 0;

  // The -77 in the error column is the value set before the call, so it shows that success leaves
  // *error alone. The debug line belongs to a failure that DeviceIoControl returns itself; one
  // found while waiting for a pending request sets *error without logging.
  struct Case {
    const char* name;
    sim::Completion::Mode mode;
    bool fail_at_issue;   // DeviceIoControl itself refuses
    bool fail_in_driver;  // the driver completes with an error
    bool ok;
    int error;
    bool debug_line;
  } cases[] = {
      {"sync success", sim::Completion::immediate, false, false, true, -77, false},
      {"sync failure", sim::Completion::immediate, true, false, false, 31, true},
      {"driver failure at once", sim::Completion::immediate, false, true, false, 1117, true},
      {"pending success", sim::Completion::pending, false, false, true, -77, false},
      {"pending failure", sim::Completion::pending, false, true, false, 1117, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture fresh;
    // Without this, the rule added for the case before would still apply.
    sim::faults().clear();
    driver().set_hooks({[mode = c.mode](uint32_t, std::span<const uint8_t>) {
      return sim::Completion{mode, 5};
    }});
    if (c.fail_at_issue) sim::faults().add({.fn = "DeviceIoControl", .error = 31});
    if (c.fail_in_driver) sim::faults().add({.fn = "KernelDriver", .error = 1117});
    int error = -77;
    bool ok = driver_ioctl(h->native_handle(), IOCTL_CPU_NR_GET, nullptr, 0, &n, sizeof n, &error);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(fresh.has("debug DeviceIoControl() err=" + std::to_string(c.error)), c.debug_line);
    if (c.ok) {
      EXPECT_EQ(fresh.lines().size(), 0u);
    }
  }
  // TearDown clears faults but not hooks, so the test removes its own.
  driver().set_hooks({});
}

TEST_F(DriverRequestTest, ManyThreadsOnOneHandleCompletedOutOfOrder) {
  sim::TestMachine m{sim::MachineBuilder()};
  auto h = open_kernel_interface();
  ASSERT_TRUE(h);
  constexpr int kThreads = 16;
  auto& pci = sim::Machine::get().module<sim::PciSpace>();
  // Device 0x100 + i holds 0xA0000000 + i at offset 0x40. The values all differ, so a reply that
  // lands in another request's buffer shows up as a wrong read.
  for (int i = 0; i < kThreads; ++i) {
    pci.define(0x100 + i);
    pci.write(0x100 + i, 0x40, 4, 0xA0000000u + i);
  }
  // A held request stays unfinished until complete_held, which lets all 16 be outstanding on the
  // handle at once.
  driver().set_hooks({[](uint32_t, std::span<const uint8_t>) { return sim::Completion{sim::Completion::held}; }});
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      PciDevice dev{static_cast<uint64_t>(0x100 + i), h};
      if (dev.read32(0x40) == 0xA0000000u + i) ++right;
    });
  ASSERT_TRUE(driver().wait_held(kThreads, 10000));
  EXPECT_EQ(right.load(), 0);  // nobody is answered before the driver completes
  // Newest first, then alternating ends: no reply may reach another request's buffer.
  for (int left = kThreads; left > 0; --left) driver().complete_held(left % 2 ? left - 1 : 0);
  // The threads use h and the counter by reference, so they must end before the final count is
  // read and before the locals go.
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), kThreads);
  driver().set_hooks({});
}

TEST_F(DriverRequestTest, HandleIsClosedOnceWithTheLastReference) {
  sim::TestMachine m{sim::MachineBuilder()};
  size_t before = sim::open_handle_count();
  auto h = open_kernel_interface();
  ASSERT_TRUE(h);
  // A plain copy of the value does not keep the handle open, so it can still be looked up after
  // both shared pointers are gone.
  const os::Handle native = h->native_handle();
  auto copy = h;
  EXPECT_EQ(sim::open_handle_count(), before + 1);
  h.reset();
  EXPECT_EQ(sim::open_handle_count(), before + 1);
  EXPECT_TRUE(sim::find_handle(native));  // still usable through the copy
  copy.reset();
  EXPECT_EQ(sim::open_handle_count(), before);
  EXPECT_FALSE(sim::find_handle(native));
}

// One device node with a single storageport interface. The driver search compares the description,
// skips the interface unless it is active, and opens the path.
json storage_port_node(const std::string& id, const std::string& description, const std::string& path,
                       bool active) {
  return {{"instance_id", id},
          {"properties", {{"DeviceDesc", description}}},
          {"interfaces", {{{"class", "storageport"}, {"path", path}, {"active", active}}}}};
}

TEST_F(DriverRequestTest, OpenKernelInterfaceOverDeviceTrees) {
  const std::string driver_path = sim::KernelDriver::kInterfacePath;
  const std::string other_path = "\\\\?\\pci#ven_1e4b&dev_1202#4&1&0#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
  const std::string second_path = "\\\\?\\root#scsiadapter#0001#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
  // A fault rule for "none" names no call the search makes, so nothing fails in those cases. The
  // case where the first active match wins also shows that a failed open ends the search: the
  // driver's own node is present, yet the result is error 2.
  struct Case {
    const char* name;
    bool driver_present;
    json extra_nodes;
    sim::FaultRule fault;
    uint32_t open_error;
    bool opened;
    std::vector<std::string> lines;  // must all be logged
  } cases[] = {
      {"driver only", true, json::array(), {.fn = "none"}, 0, true, {"debug found path: " + driver_path}},
      {"no product device", false, json::array({storage_port_node("PCI\\NVME0", "Standard NVM Express Controller", other_path, true)}),
       {.fn = "none"}, 0, false, {"error No jolvo kernel devif found...."}},
      {"description in lower case", false,
       json::array({storage_port_node("ROOT\\X\\0", "jolvo virtual nvme controller", driver_path, true)}), {.fn = "none"}, 0,
       true, {"debug found path: " + driver_path}},
      {"inactive one first", true,
       json::array({storage_port_node("ROOT\\X\\1", "Jolvo Virtual NVMe Controller", second_path, false)}), {.fn = "none"},
       0, true, {"debug Skip inactive interface", "debug found path: " + driver_path}},
      {"first active match wins", true,
       json::array({storage_port_node("ROOT\\X\\1", "Jolvo Virtual NVMe Controller", second_path, true)}), {.fn = "none"},
       0, false, {"debug found path: " + second_path, "error Failed to CreateFile: 2"}},
      {"interfaces cannot be listed", true, json::array(), {.fn = "SetupDiEnumDeviceInterfaces"}, 0, false,
       {"error SetupDiEnumDeviceInterfaces failed", "error No jolvo kernel devif found...."}},
      {"detail cannot be read", true, json::array(), {.fn = "SetupDiGetDeviceInterfaceDetailW"}, 0, false,
       {"debug SetupDiGetDeviceInterfaceDetail failed", "error No jolvo kernel devif found...."}},
      {"open refused", true, json::array(), {.fn = "none"}, 5, false, {"error Failed to CreateFile: 5"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::MachineBuilder b;
    b.state()["driver"]["present"] = c.driver_present;
    b.state()["driver"]["open_error"] = c.open_error;
    b.state()["device_tree"]["nodes"] = c.extra_nodes;
    sim::TestMachine m{b};
    sim::faults().clear();
    sim::faults().add(c.fault);
    // Opened anew for each case, so that a line logged by an earlier case cannot satisfy this one.
    LogCapture fresh;
    auto h = open_kernel_interface();
    EXPECT_EQ(static_cast<bool>(h), c.opened);
    for (auto& l : c.lines) EXPECT_TRUE(fresh.has(l)) << l;
  }
}

TEST_F(DriverRequestTest, OpenDeviceHandle) {
  sim::TestMachine m{sim::MachineBuilder()};
  // host_path gives the real file behind the simulated Windows path. Only this one is created, so
  // the other open fails with 2, file not found.
  std::ofstream(m.host_path("C:\\Windows\\Temp\\dev.bin")) << "x";
  EXPECT_TRUE(open_device_handle("C:\\Windows\\Temp\\dev.bin"));
  EXPECT_FALSE(open_device_handle("C:\\Windows\\Temp\\missing.bin"));
  EXPECT_TRUE(log.has("error Failed to CreateFile() C:\\Windows\\Temp\\missing.bin: 2"));
}

}  // namespace
