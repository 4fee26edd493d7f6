/*
 * Exercises what the service's operations share: the readiness gate, the configuration save with
 * its notices and events, and the mutex that lets one operation run at a time. The first two tests
 * call the gate and the save directly. The others start a RAID1 group on simulated drives, run
 * real create and edit requests, and compare the answers with the state in memory and the
 * configuration read back from the file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "jolvoserver/service/testing/dg_machine.h"

namespace {

// Keeps the kinds of each notice as a separate list, so a test can tell one notice with four kinds
// from four notices with one kind each.
class Recorder : public ResourceUpdateListener {
 public:
  void on_resource_change(const jvapi::ResourceChangeInfo& info) override {
    received.emplace_back(info.types().begin(), info.types().end());
  }
  void cancel_call() override {}
  std::vector<std::vector<int>> received;
};

using OperationFrameTest = ServiceMachineTest;

// A pending reboot wins over both values of ready, because the gate looks at it first. Only ready
// without a pending reboot lets a call through.
TEST_F(OperationFrameTest, GateRefusesUntilReadyAndPrefersTheRebootText) {
  struct Case {
    bool ready, reboot;
    // Empty when the gate must let the call pass.
    std::optional<std::string> refusal;
  } const cases[] = {
      {false, false, "Service not activated"},
      {false, true,
       "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please reboot system to active "
       "service."},
      {true, true,
       "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please reboot system to active "
       "service."},
      {true, false, std::nullopt},
  };
  for (auto& c : cases) {
    access().set_ready(c.ready);
    access().set_reboot_pending(c.reboot);
    auto gate = service->ServiceReadyGate();
    ASSERT_EQ(gate.has_value(), c.refusal.has_value()) << c.ready << c.reboot;
    if (!gate) continue;
    EXPECT_EQ(gate->error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(gate->error_message(), *c.refusal);
    EXPECT_EQ(gate->error_details(), "");
  }
  // The last case leaves the service marked as ready although this test never started it, so the
  // mark is taken back before the teardown.
  access().set_ready(false);
}

TEST_F(OperationFrameTest, SaveConfigWritesTheFileThenNotifiesEveryKind) {
  Recorder listener;
  notifier->add_listener(&listener);
  // A save raises the epoch by one, so the exact difference also shows that the call saved once
  // and not twice.
  uint64_t epoch = config->message().config_epoch();
  std::string before = read_host_file(config_file_path());
  service->save_config();
  EXPECT_EQ(config->message().config_epoch(), epoch + 1);
  std::string after = read_host_file(config_file_path());
  EXPECT_FALSE(after.empty());
  EXPECT_NE(after, before);
  // Notices wait for the push; the save happened before they were raised.
  EXPECT_TRUE(listener.received.empty());
  notifier->push();
  // The four kinds were raised in one notify call and have to arrive as one notice.
  ASSERT_EQ(listener.received.size(), 1u);
  EXPECT_EQ(listener.received[0], (std::vector<int>{jvapi::JOLVO_PD, jvapi::JOLVO_DG, jvapi::JOLVO_VD, jvapi::JOLVO_CC}));
  // The notifier was given the address of a local object, which must be taken out before it goes
  // out of scope.
  notifier->remove_listener(&listener);
}

// The service over a RAID1 group of simulated drives with room for VDs, and a spare-to-be.
class FrameOpsTest : public DgMachineTest {
 protected:
  static constexpr uint64_t kGiB = 1ull << 30;
  void start_group() {
    auto& dg = add_dg(0, {1, 2});
    // Sizes are counted in blocks of 4096 bytes: 4 GiB are 1,048,576 blocks. That leaves ample
    // room for the three half-GiB drives created side by side below.
    dg.set_block_num(4 * kGiB / 4096);
    dg.set_free_block_num(4 * kGiB / 4096);
    // PD 3 stays outside the group, so it is free to become a hot spare.
    add_pd(3);
    start();
  }
  grpc::Status create_vd() {
    jvapi::VirtualDriveCreateRequest req;
    req.set_dg_id(0);
    req.set_size(kGiB / 2);
    jvapi::VirtualDriveCreateReply reply;
    return service->VirtualDriveCreate(nullptr, &req, &reply, false);
  }
  grpc::Status edit_pd(int pd_id, const std::string& attr, const std::string& val) {
    jvapi::PhysicalDriveEditRequest req;
    req.set_pd_id(pd_id);
    req.set_attr(attr);
    req.set_val(val);
    jvapi::PhysicalDriveEditReply reply;
    return service->PhysicalDriveEdit(nullptr, &req, &reply);
  }
  // Counts the stored events with this code; without an event log the answer is 0. The upper bound
  // is the largest signed 64-bit value, so no event is cut off by its time.
  size_t events_of(int32_t code) const {
    std::vector<EventRecord> list;
    if (event_log) event_log->list_events(0, ~uint64_t{0} >> 1, 0, list);
    return std::count_if(list.begin(), list.end(), [&](const EventRecord& e) { return e.event_type == code; });
  }
  // Global spares are kept under the key -1. Comparing with exactly 1 also rejects a drive that
  // was entered twice.
  static bool global_spare(const jvapi::JolvoConfig& c, const std::string& guid) {
    auto it = c.hotspares().find(-1);
    return it != c.hotspares().end() &&
           std::count(it->second.pd_guids().begin(), it->second.pd_guids().end(), guid) == 1;
  }
};

// Each operation holds the service mutex for its whole run: none gets in while another holds it,
// and those that waited run one after the other, each saving on top of the one before.
TEST_F(FrameOpsTest, OperationsWaitForTheServiceMutexAndRunOneAfterAnother) {
  start_group();
  // Read after the start, so that saves made while starting do not count.
  const uint64_t epoch = saved().config_epoch();
  // Sized before the threads exist: each one writes its own element, so the vector needs no lock
  // and must not grow.
  std::vector<grpc::Status> results(5);
  std::vector<std::thread> callers;
  std::atomic<int> finished{0};
  {
    // With the mutex held here, all five callers have to wait until this block ends.
    std::lock_guard hold(service->mutex());
    for (int i = 0; i < 3; ++i)
      callers.emplace_back([&, i] {
        results[i] = create_vd();
        finished++;
      });
    callers.emplace_back([&] {
      results[3] = edit_pd(3, "hotspare", "global");
      finished++;
    });
    callers.emplace_back([&] {
      results[4] = edit_pd(1, "locating", "start");
      finished++;
    });
    // Gives the callers time to reach the mutex. A slow machine cannot fail the check below, since
    // a thread that has not yet run has not finished either.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(finished.load(), 0);
    EXPECT_EQ(saved().config_epoch(), epoch);
  }
  // Joining has to wait until the mutex is released; inside the block above, the callers and this
  // thread would wait for each other forever.
  for (auto& t : callers) t.join();
  for (auto& r : results) EXPECT_TRUE(r.ok()) << r.error_message();
  const jvapi::JolvoConfig file = saved();
  // Five operations with one save each. Had two of them started from the same state, a change
  // would be missing from the file.
  EXPECT_EQ(file.config_epoch(), epoch + 5);
  ASSERT_EQ(file.dg_map().at(0).virtual_drives_map_size(), 3);
  std::set<uint64_t> offsets;
  for (auto& [id, vd] : file.dg_map().at(0).virtual_drives_map()) offsets.insert(vd.block_offset());
  EXPECT_EQ(offsets.size(), 3u);  // no two VDs over the same blocks
  EXPECT_TRUE(global_spare(file, fake_guid(3)));
  EXPECT_NE(file.pd_map_v3().at(1).flags() & jvapi::PDF_LOCATING, 0u);
}

// A save that cannot reach the file: the operation answers 13 naming the save, the change stays
// in effect, and the worker writes it once the disk takes writes again.
TEST_F(FrameOpsTest, AFailedSaveAnswers13AndTheWorkerSavesItLater) {
  start_group();
  // Hits only writes to the configuration file, and keeps failing until the fault is removed. The
  // error 112 comes back as -112 in the answer.
  const int full = sim::faults().add({.fn = "WriteFile",
                                      .match = [](const sim::CallInfo& c) {
                                        return c.path.find("jolvo.conf") != std::string_view::npos;
                                      },
                                      .times = -1,
                                      .error = 112});  // ERROR_DISK_FULL
  const std::string want = "The change is in effect, but the configuration could not be saved: error -112";
  grpc::Status created = create_vd();
  EXPECT_EQ(created.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(created.error_message(), want);
  EXPECT_TRUE(service->config_unsaved());
  // Still unsaved: a later request answers for its own save.
  grpc::Status spare = edit_pd(3, "hotspare", "global");
  EXPECT_EQ(spare.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(spare.error_message(), want);
  // In effect, but not in the file.
  access().locked([&] { EXPECT_EQ(access().dgs().at(0)->vds.size(), 1u); });
  EXPECT_EQ(saved().dg_map().at(0).virtual_drives_map_size(), 0);
  EXPECT_FALSE(global_spare(saved(), fake_guid(3)));

  access().run_passes();  // the disk is still full
  EXPECT_TRUE(service->config_unsaved());
  // At least three attempts: the create, the edit and one by the worker.
  EXPECT_GE(sim::faults().fired(full), 3);
  // The failure is recorded only when the save before it had succeeded, so repeated failures leave
  // a single event.
  EXPECT_EQ(events_of(40013), 1u);
  EXPECT_EQ(events_of(40014), 0u);

  sim::faults().remove(full);
  // The first save that works turns the stored result from negative to 0, and this change is what
  // records the second event.
  access().run_passes();
  EXPECT_FALSE(service->config_unsaved());
  EXPECT_EQ(events_of(40013), 1u);
  EXPECT_EQ(events_of(40014), 1u);
  EXPECT_EQ(saved().dg_map().at(0).virtual_drives_map_size(), 1);
  EXPECT_TRUE(global_spare(saved(), fake_guid(3)));

  // A new start sees only what is in the file, which proves that the late save held both the
  // virtual drive and the spare.
  restart();
  access().locked([&] { EXPECT_EQ(access().dgs().at(0)->vds.size(), 1u); });
  EXPECT_TRUE(global_spare(config->message(), fake_guid(3)));
  // The extent is taken: the next VD goes behind it.
  ASSERT_TRUE(create_vd().ok());
  const jvapi::JolvoConfig file = saved();
  const auto& vds = file.dg_map().at(0).virtual_drives_map();
  ASSERT_EQ(vds.size(), 2u);
  EXPECT_EQ(vds.at(1).block_offset(), vds.at(0).block_offset() + vds.at(0).block_num());
}

}  // namespace
