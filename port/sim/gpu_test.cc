#include "port/sim/gpu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <set>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "port/gpu/driver_api.h"
#include "port/gpu/nvml.h"
#include "port/gpu/runtime.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"
#include "port/sim/journal.h"
#include "port/sim/machine.h"
#include "port/sim/notification_hub.h"
#include "port/sim/testing.h"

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
  // A check runs on the slot; the running grid reads the page meanwhile, as the device would.
  std::atomic_ref<uint8_t>(d[5]).store(1);
  EXPECT_TRUE(sim::gpusim::deliver_cc_events(0, {(1ull << 56) | 42, 7}));
  EXPECT_TRUE(sim::gpusim::deliver_cc_events(0, {9}));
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

// An IPC page of our own and a run of the persistent kernels over it, as the host launches them.
class KernelRunFixture : public SimGpuTest {
 protected:
  alignas(4096) static inline uint8_t ipc[4096];
  gpu::DevPtr dev = 0;
  gpu::Stream s1 = nullptr, s2 = nullptr;
  bool running = false;

  void SetUp() override {
    SimGpuTest::SetUp();
    std::memset(ipc, 0, sizeof ipc);
    ASSERT_EQ(gpu::host_register(ipc, 4096, 3), gpu::Success);
    ASSERT_EQ(gpu::host_get_device_pointer(&dev, ipc, 0), gpu::Success);
  }
  void TearDown() override {
    if (running) stop();
    gpu::host_unregister(ipc);
    SimGpuTest::TearDown();
  }
  template <class T>
  std::atomic_ref<T> field(size_t off) {
    return std::atomic_ref<T>(*reinterpret_cast<T*>(ipc + off));
  }
  // Descriptor of DG slot s: members given as {drive number, PD state}.
  uint8_t* slot(int s, uint16_t state, uint64_t blocks, uint64_t pos, std::vector<std::pair<int, int>> members = {{0, 1}}) {
    uint8_t* d = ipc + 8 + 288 * s;
    d[4] = static_cast<uint8_t>(members.size());
    d[8] = 4;
    std::memcpy(d + 2, &state, 2);
    std::memcpy(d + 16, &blocks, 8);
    std::memcpy(d + 24, &pos, 8);
    for (size_t m = 0; m < members.size(); ++m) {
      d[32 + 8 * m] = static_cast<uint8_t>(members[m].first);
      d[32 + 8 * m + 1] = static_cast<uint8_t>(members[m].second);
    }
    return d;
  }
  void start() {
    field<uint64_t>(2320).store(field<uint64_t>(2312).load());
    ASSERT_EQ(gpu::stream_create(&s1), gpu::Success);
    ASSERT_EQ(gpu::stream_create(&s2), gpu::Success);
    ASSERT_EQ(gpu::launch_kernel(gpu::Kernel::gpu_ipc_init, {4}, {512}, 0, s1, {dev, 64}), gpu::Success);
    ASSERT_EQ(gpu::launch_kernel(gpu::Kernel::gpu_nvme_main, {4}, {384}, 0, s1, {65}), gpu::Success);
    ASSERT_EQ(gpu::launch_kernel(gpu::Kernel::gpu_k2, {3}, {1024}, 0, s2, {64}), gpu::Success);
    running = true;
  }
  void stop() {
    field<uint64_t>(2312).fetch_add(1);
    EXPECT_EQ(gpu::stream_synchronize(s1), gpu::Success);
    EXPECT_EQ(gpu::stream_synchronize(s2), gpu::Success);
    gpu::stream_destroy(s1);
    gpu::stream_destroy(s2);
    field<int16_t>(2760).store(-1);  // as the host does after every run
    running = false;
  }
  uint64_t done() { return field<uint64_t>(2744).load(); }
  uint64_t total() { return field<uint64_t>(2752).load(); }
  int16_t reported() { return field<int16_t>(2760).load(); }
  // Seconds until slot s reports done == total.
  double seconds_to_finish(int s) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return reported() == s && total() != 0 && done() == total(); }, 10000ms));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
};

