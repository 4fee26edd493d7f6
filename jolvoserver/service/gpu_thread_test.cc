#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "jolvoserver/gpu/device_tables.h"
#include "jolvoserver/gpu/dma_space.h"
#include "jolvoserver/gpu/gpu_device.h"
#include "jolvoserver/gpu/kernel_launch.h"
#include "jolvoserver/platform/testing/log_capture.h"
#include "jolvoserver/service/testing/service_machine.h"
#include "jolvoserver/storage/other_drives.h"
#include "jolvoserver/storage/physical_drive.h"
#include "port/sim/faults.h"
#include "port/sim/journal.h"
#include "port/sim/nvme_identity.h"

namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

int main_launches() {
  int n = 0;
  for (auto& l : sim::gpusim::launches()) n += l.kernel == gpu::Kernel::gpu_nvme_main;
  return n;
}

int journal_count(const std::string& what) {
  int n = 0;
  for (auto& e : sim::journal("kernel_driver").entries()) n += e.what == what;
  return n;
}

class GpuThreadTest : public ServiceMachineTest {
 protected:
  IPCPage* ipc = nullptr;

  void SetUp() override {
    ServiceMachineTest::SetUp();
    ASSERT_EQ(access().open_gpu(), 0);
    ipc = service->ipc_page();
    ASSERT_NE(ipc, nullptr);
    sim::gpusim::clear_launches();
  }
  void kick(bool shutdown = false) {
    access().locked([&] { service->kick_gpu_thread(shutdown); });
  }
  // Staged as a DG would stage itself: the slot is active from the next run on. Adaptive mode
  // would keep idle groups from running, and these have no real work.
  // Its queue pairs are on the device as the group set them up when it started: the device faults
  // on a running slot whose queues are not.
  void stage_active(int slot) {
    access().set_adaptive(false);
    ipc->dg_staged[slot][4] = 1;
    DMASpace& dma = *access().dma();
    DeviceTables& tables = dma.tables();
    std::set<int> dirty;
    for (int q = 1; q <= kDgQueues; ++q) {
      init_qp_descriptor(tables.nvme_qps()[dg_qp_index(slot, q)], static_cast<uint16_t>(q), 4,
                         dma.dg_doorbell_page(slot), dma.dg_sq_pages(slot, q), dma.dg_cq_pages(slot, q), kDgQueueKind);
      dirty.insert(dg_qp_index(slot, q));
    }
    ASSERT_EQ(tables.update_nvme_qps(dirty), 0);
  }
  // Runs slot 0's kernels and has them assert: 0 once the GPU thread parked, else the child's
  // exit code for the step that did not come.
  int park_after_an_assertion() {
    stage_active(0);
    access().start_threads();
    kick();
    if (!eventually([] { return sim::gpusim::counters().running_grids > 0; })) return 2;
    sim::gpusim::device_assert("parity check failed");
    if (!eventually([&] { return service->gpu_thread_parked(); })) return 3;
    return 0;
  }
  // Slot 0's kernels running on a faulty device that keeps them going when asked to end; kicks
  // give up after 300 ms.
  void run_kernels_that_never_end() {
    stage_active(0);
    access().set_kick_deadline(300ms);
    access().start_threads();
    kick();
    ASSERT_TRUE(eventually([] { return sim::gpusim::counters().running_grids > 0; }));
    sim::gpusim::keep_running(true);
  }
  // A run that meets a device which does not end what it waits for (`stall`) lets go of the GPU
  // mutex meanwhile: its kick returns by the 300 ms deadline. Once `let_go`, the run goes on
  // and the stop joins the thread.
  void kick_while_the_device_stalls(const std::function<void()>& stall, const std::function<void()>& let_go) {
    stage_active(0);
    access().set_kick_deadline(300ms);
    access().start_threads();
    access().stop_worker();
    stall();
    auto kicked = std::async(std::launch::async, [&] { kick(); });
    const bool kick_ended = kicked.wait_for(5s) == std::future_status::ready;
    let_go();  // lets a hung kick go either way
    kicked.get();
    EXPECT_TRUE(kick_ended) << "the kick waited with the device";
    access().stop_gpu_thread();
    EXPECT_FALSE(access().gpu_thread_started());
    EXPECT_EQ(sim::gpusim::counters().running_grids, 0);
  }
  uint64_t requested() const { return ipc_load(ipc->ipc_ver_requested); }
  uint64_t launched() const { return ipc_load(ipc->ipc_ver_launched); }

