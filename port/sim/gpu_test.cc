#include "port/sim/gpu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "port/gpu/driver_api.h"
#include "port/gpu/nvml.h"
#include "port/gpu/runtime.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"

namespace {

using namespace std::chrono_literals;

template <class T>
T load(const uint8_t* page, size_t off) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(const_cast<uint8_t*>(page) + off)).load();
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class SimGpuTest : public ::testing::Test {
 protected:
  sim::TestMachine machine;
  void SetUp() override {
    sim::faults().clear();
    ASSERT_EQ(gpu::set_device(0), gpu::Success);
    ASSERT_EQ(gpu::set_device_flags(gpu::DeviceMapHost), gpu::Success);
    sim::gpusim::set_tick_ms(5);
  }
  void TearDown() override { sim::faults().clear(); }
};

TEST_F(SimGpuTest, PropertiesComeFromTheMachine) {
  gpu::DeviceProperties p;
  ASSERT_EQ(gpu::get_device_properties(&p, 0), gpu::Success);
  EXPECT_EQ(p.multi_processor_count, 40);
  EXPECT_EQ(p.major, 8);
  EXPECT_EQ(p.pci_bus_id, 0x17);
  EXPECT_EQ(p.uuid[0], 0x5d);
  EXPECT_EQ(p.uuid[15], 0x01);
  EXPECT_EQ(gpu::get_device_properties(&p, 1), gpu::ErrorInvalidDevice);
  EXPECT_EQ(gpu::get_last_error(), gpu::ErrorInvalidDevice);
  EXPECT_EQ(gpu::get_last_error(), gpu::Success);
  ASSERT_EQ(gpu::ml_init(), gpu::MlSuccess);
  gpu::MlDevice d;
  EXPECT_EQ(gpu::ml_device_get_handle_by_uuid("GPU-5d1f3a2c-7b4e-4c1a-9f00-3e2d1c0b0a01", &d), gpu::MlSuccess);
  EXPECT_EQ(gpu::ml_device_get_handle_by_uuid("GPU-00", &d), gpu::MlErrorNotFound);
}

