#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "jolvoserver/gpu/kernel_launch.h"
#include "jolvoserver/platform/testing/log_capture.h"
#include "jolvoserver/service/testing/service_machine.h"
#include "jolvoserver/storage/physical_drive.h"

namespace {

using StopTest = ServiceMachineTest;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(StopTest, BeforeStartUpStopIsAllowedAndDoesNothing) {
  EXPECT_TRUE(service->prepare_shutdown());
  service->stop();
  EXPECT_FALSE(service->is_ready());
  EXPECT_EQ(ServiceTestAccess(*service).gpu(), nullptr);
}

TEST_F(StopTest, RunningGroupsAreTornDownAndSavedClean) {
  const int free_numbers = driver->free_drive_numbers();
  auto& dg0 = add_dg(0, {1, 2}, 2);
  dg0.set_flags(jvapi::DGF_DIRTY);
  (*dg0.mutable_virtual_drives_map())[0].set_cache_dg_vd_id(static_cast<int>(vd_key(1, 0)));
  add_dg(1, {3, 4}, 1).set_flags(jvapi::DGF_DIRTY | jvapi::DGF_INCONSISTENT);
  add_pd(5);
  ASSERT_EQ(service->Initialize(), 0);
  ASSERT_TRUE(driver->vd_exists(vd_key(0, 1)));
  EXPECT_TRUE(service->prepare_shutdown());
  // A stripe cache still mapped: a shutdown request is refused, but the stop goes on past its
  // failed removal.
  access().locked([&] { access().dgs().at(0)->vds.at(0).stripe_cache_active = true; });
  LogCapture log;
  EXPECT_FALSE(service->prepare_shutdown());
  EXPECT_TRUE(log.has("warning DG0/VD0 busy; Abort shutdown!"));
  const uint64_t epoch = msg().config_epoch();

  service->stop();
  EXPECT_TRUE(log.has("warning Failed to remove cache of DG0/VD0"));
  EXPECT_FALSE(service->is_ready());
  EXPECT_FALSE(access().gpu_thread_started());
  EXPECT_FALSE(access().worker_started());
  EXPECT_TRUE(service->physical_drives().empty());
  EXPECT_TRUE(access().dgs().empty());
  EXPECT_EQ(access().gpu(), nullptr);
  EXPECT_EQ(access().dma(), nullptr);
  EXPECT_FALSE(driver->dg_exists(0));
  EXPECT_FALSE(driver->dg_exists(1));
  EXPECT_FALSE(driver->vd_exists(vd_key(0, 1)));
  EXPECT_EQ(driver->free_drive_numbers(), free_numbers);
  EXPECT_EQ(driver->live_mappings(), 0u);
  EXPECT_EQ(sim::gpusim::counters().running_grids, 0);
  EXPECT_EQ(sim::gpusim::counters().registrations, 0);

  EXPECT_GT(msg().config_epoch(), epoch);
  EXPECT_EQ(msg().dg_map().at(0).flags() & jvapi::DGF_DIRTY, 0u);
  EXPECT_EQ(msg().dg_map().at(1).flags(), uint32_t{jvapi::DGF_DIRTY | jvapi::DGF_INCONSISTENT});
  EXPECT_EQ(msg().pd_map_v3().size(), 5u);

  service->stop();  // a second stop finds nothing to do
  EXPECT_FALSE(service->is_ready());
}

TEST_F(StopTest, AfterAnAssertionNeitherStopsAndTheThreadsStay) {
  add_dg(0, {1, 2}, 1);
  ASSERT_EQ(service->Initialize(), 0);
  IPCPage* ipc = service->ipc_page();
  ipc_store(ipc->assert_handled, 1);
  ipc_store(ipc->gpu_asserted, 1);
  LogCapture log;
  EXPECT_FALSE(service->prepare_shutdown());
  service->stop();
  EXPECT_EQ(log.count("GPU Asserted: Force shutdown required."), 2);
  EXPECT_TRUE(service->is_ready());
  EXPECT_TRUE(access().worker_started());
  EXPECT_TRUE(access().gpu_thread_started());
  EXPECT_TRUE(driver->dg_exists(0));
  // The kernels here only carry the mark; lift it so that the test can end its threads.
  ipc_store(ipc->gpu_asserted, 0);
  ipc_store(ipc->assert_handled, 0);
  service->stop();
  EXPECT_FALSE(service->is_ready());
}

// The kernels assert while the stop takes a VD offline: the GPU thread parks instead of ending,
// so the stop must leave all it works on in place, and say so for the host. The parked thread
// outlives the test, so it runs in a child.
TEST_F(StopTest, AnAssertionDuringTheStopLeavesTheTeardownUndone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        settings("[global]\nadaptive_gpu_kernel = false\n");
        add_dg(0, {1, 2}, 1);
        if (service->Initialize() != 0) std::_Exit(2);
        if (!eventually([] { return sim::gpusim::counters().running_grids > 0; })) std::_Exit(3);
        std::string disk;
        access().locked([&] { disk = access().dgs().at(0)->vds.at(0).get_dev_path(); });
        const int hold = sim::faults().add({.match =
                                                [disk](const sim::CallInfo& c) {
                                                  return c.fn.starts_with("CreateFile") && c.path == disk;
                                                },
                                            .hold = true});
        std::thread stopper([&] { service->stop(); });
        if (!sim::faults().wait_waiting(hold, 1, 10000)) std::_Exit(4);
        sim::gpusim::device_assert("parity check failed");
        if (!eventually([&] { return service->gpu_thread_parked(); })) std::_Exit(5);
        sim::faults().release(hold);
        stopper.join();
        if (!service->gpu_asserted()) std::_Exit(6);
        if (!access().gpu_thread_started() || !service->is_ready()) std::_Exit(7);
        // Nothing the parked thread may touch is gone.
        if (!access().gpu() || !access().dma() || !service->ipc_page() || access().dgs().empty()) std::_Exit(8);
        if (!driver->dg_exists(0)) std::_Exit(9);
        // The report is out (the worker wrote it, or the stop once the worker had gone).
        if (ipc_load(service->ipc_page()->assert_handled) != 1) std::_Exit(10);
        std::fflush(nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "GPU Asserted: Force shutdown required.");
}

}  // namespace
