/*
 * Tests for creating and releasing the shared DMA memory against a simulated kernel driver and
 * GPU. Each test creates the space with the driver's replies or failures arranged beforehand, then
 * checks the mappings, offsets or log messages. Nearly always it ends by asserting that nothing is
 * left, which is how leaks on the failure paths show up. The last tests use much larger machines
 * to check that the simulated address map keeps its regions apart and refuses too many
 * controllers.
 */
#include "jolvoserver/gpu/dma_space.h"

#include <cstdio>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <filesystem>

#include "jolvoserver/gpu/gpu_device.h"
#include "jolvoserver/gpu/testing/gpu_machine.h"
#include "jolvoserver/gpu/testing/log_capture.h"
#include "jolvoserver/platform/driver_commands.h"
#include "jolvoserver/platform/driver_request.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"
#include "port/sim/gpu.h"
#include "port/sim/kernel_driver.h"
#include "port/sim/machine.h"

namespace {

// The driver command codes that the fault rules and the reply hook below select calls by.
constexpr uint32_t kDmaPoolGet = 0x42400, kMapAddr = 0x42404, kPreallocGet = 0x4240C;

// nth counts calls with this code alone, so on_command(kMapAddr, 4) fails the fourth mapping
// however many other commands come between.
sim::FaultRule on_command(uint32_t code, uint32_t nth = 1) {
  return {.fn = "KernelDriver", .match = [code](const sim::CallInfo& c) { return c.code == code; }, .nth = nth};
}

sim::MachineBuilder with_nodes(int nodes) {
  auto b = sim::MachineBuilder::default_machine();
  b.state()["host"]["numa_nodes"] = nodes;
  return b;
}

class DMASpaceTest : public GpuMachineTest {
 protected:
  explicit DMASpaceTest(int nodes = 2) : GpuMachineTest(with_nodes(nodes)) {}