  std::shared_ptr<JolvoPhysicalDrive> nvme_pd(int controller, int pd_id) {
    jvapi::PhysicalDriveConfig r;
    r.set_pd_type(jvapi::PDT_NVME_PCI);
    r.set_guid(sim::nvme_nqn(sim::Machine::get().section("nvme")[controller]));
    r.set_pd_id(pd_id);
    r.set_dg_id(-1);
    return create_physical_drive(access().storage(), access().dma(), access().gpu(), r);
  }
};

TEST_F(GpuThreadTest, KickWithoutARunningThreadReturnsAtOnce) {
  service->defer_dg_destroy(1);
  auto t0 = std::chrono::steady_clock::now();
  kick();
  kick(true);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(requested(), 0u);
  // Nothing was answered, so the deferred destroy still waits.
  EXPECT_EQ(service->take_deferred_dg_destroys(), std::vector<int>{1});
}

TEST_F(GpuThreadTest, EachKickIsAnsweredOnceItsRunIsPreparedWithoutActiveGroups) {
  LogCapture log;
  access().start_threads();
  // The worker's adaptive check may kick before it stops: only the test's kicks are counted.
  access().stop_worker();
  const auto requested0 = requested(), launched0 = launched();
  const auto versions0 = log.count("gpu thread: version "), idle0 = log.count("No active DGs");
  ipc->dg_staged[2][100] = 0x5A;  // staged bytes reach the current descriptors
  kick();
  EXPECT_EQ(requested() - requested0, 1u);
  EXPECT_EQ(launched() - launched0, 1u);
  EXPECT_EQ(ipc->dg_current[2][100], 0x5A);
  kick();
  EXPECT_EQ(requested() - requested0, 2u);
  EXPECT_EQ(launched() - launched0, 2u);
  EXPECT_EQ(log.count("gpu thread: version ") - versions0, 2);
  EXPECT_EQ(log.count("No active DGs") - idle0, 2);
  EXPECT_EQ(main_launches(), 0);
  EXPECT_TRUE(log.has("debug kick gpu thread Start: restart"));
  EXPECT_TRUE(log.has("debug kick gpu thread End"));

  access().stop_gpu_thread();
  EXPECT_FALSE(access().gpu_thread_started());
  EXPECT_FALSE(access().gpu_thread_enabled());
  EXPECT_TRUE(log.has("info gpu thread: exited"));
  EXPECT_TRUE(log.has("debug kick gpu thread Start: shutdown"));
}

TEST_F(GpuThreadTest, AnActiveSlotRunsTheKernelsUntilTheNextKick) {
  LogCapture log;
  stage_active(0);
  access().start_threads();
  kick();
  EXPECT_EQ(main_launches(), 1);
  EXPECT_TRUE(eventually([] { return sim::gpusim::counters().running_grids > 0; }));
  EXPECT_FALSE(access().kernel_stopped());
  EXPECT_EQ(ipc->dg_current[0][4], 1);

  kick();  // relaunch: the running kernels end, a new run starts on the same picture
  EXPECT_EQ(main_launches(), 2);
  EXPECT_EQ(launched(), 2u);
  EXPECT_EQ(log.count("info gpu thread: gpu kernel exited"), 1);

  access().stop_gpu_thread();
  EXPECT_EQ(sim::gpusim::counters().running_grids, 0);
  EXPECT_TRUE(access().kernel_stopped());
  EXPECT_EQ(log.count("info gpu thread: launch gpu kernel"), 2);
}

TEST_F(GpuThreadTest, AttachedDrivesArePreparedBeforeTheRunAndDetachedAfterIt) {
  auto pd = nvme_pd(0, 3);
  ASSERT_NE(pd, nullptr);
  ASSERT_TRUE(drive_number_valid(pd->drive_number));
  int dn = pd->drive_number;
  uint32_t resets = driver->reset_count(dn);
  size_t mapped = access().gpu()->mapped_count();
  NvmeQueuePair* qp = &access().dma()->tables().nvme_qps()[pd_qp_index(dn, 1)];
  ASSERT_EQ(qp->qid, 0xFFFF);

  stage_active(1);
  access().start_threads();
  access().locked([&] { access().attach_pending().push_back(pd); });
  kick();
  EXPECT_TRUE(access().attach_pending().empty());
  EXPECT_EQ(driver->reset_count(dn), resets + 1);
  EXPECT_EQ(qp->qid, 1);  // its queue pairs went up with this run
  EXPECT_GT(access().gpu()->mapped_count(), mapped);

  access().locked([&] { access().detach_pending().push_back(pd); });
  kick();  // the doorbell goes once the run that used it has ended
  EXPECT_TRUE(access().detach_pending().empty());
  EXPECT_EQ(access().gpu()->mapped_count(), mapped);
  access().stop_gpu_thread();
}