TEST_F(SimGpuTest, MemoryAtFakeAddressesAndUnknownAddressesFail) {
  gpu::DevPtr a;
  ASSERT_EQ(gpu::malloc(&a, 1000), gpu::Success);
  uint8_t in[1000], out[1000];
  for (int i = 0; i < 1000; ++i) in[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(gpu::memcpy_htod(a, in, 1000), gpu::Success);
  ASSERT_EQ(gpu::memcpy_dtoh(out, a, 1000), gpu::Success);
  EXPECT_EQ(std::memcmp(in, out, 1000), 0);
  EXPECT_EQ(gpu::memcpy_dtoh(out, a + 1, 1000), gpu::ErrorInvalidValue);  // runs past the end
  EXPECT_EQ(gpu::memcpy_htod(reinterpret_cast<uintptr_t>(in), in, 8), gpu::ErrorInvalidValue);  // a host address
  EXPECT_EQ(sim::gpusim::counters().allocations, 1);
  EXPECT_EQ(gpu::free(a), gpu::Success);
  EXPECT_EQ(gpu::free(a), gpu::ErrorInvalidDevicePointer);
  EXPECT_EQ(sim::gpusim::counters().allocations, 0);

  gpu::DevPtr sym;
  ASSERT_EQ(gpu::get_symbol_address(&sym, gpu::Symbol::cc_event_nr), gpu::Success);
  uint32_t n = 77;
  ASSERT_EQ(gpu::memcpy_to_symbol(gpu::Symbol::cc_event_nr, &n, 4), gpu::Success);
  EXPECT_EQ(gpu::memcpy_to_symbol(gpu::Symbol::cc_event_nr, &n, 4, 4), gpu::ErrorInvalidValue);
  uint32_t back = 0;
  ASSERT_EQ(gpu::memcpy_dtoh(&back, sym, 4), gpu::Success);
  EXPECT_EQ(back, 77u);
}

TEST_F(SimGpuTest, RegisteredHostMemoryAliasesTheHostBytes) {
  alignas(4096) static uint8_t page[8192];
  EXPECT_EQ(gpu::host_register(page, 4096, 3), gpu::Success);
  EXPECT_EQ(gpu::host_register(page + 100, 10, 3), gpu::ErrorHostMemoryAlreadyRegistered);
  gpu::DevPtr d;
  ASSERT_EQ(gpu::host_get_device_pointer(&d, page, 0), gpu::Success);
  EXPECT_NE(d, reinterpret_cast<uintptr_t>(page));
  uint32_t v = 0xabcd;
  ASSERT_EQ(gpu::memcpy_htod(d + 16, &v, 4), gpu::Success);
  EXPECT_EQ(std::memcmp(page + 16, &v, 4), 0);
  EXPECT_EQ(gpu::host_unregister(page), gpu::Success);
  EXPECT_EQ(gpu::host_unregister(page), gpu::ErrorHostMemoryNotRegistered);
  EXPECT_EQ(gpu::memcpy_htod(d, &v, 4), gpu::ErrorInvalidValue);  // gone with the registration
  // Without the mapped flag there is no device pointer.
  ASSERT_EQ(gpu::host_register(page + 4096, 4096, 1), gpu::Success);
  EXPECT_EQ(gpu::host_get_device_pointer(&d, page + 4096, 0), gpu::ErrorInvalidValue);
  EXPECT_EQ(gpu::host_unregister(page + 4096), gpu::Success);
}

TEST_F(SimGpuTest, LaunchesAreValidated) {
  using gpu::Kernel;
  EXPECT_EQ(gpu::launch_kernel(Kernel::gpu_run_prep, {0}, {512}, 0, nullptr), gpu::ErrorInvalidConfiguration);
  EXPECT_EQ(gpu::launch_kernel(Kernel::gpu_run_prep, {4}, {1025}, 0, nullptr), gpu::ErrorInvalidConfiguration);
  EXPECT_EQ(gpu::launch_kernel(Kernel::gpu_nvme_main, {4}, {384}, 49153, nullptr), gpu::ErrorInvalidValue);
  EXPECT_EQ(gpu::func_set_attribute(Kernel::gpu_nvme_main, gpu::FuncAttribute::MaxDynamicSharedMemorySize, 1 << 20),
            gpu::ErrorInvalidValue);
  EXPECT_EQ(gpu::get_last_error(), gpu::ErrorInvalidValue);
  EXPECT_EQ(gpu::launch_kernel(Kernel::gpu_run_prep, {4}, {512}, 0, nullptr), gpu::Success);
  // A persistent kernel needs the IPC page that gpu_ipc_init names.
  ASSERT_EQ(gpu::func_set_attribute(Kernel::gpu_nvme_main, gpu::FuncAttribute::MaxDynamicSharedMemorySize, 38400),
            gpu::Success);
  EXPECT_EQ(gpu::launch_kernel(Kernel::gpu_nvme_main, {4}, {384}, 38400, nullptr), gpu::ErrorIllegalAddress);
  EXPECT_EQ(gpu::launch_kernel(Kernel::gpu_ipc_init, {4}, {512}, 0, nullptr, {0x1234, 8}), gpu::ErrorIllegalAddress);
  auto l = sim::gpusim::launches();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].kernel, Kernel::gpu_run_prep);
}

TEST_F(SimGpuTest, FaultHookFailsTheNthCall) {
  int id = sim::faults().add({.fn = "gpu::stream_create", .nth = 2});
  gpu::Stream a, b;
  EXPECT_EQ(gpu::stream_create(&a), gpu::Success);
  EXPECT_EQ(gpu::stream_create(&b), gpu::ErrorUnknown);
  EXPECT_EQ(sim::faults().fired(id), 1);
  sim::faults().add({.fn = "gpu::launch_kernel", .match = [](const sim::CallInfo& c) { return c.path == "gpu_k2"; },
                     .error = gpu::ErrorLaunchFailure});
  EXPECT_EQ(gpu::launch_kernel(gpu::Kernel::gpu_k2, {3}, {1024}, 0, a), gpu::ErrorLaunchFailure);
  EXPECT_EQ(gpu::stream_destroy(a), gpu::Success);
}