  void TearDown() override {
    // The hook is removed before the base class takes the machine down.
    if (driver) driver->set_hooks({});
    GpuMachineTest::TearDown();
  }
  // Rewrites the driver's DMA pool reply.
  void pool_reply(std::function<void(DmaPoolRecord&)> change) {
    driver->set_hooks({.reply = [change](uint32_t command, std::span<const uint8_t>, std::vector<uint8_t>& reply) {
      // Other commands pass through unchanged, and so does a reply too short to hold a record.
      if (command != kDmaPoolGet || reply.size() < sizeof(DmaPoolRecord)) return;
      DmaPoolRecord r;
      std::memcpy(&r, reply.data(), sizeof r);
      change(r);
      std::memcpy(reply.data(), &r, sizeof r);
    }});
  }
  // Returns the indexes that are set, in ascending order, so a test can compare the whole offset
  // table with a short list.
  std::vector<int> set_offsets(const DMASpace& d) {
    std::vector<int> set;
    for (int i = 0; i < kAddrOffsCount; ++i)
      if (d.addr_offs()[i] != -1) set.push_back(i);
    return set;
  }
};

TEST_F(DMASpaceTest, MapsPoolsAndEveryAreaAndReleasesThemAll) {
  auto d = DMASpace::create(handle, gpu);
  ASSERT_NE(d, nullptr);
  // Two nodes with a Kern and a GPU pool each, plus the 5221 areas, make 5225 mappings.
  EXPECT_EQ(driver->live_mappings(), 4u + kPreallocUsed);
  // The four groups are Kern device, Kern host, GPU device and GPU host offsets, 128 apart, with
  // nodes 0 and 1 in each.
  EXPECT_EQ(set_offsets(*d), (std::vector<int>{0, 1, 128, 129, 256, 257, 384, 385}));
  // Host and device offsets lead to the same bytes of the pool.
  const auto& pool = d->pool();
  uint64_t host = pool.kern_pool[1] + static_cast<uint64_t>(d->addr_offs()[129]);
  uint64_t dev = pool.kern_pool[1] + static_cast<uint64_t>(d->addr_offs()[1]);
  std::memcpy(reinterpret_cast<void*>(host + 8), "pool", 4);
  char back[4];
  ASSERT_TRUE(sim::gpusim::read_device(dev + 8, back, 4));
  EXPECT_EQ(std::memcmp(back, "pool", 4), 0);

  // Asking the driver for the table again gives the addresses each accessor is compared with. PD 3
  // queue 1 is 3 * 65 = 195 places into its group, and DG 1 queue 128 is 128 + 127 = 255 places
  // into its own.
  std::vector<uint64_t> table(kPreallocTableSize / 8);
  ASSERT_EQ(ioctl_prealloc_mem_get(handle, table.data()), 0);
  EXPECT_EQ(d->dma_pool_record().driver, table[0]);
  EXPECT_EQ(d->pd_sq_pages(3, 1, false).driver, table[DMASpace::kPdSq + 195]);
  EXPECT_EQ(d->pd_cq_pages(3, 1, true).driver, table[DMASpace::kPdCq + 195]);
  EXPECT_EQ(d->dg_cq_pages(1, 128).driver, table[DMASpace::kDgCq + 255]);
  EXPECT_EQ(d->dg_sq_pages(0, 1).driver, table[DMASpace::kDgSq]);
  EXPECT_EQ(d->pd_doorbell_page(31).driver, table[DMASpace::kDoorbells + 31]);
  EXPECT_EQ(d->dg_doorbell_page(0).driver, table[DMASpace::kDoorbells + 32]);
  EXPECT_NE(d->dma_pool_record().host, 0u);

  // The device tables come from the pools' own address tables.
  uint64_t bar1[6] = {};
  ASSERT_EQ(d->tables().upload_device_tables(d->pool(), d->addr_offs(), bar1), 0);
  uint64_t first[2];
  // Index 128 + n is node n's GPU table. Its entries are the addresses of the pool's pages in
  // turn, so the second is 4096 above the first.
  ASSERT_TRUE(sim::gpusim::read_device(d->tables().device_table_pointer(128 + 1), first, sizeof first));
  EXPECT_EQ(first[0], pool.gpu_pool[1]);
  EXPECT_EQ(first[1], pool.gpu_pool[1] + 4096);
  d->tables().free_device_tables();

  d.reset();
  expect_nothing_left();
}

// Without nodes no offset is set and just the preallocated areas are mapped.
TEST_F(DMASpaceTest, NoNodesStillBuildsTheQueueMemory) {
  pool_reply([](DmaPoolRecord& r) { r.node_count = 0; });
  auto d = DMASpace::create(handle, gpu);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(set_offsets(*d).empty());
  EXPECT_EQ(driver->live_mappings(), static_cast<size_t>(kPreallocUsed));
  d.reset();
  expect_nothing_left();
}

TEST_F(DMASpaceTest, FailuresReleaseEverything) {
  struct Case {
    const char* name;
    sim::FaultRule fault;
    const char* message;
  };
  // Pools are mapped node by node, Kern then GPU, so mapping 4 is the second node's GPU pool.
  // Mapping 4 + 5221 is the last doorbell page, which leaves 5224 earlier mappings to undo.
  const Case cases[] = {
      {"pool record", on_command(kDmaPoolGet), "Failed to get DMA pool from kernel"},
      {"second node's GPU pool", on_command(kMapAddr, 4), "Failed to map GPU DMA pools from kernel"},
      {"first Kern pool", on_command(kMapAddr, 1), "Failed to map Kern DMA pools from kernel"},
      {"prealloc table", on_command(kPreallocGet), "Failed to get DMA addrs from kernel"},
      {"last doorbell", on_command(kMapAddr, 4 + kPreallocUsed), "GPUDevice: failed to mmap "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rules stay until cleared, so the previous case's rule would otherwise still be in force.
    sim::faults().clear();
    sim::faults().add(c.fault);
    LogCapture log;
    EXPECT_EQ(DMASpace::create(handle, gpu), nullptr);
    EXPECT_TRUE(log.has(c.message)) << c.message;
    expect_nothing_left();
  }
}

TEST_F(DMASpaceTest, AreasAreMappedInTheirOrder) {
  std::vector<uint64_t> table(kPreallocTableSize / 8);
  ASSERT_EQ(ioctl_prealloc_mem_get(handle, table.data()), 0);
  // 4 pool mappings, the IPC page, then DG SQ i and CQ i in turn: the 100th SQ is the 204th
  // mapping. The rule fails the mapping of that very area and counts the mappings before it.
  uint64_t target = table[DMASpace::kDgSq + 99];
  int maps = 0;
  // The mapping request starts with the driver address, which the rule compares with the target.
  // The failing call is counted too.
  sim::faults().add({.fn = "KernelDriver", .match = [&](const sim::CallInfo& c) {
                       if (c.code != kMapAddr) return false;
                       ++maps;
                       uint64_t driver = 0;
                       if (c.input.size() >= 8) std::memcpy(&driver, c.input.data(), 8);
                       return driver == target;
                     }});
  LogCapture log;
  EXPECT_EQ(DMASpace::create(handle, gpu), nullptr);
  EXPECT_TRUE(log.has("GPUDevice: failed to mmap "));
  // 4 + 1 + 2 * 99 + 1 = 204. Mapping the submission queues as one run before the completion
  // queues would give 105 instead.
  EXPECT_EQ(maps, 204);
  expect_nothing_left();
}

TEST_F(DMASpaceTest, ImplausiblePoolRecordsAreRefusedBeforeAnyMapping) {
  // Each change steps just over a limit or well past it. Node id 200 matters most, since ids index
  // the offset table directly.
  const std::function<void(DmaPoolRecord&)> changes[] = {
      [](DmaPoolRecord& r) { r.node_count = 129; },
      [](DmaPoolRecord& r) { r.node_ids[1] = 200; },
      [](DmaPoolRecord& r) { r.kern_table_start = r.kern_pages + 1; },
      [](DmaPoolRecord& r) { r.gpu_table_start = r.gpu_pages + 1; },
  };
  for (const auto& change : changes) {
    pool_reply(change);
    LogCapture log;
    EXPECT_EQ(DMASpace::create(handle, gpu), nullptr);
    EXPECT_TRUE(log.has("Invalid DMA pool from kernel"));
    expect_nothing_left();
  }
}

class SparseNodesTest : public DMASpaceTest {
 protected:
  // Three nodes on the machine, so that id 2 exists when the reply lists just 0 and 2.
  SparseNodesTest() : DMASpaceTest(3) {}
};

TEST_F(SparseNodesTest, NodeIdsNeedNotBeDense) {
  pool_reply([](DmaPoolRecord& r) {
    r.node_count = 2;
    r.node_ids[0] = 0;
    r.node_ids[1] = 2;
    r.kern_pool[1] = r.gpu_pool[1] = 0;  // node 1 has no pools
  });
  auto d = DMASpace::create(handle, gpu);
  ASSERT_NE(d, nullptr);
  // Offsets are placed by node id and not by position in the list, so 1, 129, 257 and 385 stay
  // unset.
  EXPECT_EQ(set_offsets(*d), (std::vector<int>{0, 2, 128, 130, 256, 258, 384, 386}));
  d.reset();
  expect_nothing_left();
  // A failure at node 2's GPU pool gives back node 0's pools and node 2's Kern pool.
  sim::faults().add(on_command(kMapAddr, 4));
  EXPECT_EQ(DMASpace::create(handle, gpu), nullptr);
  expect_nothing_left();
}

// The driver's address map holds apart for the largest machine machine.json can describe.
class LargeMachineTest : public GpuMachineTest {
 protected:
  // Static because it runs while the base class is still being constructed. It uses 128 nodes, the
  // most a pool record can list, and adds 70 controllers to get beyond 64.
  static sim::MachineBuilder large() {
    auto b = with_nodes(128);
    for (int i = 0; i < 70; ++i) {
      sim::NvmeSpec n;
      n.id = "big" + std::to_string(i);
      n.bdf = "0001:" + std::to_string(10 + i) + ":00.0";
      n.subnqn = "nqn.test:big" + std::to_string(i);
      n.serial = "BIG" + std::to_string(i);
      n.size_bytes = 1ull << 30;
      n.driver = "jolvo";
      b.add_nvme(n);
    }
    return b;
  }
  LargeMachineTest() : GpuMachineTest(large()) {}
};

TEST_F(LargeMachineTest, PoolsAreasAndRegisterWindowsNeverMeet) {
  auto d = DMASpace::create(handle, gpu);
  ASSERT_NE(d, nullptr);
  const auto& pool = d->pool();
  ASSERT_EQ(pool.node_count, 128u);
  std::vector<uint64_t> table(kPreallocTableSize / 8);
  ASSERT_EQ(ioctl_prealloc_mem_get(handle, table.data()), 0);
  uint64_t areas_begin = *std::min_element(table.begin(), table.begin() + kPreallocUsed);
  // The highest start plus 65536, the largest area size, is an upper bound whichever kind of area
  // comes last.
  uint64_t areas_end = *std::max_element(table.begin(), table.begin() + kPreallocUsed) + 65536;
  // Each pool must lie wholly below the areas or wholly above them.
  for (uint32_t n = 0; n < 128; ++n) {
    SCOPED_TRACE(n);
    for (auto [base, pages] : {std::pair{pool.kern_pool[n], pool.kern_pages}, std::pair{pool.gpu_pool[n], pool.gpu_pages}})
      EXPECT_TRUE(base + pages * 4096ull <= areas_begin || base >= areas_end);
  }
  // The IPC page's bytes are its own, not the last node's pool's.
  auto* ipc = reinterpret_cast<uint8_t*>(d->dma_pool_record().host);
  // The host address of node 127's Kern pool. Writing there must not show through in the IPC page,
  // as it would if the two shared backing bytes.
  uint64_t last = pool.kern_pool[127] + static_cast<uint64_t>(d->addr_offs()[128 + 127]);
  std::memset(reinterpret_cast<void*>(last), 0x5A, 64);
  EXPECT_EQ(ipc[0], 0);

  // Register windows of controllers past the 64th map, each to bytes of its own.
  std::vector<uint64_t> windows;
  // The first and last added controllers, and the pair on either side of the 64 boundary.
  for (int i : {0, 63, 64, 69}) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> q(384, 0);
    std::string nqn = "nqn.test:big" + std::to_string(i);
    // The query takes the controller's NQN at byte 76 and returns the address of its register
    // window in the first 8 bytes of the same buffer.
    std::memcpy(q.data() + 76, nqn.data(), nqn.size());
    ASSERT_EQ(ioctl_pci_nvme_query(handle, q.data()), 0);
    uint64_t bar;
    std::memcpy(&bar, q.data(), 8);
    EXPECT_TRUE(bar >= areas_end || bar + 0x4000 <= areas_begin);
    MappingRecord m = gpu->map_host_memory(bar, 0x4000, false);
    ASSERT_NE(m.host, 0u);
    windows.push_back(m.host);
    gpu->unmap_host_memory_now(bar, 0x4000);
  }
  // Sorting puts equal host addresses side by side, so adjacent_find catches a window shared by
  // two controllers.
  std::sort(windows.begin(), windows.end());
  EXPECT_EQ(std::adjacent_find(windows.begin(), windows.end()), windows.end());
  d.reset();
  expect_nothing_left();
}

TEST(AddressMapTest, AMachineWithMoreControllersThanRegisterWindowsIsRefused) {
  auto b = sim::MachineBuilder::default_machine();
  auto& nvme = b.state()["nvme"];
  sim::json one = nvme[0];
  // The last push happens at size 4096, which leaves 4097 controllers, one more than allowed.
  while (nvme.size() <= 4096) {
    const size_t n = nvme.size();
    char bdf[32];
    // The counter is spread over bus, device and function to keep each address distinct: n = 300
    // gives bus 1, device 5, function 4, or 0001:01:05.4.
    std::snprintf(bdf, sizeof bdf, "0001:%02x:%02x.%x", static_cast<unsigned>(n / 256 % 256),
                  static_cast<unsigned>(n / 8 % 32), static_cast<unsigned>(n % 8));
    const std::string number = std::to_string(n);
    one["id"] = "x" + number;
    one["bdf"] = bdf;
    nvme.push_back(one);
  }
  // The process id keeps test processes running side by side out of each other's folder.
  std::string folder = ::testing::TempDir() + "jolvo-large-" + std::to_string(::getpid());
  b.write(folder);
  try {
    sim::Machine::use(folder);
    ADD_FAILURE() << "the machine was loaded";
    // If loading succeeds after all, the machine is released before its folder is deleted.
    sim::Machine::release_if(folder);
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("4097 NVMe controllers"), std::string::npos) << e.what();
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