TEST_F(GpuThreadTest, DeferredGroupDestroysGoOutWithTheAnswer) {
  access().start_threads();
  int before = journal_count("IOCTL_DG_DESTROY");
  // Under the service lock, as the handlers defer them: the worker's kicks take the list.
  access().locked([&] {
    service->defer_dg_destroy(2);
    service->defer_dg_destroy(3);
  });
  kick();
  EXPECT_EQ(journal_count("IOCTL_DG_DESTROY"), before + 2);
  access().locked([&] { EXPECT_TRUE(service->take_deferred_dg_destroys().empty()); });
  access().stop_gpu_thread();
}

TEST_F(GpuThreadTest, AKickNobodyAnswersEndsAtItsDeadlineAndSaysSo) {
  LogCapture log;
  access().set_kick_deadline(300ms);
  access().set_gpu_thread_enabled(true);  // enabled, but no thread to answer
  auto t0 = std::chrono::steady_clock::now();
  kick();
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(log.has("error kick gpu thread: no answer within 300 ms"));
  access().set_gpu_thread_enabled(false);
}

// A faulty device whose kernels go on when asked to end: the kick and the stop end at their
// deadline instead of waiting with them; the thread left behind ends once they do.
TEST_F(GpuThreadTest, KernelsThatNeverEndHoldNoKickOrStopPastItsDeadline) {
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(run_kernels_that_never_end());
  auto kicked = std::async(std::launch::async, [&] { kick(); });
  const bool kick_ended = kicked.wait_for(10s) == std::future_status::ready;
  auto stopped = std::async(std::launch::async, [&] { access().stop_gpu_thread(); });
  const bool stop_ended = stopped.wait_for(10s) == std::future_status::ready;
  sim::gpusim::keep_running(false);  // lets a hung kick or stop go either way
  kicked.get();
  stopped.get();
  EXPECT_TRUE(kick_ended);
  EXPECT_TRUE(stop_ended);
  EXPECT_EQ(log.count("error kick gpu thread: no answer within 300 ms"), 2);
  access().join_stranded_gpu_thread();
  EXPECT_TRUE(log.has("info gpu thread: exited"));
  EXPECT_EQ(sim::gpusim::counters().running_grids, 0);
}

