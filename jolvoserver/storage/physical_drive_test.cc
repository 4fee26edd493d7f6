/*
 * Runs the shared drive logic through ProbeDrive, a kind that needs no device: device steps answer
 * from a script, internal I/O is recorded, and removal and plugging come down to update_state()
 * calls. The tests build a probe, call a base method and compare the returned code, the flags, the
 * IPC page, the events and the call counters. A probe starts in the unknown state, so an
 * update_state() call with the wanted flags usually comes before the step under test.
 */
#include "jolvoserver/storage/physical_drive.h"

#include <gtest/gtest.h>

#include <deque>

#include "jolvoserver/storage/testing/storage_machine.h"

namespace {

using jvapi::PDF_DEGRADED;
using jvapi::PDF_DISABLED;
using jvapi::PDF_ERROR;
using jvapi::PDF_USED;

// A drive kind of this test: it counts the kind-specific calls the base makes and answers the
// device steps from a script.
class ProbeDrive : public JolvoPhysicalDrive {
 public:
  ProbeDrive(const StorageContext& storage, std::shared_ptr<DMASpace> dma, const jvapi::PhysicalDriveConfig& record)
      : JolvoPhysicalDrive(storage, std::move(dma), nullptr, record) {}
  MappingRecord get_doorbell_page() override { return dma_doorbell_page(); }
  uint32_t get_doorbell_stride() override { return 4; }
  bool get_blk_flag() override { return false; }
  void update_led() override { ++led_calls; }
  int reset_device() override { return next_step(); }
  int disable_controller() override { return next_step(); }
  int dealloc() override { return 0; }
  int get_vwc(bool& e) override {
    e = false;
    return 0;
  }
  int set_vwc(bool) override {
    ++vwc_calls;
    return 0;
  }
  int internal_io(InternalIoRequest& r) override {
    requests.push_back(r);
    return 0;
  }
  int hot_plugged() override { return update_state(1) >= 0 ? 0 : -1; }
  // The base counts on this call to make a drive missing after a failed step, so the probe has to
  // change the state besides counting.
  int hot_removed() override {
    ++removals;
    update_state(-1);
    return 0;
  }
  // A scripted answer is used once, and an empty script means success.
  int next_step() {
    ++steps;
    if (script.empty()) return 0;
    int rc = script.front();
    script.pop_front();
    return rc;
  }
  int led_calls = 0, vwc_calls = 0, steps = 0, removals = 0;
  std::deque<int> script;
  std::vector<InternalIoRequest> requests;
};

class Recorder : public ResourceUpdateListener {
 public:
  // Adds up the types in each message, so a push that carries only the PD type counts as 1.
  void on_resource_change(const jvapi::ResourceChangeInfo& info) override { pushes += info.types_size(); }
  void cancel_call() override {}
  int pushes = 0;
};

class PhysicalDriveTest : public StorageMachineTest {
 protected:
  PhysicalDriveTest() : StorageMachineTest(sim::MachineBuilder::default_machine()) {}
  // Events carry the pd_id, 7, while the IPC page is indexed by the drive number, 5. The number is
  // set by hand, without asking the driver for one.
  std::shared_ptr<ProbeDrive> probe(uint32_t flags = 0, int drive_number = 5) {
    auto pd = std::make_shared<ProbeDrive>(storage, dma, record(jvapi::PDT_SCSI, "naa.5000", 7, flags));
    pd->drive_number = drive_number;
    return pd;
  }
};

// The codes are written as plain numbers, so that a renumbered constant is noticed. Unknown and
// foreign have none.
TEST(PdStateEvent, CodesOfTheStates) {
  struct Row {
    int state;
    std::optional<EventCode> code;
  } rows[] = {{jvapi::PDS_UNCONFIGURED_BAD, EventCode{10000}}, {jvapi::PDS_FAILED, EventCode{10001}},
              {jvapi::PDS_OFFLINE, EventCode{10002}},          {jvapi::PDS_MISSING, EventCode{10003}},
              {jvapi::PDS_ONLINE, EventCode{10004}},           {jvapi::PDS_REBUILD, EventCode{10005}},
              {jvapi::PDS_UNCONFIGURED_GOOD, EventCode{10006}}, {jvapi::PDS_UNKNOWN, std::nullopt},
              {jvapi::PDS_FOREIGN, std::nullopt}};
  for (auto& r : rows) EXPECT_TRUE(pd_state_event(r.state) == r.code) << r.state;
}

// Each row brings a fresh probe into a start state with before_flags and before_hint, then applies
// flags and hint. Online to rebuild gives 1 because both are active, online to failed gives 3, and
// unconfigured good to rebuild gives 2. Rows with event -1 must cause neither an event nor an LED
// call.
TEST_F(PhysicalDriveTest, StateFromFlagsAndHint) {
  struct Row {
    const char* name;
    uint32_t before_flags;
    int before_hint;
    uint32_t flags;
    int hint;
    jvapi::PhysicalDriveState state;
    int result;
    int event;  // -1: none
    const char* st_old;
  } rows[] = {
      {"joins a DG", 0, 0, PDF_USED, 0, jvapi::PDS_ONLINE, 2, 10004, "unconfigured good"},
      {"fails", PDF_USED, 0, PDF_USED | PDF_ERROR, 0, jvapi::PDS_FAILED, 3, 10001, "online"},
      {"disabled wins", 0, 0, PDF_USED | PDF_ERROR | PDF_DISABLED, 0, jvapi::PDS_OFFLINE, 1, 10002,
       "unconfigured good"},
      {"error before degraded", 0, 0, PDF_USED | PDF_ERROR | PDF_DEGRADED, 0, jvapi::PDS_FAILED, 1, 10001,
       "unconfigured good"},
      {"bad alone", 0, 0, PDF_ERROR, 0, jvapi::PDS_UNCONFIGURED_BAD, 1, 10000, "unconfigured good"},
      {"rebuild", 0, 0, PDF_USED | PDF_DEGRADED, 0, jvapi::PDS_REBUILD, 2, 10005, "unconfigured good"},
      {"online to rebuild", PDF_USED, 0, PDF_USED | PDF_DEGRADED, 0, jvapi::PDS_REBUILD, 1, 10005, "online"},
      {"unchanged", 0, 0, 0, 0, jvapi::PDS_UNCONFIGURED_GOOD, 0, -1, nullptr},
      {"goes missing", PDF_USED, 0, PDF_USED, -1, jvapi::PDS_MISSING, 3, 10003, "online"},
      {"missing stays missing", PDF_USED, -1, PDF_USED, 0, jvapi::PDS_MISSING, 0, -1, nullptr},
      {"hot plug lifts missing", PDF_USED, -1, PDF_USED, 1, jvapi::PDS_ONLINE, 2, 10004, "missing"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto pd = probe(r.before_flags);
    pd->update_state(r.before_hint);
    // Counted once the start state is reached, since leaving unknown already causes an event and
    // an LED call.
    size_t events_before = events().size();
    int leds_before = pd->led_calls;
    pd->flags = r.flags;
    EXPECT_EQ(pd->update_state(r.hint), r.result);
    EXPECT_EQ(pd->state, r.state);
    EXPECT_EQ(ipc->pd_state[5], r.state);
    auto all = events();
    if (r.event < 0) {
      EXPECT_EQ(all.size(), events_before);
      EXPECT_EQ(pd->led_calls, leds_before);
    } else {
      ASSERT_EQ(all.size(), events_before + 1);
      EXPECT_EQ(all.back().event_type, r.event);
      EXPECT_EQ(all.back().keys["pd_id"], "7");
      EXPECT_EQ(all.back().keys["st_old"], r.st_old);
      EXPECT_EQ(pd->led_calls, leds_before + 1);
    }
  }
}

TEST_F(PhysicalDriveTest, EveryCallPublishesAndNotifiesButOnlyValidDriveNumbersReachThePage) {
  Recorder rec;
  auto& notifier = storage.notifier;
  notifier->add_listener(&rec);
  auto pd = probe(PDF_USED);
  pd->update_state(0);
  notifier->push();
  // Overwritten so that the check below proves an unchanged state is stored again.
  ipc->pd_state[5] = 0;
  pd->rebuild_pos = 77;
  EXPECT_EQ(pd->update_state(0), 0);
  notifier->push();
  EXPECT_EQ(ipc->pd_state[5], jvapi::PDS_ONLINE);
  EXPECT_EQ(ipc->pd_rebuild_pos[5], 77u);
  EXPECT_EQ(rec.pushes, 2);

  // Drive numbers outside 0..31 never index the page.
  std::memset(ipc.get(), 0, sizeof(IPCPage));
  for (int n : {-1, 32, 1000}) {
    auto other = probe(PDF_USED, n);
    // Unknown counts as inactive, so going online gives 2 although the page is not written.
    EXPECT_EQ(other->update_state(0), 2);
    other->update_rebuild_progress(5);
    other->complete_rebuild();
  }
  IPCPage zero{};
  // Clears padding bytes as well, because memcmp compares the whole object.
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(ipc.get(), &zero, sizeof zero), 0);
  // The listener is a local variable and has to be taken off the notifier before it goes out of
  // scope.
  notifier->remove_listener(&rec);
}

// Repeating a marker answers -1 and changes nothing, and 7 is no marker and gives -2.
TEST_F(PhysicalDriveTest, Markers) {
  auto pd = probe(PDF_USED);
  pd->update_state(0);
  pd->rebuild_pos = 500;
  EXPECT_EQ(pd->set_marker(jvapi::PDM_OFFLINE), 3);
  EXPECT_EQ(pd->rebuild_pos, 0u);
  EXPECT_EQ(pd->set_marker(jvapi::PDM_OFFLINE), -1);
  EXPECT_EQ(pd->set_marker(7), -2);
  // USED was not cleared by going offline, so dropping DISABLED alone brings the drive back
  // online.
  EXPECT_EQ(pd->set_marker(jvapi::PDM_ONLINE), 2);
  EXPECT_EQ(pd->state, jvapi::PDS_ONLINE);
  EXPECT_EQ(pd->set_marker(jvapi::PDM_ONLINE), -1);

  // A member marked bad fails and, marked good, comes back for a rebuild from 0.
  EXPECT_EQ(pd->set_marker(jvapi::PDM_BAD), 3);
  EXPECT_EQ(pd->state, jvapi::PDS_FAILED);
  // ERROR outranks this flag for now. Once PDM_GOOD clears ERROR, the flag takes the drive to
  // rebuild.
  EXPECT_TRUE(pd->flags & PDF_DEGRADED);
  EXPECT_EQ(pd->set_marker(jvapi::PDM_BAD), -1);
  EXPECT_EQ(pd->set_marker(jvapi::PDM_GOOD), 2);
  EXPECT_EQ(pd->state, jvapi::PDS_REBUILD);
  EXPECT_EQ(pd->rebuild_pos, 0u);
  EXPECT_EQ(pd->set_marker(jvapi::PDM_GOOD), -1);

  // A missing drive takes the marker but stays missing until it is plugged again.
  auto gone = probe();
  gone->update_state(-1);
  // The flags change but the state does not, so the result is 0.
  EXPECT_EQ(gone->set_marker(jvapi::PDM_OFFLINE), 0);
  EXPECT_EQ(gone->state, jvapi::PDS_MISSING);
  EXPECT_TRUE(gone->flags & PDF_DISABLED);
  gone->update_state(1);
  EXPECT_EQ(gone->state, jvapi::PDS_OFFLINE);
}

// Follows one drive from unconfigured good through rebuild to online and out of the group again: 2
// for becoming active, 1 for rebuild to online, 3 for becoming inactive.
TEST_F(PhysicalDriveTest, MembershipAndRebuild) {
  auto pd = probe();
  pd->update_state(0);
  pd->rebuild_pos = 9;
  EXPECT_EQ(pd->assign_to_dg(2, true), 2);
  EXPECT_EQ(pd->dg_id, 2);
  EXPECT_EQ(pd->state, jvapi::PDS_REBUILD);
  EXPECT_EQ(pd->rebuild_pos, 0u);
  pd->update_rebuild_progress(4096);
  EXPECT_EQ(pd->rebuild_pos, 4096u);
  EXPECT_EQ(ipc->pd_rebuild_pos[5], 4096u);
  EXPECT_EQ(pd->complete_rebuild(), 1);
  EXPECT_EQ(pd->state, jvapi::PDS_ONLINE);
  EXPECT_EQ(pd->rebuild_pos, kRebuildDone);
  EXPECT_EQ(ipc->pd_rebuild_pos[5], kRebuildDone);
  // Outside a rebuild progress changes nothing.
  pd->update_rebuild_progress(12);
  EXPECT_EQ(pd->rebuild_pos, kRebuildDone);
  EXPECT_TRUE(pd->mark_rebuild_if_inactive());
  EXPECT_EQ(pd->rebuild_pos, kRebuildDone);

  EXPECT_EQ(pd->release_from_dg(), 3);
  EXPECT_EQ(pd->dg_id, -1);
  EXPECT_EQ(pd->state, jvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_FALSE(pd->mark_rebuild_if_inactive());
  // Without USED this flag does not enter into the state, so the drive stays unconfigured good.
  EXPECT_TRUE(pd->flags & PDF_DEGRADED);
  EXPECT_EQ(pd->state, jvapi::PDS_UNCONFIGURED_GOOD);
}

// The busy answer is -16. Three of them use up the tries and fail, a success on the third try
// still counts, and -5 or -19 ends the loop at once. A failure goes through hot_removed() and
// leaves the drive missing.
TEST_F(PhysicalDriveTest, ResetAndDisableRetryWhileBusy) {
  struct Row {
    bool reset;
    std::deque<int> script;
    int result, steps;
    bool missing;
  } rows[] = {
      {true, {-16, -16, -16}, -16, 3, true},
      {true, {-16, -16, 0}, 0, 3, false},
      {true, {-5}, -5, 1, true},
      {false, {-16, 0}, 0, 2, false},
      {false, {-19}, -19, 1, true},
  };
  for (auto& r : rows) {
    // With this flag a successful step is followed by one set_vwc() call, a failed one by none.
    auto pd = probe(jvapi::PDF_VWC_OFF);
    pd->update_state(0);
    pd->script = r.script;
    EXPECT_EQ(r.reset ? pd->reset() : pd->disable(), r.result);
    EXPECT_EQ(pd->steps, r.steps);
    EXPECT_EQ(pd->state == jvapi::PDS_MISSING, r.missing);
    EXPECT_EQ(pd->vwc_calls, r.missing ? 0 : 1);
  }
  // A missing drive answers 0 without touching the device, so no step is counted.
  auto gone = probe();
  gone->update_state(-1);
  EXPECT_EQ(gone->reset(), 0);
  EXPECT_EQ(gone->disable(), 0);
  EXPECT_EQ(gone->steps, 0);
}

TEST_F(PhysicalDriveTest, QueuePairsOfTheDriveOnly) {
  auto pd = probe();
  pd->update_state(0);
  pd->nrq = 2;
  std::set<int> changed;
  pd->reset_qps(changed);
  // The indexes are 5 * 65 + qid - 1, so 325 and 326.
  EXPECT_EQ(changed, (std::set<int>{pd_qp_index(5, 1), pd_qp_index(5, 2)}));
  EXPECT_EQ(dma->tables().nvme_qps()[pd_qp_index(5, 2)].qid, 2);
  // The submission doorbell of queue 1 lies 2 * 1 * 4 = 8 bytes into the page, with 4 as the
  // stride.
  EXPECT_EQ(dma->tables().nvme_qps()[pd_qp_index(5, 1)].sq_doorbell_host, dma->pd_doorbell_page(5).host + 8);

  // Out of the drive's 65 entries, out of the table, or gone: nothing is written.
  struct Row {
    // A drive has 65 entries, so 66 is one too many, and 32 is one past the last drive number.
    int drive_number, nrq;
    bool missing;
  } rows[] = {{5, 66, false}, {32, 1, false}, {-1, 1, false}, {5, 1, true}};
  for (auto& r : rows) {
    auto other = probe(0, r.drive_number);
    other->update_state(r.missing ? -1 : 0);
    other->nrq = r.nrq;
    std::set<int> none;
    other->reset_qps(none);
    EXPECT_TRUE(none.empty()) << r.drive_number << " " << r.nrq;
  }
}

TEST_F(PhysicalDriveTest, ViewCarriesTheFieldsAndWritesThroughTheDrive) {
  auto pd = probe(PDF_USED);
  pd->sects = 8000;
  pd->dg_id = 1;
  pd->update_state(0);
  PdView v = JolvoPhysicalDrive::view_of(pd);
  EXPECT_EQ(v.pd_id, 7);
  EXPECT_EQ(v.dg_id, 1);
  EXPECT_EQ(v.guid, "naa.5000");
  EXPECT_EQ(v.pd_type, jvapi::PDT_SCSI);
  EXPECT_EQ(v.state, jvapi::PDS_ONLINE);
  EXPECT_EQ(v.sects, 8000u);
  uint8_t header[4096] = {1};
  ASSERT_EQ(v.write_metadata(0, header, 4096), 0);
  ASSERT_EQ(pd->requests.size(), 1u);
  EXPECT_EQ(pd->requests[0].type, kInternalWrite);
  // Region 0 starts right behind the usable sectors, at 8000 * 512 = 4096000 bytes.
  EXPECT_EQ(pd->requests[0].offset, 8000u * 512);
  EXPECT_EQ(pd->requests[0].length, 4096u);
  EXPECT_EQ(pd->flush_cache(), 0);
  EXPECT_EQ(pd->requests[1].type, kInternalFlush);
  EXPECT_EQ(pd->requests[1].length, 4096u);
}

}  // namespace