// The running kernels heartbeat, apply scripted reports and end on a version change.
TEST_F(SimGpuTest, PersistentKernelsHonourTheIpcContract) {
  alignas(4096) static uint8_t ipc[4096];
  std::memset(ipc, 0, sizeof ipc);
  ASSERT_EQ(gpu::host_register(ipc, 4096, 3), gpu::Success);
  gpu::DevPtr dev;
  ASSERT_EQ(gpu::host_get_device_pointer(&dev, ipc, 0), gpu::Success);
  for (int i = 0; i < 48 + 96; ++i) std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(ipc + 2768 + 4 * i)).store(7);
  // An active slot in initialisation: 1000 blocks from position 100.
  uint8_t* d = ipc + 8;
  d[4] = 2;
  uint16_t st = 7;
  uint64_t blocks = 1000, pos = 100;
  std::memcpy(d + 2, &st, 2);
  std::memcpy(d + 16, &blocks, 8);
  std::memcpy(d + 24, &pos, 8);
  sim::gpusim::set_speed(1000);
  sim::gpusim::hang_warp(1, 2, 5);

  gpu::Stream s1, s2;
  ASSERT_EQ(gpu::stream_create(&s1), gpu::Success);
  ASSERT_EQ(gpu::stream_create(&s2), gpu::Success);
  ASSERT_EQ(gpu::launch_kernel(gpu::Kernel::gpu_ipc_init, {4}, {512}, 0, s1, {dev, 64}), gpu::Success);
  ASSERT_EQ(gpu::launch_kernel(gpu::Kernel::gpu_nvme_main, {3}, {384}, 0, s1, {65}), gpu::Success);
  ASSERT_EQ(gpu::launch_kernel(gpu::Kernel::gpu_k2, {3}, {1024}, 0, s2, {64}), gpu::Success);
  EXPECT_EQ(gpu::stream_query(s1), gpu::ErrorNotReady);
  EXPECT_EQ(sim::gpusim::counters().running_grids, 2);

  EXPECT_TRUE(eventually([&] { return load<int32_t>(ipc, 2768) == 0 && load<int32_t>(ipc, 2960 + 4 * 95) == 0; }));
  EXPECT_EQ(load<int32_t>(ipc, 2768 + 4 * (2 * 12 + 5)), 7);  // the hung warp
  EXPECT_EQ(load<int32_t>(ipc, 2768 + 4 * (3 * 12)), 7);      // block 3 is not in the grid

  sim::gpusim::fail_pd(4, 3);
  sim::gpusim::add_dma_errors(1, 5);
  EXPECT_TRUE(eventually([&] { return load<int32_t>(ipc, 2328 + 16) == 3 && load<int32_t>(ipc, 3448 + 4) == 5; }));
  EXPECT_TRUE(eventually([&] { return load<uint64_t>(ipc, 2744) == 1000; }));
  EXPECT_EQ(load<uint64_t>(ipc, 2752), 1000u);
  EXPECT_EQ(load<int16_t>(ipc, 2760), 0);

  // Events: list, count, then the flag; the second batch waits for the host to clear it.
  sim::gpusim::deliver_cc_events({(1ull << 56) | 42, 7});
  sim::gpusim::deliver_cc_events({9});
  EXPECT_TRUE(eventually([&] { return load<uint16_t>(ipc, 2762) == 1; }));
  auto nr = sim::gpusim::symbol_bytes(gpu::Symbol::cc_event_nr);
  EXPECT_EQ(nr[0], 2);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(sim::gpusim::symbol_bytes(gpu::Symbol::cc_event_nr)[0], 2);
  std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(ipc + 2762)).store(0);
  EXPECT_TRUE(eventually([&] { return sim::gpusim::symbol_bytes(gpu::Symbol::cc_event_nr)[0] == 1; }));

  std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(ipc + 2312)).store(1);
  EXPECT_EQ(gpu::stream_synchronize(s1), gpu::Success);
  EXPECT_EQ(gpu::stream_synchronize(s2), gpu::Success);
  EXPECT_EQ(sim::gpusim::counters().running_grids, 0);
  EXPECT_EQ(gpu::stream_destroy(s1), gpu::Success);
  EXPECT_EQ(gpu::stream_destroy(s2), gpu::Success);
  EXPECT_EQ(gpu::host_unregister(ipc), gpu::Success);
}