TEST_F(KernelRunFixture, ARebuildStartsAtItsRebuildPositionAndTakesTheTimeItsSpeedGives) {
  // A DG whose initialisation finished long ago (sync position all ones) rebuilds drive 7.
  slot(2, 5 /*recovery*/, 1000, ~uint64_t{0}, {{3, 1}, {7, 5}});
  field<uint64_t>(2456 + 8 * 7).store(500);
  sim::gpusim::set_speed(1000);  // 500 blocks left: half a second
  auto t0 = std::chrono::steady_clock::now();
  start();
  ASSERT_TRUE(eventually([&] { return reported() == 2; }));
  EXPECT_GE(done(), 500u);
  EXPECT_LT(done(), 1000u);
  EXPECT_EQ(field<int32_t>(2764).load(), 1);
  EXPECT_EQ(field<uint8_t>(2712).load(), 7);
  seconds_to_finish(2);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(took, 0.4);
  EXPECT_LT(took, 5.0);
  stop();
  // At high rebuild speed (16, four times normal) the whole rebuild takes a quarter of a second.
  ipc[8 + 288 * 2 + 8] = 16;
  field<uint64_t>(2456 + 8 * 7).store(0);
  t0 = std::chrono::steady_clock::now();
  start();
  seconds_to_finish(2);
  took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(took, 0.2);
  EXPECT_LT(took, 3.0);
}

// A new task on a slot starts from the position the host gives, not where the last one ended.
TEST_F(KernelRunFixture, ATaskStartedAgainStartsFromTheHostsPosition) {
  struct Case {
    const char* name;
    uint16_t state;
    uint8_t policy;
    bool finish_first;  // the first task runs to its end (a second check), or is cut short (a restart)
  };
  const Case cases[] = {{"second check", 1 /*optimal*/, 1, true}, {"resync restarted", 8 /*resync*/, 0, false}};
  sim::gpusim::set_speed(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t* d = slot(0, c.state, 1000, 0);
    d[5] = c.policy;
    start();
    if (c.finish_first) seconds_to_finish(0);
    else ASSERT_TRUE(eventually([&] { return reported() == 0 && done() >= 500; }));
    stop();
    start();  // the same descriptor, position 0 again
    ASSERT_TRUE(eventually([&] { return reported() == 0; }));
    EXPECT_LT(done(), 400u);
    EXPECT_GE(seconds_to_finish(0), 0.5);
    stop();
  }
}

TEST_F(KernelRunFixture, EveryBusySlotProgressesAndCheckEventsGoToTheirDg) {
  slot(0, 7 /*init*/, 100000, 0);
  slot(1, 1, 1000, 0);  // optimal, nothing to do
  uint8_t* checked = slot(3, 1, 100000, 0);
  checked[5] = 2;
  sim::gpusim::set_speed(20000);
  start();
  std::set<int> seen;
  EXPECT_TRUE(eventually([&] {
    if (done() > 0) seen.insert(reported());
    return seen.count(0) && seen.count(3);
  }));
  EXPECT_FALSE(seen.count(1));
  // A batch for the slot without a check waits, and an empty one is none; the check's batch
  // after them is delivered.
  EXPECT_TRUE(sim::gpusim::deliver_cc_events(1, {1, 2, 3}));
  EXPECT_TRUE(sim::gpusim::deliver_cc_events(3, {}));
  EXPECT_TRUE(sim::gpusim::deliver_cc_events(3, {(1ull << 56) | 5, 6}));
  ASSERT_TRUE(eventually([&] { return field<uint16_t>(2762).load() == 1; }));
  EXPECT_EQ(reported(), 3);
  EXPECT_EQ(sim::gpusim::symbol_bytes(gpu::Symbol::cc_event_nr)[0], 2);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(reported(), 3);  // held on the batch's DG until the host took it
  field<uint16_t>(2762).store(0);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(field<uint16_t>(2762).load(), 0);  // slot 1's batch still waits for a check
}

