#include "jolvoserver/gpu/kernel_launch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "jolvoserver/gpu/gpu_device.h"
#include "jolvoserver/gpu/testing/log_capture.h"
#include "port/gpu/runtime.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"
#include "port/sim/gpu.h"

namespace {

using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

sim::MachineBuilder machine_with_sms(int sms) {
  auto b = sim::MachineBuilder::default_machine();
  b.state()["gpus"][0]["sm_count"] = sms;
  return b;
}

// A GPU thread of our own: a kernel runner's run under the GPU mutex, with requesters' conditions.
class KernelRunTest : public ::testing::Test {
 protected:
  explicit KernelRunTest(int sms = 40) : machine(machine_with_sms(sms)) {}

  void SetUp() override {
    sim::faults().clear();
    gpu = GPUDevice::create(nullptr, 0);
    ASSERT_NE(gpu, nullptr);
    sim::gpusim::set_tick_ms(5);
    page = static_cast<IPCPage*>(std::aligned_alloc(4096, 4096));
    std::memset(page, 0, 4096);
    ASSERT_EQ(gpu::host_register(page, 4096, 3), gpu::Success);
    ASSERT_EQ(gpu::host_get_device_pointer(&ipc.device, page, 0), gpu::Success);
    ipc.host = reinterpret_cast<uint64_t>(page);
    page->dg_current[1][4] = 3;  // one active DG
    sim::gpusim::clear_launches();
  }

  void TearDown() override {
    sim::faults().clear();
    if (runner.joinable()) stop();
    if (!parked) {
      gpu::host_unregister(page);
      std::free(page);
    }
  }

  // Starts a run on a runner of `cpus` CPUs; true when done was signalled.
  bool start(int cpus = 64, bool idle = false, bool adaptive = false) {
    std::unique_lock l(mutex);  // held until we wait, so the signal cannot be missed
    ipc_store(page->ipc_ver_launched, ipc_load(page->ipc_ver_requested));  // as the service does
    kernels.emplace(ipc, *tables, cpus, kick, done);
    runner = std::thread([=, this] {
      std::unique_lock gl(mutex);
      rc = kernels->run(gl, {.dirty = dirty, .queue_count = 65, .dgs_idle = idle, .adaptive_request = adaptive});
      returned = true;
    });
    return done.wait_for(l, 5s) == std::cv_status::no_timeout;
  }

  void stop() {
    {
      std::lock_guard l(mutex);
      ipc_store(page->ipc_ver_requested, ipc_load(page->ipc_ver_requested) + 1);
    }
    kick.notify_all();
    runner.join();
  }

  void expect_released() {
    auto c = sim::gpusim::counters();
    EXPECT_EQ(c.streams, 0);
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.running_grids, 0);
  }

  sim::TestMachine machine;
  std::shared_ptr<GPUDevice> gpu;
  IPCPage* page = nullptr;
  MappingRecord ipc;
  std::mutex mutex;
  std::condition_variable kick, done;
  std::set<int> dirty;
  std::unique_ptr<DeviceTables> tables = std::make_unique<DeviceTables>();
  std::optional<GpuKernelRunner> kernels;
  std::thread runner;
  std::atomic<bool> returned{false};
  int rc = -1;
  bool parked = false;
};

