/*
 * These tests drive the command wrappers against a simulated kernel driver and check the bytes
 * sent, the replies read back, the return codes and the log lines. Requests are inspected through
 * the journal named kernel_driver. Failures are injected with sim::faults(), and unusual replies
 * with hooks on the driver. Both stay in force until cleared or replaced, so a test that adds one
 * has to think of the calls that follow it.
 */
#include "jolvoserver/platform/driver_commands.h"

#include <gtest/gtest.h>

#include <cstring>

#include "jolvoserver/platform/testing/log_capture.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"
#include "port/sim/journal.h"
#include "port/sim/kernel_driver.h"

namespace {

using sim::json;

// Drops 12 bytes before and 4 bytes after the payload of the newest journal entry, so a 223-byte
// record comes from a 239-byte entry. The entry must hold at least 16 bytes. An empty journal
// gives an empty vector, and a later command makes the result stale.
std::vector<uint8_t> last_payload() {
  auto e = sim::journal("kernel_driver").entries();
  if (e.empty()) return {};
  auto& b = e.back().bytes;
  return std::vector<uint8_t>(b.begin() + 12, b.end() - 4);
}

class DriverCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Faults and journals are reached through global functions, so leftovers from an earlier test
    // are cleared before the machine exists.
    sim::faults().clear();
    sim::clear_journals();
    sim::MachineBuilder b;
    // The four counters all differ, so two swapped fields in TestInfoRecord would fail the
    // read-back test.
    b.state()["driver"]["test_counters"] = {
        {"total_gpu_request", 5}, {"inflight_gpu_request", 1}, {"total_cpu_request", 7}, {"inflight_cpu_request", 2}};
    machine_ = std::make_unique<sim::TestMachine>(b);
    h_ = open_kernel_interface();
    // A fatal failure here keeps the test body from running with a null handle.
    ASSERT_TRUE(h_);
  }
  void TearDown() override {
    sim::faults().clear();
    // The handle is released first, while the machine it was opened on still exists.
    h_.reset();
    machine_.reset();
  }
  sim::KernelDriver& driver() { return sim::Machine::get().module<sim::KernelDriver>(); }

  LogCapture log_;
  std::unique_ptr<sim::TestMachine> machine_;
  JolvoHandlePtr h_;
};

// The expected codes are written out instead of computed, so an error in jolvo_ioctl_code shows
// too. For example, 0x900 * 4 + 0x40000 = 0x42400. A new command is checked only once it has a row
// here.
TEST_F(DriverCommandsTest, CommandCodes) {
  std::pair<uint32_t, uint32_t> codes[] = {
      {IOCTL_DMA_POOL_GET, 0x42400},      {IOCTL_MAP_ADDR, 0x42404},       {IOCTL_UNMAP_ADDR, 0x42408},
      {IOCTL_PREALLOC_MEM_GET, 0x4240C},  {IOCTL_PCI_NVME_QUERY, 0x42410}, {IOCTL_PCI_NVME_DEALLOC, 0x42414},
      {IOCTL_PCI_NVME_RESET, 0x42418},    {IOCTL_ID_ALLOC, 0x4241C},       {IOCTL_ID_FREE, 0x42420},
      {IOCTL_BLK_CREATE, 0x42424},        {IOCTL_BLK_DESTROY, 0x42428},    {IOCTL_BLK_RESET, 0x4242C},
      {IOCTL_DG_CREATE, 0x42430},         {IOCTL_DG_DESTROY, 0x42434},     {IOCTL_VD_CREATE, 0x42438},
      {IOCTL_VD_DESTROY, 0x4243C},        {IOCTL_VD_RESUME, 0x42444},      {IOCTL_CPU_NR_GET, 0x4244C},
      {IOCTL_DG_RESET, 0x42454},          {IOCTL_DBLFW_SETUP, 0x42458},    {IOCTL_DBLFW_CLEAR, 0x4245C},
      {IOCTL_DRIVER_VERSION_GET, 0x42460}, {IOCTL_FORCEKMEM_SET, 0x42464}, {IOCTL_PCI_INTERNAL_IO, 0x4246C},
      {IOCTL_SECURITY_SEND, 0x42474},     {IOCTL_SECURITY_RECV, 0x42478},  {IOCTL_PD_REPLACE, 0x4247C},
      {IOCTL_PCI_NVME_CTRLER_DISABLE, 0x42480}, {IOCTL_DG_RESUME, 0x42484}, {IOCTL_GET_TEST_INFO, 0x42488},
      {IOCTL_PCI_CONFIG_READ, 0x4344C},   {IOCTL_PCI_CONFIG_WRITE, 0x43450},
  };
  for (auto [ours, expected] : codes) EXPECT_EQ(ours, expected);
}