TEST_F(KernelRunFixture, PendingWorkReachesTheServiceAsTheDriversAdaptiveCheckEvent) {
  os::Handle driver = sim::testing::open_driver();
  ASSERT_NE(driver, os::INVALID_HANDLE_VALUE);
  os::Handle window = sim::testing::make_window();
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> records;
  sim::notification_hub().add_window(window, [&](os::Handle, uint32_t, uintptr_t, intptr_t lp) {
    const auto* h = reinterpret_cast<const os::DevBroadcastHandle*>(lp);
    std::lock_guard lock(mutex);
    records.emplace_back(h->dbch_data, h->dbch_data + (h->dbch_size - offsetof(os::DevBroadcastHandle, dbch_data)));
    return intptr_t{1};
  });
  os::DevBroadcastHandle filter{};
  filter.dbch_size = sizeof filter;
  filter.dbch_devicetype = os::DBT_DEVTYP_HANDLE;
  filter.dbch_handle = driver;
  filter.dbch_eventguid = os::GUID_JOLVO_DRIVER_EVENT;
  os::HDevNotify n = os::RegisterDeviceNotificationW(window, &filter, 0);
  ASSERT_NE(n, nullptr);

  slot(0, 1, 1000, 0);
  start();
  stop();
  ASSERT_TRUE(sim::gpusim::fail_pd(4, 3));  // idle kernels: only the driver's event tells the service
  ASSERT_TRUE(sim::notification_hub().drain(5000));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], (std::vector<uint8_t>{4, 0, 0, 0, 0}));
  }
  EXPECT_TRUE(os::UnregisterDeviceNotification(n));
  os::CloseHandle(window);
  os::CloseHandle(driver);
}

// A drive failure scripted for a member belongs to that DG: it reaches the DG while the drive
// serves it, and never a DG the drive joins after its own one went.
TEST_F(KernelRunFixture, DriveFailureFiresOnlyForTheMembershipItWasAimedAt) {
  sim::gpusim::set_pending_work_signal([] {});
  sim::clear_journals();
  auto pd_state = [&](int pd) { return field<int32_t>(2328 + 4 * pd).load(); };
  uint8_t* dg0 = slot(0, 1, 1000, 0, {{4, 1}, {5, 1}, {7, 1}});
  start();
  stop();

  // Idle kernels, the same DG at the next run: the failure fires.
  ASSERT_TRUE(sim::gpusim::fail_pd(5, 3));
  start();
  EXPECT_TRUE(eventually([&] { return pd_state(5) == 3; }));
  stop();

  // Scripted while drive 4 served DG0, which goes before the next run; 4 joins a new DG in slot 1.
  ASSERT_TRUE(sim::gpusim::fail_pd(4, 3));
  dg0[4] = 0;
  slot(1, 1, 2000, 0, {{4, 1}, {6, 1}});
  start();
  auto dropped = [] {
    for (auto& l : sim::journal("gpu").lines())
      if (l == "fail-pd pd=4 dropped: its DG in slot 0 no longer runs") return true;
    return false;
  };
  EXPECT_TRUE(eventually(dropped));
  stop();
  EXPECT_EQ(pd_state(4), 0);

  // DG1 dies too: a failure scripted for 4 now is refused at once, not kept for a later DG.
  ipc[8 + 288 + 4] = 0;
  EXPECT_FALSE(sim::gpusim::fail_pd(4, 3));
  // What `jolvo-sim gpu fail-pd` is answered.
  try {
    sim::Machine::get().find_module("gpu")->control("fail-pd", {{"pd", 4}, {"state", 3}});
    ADD_FAILURE() << "queued";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "fail-pd pd=4 dropped: its DG in slot 1 no longer runs");
  }
  EXPECT_EQ(field<uint64_t>(0).load(), 0u);  // no pending work raised for it
  slot(2, 1, 3000, 0, {{4, 1}, {7, 1}});
  start();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pd_state(4), 0);
  stop();

  // Scripted while 4 served DG2, which runs on without it (the drive was replaced): dropped, and
  // the DG is not said to have gone.
  ASSERT_TRUE(sim::gpusim::fail_pd(4, 3));
  slot(2, 1, 3000, 0, {{7, 1}});
  start();
  auto left = [] {
    for (auto& l : sim::journal("gpu").lines())
      if (l == "fail-pd pd=4 dropped: it has left its DG in slot 2") return true;
    return false;
  };
  EXPECT_TRUE(eventually(left));
  stop();
  EXPECT_EQ(pd_state(4), 0);
  // At once, and named as the tool that asked named it (the server's PD ID).
  for (auto& [args, line] : {std::pair{sim::json{{"pd", 4}, {"state", 3}}, "fail-pd pd=4 dropped: it has left its DG in slot 2"},
                             std::pair{sim::json{{"pd", 4}, {"state", 3}, {"pd_id", 9}},
                                       "fail-pd pd=9 dropped: it has left its DG in slot 2"}}) {
    try {
      sim::Machine::get().find_module("gpu")->control("fail-pd", args);
      ADD_FAILURE() << "queued: " << args.dump();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), line);
    }
  }
}