TEST_F(KernelRunTest, EveryEarlyReturnSignalsItsWaiterAndReleasesWhatItTook) {
  auto at = [](const char* fn, const char* path = nullptr, uint32_t nth = 1) {
    sim::FaultRule r{.fn = fn, .nth = nth, .error = gpu::ErrorLaunchFailure};
    if (path) r.match = [p = std::string(path)](const sim::CallInfo& c) { return c.path == p; };
    return r;
  };
  struct Case {
    const char* name;
    int cpus;
    bool idle;
    std::function<void(IPCPage*)> change;
    sim::FaultRule fault;
    const char* message;
  };
  const Case cases[] = {
      {"cpus", 129, false, {}, {}, "cpunr(129) > NVMeMaxDGQNR(128)"},
      {"qps", 64, false, {}, at("gpu::get_symbol_address", "nvme_qps"), "Failed to update nvme qps"},
      {"no DG", 64, false, [](IPCPage* p) { p->dg_current[1][4] = 0; }, {}, "No active DGs"},
      {"idle", 64, true, {}, {}, "gpu idle"},
      {"stream 1", 64, false, {}, at("gpu::stream_create"), "Failed to create stream 1"},
      {"stream 2", 64, false, {}, at("gpu::stream_create", nullptr, 2), "Failed to create stream 2"},
      {"ring", 64, false, {}, at("gpu::malloc"), "Failed to init cuPrintf"},
      {"attribute", 64, false, {}, at("gpu::func_set_attribute", "gpu_k2"), "Set grid attribute Error: "},
      {"primary", 64, false, {}, at("gpu::launch_kernel", "gpu_nvme_main"), "Launch primary grid Error: "},
      // A failed init kernel is seen by the primary launch's error query: no grid runs.
      {"init kernel", 64, false, {}, at("gpu::launch_kernel", "gpu_queue_init"), "Launch primary grid Error: "},
      {"secondary", 64, false, {}, at("gpu::launch_kernel", "gpu_k2"), "Launch secondary grid Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::faults().clear();
    if (!c.fault.fn.empty()) sim::faults().add(c.fault);
    page->dg_current[1][4] = 3;
    if (c.change) c.change(page);
    LogCapture log;
    returned = false;
    EXPECT_TRUE(start(c.cpus, c.idle));
    bool ended = eventually([&] { return returned.load(); });
    EXPECT_TRUE(ended) << "the run went on";
    if (ended) runner.join();
    else stop();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(log.has(c.message)) << log.text();
    expect_released();
    EXPECT_EQ(ipc_load(page->ipc_ver_launched), ipc_load(page->ipc_ver_requested));
  }
  // Pending work or an adaptive request keeps an idle machine running.
  sim::faults().clear();
  ipc_store(page->pending_work, 1);
  ASSERT_TRUE(start(64, true));
  EXPECT_EQ(sim::gpusim::counters().running_grids, 2);
  stop();
  ipc_store(page->pending_work, 0);
  ASSERT_TRUE(start(64, true, true));
  EXPECT_EQ(sim::gpusim::counters().running_grids, 2);
  stop();
}

TEST_F(KernelRunTest, LaunchesInOrderAndAVersionChangeEndsTheRun) {
  for (int i = 0; i < 144; ++i) ipc_store((&page->hb_primary[0])[i], 55);
  ipc_store(page->progress_dg, 2);
  sim::gpusim::hang_warp(2, 1, 4);
  ASSERT_TRUE(start(64));
  auto l = sim::gpusim::launches();
  ASSERT_EQ(l.size(), 5u);
  struct Want {
    gpu::Kernel k;
    unsigned grid, block;
    size_t shared;
    int stream;
    uint64_t a0, a1;
  } const want[] = {{gpu::Kernel::gpu_ipc_init, 4, 512, 0, l[0].stream, ipc.device, 64},
                    {gpu::Kernel::gpu_queue_init, 1, 1, 0, l[0].stream, 65, 4},
                    {gpu::Kernel::gpu_run_prep, 4, 512, 0, l[0].stream, 0, 0},
                    {gpu::Kernel::gpu_nvme_main, 4, 384, 38400, l[0].stream, 65, 0},
                    {gpu::Kernel::gpu_k2, 3, 1024, 16832, l[0].stream + 1, 64, 0}};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(l[i].kernel, want[i].k);
    EXPECT_EQ(l[i].grid.x, want[i].grid);
    EXPECT_EQ(l[i].block.x, want[i].block);
    EXPECT_EQ(l[i].dynamic_shared, want[i].shared);
    EXPECT_EQ(l[i].stream, want[i].stream);
    EXPECT_EQ(l[i].args.a0, want[i].a0);
    EXPECT_EQ(l[i].args.a1, want[i].a1);
  }
  EXPECT_NE(l[0].stream, 0);
  EXPECT_EQ(ipc_load(page->primary_block_nr), 4);
  auto c = sim::gpusim::counters();
  EXPECT_EQ(c.running_grids, 2);
  EXPECT_EQ(c.streams, 2);
  EXPECT_EQ(c.allocations, 1);  // the printf ring
  EXPECT_FALSE(returned);
  // Live kernels clear their slots (the host arms them with the time, never 0); a hung warp's
  // slot keeps the time the host armed it with.
  EXPECT_TRUE(eventually([&] { return ipc_load(page->hb_secondary[95]) == 0; }));
  EXPECT_TRUE(eventually([&] { return ipc_load(page->hb_primary[3 * 12 + 11]) == 0; }));
  int32_t armed = ipc_load(page->hb_secondary[1 * 32 + 4]);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ipc_load(page->hb_secondary[1 * 32 + 4]), armed);
  EXPECT_NE(armed, 0);
  sim::gpusim::hang_warp(2, 1, 4, false);
  stop();
  EXPECT_TRUE(returned);
  EXPECT_EQ(rc, 0);
  expect_released();
  EXPECT_EQ(ipc_load(page->progress_dg), -1);
}