// A kick that gave up at its deadline leaves the maps to the handlers: kernels that end later do
// not let the GPU thread work on them until a kicker waits again.
TEST_F(GpuThreadTest, KernelsThatEndAfterTheKickGaveUpWaitForTheNextKicker) {
  ASSERT_NO_FATAL_FAILURE(run_kernels_that_never_end());
  kick();  // gives up at its deadline
  const uint64_t answers = service->gpu_answers();
  auto pd = nvme_pd(0, 7);
  access().locked([&] {
    access().detach_pending().push_back(pd);
    sim::gpusim::keep_running(false);
    EXPECT_TRUE(eventually([] { return sim::gpusim::counters().running_grids == 0; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(access().detach_pending().size(), 1u) << "taken by the GPU thread with no kicker waiting";
    EXPECT_EQ(service->gpu_answers(), answers) << "a run prepared with no kicker waiting";
  });
  kick();
  EXPECT_EQ(service->gpu_answers(), answers + 1);
  access().locked([&] { EXPECT_TRUE(access().detach_pending().empty()); });
  access().stop_gpu_thread();
  EXPECT_FALSE(access().gpu_thread_started());
}

// The secondary grid fails to launch while the primary one goes on when asked to end.
TEST_F(GpuThreadTest, AFailedSecondaryLaunchWaitsForThePrimaryGridWithoutTheGpuMutex) {
  LogCapture log;
  kick_while_the_device_stalls(
      [] {
        sim::faults().add({.fn = "gpu::launch_kernel",
                           .match = [](const sim::CallInfo& c) { return c.path == "gpu_k2"; },
                           .error = gpu::ErrorLaunchFailure});
        sim::gpusim::keep_running(true);
      },
      [] { sim::gpusim::keep_running(false); });
  EXPECT_TRUE(log.has("error", "Launch secondary grid Error: "));
  EXPECT_EQ(main_launches(), 1);
}

// The init kernels do not end: the run waits for them without the GPU mutex, then launches.
TEST_F(GpuThreadTest, InitKernelsThatDoNotEndAreWaitedForWithoutTheGpuMutex) {
  kick_while_the_device_stalls([] { sim::gpusim::hold_init_kernels(true); },
                               [] {
                                 sim::gpusim::hold_init_kernels(false);
                                 EXPECT_TRUE(eventually([] { return main_launches() == 1; }));
                               });
}

// Kernels that did not end by a kick's deadline may still serve a group that goes: its destroy
// in the driver waits for a kick that is answered.
TEST_F(GpuThreadTest, AKickThatGaveUpLeavesTheDeferredGroupDestroysToAnAnsweredOne) {
  ASSERT_NO_FATAL_FAILURE(run_kernels_that_never_end());
  access().stop_worker();
  const int before = journal_count("IOCTL_DG_DESTROY");
  access().locked([&] { service->defer_dg_destroy(2); });
  kick();  // gives up at its deadline
  EXPECT_EQ(journal_count("IOCTL_DG_DESTROY"), before) << "destroyed under kernels that did not end";
  sim::gpusim::keep_running(false);
  ASSERT_TRUE(eventually([] { return sim::gpusim::counters().running_grids == 0; }));
  kick();
  EXPECT_EQ(journal_count("IOCTL_DG_DESTROY"), before + 1);
  access().stop_gpu_thread();
  EXPECT_FALSE(access().gpu_thread_started());
}

// The kernels assert while running: the GPU thread parks for good, so this runs in a child.
TEST_F(GpuThreadTest, AfterAnAssertionKicksReturnAtOnceAndTheThreadIsLeftParked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (int step = park_after_an_assertion()) std::_Exit(step);
        if (!service->gpu_asserted()) std::_Exit(4);
        uint64_t before = requested();
        auto t0 = std::chrono::steady_clock::now();
        kick();
        kick(true);
        if (std::chrono::steady_clock::now() - t0 > 1s) std::_Exit(5);
        if (requested() != before) std::_Exit(6);
        access().stop_gpu_thread();  // returns: a parked thread is not joined
        if (!access().gpu_thread_started()) std::_Exit(7);
        // The report needs no GPU mutex, so the parked thread does not hold it up.
        service->handle_gpu_assertion();
        if (ipc_load(ipc->assert_handled) != 1) std::_Exit(8);
        std::fflush(nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "kick gpu thread: GPU asserted, not kicked(.|\n)*Diagnostic report created");
}

// A parked GPU thread stays its own service's: a later service in the process, on a device that
// has recovered, has its kicks answered and its thread joined at the stop. The parked thread
// outlives the test, so it runs in a child. The first service keeps the DMA pool registered, so
// the second one runs on a page of the test's.
TEST_F(GpuThreadTest, AParkedThreadLeavesALaterServiceUnparked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (int step = park_after_an_assertion()) std::_Exit(step);
        access().stop_worker();
        // Left to the process with its parked thread, as the host leaves an asserted service.
        JolvoService* first = service.release();
        sim::gpusim::clear_assert();
        make_service();
        auto gpu = GPUDevice::create(handle, 0);
        if (!gpu) std::_Exit(4);
        auto page = std::make_unique<IPCPage>();
        auto tables = std::make_unique<DeviceTables>();
        access().install(gpu, page.get(), tables.get());
        LogCapture log;
        access().start_threads();
        access().stop_worker();
        const uint64_t answers = service->gpu_answers();
        kick();
        if (service->gpu_answers() != answers + 1) std::_Exit(5);
        if (log.has("GPU asserted while waiting")) std::_Exit(6);
        access().stop_gpu_thread();
        if (access().gpu_thread_started() || service->gpu_asserted()) std::_Exit(7);
        if (service->gpu_thread_parked() || !first->gpu_thread_parked()) std::_Exit(8);
        std::fflush(nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