TEST_F(KernelRunFixture, WorkScriptedOnAnIdleDeviceRaisesThePendingWorkSignal) {
  // Before any run nothing would see the work: refused, not queued.
  EXPECT_FALSE(sim::gpusim::fail_pd(4, 3));
  std::atomic<int> signals{0};
  sim::gpusim::set_pending_work_signal([&] { ++signals; });
  slot(0, 1, 1000, 0);
  start();
  stop();
  EXPECT_EQ(field<uint64_t>(0).load(), 0u);
  struct Case {
    const char* name;
    std::function<bool()> script;
    std::function<bool()> applied;
  };
  const Case cases[] = {
      {"drive failure", [] { return sim::gpusim::fail_pd(4, 3); }, [&] { return field<int32_t>(2328 + 16).load() == 3; }},
      {"DMA errors", [] { return sim::gpusim::add_dma_errors(2, 5); }, [&] { return field<int32_t>(3448 + 8).load() == 5; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = signals;
    ASSERT_TRUE(c.script());
    EXPECT_EQ(signals, before + 1);
    EXPECT_NE(field<uint64_t>(0).load(), 0u);  // what the service's adaptive rule starts the kernels on
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(c.applied());  // nothing runs: not applied yet
    start();
    EXPECT_TRUE(eventually(c.applied));
    EXPECT_TRUE(eventually([&] { return field<uint64_t>(0).load() == 0; }));  // taken up: adaptive stop may follow
    stop();
  }
  EXPECT_EQ(sim::gpusim::pending_work_signals(), 2u);
}

TEST_F(KernelRunFixture, AQueueSetUpFaultFailsTheQueueInit) {
  // One registered area stands for every queue and doorbell page.
  alignas(4096) static uint8_t area[65536];
  ASSERT_EQ(gpu::host_register(area, sizeof area, 3), gpu::Success);
  gpu::DevPtr a;
  ASSERT_EQ(gpu::host_get_device_pointer(&a, area, 0), gpu::Success);
  std::vector<uint8_t> qps(2592 * 128, 0xFF);
  auto set = [&](size_t index, uint16_t qid, uint64_t address) {
    uint8_t* e = qps.data() + 128 * index;
    for (size_t off : {8, 40, 64, 80}) std::memcpy(e + off, &address, 8);
    std::memcpy(e + 96, &qid, 2);
    e[99] = 1;
  };
  slot(1, 1, 1000, 0, {{3, 1}, {9, 4 /*offline: not served*/}});
  ASSERT_EQ(gpu::launch_kernel(gpu::Kernel::gpu_ipc_init, {4}, {512}, 0, nullptr, {dev, 64}), gpu::Success);
  struct Case {
    const char* name;
    std::function<void()> change;
    gpu::Error want;
  };
  const Case cases[] = {
      {"nothing set up", [] {}, gpu::ErrorIllegalAddress},
      {"DG queues", [&] { for (uint16_t q = 1; q <= 128; ++q) set(2080 + 128 + q - 1, q, a); }, gpu::ErrorIllegalAddress},
      {"a host address for the SQ", [&] { for (uint16_t q = 1; q <= 2; ++q) set(3 * 65 + q - 1, q, reinterpret_cast<uint64_t>(area)); },
       gpu::ErrorIllegalAddress},
      {"member queues", [&] { for (uint16_t q = 1; q <= 2; ++q) set(3 * 65 + q - 1, q, a); }, gpu::Success},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    sim::gpusim::write_symbol(gpu::Symbol::nvme_qps, qps.data(), qps.size());
    EXPECT_EQ(gpu::launch_kernel(gpu::Kernel::gpu_queue_init, {1}, {1}, 0, nullptr, {2, 4}), c.want);
    gpu::get_last_error();
  }
  EXPECT_EQ(gpu::host_unregister(area), gpu::Success);
}

TEST_F(KernelRunFixture, RelaunchesLeaveNoFinishedGridsOrEndlessRecords) {
  slot(0, 1, 1000, 0);
  for (int i = 0; i < 20; ++i) {
    start();
    stop();
  }
  start();
  EXPECT_LE(sim::gpusim::counters().kept_grids, 2);
  for (int i = 0; i < 300; ++i) gpu::launch_kernel(gpu::Kernel::gpu_run_prep, {4}, {512}, 0, nullptr);
  EXPECT_LE(sim::gpusim::launches().size(), 256u);
  EXPECT_EQ(sim::gpusim::launches().back().kernel, gpu::Kernel::gpu_run_prep);
}

TEST_F(KernelRunFixture, AnAssertionClearedLetsTheKernelsServeAgain) {
  start();
  ASSERT_TRUE(eventually([&] { return field<int32_t>(2960).load() == 0; }));
  sim::gpusim::device_assert("check failed");
  EXPECT_EQ(field<int32_t>(3576).load(), 1);
  field<int32_t>(2960).store(5);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(field<int32_t>(2960).load(), 5);  // no heartbeat from an asserted device
  sim::gpusim::clear_assert();
  EXPECT_EQ(field<int32_t>(3576).load(), 0);
  EXPECT_TRUE(eventually([&] { return field<int32_t>(2960).load() == 0; }));
}

// Once the host has taken the IPC page back, an assertion no longer writes into it.
TEST_F(KernelRunFixture, AnAssertionLeavesAnUnmappedPageAlone) {
  start();
  stop();
  ASSERT_EQ(gpu::host_unregister(ipc), gpu::Success);
  field<int32_t>(3576).store(0);
  sim::gpusim::device_assert("check failed");
  EXPECT_EQ(field<int32_t>(3576).load(), 0);
  sim::gpusim::clear_assert();
}

TEST_F(SimGpuTest, ThePrintfWriterKeepsToTheRing) {
  gpu::DevPtr ring;
  ASSERT_EQ(gpu::malloc(&ring, 65536), gpu::Success);
  ASSERT_EQ(gpu::memset(ring, 0, 65536), gpu::Success);
  uint64_t len = 65536, ptr = ring + 3 * 65536 + 256 + 44;  // run past the ring, off its record
  gpu::memcpy_to_symbol(gpu::Symbol::globalPrintfBuffer, &ring, 8);
  gpu::memcpy_to_symbol(gpu::Symbol::printfBufferPtr, &ptr, 8);
  gpu::memcpy_to_symbol(gpu::Symbol::printfBufferLength, &len, 8);
  sim::gpusim::device_printf(1, 2, "x\n", {});
  uint16_t magic = 0;
  ASSERT_TRUE(sim::gpusim::read_device(ring + 256, &magic, 2));
  EXPECT_EQ(magic, 0xC811);
  gpu::memcpy_from_symbol(&ptr, gpu::Symbol::printfBufferPtr, 8);
  EXPECT_EQ(ptr, ring + 512);
  // Inside the last record: that record is written, and the pointer stands at the ring's end.
  ptr = ring + 65536 - 256 + 10;
  gpu::memcpy_to_symbol(gpu::Symbol::printfBufferPtr, &ptr, 8);
  sim::gpusim::device_printf(1, 2, "y\n", {});
  gpu::memcpy_from_symbol(&ptr, gpu::Symbol::printfBufferPtr, 8);
  EXPECT_EQ(ptr, ring + 65536);
  EXPECT_EQ(gpu::free(ring), gpu::Success);
}

}  // namespace
