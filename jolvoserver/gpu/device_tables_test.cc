/*
 * Tests for the queue-pair descriptors, the plausibility check on DMA pool records and the upload
 * of the device tables, run against a simulated GPU. Expected bytes are built by hand, then
 * compared with what the code left in host memory or in the simulated device symbols. The upload
 * tests share a fixture that lays out two nodes' pools and their address tables, so a test changes
 * one thing and uploads. Failures are injected as fault rules, and the simulator's allocation
 * count shows whether anything was left behind.
 */
#include "jolvoserver/gpu/device_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "jolvoserver/gpu/testing/log_capture.h"
#include "port/gpu/runtime.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"
#include "port/sim/gpu.h"

namespace {

// Writes the low width bytes of v at off, least significant first, so 0xE000 with width 8 becomes
// 00 E0 followed by six zero bytes. The caller must have sized b, since the index is not checked.
void put(std::vector<uint8_t>& b, size_t off, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The descriptor starts as all 0xFF and so does the expected image, so a byte that
// init_qp_descriptor doesn't write must still read 0xFF. That pins the field offsets as well as
// the values: byte 98 and bytes 100 to 127 have to stay untouched.
TEST(InitQpDescriptorTest, GoldenBytesAndZeroedQueues) {
  std::vector<uint8_t> sq(65536, 0xAA), cq(16384, 0xAA);
  MappingRecord doorbell{0x7000'0000, 0x1000'0000'0000, 0xD000};
  MappingRecord sqr{reinterpret_cast<uint64_t>(sq.data()), 0x2000'0000'0000, 0xE000};
  MappingRecord cqr{reinterpret_cast<uint64_t>(cq.data()), 0x3000'0000'0000, 0xF000};
  for (int kind : {kPdQueueKind, kDgQueueKind}) {
    SCOPED_TRACE(kind);
    std::fill(sq.begin(), sq.end(), 0xAA);
    std::fill(cq.begin(), cq.end(), 0xAA);
    NvmeQueuePair e;
    std::memset(&e, 0xFF, sizeof e);
    init_qp_descriptor(e, 1, 4, doorbell, sqr, cqr, kind);
    std::vector<uint8_t> want(128, 0xFF);
    put(want, 0, 0xE000, 8);
    // With queue 1 and a stride of 4, the submission doorbell is at 2 * 1 * 4 = 8 and the
    // completion doorbell at (2 * 1 + 1) * 4 = 12, counted from both the device and the host base.
    put(want, 8, 0x1000'0000'0000 + 8, 8);  // queue 1's SQ tail doorbell
    put(want, 16, 0x7000'0000 + 8, 8);
    put(want, 24, 0, 4);
    put(want, 28, 0, 4);
    put(want, 32, 0xF000, 8);
    put(want, 40, 0x1000'0000'0000 + 12, 8);  // and its CQ head doorbell
    put(want, 48, 0x7000'0000 + 12, 8);
    put(want, 56, 0, 4);
    put(want, 60, 0, 4);
    put(want, 64, 0x2000'0000'0000, 8);
    put(want, 72, sqr.host, 8);
    put(want, 80, 0x3000'0000'0000, 8);
    put(want, 88, cqr.host, 8);
    put(want, 96, 1, 2);
    want[99] = 1;
    std::vector<uint8_t> got(128);
    std::memcpy(got.data(), &e, 128);
    EXPECT_EQ(got, want);
    // A PD queue clears just the first half of these DG-sized buffers. The rest must keep its 0xAA
    // fill, so clearing too much for a PD queue fails here as surely as clearing too little.
    size_t sq_zero = kind == kPdQueueKind ? 32768 : 65536, cq_zero = kind == kPdQueueKind ? 8192 : 16384;
    EXPECT_EQ(std::count(sq.begin(), sq.end(), 0), static_cast<long>(sq_zero));
    EXPECT_EQ(std::count(cq.begin(), cq.end(), 0), static_cast<long>(cq_zero));
  }
  // Large strides and queue ids multiply in 32 bits.
  NvmeQueuePair e{};
  // Queue 65 with stride 0x1000 puts the doorbells at 130 * 4096 = 532480 and 131 * 4096 = 536576,
  // both too large for 16 bits.
  init_qp_descriptor(e, 65, 0x1000, doorbell, sqr, cqr, kPdQueueKind);
  EXPECT_EQ(e.sq_doorbell_host, doorbell.host + 2 * 65 * 0x1000);
  EXPECT_EQ(e.cq_doorbell_device, doorbell.device + 131 * 0x1000);
  // PD queue ids start at 1 and each PD takes 65 entries, so (3, 1) is 3 * 65 + 0 = 195. DG
  // entries follow the 2080 PD ones, 128 to a DG: (1, 128) is 2080 + 128 + 127.
  EXPECT_EQ(pd_qp_index(3, 1), 195);
  EXPECT_EQ(dg_qp_index(1, 128), 2080 + 255);
}

// The good record sits on the limits: node id 127 is the highest allowed, and a table start equal
// to the page count (10 of 10) is still accepted. Each bad record then breaks one limit, starting
// again from the good one.
TEST(DmaPoolRecordTest, ImplausibleRecordsAreRefused) {
  DmaPoolRecord r{};
  r.node_count = 2;
  r.node_ids[1] = 127;
  r.kern_pages = 10, r.kern_table_start = 10, r.gpu_pages = 4, r.gpu_table_start = 1;
  EXPECT_TRUE(dma_pool_record_valid(r));
  auto bad = r;
  bad.node_count = 129;
  EXPECT_FALSE(dma_pool_record_valid(bad));
  bad = r, bad.node_ids[1] = 128;
  EXPECT_FALSE(dma_pool_record_valid(bad));
  bad = r, bad.kern_table_start = 11;
  EXPECT_FALSE(dma_pool_record_valid(bad));
  bad = r, bad.gpu_table_start = 5;
  EXPECT_FALSE(dma_pool_record_valid(bad));
}

// Two nodes with sparse ids, each pool's address table in host memory at a driver address.
class UploadTest : public ::testing::Test {
 protected:
  // Declared before device_tables, so it is destroyed after it.
  sim::TestMachine machine;
  DmaPoolRecord pool{};
  // -1 marks an offset that isn't set. SetUp fills in just the host offsets, at 128 + n for Kern
  // and 384 + n for GPU.
  std::vector<int64_t> offs = std::vector<int64_t>(kAddrOffsCount, -1);
  std::vector<uint8_t> tables[4];
  uint64_t bar1[6] = {};
  std::unique_ptr<DeviceTables> device_tables = std::make_unique<DeviceTables>();

  void SetUp() override {
    sim::faults().clear();
    ASSERT_EQ(gpu::set_device(0), gpu::Success);
    pool.node_count = 2;
    pool.node_ids[0] = 0;
    pool.node_ids[1] = 2;
    pool.kern_pages = 10, pool.kern_table_start = 8;  // 2-page tables
    pool.gpu_pages = 6, pool.gpu_table_start = 5;     // 1-page tables
    int t = 0;
    for (int n : {0, 2}) {
      for (bool kern : {true, false}) {
        auto& buf = tables[t];
        buf.assign((kern ? 2 : 1) * 4096, 0);
        // The table number shifts the byte pattern, so a table copied to the wrong node or kind
        // doesn't compare equal.
        for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 7 + t);
        uint64_t driver = 0xC000'0000 + 0x100000ull * t;
        (kern ? pool.kern_table : pool.gpu_table)[n] = driver;
        (kern ? pool.kern_pool : pool.gpu_pool)[n] = driver - (kern ? 8 : 5) * 4096ull;  // table at its start page
        // Adding this offset to a driver address gives the host address. The GPU table of node 2
        // (t = 3) has driver address 0xC0300000 and its pool starts five pages lower, at
        // 0xC02FB000.
        offs[(kern ? 128 : 384) + n] = static_cast<int64_t>(reinterpret_cast<uint64_t>(buf.data()) - driver);
        ++t;
      }
    }
  }
  // Faults go first so that a rule left by a test can't interfere with the freeing.
  void TearDown() override {
    sim::faults().clear();
    device_tables->free_device_tables();
  }
};

TEST_F(UploadTest, CopiesEveryTableAndLaunchesThePostUploadInit) {
  ASSERT_EQ(device_tables->upload_device_tables(pool, offs.data(), bar1), 0);
  auto dp = sim::gpusim::symbol_bytes(gpu::Symbol::dma_pool);
  EXPECT_EQ(std::memcmp(dp.data(), &pool, sizeof pool), 0);
  auto ao = sim::gpusim::symbol_bytes(gpu::Symbol::addr_offs);
  EXPECT_EQ(std::memcmp(ao.data(), offs.data(), 4096), 0);
  auto qps = sim::gpusim::symbol_bytes(gpu::Symbol::nvme_qps);
  EXPECT_EQ(std::memcmp(qps.data(), device_tables->nvme_qps(), qps.size()), 0);
  EXPECT_EQ(qps, std::vector<uint8_t>(qps.size(), 0xFF)) << "a new table has every entry free";

  auto kern = sim::gpusim::symbol_bytes(gpu::Symbol::kern_paddr_tbls);
  auto gpup = sim::gpusim::symbol_bytes(gpu::Symbol::gpu_paddr_tbls);
  uint64_t kp[128], gp[128];
  std::memcpy(kp, kern.data(), 1024);
  std::memcpy(gp, gpup.data(), 1024);
  // Node 1 isn't listed, so its slots hold null pointers.
  EXPECT_EQ(kp[1], 0u);
  EXPECT_EQ(gp[1], 0u);
  int t = 0;
  for (int n : {0, 2}) {
    // Kern before GPU for each node is the order SetUp numbered the tables in, which keeps t in
    // step.
    for (uint64_t dev : {kp[n], gp[n]}) {
      ASSERT_NE(dev, 0u);
      std::vector<uint8_t> copy(tables[t].size());
      ASSERT_TRUE(sim::gpusim::read_device(dev, copy.data(), copy.size()));
      EXPECT_EQ(copy, tables[t]);
      ++t;
    }
  }
  EXPECT_EQ(sim::gpusim::counters().allocations, 4);
  for (auto s : {gpu::Symbol::bar1_paddr_base, gpu::Symbol::bar1_gaddr_pdp2p})
    EXPECT_EQ(sim::gpusim::symbol_bytes(s), std::vector<uint8_t>(8, 0));
  auto l = sim::gpusim::launches();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].kernel, gpu::Kernel::gpu_post_upload_init);
  EXPECT_EQ(l[0].grid.x, 4u);
  EXPECT_EQ(l[0].block.x, 512u);
  EXPECT_EQ(l[0].stream, 0);
  device_tables->free_device_tables();
  EXPECT_EQ(sim::gpusim::counters().allocations, 0);
  EXPECT_EQ(device_tables->device_table_pointer(0), 0u);
}

// Copying node 0 again would make six allocations instead of four.
TEST_F(UploadTest, ANodeListedTwiceGetsOneCopyOfItsTables) {
  pool.node_count = 3;
  pool.node_ids[2] = 0;
  ASSERT_EQ(device_tables->upload_device_tables(pool, offs.data(), bar1), 0);
  EXPECT_EQ(sim::gpusim::counters().allocations, 4);
  device_tables->free_device_tables();
  EXPECT_EQ(sim::gpusim::counters().allocations, 0);
}

TEST_F(UploadTest, NoNodesStillLaunches) {
  pool.node_count = 0;
  ASSERT_EQ(device_tables->upload_device_tables(pool, offs.data(), bar1), 0);
  EXPECT_EQ(sim::gpusim::symbol_bytes(gpu::Symbol::kern_paddr_tbls), std::vector<uint8_t>(1024, 0));
  EXPECT_EQ(sim::gpusim::launches().size(), 1u);
}

// One DeviceTables object goes through the whole list, so a failed upload must also leave it fit
// for another attempt.
TEST_F(UploadTest, FailuresLeaveNoPerNodeTable) {
  struct Case {
    sim::FaultRule fault;
    int rc;
    const char* message;
  };
  auto path = [](const char* p) {
    return [s = std::string(p)](const sim::CallInfo& c) { return c.path == s; };
  };
  // A failed allocation gives -12 and a failed copy -5. The third malloc and the second
  // memcpy_htod fail midway, when earlier tables have to be given back. A null message means the
  // log isn't checked.
  const Case cases[] = {
      {{.fn = "gpu::memcpy_to_symbol", .match = path("dma_pool")}, -5, "Unable to copy JOLVO_DMA_Pool to device memory"},
      {{.fn = "gpu::memcpy_to_symbol", .match = path("nvme_qps")}, -5, "Unable to copy nvme_qps to device memory"},
      {{.fn = "gpu::malloc", .nth = 3}, -12, nullptr},
      {{.fn = "gpu::memcpy_htod", .nth = 2}, -5, nullptr},
      {{.fn = "gpu::memcpy_to_symbol", .match = path("kern_paddr_tbls")}, -5, "Unable to copy kern_apddr_tbls to device memory"},
      {{.fn = "gpu::memcpy_to_symbol", .match = path("bar1_page_nr")}, -5, "Unable to copy bar1_pgnr to device memory"},
  };
  for (const auto& c : cases) {
    sim::faults().clear();
    sim::faults().add(c.fault);
    LogCapture log;
    EXPECT_EQ(device_tables->upload_device_tables(pool, offs.data(), bar1), c.rc);
    if (c.message) {
      EXPECT_TRUE(log.has(c.message)) << log.text();
    }
    EXPECT_EQ(sim::gpusim::counters().allocations, 0);
  }
}

TEST_F(UploadTest, ATableOutsideItsPoolIsNotCopied) {
  struct Case {
    const char* name;
    std::function<void(DmaPoolRecord&)> change;
  };
  // The first change moves a two-page table up one page, so it ends one page past its pool. The
  // last one points node 2 at a valid table that belongs to node 0.
  const Case cases[] = {
      {"runs past the pool's end", [](DmaPoolRecord& p) { p.kern_table[2] += 4096; }},
      {"before the pool", [](DmaPoolRecord& p) { p.gpu_table[0] = p.gpu_pool[0] - 4096; }},
      {"another node's pool", [](DmaPoolRecord& p) { p.gpu_table[2] = p.gpu_table[0]; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DmaPoolRecord bad = pool;
    c.change(bad);
    LogCapture log;
    sim::gpusim::clear_launches();
    EXPECT_EQ(device_tables->upload_device_tables(bad, offs.data(), bar1), -5);
    EXPECT_TRUE(log.has("lies outside its pool")) << log.text();
    EXPECT_EQ(sim::gpusim::counters().allocations, 0);
    EXPECT_TRUE(sim::gpusim::launches().empty());
  }
}

// The device symbol starts as zeros while the host table starts as 0xFF. Entries 4, 6 and 2590
// reading zero therefore proves they weren't copied; 2591 is the last of the 331776 / 128 = 2592
// entries.
TEST_F(UploadTest, UpdateCopiesOnlyDirtyEntries) {
  std::set<int> none;
  EXPECT_EQ(device_tables->update_nvme_qps(none), 0);
  EXPECT_EQ(sim::gpusim::symbol_bytes(gpu::Symbol::nvme_qps), std::vector<uint8_t>(331776, 0));
  std::memset(&device_tables->nvme_qps()[5], 0x11, 128);
  std::memset(&device_tables->nvme_qps()[2591], 0x22, 128);
  ASSERT_EQ(device_tables->update_nvme_qps({5, 2591}), 0);
  auto qps = sim::gpusim::symbol_bytes(gpu::Symbol::nvme_qps);
  for (int i : {4, 5, 6, 2590, 2591}) {
    uint8_t expect = i == 5 ? 0x11 : i == 2591 ? 0x22 : 0;
    EXPECT_EQ(std::count(qps.begin() + 128 * i, qps.begin() + 128 * (i + 1), expect), 128) << i;
  }
  sim::faults().add({.fn = "gpu::get_symbol_address"});
  LogCapture log;
  EXPECT_EQ(device_tables->update_nvme_qps({5}), -5);
  EXPECT_TRUE(log.has("Unable to get symbol address of RAIDCmd pool"));
}

}  // namespace