TEST_F(KernelRunTest, DmaErrorsOfARunningKernelAreReported) {
  LogCapture log;
  ASSERT_TRUE(start());
  sim::gpusim::add_dma_errors(7, 5);
  EXPECT_TRUE(eventually([&] { return log.has("PDInst[7] have 5 DMA errors"); }));
  stop();
  EXPECT_EQ(log.count("PDInst[7] have"), 1u);
}

TEST_F(KernelRunTest, AnAssertionParksWithoutTheGpuMutex) {
  LogCapture log;
  ASSERT_TRUE(start());
  sim::gpusim::device_assert("Assertion `cmd->state' failed");
  ASSERT_TRUE(eventually([&] { return kernels->parked(); }));
  // A requester gets the mutex at once and sees the assertion.
  std::unique_lock l(mutex, std::try_to_lock);
  EXPECT_TRUE(l.owns_lock());
  EXPECT_NE(ipc_load(page->gpu_asserted), 0);
  l.unlock();
  EXPECT_FALSE(returned);
  kernels->read_assert_info();
  EXPECT_TRUE(log.has("error Assertion `cmd->state' failed")) << log.text();
  // A second read finds nothing new.
  log.clear();
  kernels->read_assert_info();
  EXPECT_FALSE(log.has("Assertion"));
  std::vector<uint8_t> diag(kDiagPoolsSize);
  EXPECT_EQ(copy_gpu_diag_pools(diag.data()), 0);
  // A ring that wrapped, with the device's pointer off its record: every record once, oldest first.
  for (int i = 0; i < 300; ++i) sim::gpusim::device_printf(0, 0, "line %d\n", {{.value = static_cast<uint64_t>(i)}});
  uint64_t ptr = 0;
  ASSERT_EQ(gpu::memcpy_from_symbol(&ptr, gpu::Symbol::printfBufferPtr, 8), gpu::Success);
  ptr += 17;
  sim::gpusim::write_symbol(gpu::Symbol::printfBufferPtr, &ptr, 8);
  log.clear();
  kernels->read_assert_info();
  std::string text = log.text();
  // Records 1..300 of the ring: lines 44..254 are the older ones left from the first lap, lines
  // 256..299 the new ones up to the pointer (255 took the slot read before).
  for (int i = 0; i < 300; ++i)
    EXPECT_EQ(log.count("error line " + std::to_string(i) + "\n"), i >= 44 && i != 255 ? 1u : 0u) << i;
  EXPECT_EQ(text.find("error line "), text.find("error line 44\n"));
  EXPECT_EQ(text.rfind("error line "), text.find("error line 299\n"));
  runner.detach();  // it never returns
  parked = true;    // and the page stays registered with the device it parked on
}

// The adaptive cycle end to end: an idle device is not started, work given to it raises the
// pending-work word and its signal, and the run started on that takes the work up.
TEST_F(KernelRunTest, WorkOnAnIdleDeviceStartsARunThatTakesItUp) {
  std::atomic<int> signals{0};
  sim::gpusim::set_pending_work_signal([&] { ++signals; });
  ASSERT_TRUE(start(64, true, true));  // an adaptive request: the device learns its IPC page
  stop();
  LogCapture log;
  returned = false;
  ASSERT_TRUE(start(64, true));
  ASSERT_TRUE(eventually([&] { return returned.load(); }));
  runner.join();
  EXPECT_TRUE(log.has("gpu idle"));
  ASSERT_TRUE(sim::gpusim::fail_pd(5, 6));
  EXPECT_EQ(signals, 1);
  EXPECT_NE(ipc_load(page->pending_work), 0u);
  ASSERT_TRUE(start(64, true));
  EXPECT_EQ(sim::gpusim::counters().running_grids, 2);
  EXPECT_TRUE(eventually([&] { return ipc_load(page->pd_state[5]) == 6; }));
  EXPECT_TRUE(eventually([&] { return ipc_load(page->pending_work) == 0; }));
  stop();
}

