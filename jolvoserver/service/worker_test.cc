#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/platform/testing/log_capture.h"
#include "jolvoserver/service/testing/service_machine.h"
#include "jolvoserver/storage/physical_drive.h"

namespace {

using namespace std::chrono_literals;

// Groups over simulated drives, started with the kernels running (adaptive mode off, so that an
// idle group still runs); the worker's passes are stepped by the test, not by its thread.
class WorkerTest : public ServiceMachineTest {
 protected:
  void start() {
    settings("[global]\nadaptive_gpu_kernel = false\n");
    ASSERT_EQ(service->Initialize(false), 0);
    access().stop_worker();
  }
  PhysicalDrivePtr pd(int id) { return service->physical_drives().at(fake_guid(id)); }
  JolvoDriveGroup& dg(int id) { return *access().dgs().at(id); }
  uint64_t requested() const { return ipc_load(service->ipc_page()->ipc_ver_requested); }
  template <class F>
  bool passes_until(F done, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      access().run_passes();
      bool ok;
      access().locked([&] { ok = done(); });
      if (ok) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
};

TEST_F(WorkerTest, ADriveTheGpuFailsIsMarkedBadAndTheKernelsRelaunch) {
  add_dg(0, {1, 2}, 1);
  start();
  const int inst = pd(1)->drive_number;
  const uint64_t epoch = msg().config_epoch(), version = requested();
  LogCapture log;
  sim::gpusim::fail_pd(inst, 3);
  ASSERT_TRUE(passes_until([&] { return pd(1)->state == jvapi::PDS_FAILED; }));
  EXPECT_TRUE(log.has("warning DG0/PD1(Inst:" + std::to_string(inst) + ") failed reported by GPU"));
  EXPECT_EQ(dg(0).state, jvapi::DGS_DEGRADED);
  EXPECT_GT(msg().config_epoch(), epoch);
  EXPECT_EQ(requested(), version + 1);
  // Seen once: the failed drive is no longer active.
  access().run_passes();
  EXPECT_EQ(requested(), version + 1);
}

TEST_F(WorkerTest, AMissingReportWhoseHotRemoveFailsChangesNothing) {
  add_dg(0, {1, 2});
  start();
  const int inst = pd(2)->drive_number;
  sim::gpusim::fail_pd(inst, 6);
  LogCapture log;
  ASSERT_TRUE(passes_until([&] { return log.has("warning", "hot-remove failed: -129"); }));
  EXPECT_TRUE(log.has("warning DG0/PD2(Inst:" + std::to_string(inst) + ") missing reported by GPU"));
  const uint64_t epoch = msg().config_epoch(), version = requested();
  access().run_passes();
  EXPECT_EQ(msg().config_epoch(), epoch);
  EXPECT_EQ(requested(), version);
  EXPECT_EQ(pd(2)->state, jvapi::PDS_ONLINE);
  EXPECT_TRUE(access().detach_pending().empty());
}

TEST_F(WorkerTest, AFailedInternalIoTakesTheDriveOffline) {
  add_dg(0, {1, 2});
  add_pd(3);
  start();
  const uint64_t version = requested();
  access().locked([&] { pd(3)->io_failed = true; });
  LogCapture log;
  access().run_passes();
  EXPECT_TRUE(log.has("error Failed to internal IO to PD3; mark offline"));
  EXPECT_EQ(pd(3)->state, jvapi::PDS_OFFLINE);
  EXPECT_EQ(requested(), version + 1);
  access().run_passes();  // offline: not again
  EXPECT_EQ(log.count("Failed to internal IO to PD3"), 1);
}

TEST_F(WorkerTest, EventsAreTrimmedToTheNewestThousandEveryEighthCycle) {
  start();
  auto db = JolvoEventDB::instance();
  ASSERT_NE(db, nullptr);
  while (db->count_events() < 1000) db->add_event(10007, {{"pd_id", "1"}});
  access().set_worker_round(0);
  access().run_passes();
  EXPECT_EQ(db->count_events(), 1000);  // not above the limit
  db->add_event(10007, {{"pd_id", "2"}});
  access().set_worker_round(3);
  access().run_passes();
  EXPECT_EQ(db->count_events(), 1001);  // not a multiple of 8
  access().set_worker_round(16);
  access().run_passes();
  EXPECT_EQ(db->count_events(), 1000);
}

TEST_F(WorkerTest, ASpareReplacesAFailedMemberAndItsRebuildRunsToTheEnd) {
  add_dg(0, {1, 2}, 1);
  add_pd(0);  // a global spare taken offline: it sorts first, and must never be used
  add_pd(3);  // a ready global spare
  (*msg().mutable_pd_map_v3())[0].set_flags(jvapi::PDF_HOTSPARE | jvapi::PDF_DISABLED);
  (*msg().mutable_pd_map_v3())[3].set_flags(jvapi::PDF_HOTSPARE);
  auto& global = (*msg().mutable_hotspares())[-1];
  global.add_pd_guids(fake_guid(0));
  global.add_pd_guids(fake_guid(3));
  start();
  ASSERT_EQ(pd(0)->state, jvapi::PDS_OFFLINE);
  ASSERT_EQ(pd(3)->state, jvapi::PDS_UNCONFIGURED_GOOD);
  sim::gpusim::set_speed(1u << 30);

  LogCapture log;
  sim::gpusim::fail_pd(pd(1)->drive_number, 3);
  ASSERT_TRUE(passes_until([&] { return dg(0).members[0] == pd(3); }));
  EXPECT_EQ(pd(1)->state, jvapi::PDS_UNCONFIGURED_BAD);  // out of the group, still marked bad
  EXPECT_TRUE(log.has("info DG0: replace failed PD1 with PD3"));
  EXPECT_EQ(pd(1)->dg_id, -1);
  EXPECT_EQ(pd(0)->dg_id, -1);
  EXPECT_EQ(pd(0)->state, jvapi::PDS_OFFLINE);

  ASSERT_TRUE(passes_until([&] { return dg(0).state == jvapi::DGS_OPTIMAL; }));
  EXPECT_EQ(pd(3)->state, jvapi::PDS_ONLINE);
  EXPECT_TRUE(log.has("debug", "PD3: rebuild "));
}

TEST_F(WorkerTest, TheAdaptiveRuleStartsTheKernelsForWorkAndStopsThemWhenIdle) {
  add_dg(0, {1, 2});
  ASSERT_EQ(service->Initialize(false), 0);
  access().stop_worker();
  IPCPage* ipc = service->ipc_page();
  ASSERT_TRUE(access().kernel_stopped());  // idle from the start
  const uint64_t version = requested();
  access().run_passes();
  EXPECT_EQ(requested(), version);

  ipc_store(ipc->pending_work, 1);
  access().run_passes();
  EXPECT_EQ(requested(), version + 1);
  EXPECT_FALSE(access().kernel_stopped());

  ipc_store(ipc->pending_work, 0);
  access().run_passes();
  EXPECT_EQ(requested(), version + 2);
  EXPECT_TRUE(access().kernel_stopped());

  // Once the kernels asserted nobody answers: the rule leaves them alone.
  ipc_store(ipc->pending_work, 1);
  ipc_store(ipc->gpu_asserted, 1);
  ipc_store(ipc->assert_handled, 1);
  access().run_passes();
  EXPECT_EQ(requested(), version + 2);
  ipc_store(ipc->gpu_asserted, 0);
  ipc_store(ipc->assert_handled, 0);
}

}  // namespace