// The server's threads may wait on one running grid at once (a stream and the device).
TEST_F(SimGpuTest, SeveralThreadsSynchronizeOnOneRunningGrid) {
  alignas(4096) static uint8_t ipc[4096];
  std::memset(ipc, 0, sizeof ipc);
  ASSERT_EQ(gpu::host_register(ipc, 4096, 3), gpu::Success);
  gpu::DevPtr dev;
  ASSERT_EQ(gpu::host_get_device_pointer(&dev, ipc, 0), gpu::Success);
  gpu::Stream s;
  ASSERT_EQ(gpu::stream_create(&s), gpu::Success);
  ASSERT_EQ(gpu::launch_kernel(gpu::Kernel::gpu_ipc_init, {4}, {512}, 0, s, {dev, 1}), gpu::Success);
  ASSERT_EQ(gpu::launch_kernel(gpu::Kernel::gpu_k2, {3}, {1024}, 0, s, {1}), gpu::Success);
  std::atomic<int> returned{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&, i] {
      EXPECT_EQ(i == 0 ? gpu::device_synchronize() : gpu::stream_synchronize(s), gpu::Success);
      ++returned;
    });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(returned.load(), 0);  // the grid still runs
  std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(ipc + 2312)).store(1);
  for (auto& w : waiters) w.join();
  EXPECT_EQ(returned.load(), 3);
  EXPECT_EQ(sim::gpusim::counters().running_grids, 0);
  EXPECT_EQ(gpu::stream_destroy(s), gpu::Success);
  EXPECT_EQ(gpu::host_unregister(ipc), gpu::Success);
}

TEST_F(SimGpuTest, AssertionWritesARecordAndStopsHeartbeats) {
  alignas(4096) static uint8_t ipc[4096];
  std::memset(ipc, 0, sizeof ipc);
  ASSERT_EQ(gpu::host_register(ipc, 4096, 3), gpu::Success);
  gpu::DevPtr dev, ring;
  ASSERT_EQ(gpu::host_get_device_pointer(&dev, ipc, 0), gpu::Success);
  ASSERT_EQ(gpu::malloc(&ring, 65536), gpu::Success);
  uint64_t len = 65536;
  gpu::memcpy_to_symbol(gpu::Symbol::globalPrintfBuffer, &ring, 8);
  gpu::memcpy_to_symbol(gpu::Symbol::printfBufferPtr, &ring, 8);
  gpu::memcpy_to_symbol(gpu::Symbol::printfBufferLength, &len, 8);
  gpu::Stream s;
  ASSERT_EQ(gpu::stream_create(&s), gpu::Success);
  ASSERT_EQ(gpu::launch_kernel(gpu::Kernel::gpu_ipc_init, {4}, {512}, 0, s, {dev, 1}), gpu::Success);
  ASSERT_EQ(gpu::launch_kernel(gpu::Kernel::gpu_k2, {3}, {1024}, 0, s, {1}), gpu::Success);
  sim::gpusim::device_assert("bad 100% state");
  EXPECT_EQ(load<int32_t>(ipc, 3576), 1);
  uint8_t rec[256];
  ASSERT_TRUE(sim::gpusim::read_device(ring, rec, 256));
  uint16_t hdr[4];
  std::memcpy(hdr, rec, 8);
  EXPECT_EQ(hdr[0], 0xC811);
  EXPECT_STREQ(reinterpret_cast<char*>(rec + hdr[1] + 8), "bad 100%% state\n");
  std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(ipc + 2960)).store(5);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(load<int32_t>(ipc, 2960), 5);
  EXPECT_EQ(gpu::stream_query(s), gpu::ErrorNotReady);  // asserted kernels never return; teardown ends them
}

}  // namespace
