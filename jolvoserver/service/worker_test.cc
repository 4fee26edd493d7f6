#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/platform/testing/log_capture.h"
#include "jolvoserver/service/testing/service_machine.h"
#include "jolvoserver/storage/cc_manager.h"
#include "jolvoserver/storage/nvme_pci_drive.h"
#include "jolvoserver/storage/physical_drive.h"
#include "port/sim/nvme_identity.h"

namespace {

using namespace std::chrono_literals;

// Groups over simulated drives, started with the kernels running and the worker's passes stepped.
class WorkerTest : public ServiceMachineTest {
 protected:
  uint64_t requested() const { return ipc_load(service->ipc_page()->ipc_ver_requested); }
  std::vector<EventRecord> events() const {
    std::vector<EventRecord> list;
    if (event_log) event_log->list_events(0, ~uint64_t{0} >> 1, 0, list);
    return list;
  }
  static const EventRecord* find_event(const std::vector<EventRecord>& list, int type) {
    for (auto& e : list)
      if (e.event_type == type) return &e;
    return nullptr;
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
  auto db = event_log;
  ASSERT_NE(db, nullptr);
  while (db->count_events() < 1000) db->add_event(kEventPdCreated, {{"pd_id", "1"}});
  access().set_worker_round(0);
  access().run_passes();
  EXPECT_EQ(db->count_events(), 1000);  // not above the limit
  db->add_event(kEventPdCreated, {{"pd_id", "2"}});
  access().set_worker_round(3);
  access().run_passes();
  EXPECT_EQ(db->count_events(), 1001);  // not a multiple of 8
  access().set_worker_round(16);
  access().run_passes();
  EXPECT_EQ(db->count_events(), 1000);
}

// A clock that ran ahead and was put right left rows stamped in the future: a change's row
// arrives after them and outlives them in the trim, and the listing keeps the order of arrival.
TEST_F(WorkerTest, TheTrimKeepsTheLatestArrivalsWhateverTheirTimes) {
  add_dg(0, {1, 2});
  start();
  ASSERT_TRUE(passes_until([&] { return event_log->checked(); }));
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(machine.host_path(event_db_path()).c_str(), &db), SQLITE_OK);
    const std::string fill =
        "WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < 1199) "
        "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
        "SELECT strftime('%s','now') + 86400, 10, 0, 10007, '{\"pd_id\":\"1\"}' FROM c;";
    EXPECT_EQ(sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  jvapi::DriveGroupDeleteRequest request;
  request.add_dg_ids(0);
  jvapi::DriveGroupDeleteReply reply;
  ASSERT_TRUE(service->DriveGroupDelete(nullptr, &request, &reply).ok());
  for (uint64_t round : {0, 8, 16}) {
    access().set_worker_round(round);
    access().run_passes();
  }
  const auto list = events();
  ASSERT_EQ(list.size(), 1000u);
  const EventRecord* deleted = find_event(list, 20010);
  ASSERT_NE(deleted, nullptr) << "the change's row was trimmed";
  EXPECT_EQ(deleted->keys.at("dg_id"), "0");
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].id, list[i].id);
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

// One spare for two failed members: it takes the first one's place, and only that one.
TEST_F(WorkerTest, OneSpareForTwoFailedMembersReplacesOneOfThem) {
  add_dg(0, {1, 2, 3, 4}).set_mode(jvapi::DGM_RAID6);
  add_pd(5);
  (*msg().mutable_pd_map_v3())[5].set_flags(jvapi::PDF_HOTSPARE);
  (*msg().mutable_hotspares())[-1].add_pd_guids(fake_guid(5));
  start();
  sim::gpusim::fail_pd(pd(1)->drive_number, 3);
  sim::gpusim::fail_pd(pd(2)->drive_number, 3);
  ASSERT_TRUE(passes_until([&] { return pd(5)->dg_id == 0; }));
  for (int i = 0; i < 3; ++i) access().run_passes();
  access().locked([&] {
    const auto& members = dg(0).members;
    EXPECT_EQ(members[0], pd(5));
    EXPECT_EQ(members[1], pd(2));
    EXPECT_EQ(std::count(members.begin(), members.end(), pd(5)), 1);
    EXPECT_EQ(pd(1)->dg_id, -1);
    EXPECT_EQ(pd(2)->state, jvapi::PDS_FAILED);
    EXPECT_TRUE(access().hotspares().spare_drives.empty());
  });
  auto global = msg().hotspares().find(-1);
  EXPECT_TRUE(global == msg().hotspares().end() || global->second.pd_guids_size() == 0);
}

// A held service mutex makes the worker skip its passes, without waiting, until more than 3
// seconds have passed since the last ones; then it waits for the mutex.
TEST_F(WorkerTest, TheWorkerSkipsABusyMutexForThreeSecondsThenWaitsForIt) {
  settings("[global]\nadaptive_gpu_kernel = false\n");
  ASSERT_EQ(service->Initialize(), 0);
  uint64_t skipped = 0, waiting = 0;
  {
    std::lock_guard hold(service->mutex());
    const uint64_t first = access().worker_round();
    std::this_thread::sleep_for(2s);
    skipped = access().worker_round();
    EXPECT_GT(skipped, first);  // cycles went on without the mutex
    std::this_thread::sleep_for(4s);
    waiting = access().worker_round();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(access().worker_round(), waiting);  // blocked on the mutex
  }
  auto end = std::chrono::steady_clock::now() + 5s;
  while (access().worker_round() == waiting && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  EXPECT_GT(access().worker_round(), waiting);
  access().stop_worker();
}

TEST_F(WorkerTest, TheAdaptiveRuleStartsTheKernelsForWorkAndStopsThemWhenIdle) {
  add_dg(0, {1, 2});
  ASSERT_EQ(service->Initialize(), 0);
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

// Initialisation or resync, as the stored flags start it, reported by the GPU until it ends.
class WorkerSyncTest : public WorkerTest {
 protected:
  struct Row {
    const char* word;
    uint32_t flags;
    jvapi::DriveGroupState state;
  };
  void runs_to_the_end(const Row& row) {
    add_dg(0, {1, 2}, 1);
    auto& stored = (*msg().mutable_dg_map())[0];
    stored.set_flags(row.flags);
    stored.set_sync_pos(0);
    sim::gpusim::set_speed(0);  // held at the start until the test lets it run
    start();
    ASSERT_EQ(dg(0).state, row.state);
    const uint64_t version = requested(), epoch = msg().config_epoch();

    LogCapture log;
    ASSERT_TRUE(passes_until([&] { return log.has("debug", std::string("DG0: ") + row.word + " 0/"); }));
    EXPECT_EQ(dg(0).sync_pos, 0u);
    EXPECT_EQ(requested(), version);  // progress alone asks for no relaunch
    EXPECT_EQ(msg().config_epoch(), epoch);

    // Part of the way: the position follows the report.
    sim::gpusim::set_speed(1000);
    ASSERT_TRUE(passes_until([&] { return dg(0).sync_pos > 0; }));
    sim::gpusim::set_speed(1u << 30);
    ASSERT_TRUE(passes_until([&] { return dg(0).state == jvapi::DGS_OPTIMAL; }));
    EXPECT_EQ(dg(0).sync_pos, kRebuildDone);
    EXPECT_EQ(dg(0).flags & (jvapi::DGF_INIT | jvapi::DGF_RESYNC), 0u);
    EXPECT_EQ(requested(), version + 1);
    EXPECT_GT(msg().config_epoch(), epoch);
    EXPECT_EQ(msg().dg_map().at(0).sync_pos(), kRebuildDone);
    EXPECT_EQ(msg().dg_map().at(0).flags() & (jvapi::DGF_INIT | jvapi::DGF_RESYNC), 0u);
    // Once done nothing more is reported for it.
    access().run_passes();
    EXPECT_EQ(requested(), version + 1);
  }
};

TEST_F(WorkerSyncTest, InitialisationRunsToTheEnd) { runs_to_the_end({"init", jvapi::DGF_INIT, jvapi::DGS_INIT}); }
// A group left dirty by an unclean stop resyncs from the start.
TEST_F(WorkerSyncTest, ResyncRunsToTheEnd) { runs_to_the_end({"resync", jvapi::DGF_DIRTY, jvapi::DGS_RESYNC}); }

// A consistency check of DG0 with a batch of events from the GPU: a mismatch in the VD and one
// outside it, then a found error under the stop-on-error policy.
TEST_F(WorkerTest, ACheckEventBatchReachesTheCheckAndTheEventLog) {
  add_dg(0, {1, 2}, 1);
  sim::gpusim::set_speed(1);  // the check stays under way
  start();
  auto cc = access().cc_manager();
  ASSERT_NE(cc, nullptr);
  access().locked([&] {
    ASSERT_EQ(cc->start_manual_task({0}, jvapi::CCP_STOP_ON_ERROR, access().dgs()), 0);
    dg(0).sync_to_gpu();
    service->kick_gpu_thread(false);
  });
  ASSERT_NE(ipc_load(service->ipc_page()->dg_current[0][5]), 0);  // the GPU runs the check

  const uint64_t version = requested();
  ASSERT_TRUE(sim::gpusim::deliver_cc_events(0, {7, 2500}));
  ASSERT_TRUE(passes_until([&] { return cc->cur_task().sub_tasks(0).nr_cc_errors() == 2; }));
  EXPECT_EQ(ipc_load(service->ipc_page()->cc_events_pending), 0);  // taken: the next batch may come
  auto list = events();
  const EventRecord* in_vd = find_event(list, 30006);
  ASSERT_NE(in_vd, nullptr);
  EXPECT_EQ(in_vd->keys.at("vd_id"), "0");
  EXPECT_EQ(in_vd->keys.at("dg_offset"), "7");
  const EventRecord* outside = find_event(list, 20028);
  ASSERT_NE(outside, nullptr);
  EXPECT_EQ(outside->keys.at("dg_offset"), "2500");
  EXPECT_TRUE(cc->cur_task().running());
  EXPECT_FALSE(cc->has_cc_error(0));

  // A found error ends the check and marks the DG; the worker saves and relaunches the kernels.
  const uint64_t epoch = msg().config_epoch();
  ASSERT_TRUE(sim::gpusim::deliver_cc_events(0, {(1ull << 56) | 9}));
  ASSERT_TRUE(passes_until([&] { return !cc->cur_task().running(); }));
  list = events();
  EXPECT_NE(find_event(list, 30007), nullptr);
  EXPECT_NE(find_event(list, 20021), nullptr);
  EXPECT_TRUE(cc->has_cc_error(0));
  EXPECT_GT(msg().config_epoch(), epoch);
  EXPECT_FALSE(msg().cc_conf().cur_task().running());
  EXPECT_GE(requested(), version + 1);
}

constexpr uint32_t kQueryProperty = 0x2D1400;  // IOCTL_STORAGE_QUERY_PROPERTY, which SMART reads use

// An NVMe drive outside any group, its SMART thread reading every 80 ms on a clock the test moves.
class WorkerSmartTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    NVMePCIDrive::set_smart_pass_length(std::chrono::milliseconds(5));
    NVMePCIDrive::set_monotonic_clock([this] { return now.load(); });
    lay_out();
    start();
  }
  virtual void lay_out() { nvme_pd(3, 0, -1); }
  // PD `pd_id` on NVMe controller `controller`, a member of `dg_id` (-1: none).
  void nvme_pd(int pd_id, int controller, int dg_id) {
    add_pd(pd_id, dg_id, jvapi::PDT_NVME_PCI);
    auto& r = (*msg().mutable_pd_map_v3())[pd_id];
    r.set_guid(nqn(controller));
    r.set_flags(r.flags() | jvapi::PDF_NO_METADATA);  // blank simulated media
  }
  void TearDown() override {
    WorkerTest::TearDown();
    NVMePCIDrive::set_smart_pass_length(std::chrono::seconds(1));
    NVMePCIDrive::set_monotonic_clock({});
  }
  static std::string nqn(int controller = 0) {
    return sim::nvme_nqn(sim::Machine::get().section("nvme")[controller]);
  }
  PhysicalDrivePtr drive() { return service->physical_drives().at(nqn()); }
  // SMART cycles of the worker until the drive's kept temperature is `celsius`.
  bool smart_cycles_until(int celsius) {
    for (int i = 0; i < 500; ++i) {
      access().set_worker_round(16);
      access().run_passes();
      if (drive()->temperature == celsius) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::atomic<int64_t> now{1000};
};

TEST_F(WorkerSmartTest, ReadingsOverTheThresholdsAreTakenOnEverySixteenthCycle) {
  ASSERT_EQ(drive()->state, jvapi::PDS_UNCONFIGURED_GOOD);
  ASSERT_EQ(drive()->temperature, 35);
  // Hot, its spare below the threshold, worn out, and the critical-warning bits saying so.
  sim::Machine::get().update([](sim::json& s) {
    s["nvme"][0]["smart"] = {{"critical_warning", 0x03}, {"temperature_kelvin", 358},
                             {"available_spare", 5}, {"percentage_used", 101}};
  });
  const uint64_t version = requested(), epoch = msg().config_epoch();
  ASSERT_TRUE(smart_cycles_until(85));
  auto pd = drive();
  EXPECT_TRUE(pd->smart_valid);
  EXPECT_EQ(pd->smart_log[0], 0x03);
  EXPECT_EQ(pd->smart_log[3], 5);
  EXPECT_EQ(pd->smart_log[5], 101);

  // Between the SMART cycles the kept readings stay as they are.
  sim::Machine::get().update([](sim::json& s) { s["nvme"][0]["smart"]["temperature_kelvin"] = 368; });
  std::this_thread::sleep_for(300ms);  // several reads of the SMART thread
  access().set_worker_round(15);
  access().run_passes();
  EXPECT_EQ(pd->temperature, 85);
  ASSERT_TRUE(smart_cycles_until(95));
  // Fresh readings are kept for the queries; the drive stays as it was and nothing is relaunched.
  EXPECT_EQ(pd->state, jvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(requested(), version);
  EXPECT_EQ(msg().config_epoch(), epoch);
}

TEST_F(WorkerSmartTest, AReadHangingSixteenSecondsMakesTheDriveMissingAndRelaunches) {
  const std::string path = "nvme controller nvme0";
  int hold = sim::faults().add({.fn = "DeviceIoControl",
                                .match = [path](const sim::CallInfo& c) { return c.code == kQueryProperty && c.path == path; },
                                .hold = true});
  ASSERT_TRUE(sim::faults().wait_waiting(hold, 1, 5000));
  const uint64_t version = requested();
  LogCapture log;
  now += 15;
  access().set_worker_round(0);
  access().run_passes();
  EXPECT_EQ(drive()->state, jvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(requested(), version);
  now += 1;
  access().set_worker_round(16);
  access().run_passes();
  EXPECT_EQ(drive()->state, jvapi::PDS_MISSING);
  EXPECT_TRUE(log.has("error PD3: Failed to update S.M.A.R.T. (timedout)"));
  EXPECT_EQ(requested(), version + 1);
  sim::faults().release(hold);
  std::this_thread::sleep_for(100ms);  // the released read ends before the drive goes
}

// The same time-out on a member of a group: the drive is taken as pulled, so its doorbell goes
// with the relaunch, the group degrades, the event says it went, and the configuration is saved.
class WorkerSmartMemberTest : public WorkerSmartTest {
 protected:
  void lay_out() override {
    add_dg(0, {3, 4});
    nvme_pd(3, 0, 0);
    nvme_pd(4, 1, 0);
    auto& members = *(*msg().mutable_dg_map())[0].mutable_physical_drives_map();
    members[0] = nqn(0);
    members[1] = nqn(1);
  }
};

TEST_F(WorkerSmartMemberTest, AMemberWhoseReadHangsIsHandledAsPulled) {
  ASSERT_EQ(drive()->state, jvapi::PDS_ONLINE);
  ASSERT_EQ(dg(0).state, jvapi::DGS_OPTIMAL);
  const std::string path = "nvme controller nvme0";
  int hold = sim::faults().add({.fn = "DeviceIoControl",
                                .match = [path](const sim::CallInfo& c) { return c.code == kQueryProperty && c.path == path; },
                                .hold = true});
  ASSERT_TRUE(sim::faults().wait_waiting(hold, 1, 5000));
  const size_t mappings = driver->live_mappings();
  const uint64_t epoch = msg().config_epoch();
  now += 16;
  access().set_worker_round(16);
  access().run_passes();
  EXPECT_EQ(drive()->state, jvapi::PDS_MISSING);
  const auto list = events();
  const EventRecord* gone = find_event(list, 10010);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->keys.at("pd_id"), "3");
  EXPECT_GT(msg().config_epoch(), epoch);
  access().locked([&] { EXPECT_EQ(dg(0).state, jvapi::DGS_DEGRADED); });
  // Its doorbell is unmapped once the run it was part of has ended.
  EXPECT_LT(driver->live_mappings(), mappings);
  sim::faults().release(hold);
  std::this_thread::sleep_for(100ms);
}

}  // namespace
