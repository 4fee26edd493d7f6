// Host ranges made visible to the GPU through the simulated kernel driver and GPU.
#include <gtest/gtest.h>

#include <cstring>

#include "jolvoserver/gpu/gpu_device.h"
#include "jolvoserver/gpu/testing/gpu_machine.h"
#include "jolvoserver/gpu/testing/log_capture.h"
#include "jolvoserver/platform/driver_request.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"
#include "port/sim/gpu.h"
#include "port/sim/kernel_driver.h"
#include "port/sim/machine.h"

namespace {

constexpr uint64_t kPool = 0x100000000ull;     // node 0's Kern pool in the simulated driver
constexpr uint64_t kRegisters = 0x1000000000ull;  // the first controller's register window

using MappingTest = GpuMachineTest;

// Follows one range through mapping, re-mapping, queued release and flush, counting the driver's
// live mappings along the way.
TEST_F(MappingTest, MapAliasesTheDriversBytesAndReMapsAreRecognised) {
  LogCapture log;
  MappingRecord m = gpu->map_host_memory(kPool, 16384, true);
  ASSERT_NE(m.host, 0u);
  EXPECT_NE(m.device, 0u);
  EXPECT_EQ(m.driver, kPool);
  // Written through the host address and read back through the device address, at the same offset
  // of 100, to prove that both reach the same bytes.
  std::memcpy(reinterpret_cast<void*>(m.host + 100), "abc", 3);
  char back[3];
  ASSERT_TRUE(sim::gpusim::read_device(m.device + 100, back, 3));
  EXPECT_EQ(std::memcmp(back, "abc", 3), 0);

  // The second call returns an equal record, and the driver still has one mapping.
  EXPECT_EQ(gpu->map_host_memory(kPool, 16384, true), m);
  EXPECT_EQ(driver->live_mappings(), 1u);
  // A different length gives an empty record and leaves the first mapping in place.
  EXPECT_EQ(gpu->map_host_memory(kPool, 8192, true), MappingRecord{});
  EXPECT_TRUE(log.has("already mapped with different len 16384"));
  EXPECT_EQ(gpu->mapped_count(), 1u);

  // A queued release waits for the flush; a re-map cancels it.
  gpu->unmap_host_memory(kPool, 16384);
  EXPECT_EQ(gpu->pending_count(), 1u);
  EXPECT_EQ(gpu->map_host_memory(kPool, 16384, true), m);
  EXPECT_EQ(gpu->pending_count(), 0u);
  // Nothing is queued after the re-map, so this flush must not release the range.
  gpu->flush_unmaps();
  EXPECT_EQ(driver->live_mappings(), 1u);
  gpu->unmap_host_memory(kPool, 16384);
  EXPECT_EQ(driver->live_mappings(), 1u);
  gpu->flush_unmaps();
  expect_nothing_left();
  // The range is already gone, so this call only logs.
  gpu->unmap_host_memory(kPool, 16384);
  EXPECT_TRUE(log.has("Physical address not mapped"));
}

TEST_F(MappingTest, RegisterRangeRegistersItsDoorbellPage) {
  // 8192 bytes is two pages, so the second one is registered.
  MappingRecord m = gpu->map_host_memory(kRegisters, 8192, false);
  ASSERT_NE(m.host, 0u);
  MappingRecord again = gpu->map_host_memory(kRegisters, 8192, false);
  EXPECT_EQ(again, m);
  // The registered address is the driver's mapping plus 4096: the device reaches that page only.
  uint32_t v = 0x1234;
  ASSERT_TRUE(sim::gpusim::write_device(m.device, &v, 4));
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(m.host), &v, 4), 0);
  // Only 4096 bytes were registered, so the next device page must be out of reach.
  EXPECT_FALSE(sim::gpusim::read_device(m.device + 4096, &v, 4));
  gpu->unmap_host_memory_now(kRegisters, 8192);  // the driver accepts the registered address
  expect_nothing_left();
}

// Fails each stage of a mapping in turn: the driver call, the registration and the device pointer
// lookup. Later stages have more to undo, and each must leave nothing behind.
TEST_F(MappingTest, FailuresLeaveNoMapping) {
  struct Case {
    sim::FaultRule fault;
    const char* message;
  };
  const Case cases[] = {
      {{.fn = "KernelDriver", .match = [](const sim::CallInfo& c) { return c.code == 0x42404; }},
       "GPUDevice: failed to mmap "},
      {{.fn = "gpu::host_register"}, "Can not register host address: "},
      {{.fn = "gpu::host_get_device_pointer"}, "Failed to get device pointer for: "},
  };
  for (const auto& c : cases) {
    sim::faults().clear();
    // Replaces the previous round's fault, so that only one stage fails at a time.
    sim::faults().add(c.fault);
    LogCapture log;
    EXPECT_EQ(gpu->map_host_memory(kPool, 4096, true), MappingRecord{});
    EXPECT_TRUE(log.has(c.message)) << log.text();
    expect_nothing_left();
  }
}

// Maps two neighbouring ranges, queues the first and releases the second at once.
TEST_F(MappingTest, ReleaseFlushesQueuedUnmaps) {
  ASSERT_NE(gpu->map_host_memory(kPool, 4096, true).host, 0u);
  ASSERT_NE(gpu->map_host_memory(kPool + 4096, 4096, true).host, 0u);
  gpu->unmap_host_memory(kPool, 4096);
  gpu->unmap_host_memory_now(kPool + 4096, 4096);
  // The one left is the queued range, which still waits for a flush.
  EXPECT_EQ(driver->live_mappings(), 1u);
  // Destroying the device flushes the queue first, then gives the context back.
  gpu.reset();
  EXPECT_EQ(driver->live_mappings(), 0u);
  EXPECT_EQ(sim::gpusim::counters().registrations, 0);
  EXPECT_EQ(sim::gpusim::counters().contexts, 0);
}

}  // namespace