TEST_F(DriverCommandsTest, SmallRecords) {
  std::string long_text(300, 'q');
  // Index 222 is the last byte that fits a 223-byte field, so a copy that stops one byte early
  // loses the Z and fails.
  long_text[222] = 'Z';
  ASSERT_EQ(ioctl_forcekmem_set(h_, long_text), 0);
  auto p = last_payload();
  ASSERT_EQ(p.size(), 223u);
  EXPECT_EQ(std::string(p.begin(), p.end()), long_text.substr(0, 223));

  ASSERT_EQ(ioctl_forcekmem_set(h_, "nqn.short"), 0);
  p = last_payload();
  ASSERT_EQ(p.size(), 223u);
  EXPECT_EQ(std::string(p.begin(), p.begin() + 9), "nqn.short");
  // The padding must be zeros, with nothing left from the longer name sent just before.
  EXPECT_TRUE(std::all_of(p.begin() + 9, p.end(), [](uint8_t b) { return b == 0; }));

  ASSERT_EQ(ioctl_pd_replace(h_, long_text, 3), 0);
  p = last_payload();
  ASSERT_EQ(p.size(), 228u);
  EXPECT_EQ(std::string(p.begin(), p.begin() + 223), long_text.substr(0, 223));
  // The replace record keeps the same 223 bytes but must end its 224-byte field with a zero, which
  // moves the group ID to offset 224.
  EXPECT_EQ(p[223], 0);
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 224, p.end()), (std::vector<uint8_t>{3, 0, 0, 0}));
  EXPECT_EQ(driver().replaced_dg(long_text.substr(0, 223)), 3u);

  ASSERT_EQ(ioctl_pci_nvme_reset(h_, -1, 9), -5);  // no such drive; the record is still the one sent
  EXPECT_EQ(last_payload(), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 9, 0, 0, 0}));

  // The forwarding setup needs a drive number the driver knows, so one is allocated first. The
  // expected bytes below hold its low byte only, which is enough while the ID is below 256.
  int id = ioctl_id_alloc(h_);
  ASSERT_GE(id, 0);
  DblfwSetupRecord setup{static_cast<uint32_t>(id), 8, 2};
  ASSERT_EQ(ioctl_dblfw_setup(h_, &setup), 0);
  EXPECT_EQ(last_payload(), (std::vector<uint8_t>{static_cast<uint8_t>(id), 0, 0, 0, 8, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_TRUE(driver().forwarding_set(id));
  ASSERT_EQ(ioctl_dblfw_clear(h_, id), 0);
  EXPECT_FALSE(driver().forwarding_set(id));
}

TEST_F(DriverCommandsTest, RepliesReadBack) {
  TestInfoRecord counters{};
  ASSERT_EQ(ioctl_get_test_info(h_, &counters), 0);
  EXPECT_EQ(counters.total_gpu_request, 5u);
  EXPECT_EQ(counters.inflight_gpu_request, 1u);
  EXPECT_EQ(counters.total_cpu_request, 7u);
  EXPECT_EQ(counters.inflight_cpu_request, 2u);

  // The old text shows that a successful call replaces the string and does not append to it.
  std::string version = "old";
  ASSERT_EQ(ioctl_driver_version_get(h_, version), 0);
  EXPECT_EQ(version, "1.4.0.2611");

  // A driver that fills all 64 bytes without a zero byte.
  driver().set_hooks({nullptr, [](uint32_t, std::span<const uint8_t>, std::vector<uint8_t>& reply) {
                        std::fill(reply.begin(), reply.end(), 'v');
                      }});
  ASSERT_EQ(ioctl_driver_version_get(h_, version), 0);
  // Exactly 64 characters prove that the scan stops at the end of the buffer when no zero byte is
  // found.
  EXPECT_EQ(version, std::string(64, 'v'));

  // A driver that reports success and writes nothing: the all-ones prefill shows.
  driver().set_hooks({nullptr, [](uint32_t, std::span<const uint8_t>, std::vector<uint8_t>& reply) { reply.clear(); }});
  EXPECT_EQ(ioctl_id_alloc(h_), -1);
  // The hook is removed first, so that the failure below comes from the injected fault alone.
  driver().set_hooks({});

  // The matcher limits the fault to one command code, and the error number 31 must reappear in the
  // log line.
  sim::faults().add({.fn = "KernelDriver", .match = [](const sim::CallInfo& c) { return c.code == IOCTL_DRIVER_VERSION_GET; },
                     .error = 31});
  version = "kept";
  EXPECT_EQ(ioctl_driver_version_get(h_, version), -5);
  EXPECT_EQ(version, "kept");
  EXPECT_TRUE(log_.has("error IOCTL_DRIVER_VERSION_GET with error 31"));
}

// Each case names the command to fail, the call to make, and the result and log line expected. Two
// wrappers return no status: for the mapping, the lambda turns a null pointer into -1; for the
// unmapping it returns 0, so only the log line shows the failure.
TEST_F(DriverCommandsTest, FailureLines) {
  struct Case {
    uint32_t code;
    std::function<int()> call;
    int result;
    std::string line;
  } cases[] = {
      {IOCTL_BLK_DESTROY, [&] { return ioctl_blk_destroy(h_, 1); }, -5, "error IOCTL_BLK_DESTROY with error 1117"},
      {IOCTL_DMA_POOL_GET, [&] { std::vector<uint8_t> b(kDmaPoolRecordSize); return ioctl_dma_pool_get(h_, b.data()); },
       -5, "error Failed to get DMA pool, error = 1117"},
      {IOCTL_PREALLOC_MEM_GET,
       [&] { std::vector<uint8_t> b(kPreallocTableSize); return ioctl_prealloc_mem_get(h_, b.data()); }, -5,
       "error Failed to get prealloc memory, error = 1117"},
      {IOCTL_ID_ALLOC, [&] { return ioctl_id_alloc(h_); }, -5, "error Failed to alloc ID, error = 1117"},
      {IOCTL_ID_FREE, [&] { return ioctl_id_free(h_, 0); }, -5, "error Failed to free ID, error = 1117"},
      {IOCTL_CPU_NR_GET, [&] { return ioctl_cpu_nr_get(h_); }, -5, "error Failed to get cpu nr, 1117"},
      {IOCTL_MAP_ADDR, [&] { return ioctl_map_addr(h_, 0x1000, 4096) == nullptr ? -1 : 0; }, -1,
       "error Failed to map address, error = 1117"},
      {IOCTL_UNMAP_ADDR, [&] { ioctl_unmap_addr(h_, 1, 2, 3); return 0; }, 0, "error Failed to unmap address, error = 1117"},
      {IOCTL_VD_CREATE, [&] { std::vector<uint8_t> b(kVdCreateRecordSize); return ioctl_vd_create(h_, b.data()); }, -5,
       "error IOCTL_VD_CREATE with error 1117"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Without this, the faults of earlier cases would pile up from one pass to the next.
    sim::faults().clear();
    sim::faults().add({.fn = "KernelDriver", .match = [code = c.code](const sim::CallInfo& i) { return i.code == code; },
                       .error = 1117});
    // A capture made for each case keeps the check to the lines logged by this call.
    LogCapture fresh;
    EXPECT_EQ(c.call(), c.result);
    EXPECT_TRUE(fresh.has(c.line));
  }
}

TEST_F(DriverCommandsTest, QueryResults) {
  LogCapture log;
  uint8_t record[kPciNvmeQueryRecordSize] = {};
  std::strcpy(reinterpret_cast<char*>(record + 76), "nqn.2014-08.org.example:unknown");
  // The request itself succeeds, but the reply has zero sectors. The wrapper reports that as -12
  // and must log nothing.
  EXPECT_EQ(ioctl_pci_nvme_query(h_, record), -12);
  EXPECT_TRUE(log.lines().empty());

  // A failed query whose NQN runs to the end of the record: the line stops there.
  std::memset(record + 76, 'n', kPciNvmeQueryRecordSize - 76);
  sim::faults().add({.fn = "KernelDriver", .error = 21});
  EXPECT_EQ(ioctl_pci_nvme_query(h_, record), -5);
  EXPECT_TRUE(log.has("error Failed to query pci-nvme " + std::string(kPciNvmeQueryRecordSize - 76, 'n') +
                       ", error = 21"));
}

// The -2 comes from the name lookup and must reach the caller unchanged, not as kErrIo. The log
// must show the whole path, which works only because the wrapper clears the path's first byte
// after this failure branch.
TEST_F(DriverCommandsTest, BlkCreateWithoutPdoNameSendsNothing) {
  uint8_t record[kBlkCreateRecordSize] = {};
  std::strcpy(reinterpret_cast<char*>(record + 8), "\\\\?\\scsi#disk&ven_none#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  EXPECT_EQ(ioctl_blk_create(h_, record), -2);
  EXPECT_TRUE(log_.has("error Failed to get PDO name of \\\\?\\scsi#disk&ven_none#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"));
  // The empty journal proves that no command went out. The check also relies on opening the handle
  // in SetUp leaving no entry, since the journals are cleared before that.
  EXPECT_TRUE(sim::journal("kernel_driver").entries().empty());
}

}  // namespace