// A restart kick that reaches the GPU thread together with an assertion gets its answer: the
// thread parks and wakes the kicker instead of leaving it waiting for ever.
TEST_F(KernelRunTest, AKickRacingAnAssertionIsAnswered) {
  ASSERT_TRUE(start());
  std::unique_lock l(mutex);  // the GPU thread is in its watch wait: it sees both at once
  sim::gpusim::device_assert("Assertion `q->tail' failed");
  ipc_store(page->ipc_ver_requested, ipc_load(page->ipc_ver_requested) + 1);
  kick.notify_all();
  EXPECT_EQ(done.wait_for(l, 3s), std::cv_status::no_timeout) << "the kicker was left waiting";
  EXPECT_TRUE(kernels->parked());
  l.unlock();
  EXPECT_FALSE(returned);
  runner.detach();  // parked for good
  parked = true;
}

class SmallGpuTest : public KernelRunTest, public ::testing::WithParamInterface<std::pair<int, int>> {
 protected:
  SmallGpuTest() : KernelRunTest(GetParam().first) {}
};

TEST_P(SmallGpuTest, PrimaryGridFollowsTheMultiprocessorCount) {
  int blocks = GetParam().second;
  EXPECT_EQ(primary_block_count(GetParam().first), blocks);
  LogCapture log;
  ASSERT_TRUE(start());
  if (blocks <= 0) {
    runner.join();
    EXPECT_TRUE(log.has("Launch primary grid Error: "));
    for (int i = 0; i < 48; ++i) EXPECT_EQ(page->hb_primary[i], 0) << i;  // nothing armed
    expect_released();
    return;
  }
  auto l = sim::gpusim::launches();
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[3].grid.x, static_cast<unsigned>(blocks));
  EXPECT_EQ(l[1].args.a1, static_cast<uint64_t>(blocks));
  stop();
}

INSTANTIATE_TEST_SUITE_P(Sms, SmallGpuTest, ::testing::Values(std::pair{6, 3}, std::pair{3, 0}, std::pair{2, -1}));

TEST(WatchdogTest, ReportingPoints) {
  std::vector<uint32_t> reported;
  for (uint32_t e = 0; e <= 11000; ++e)
    if (is_heartbeat_reporting_point(e)) reported.push_back(e);
  std::vector<uint32_t> want = {3, 10, 20, 30, 40, 50, 60, 600, 1200, 1800, 2400, 3000, 3600, 7200, 10800};
  EXPECT_EQ(reported, want);
}

TEST(WatchdogTest, StuckWarpsAreReportedAndClearedSlotsRearmed) {
  sim::TestMachine m;
  LogCapture log;
  alignas(8) static IPCPage page;
  std::memset(&page, 0, sizeof page);
  const uint32_t now = 2000000000u;
  for (auto& s : page.hb_primary) s = static_cast<int32_t>(now);
  for (auto& s : page.hb_secondary) s = static_cast<int32_t>(now);
  page.hb_primary[1 * 12 + 3] = static_cast<int32_t>(now - 10);
  page.hb_primary[2 * 12 + 0] = static_cast<int32_t>(now - 10);  // block 2 is outside a 2-block grid
  page.hb_secondary[2 * 32 + 31] = 0;
  page.hb_secondary[5] = static_cast<int32_t>(now - 4);
  check_gpu_watchdog(&page, now, 2);
  check_gpu_watchdog(&page, now, 2);  // twice in a reporting second: twice in the log
  EXPECT_EQ(log.count("GPU Kernel 1 Block 1 Warp 3 no response over 10 seconds"), 2u);
  EXPECT_FALSE(log.has("Block 2 Warp 0"));
  EXPECT_FALSE(log.has("Kernel 2"));
  EXPECT_EQ(page.hb_secondary[2 * 32 + 31], static_cast<int32_t>(now));
  EXPECT_EQ(page.hb_primary[1 * 12 + 3], static_cast<int32_t>(now - 10));  // left as it was
  // Past 2038 the seconds are negative as i32 and elapsed still counts.
  int32_t slot = static_cast<int32_t>(0x80000000u + 5);
  EXPECT_TRUE(check_warp_heartbeat(2, 0, 0, slot, 0x80000000u + 8));
}

TEST(DmaErrorReportTest, ReportedOnlyWhenTheCountChanges) {
  sim::TestMachine m;
  LogCapture log;
  static IPCPage page;
  std::memset(&page, 0, sizeof page);
  DmaErrorReport report;
  page.pd_dma_errors[3] = 5;
  report.report(&page);
  report.report(&page);
  page.pd_dma_errors[3] = 7;
  report.report(&page);
  EXPECT_EQ(log.count("PDInst[3] have 5 DMA errors"), 1u);
  EXPECT_EQ(log.count("PDInst[3] have 7 DMA errors"), 1u);
  EXPECT_EQ(log.count("PDInst["), 2u);
}

}  // namespace
