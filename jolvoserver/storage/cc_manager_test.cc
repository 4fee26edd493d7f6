/*
 * Exercises CCManager through its schedule, its manual tasks and the GPU's reports, on an injected
 * clock and an IPC page that most tests write themselves in place of the kernels. A typical test
 * starts a task over the groups in dgs, stores a progress or event report, calls poll_tasks and
 * compares the task, the stored record and the event log. In these cases poll_tasks gives true
 * when a task starts, steps on or ends, and false when it only takes in progress. The live tests
 * run emulated kernels on a second thread, between launch and halt.
 */
#include "jolvoserver/storage/cc_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <thread>

#include "jolvoserver/gpu/gpu_device.h"
#include "jolvoserver/gpu/kernel_launch.h"
#include "jolvoserver/storage/testing/group_machine.h"
#include "port/gpu/runtime.h"
#include "jolvoserver/storage/resource_notifier.h"
#include "port/sim/gpu.h"

namespace {

// Local time of the process for one test.
class FixedZone {
 public:
  explicit FixedZone(const char* tz) {
    // The old value is copied before setenv runs, since setenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    had_ = std::getenv("TZ") != nullptr;
    setenv("TZ", tz, 1);
    // The C library need not look at a changed TZ by itself for every conversion; tzset makes it
    // read the new zone.
    tzset();
  }
  ~FixedZone() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  // Tells an unset TZ from one set to an empty string, which the destructor must restore
  // differently.
  bool had_ = false;
};

// timegm reads the fields as UTC whatever TZ says, so expected values stay put under any
// FixedZone. tm counts years from 1900 and months from 0: 2026 and 3 become 126 and 2.
int64_t utc(int y, int mon, int d, int h, int min) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  return static_cast<int64_t>(timegm(&tm));
}

class CCManagerTest : public GroupMachineTest {
 protected:
  void SetUp() override {
    GroupMachineTest::SetUp();
    // The lambda reads the member at each call, so a test moves time by assigning clock. It
    // captures this, so each SetUp installs one for its own fixture.
    CCManager::set_clock([this] { return clock; });
    cc = cc_manager();
    ASSERT_NE(cc, nullptr);
    // -1 names no group; 0 would be the id of a real one.
    ipc_store(ipc->progress_dg, -1);
  }
  // DG 0 RAID0, 1 RAID1, 3 RAID5.
  void three_groups() {
    dgs[0] = group(jvapi::DGM_RAID0, members(2, 0), 1000, 0, 0);
    dgs[1] = group(jvapi::DGM_RAID1, members(2, 4), 1000, 0, 1);
    // Five members with one parity drive leave four for data, so position p on the members covers
    // blocks 4p to 4p + 3 of the group.
    dgs[3] = group(jvapi::DGM_RAID5, members(5, 8), 4000, 0, 3);
  }
  // Keeps the order of the task, so comparing the result also checks which group goes first.
  std::vector<int> sub_task_dgs() const {
    std::vector<int> out;
    for (auto& s : cc->cur_task().sub_tasks()) out.push_back(static_cast<int>(s.dg_id()));
    return out;
  }
  // The next poll takes done as the sub-task's cur_pos, and done equal to total ends the sub-task:
  // 50 of 100 goes on, 100 of 100 steps to the next group.
  void progress(int dg, uint64_t done, uint64_t total) {
    ipc_store(ipc->progress_dg, dg);
    ipc_store(ipc->progress_done, done);
    ipc_store(ipc->progress_total, total);
  }
  // What the GPU does when a check finds or fixes something: the list, the count, the flag.
  void gpu_events(const std::vector<uint64_t>& words) {
    sim::gpusim::write_symbol(gpu::Symbol::cc_event_list, words.data(), words.size() * 8);
    uint32_t n = static_cast<uint32_t>(words.size());
    sim::gpusim::write_symbol(gpu::Symbol::cc_event_nr, &n, 4);
    // Raised last, so that a reader who sees the flag finds the list and the count already
    // written.
    ipc_store(ipc->cc_events_pending, 1);
  }
  // The kind sits in the top byte and the position in the 56 bits below: fixed(10) is
  // 0x020000000000000A. A position of 2^56 or more would spill into the kind.
  static uint64_t found(uint64_t pos) { return (uint64_t{1} << 56) | pos; }
  static uint64_t fixed(uint64_t pos) { return (uint64_t{2} << 56) | pos; }
  // The task as the configuration record holds it. It can lag behind cc->cur_task(), because a
  // poll that only moves cur_pos leaves the record alone.
  const jvapi::CCTask& saved_task() { return storage.config->message().cc_conf().cur_task(); }

  int64_t clock = 1'800'000'000;
  std::unique_ptr<CCManager> cc;
  DriveGroupMap dgs;
};

// The answer is the first slot strictly after the clock: at exactly 02:00, a daily base of 02:00
// gives the next day. A base still ahead is returned as it is, modes without slots give 0 and an
// unknown mode gives -1.
TEST_F(CCManagerTest, NextScheduledStartInUtc) {
  // Slots follow local time; with the zone pinned to UTC the hours in the rows can be read
  // directly.
  FixedZone zone("UTC0");
  struct Row {
    const char* what;
    jvapi::CCScheduleMode mode;
    // A month without the base's day is skipped: a base on the 31st gives 31 May from 30 April,
    // but 31 July from 31 May 04:00.
    int64_t base, now, want;
  } rows[] = {
      {"off", jvapi::CCS_OFF, 0, utc(2026, 3, 10, 1, 30), 0},
      {"continuously", jvapi::CCS_CONTINUOUSLY, 0, utc(2026, 3, 10, 1, 30), 0},
      {"base ahead", jvapi::CCS_DAILY, utc(2026, 4, 1, 2, 0), utc(2026, 3, 10, 1, 30), utc(2026, 4, 1, 2, 0)},
      {"hourly", jvapi::CCS_HOURLY, utc(2026, 1, 5, 2, 0), utc(2026, 3, 10, 10, 20), utc(2026, 3, 10, 11, 0)},
      {"daily before", jvapi::CCS_DAILY, utc(2026, 1, 5, 2, 0), utc(2026, 3, 10, 1, 30), utc(2026, 3, 10, 2, 0)},
      {"daily at", jvapi::CCS_DAILY, utc(2026, 1, 5, 2, 0), utc(2026, 3, 10, 2, 0), utc(2026, 3, 11, 2, 0)},
      {"daily after", jvapi::CCS_DAILY, utc(2026, 1, 5, 2, 0), utc(2026, 3, 31, 23, 0), utc(2026, 4, 1, 2, 0)},
      // 2026-01-05 and 2026-03-09 are Mondays, 2026-03-11 a Wednesday, 2026-03-08 a Sunday.
      {"weekly from Wednesday", jvapi::CCS_WEEKLY, utc(2026, 1, 5, 3, 0), utc(2026, 3, 11, 10, 0),
       utc(2026, 3, 16, 3, 0)},
      {"weekly from Sunday", jvapi::CCS_WEEKLY, utc(2026, 1, 5, 3, 0), utc(2026, 3, 8, 10, 0), utc(2026, 3, 9, 3, 0)},
      {"weekly same day before", jvapi::CCS_WEEKLY, utc(2026, 1, 5, 3, 0), utc(2026, 3, 9, 2, 59),
       utc(2026, 3, 9, 3, 0)},
      {"weekly same day at", jvapi::CCS_WEEKLY, utc(2026, 1, 5, 3, 0), utc(2026, 3, 9, 3, 0), utc(2026, 3, 16, 3, 0)},
      {"monthly into May", jvapi::CCS_MONTHLY, utc(2026, 1, 31, 4, 0), utc(2026, 4, 30, 10, 0),
       utc(2026, 5, 31, 4, 0)},
      {"monthly over June", jvapi::CCS_MONTHLY, utc(2026, 1, 31, 4, 0), utc(2026, 5, 31, 4, 0),
       utc(2026, 7, 31, 4, 0)},
      {"monthly before the day", jvapi::CCS_MONTHLY, utc(2026, 1, 15, 4, 0), utc(2026, 2, 3, 4, 0),
       utc(2026, 2, 15, 4, 0)},
      {"unknown mode", static_cast<jvapi::CCScheduleMode>(9), 0, utc(2026, 3, 10, 1, 30), -1},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    cc->set_schedule_mode(r.mode, static_cast<uint64_t>(r.base));
    clock = r.now;
    EXPECT_EQ(cc->next_schedule_epoch(), r.want);
  }
}

TEST_F(CCManagerTest, NextScheduledStartAcrossADaylightSavingChange) {
  // In this notation the sign is reversed, so CET-1 is one hour ahead of UTC. The changes fall on
  // the last Sundays of March and October, 29 March and 25 October in 2026.
  FixedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // Daily at 03:00 local; CET is UTC+1 until 2026-03-29 02:00, CEST UTC+2 from then on.
  cc->set_schedule_mode(jvapi::CCS_DAILY, static_cast<uint64_t>(utc(2026, 1, 10, 2, 0)));
  clock = utc(2026, 3, 28, 11, 0);
  // 03:00 local on the 29th is already CEST, hence 01:00 UTC. Adding whole days of 24 hours to the
  // base would give 02:00 UTC, an hour late.
  EXPECT_EQ(cc->next_schedule_epoch(), utc(2026, 3, 29, 1, 0));
  clock = utc(2026, 10, 24, 11, 0);
  // The reverse change: 03:00 local on the 25th is CET again, hence 02:00 UTC.
  EXPECT_EQ(cc->next_schedule_epoch(), utc(2026, 10, 25, 2, 0));
}

TEST_F(CCManagerTest, ScheduleFiresAtTheBaseMinute) {
  FixedZone zone("UTC0");
  three_groups();
  cc->set_schedule_mode(jvapi::CCS_HOURLY, static_cast<uint64_t>(utc(2026, 1, 5, 2, 15)));
  // The minute matches here, so only the base epoch can hold the task back.
  clock = utc(2026, 1, 5, 1, 15);
  EXPECT_FALSE(cc->poll_tasks(dgs, ipc.get(), gpu)) << "before the base epoch";
  clock = utc(2026, 3, 10, 7, 16);
  EXPECT_FALSE(cc->poll_tasks(dgs, ipc.get(), gpu));
  clock = utc(2026, 3, 10, 7, 15);
  // An empty map starts nothing and does not use up the minute: the next poll at the same time
  // still fires.
  EXPECT_FALSE(cc->poll_tasks({}, ipc.get(), gpu)) << "no groups";
  EXPECT_TRUE(cc->poll_tasks(dgs, ipc.get(), gpu));
  EXPECT_TRUE(cc->cur_task().running());
  // DG 0 is left out because RAID0 has no redundancy to check against.
  EXPECT_EQ(sub_task_dgs(), (std::vector<int>{1, 3}));
  EXPECT_EQ(cc->cur_task().policy(), jvapi::CCP_STOP_ON_ERROR);
  // While a task runs, poll_tasks follows it and starts no other, so the rows below need an idle
  // manager.
  ASSERT_EQ(cc->stop_current_task(), 0);

  struct Row {
    jvapi::CCScheduleMode mode;
    int64_t now;
    bool fires;
  } rows[] = {
      {jvapi::CCS_DAILY, utc(2026, 3, 10, 2, 15), true},   {jvapi::CCS_DAILY, utc(2026, 3, 10, 3, 15), false},
      {jvapi::CCS_WEEKLY, utc(2026, 3, 9, 2, 15), true},   {jvapi::CCS_WEEKLY, utc(2026, 3, 10, 2, 15), false},
      {jvapi::CCS_MONTHLY, utc(2026, 3, 5, 2, 15), true},  {jvapi::CCS_MONTHLY, utc(2026, 3, 6, 2, 15), false},
      {jvapi::CCS_CONTINUOUSLY, utc(2026, 3, 6, 9, 1), true}, {jvapi::CCS_OFF, utc(2026, 3, 10, 2, 15), false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << r.mode << " at " << r.now);
    // This base is Monday the 5th at 02:15, so weekly fires on Monday 9 March and monthly on 5
    // March. Continuous mode ignores the base's minute and fires at 09:01.
    cc->set_schedule_mode(r.mode, static_cast<uint64_t>(utc(2026, 1, 5, 2, 15)));
    clock = r.now;
    EXPECT_EQ(cc->poll_tasks(dgs, ipc.get(), gpu), r.fires);
    if (cc->cur_task().running()) cc->stop_current_task();
  }
}

TEST_F(CCManagerTest, ManualTasksPickTheirGroups) {
  three_groups();
  EXPECT_EQ(cc->start_manual_task({0}, jvapi::CCP_NONE, dgs), -2) << "RAID0 cannot be checked";
  EXPECT_FALSE(cc->cur_task().running());
  cc->set_excluded_dgs({3, 1});
  EXPECT_EQ(storage.config->message().cc_conf().excluded_dgs().size(), 2);
  // The ids are kept as a set, so {3, 1} is stored in ascending order with 1 first.
  EXPECT_EQ(storage.config->message().cc_conf().excluded_dgs(0), 1u);
  cc->set_excluded_dgs({1});
  // An empty list asks for every group that can be checked, less the excluded ones: 0 is RAID0 and
  // 1 is excluded, which leaves 3.
  ASSERT_EQ(cc->start_manual_task({}, jvapi::CCP_NONE, dgs), 0);
  EXPECT_EQ(sub_task_dgs(), std::vector<int>{3});
  EXPECT_EQ(cc->cur_task().policy(), jvapi::CCP_STOP_ON_ERROR);
  // A sub-task runs over positions on the member drives, so it ends at pd_used_sectors and not at
  // the group's block count.
  EXPECT_EQ(cc->cur_task().sub_tasks(0).end_pos(), dgs[3]->pd_used_sectors());
  EXPECT_EQ(cc->cur_task().sub_tasks(0).started_epoch(), clock);
  EXPECT_EQ(saved_task().sub_tasks_size(), 1);
  EXPECT_EQ(event_types().back(), 20027);
  EXPECT_EQ(events().back().keys["dg_id"], "3");
  // A running task refuses a new one even for a group it does not cover.
  EXPECT_EQ(cc->start_manual_task({1}, jvapi::CCP_AUTO_FIX, dgs), -16);

  ASSERT_EQ(cc->stop_current_task(), 0);
  EXPECT_EQ(event_types().back(), 20011);
  EXPECT_EQ(cc->stop_current_task(), -2);
  EXPECT_FALSE(saved_task().running());
  EXPECT_EQ(saved_task().sub_tasks_size(), 0);
  ASSERT_EQ(cc->start_manual_task({1, 3}, jvapi::CCP_AUTO_FIX, dgs), 0) << "a request overrides exclusion";
  EXPECT_EQ(sub_task_dgs(), (std::vector<int>{1, 3}));
  EXPECT_EQ(cc->cur_task().policy(), jvapi::CCP_AUTO_FIX);
}

TEST_F(CCManagerTest, BuiltFromTheRecordOfItsContext) {
  // The manager made in SetUp goes first, so the record is edited with none in place and then read
  // by a fresh one.
  cc.reset();
  auto* record = storage.config->message().mutable_cc_conf();
  record->set_schedule_mode(jvapi::CCS_WEEKLY);
  record->set_base_epoch(12345);
  record->set_policy(jvapi::CCP_NONE);
  record->add_excluded_dgs(2);
  record->add_excluded_dgs(0);
  record->mutable_cur_task()->set_running(true);
  record->mutable_cur_task()->add_sub_tasks()->set_dg_id(2);
  auto built = cc_manager();
  EXPECT_EQ(built->schedule_mode(), jvapi::CCS_WEEKLY);
  EXPECT_EQ(built->base_epoch(), 12345u);
  EXPECT_EQ(built->policy(), jvapi::CCP_STOP_ON_ERROR);
  // The replacement for CCP_NONE is written back, so record and manager agree from the start.
  EXPECT_EQ(record->policy(), jvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(built->excluded_dgs(), (std::set<int>{0, 2}));
  EXPECT_TRUE(built->cur_task().running());
}

TEST_F(CCManagerTest, PolicyNeverStoresATaskWithoutOne) {
  EXPECT_EQ(cc->set_policy(jvapi::CCP_AUTO_FIX), 0);
  EXPECT_EQ(cc->set_policy(jvapi::CCP_NONE), 0);
  EXPECT_EQ(cc->policy(), jvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(storage.config->message().cc_conf().policy(), jvapi::CCP_STOP_ON_ERROR);
  // A value outside the enum is refused and the former policy stays.
  EXPECT_EQ(cc->set_policy(static_cast<jvapi::CCPolicy>(7)), -22);
  EXPECT_EQ(cc->policy(), jvapi::CCP_STOP_ON_ERROR);
}

TEST_F(CCManagerTest, TaskLifeFollowsTheGpuProgress) {
  three_groups();
  ASSERT_EQ(cc->start_manual_task({}, jvapi::CCP_AUTO_FIX, dgs), 0);
  // sync_to_gpu reads the task from the stored record, not from cc, so this also shows that
  // starting a task saves it.
  dgs[1]->sync_to_gpu();
  EXPECT_EQ(ipc->dg_staged[1][5], jvapi::CCP_AUTO_FIX) << "the kernels learn of the check";

  EXPECT_FALSE(cc->poll_tasks(dgs, ipc.get(), gpu)) << "no progress report yet";
  auto& notifier = storage.notifier;
  notifier->push();  // nobody listens: what the set-up announced is dropped
  progress(1, 50, 100);
  EXPECT_FALSE(cc->poll_tasks(dgs, ipc.get(), gpu));
  EXPECT_EQ(cc->cur_task().sub_tasks(0).cur_pos(), 50u);
  struct Listener : ResourceUpdateListener {
    void on_resource_change(const jvapi::ResourceChangeInfo& info) override {
      for (int t : info.types()) types.push_back(t);
    }
    void cancel_call() override {}
    std::vector<int> types;
  } listener;
  notifier->add_listener(&listener);
  notifier->push();
  // The notifier was given the address of a local object, so the listener must be removed before
  // the test returns.
  notifier->remove_listener(&listener);
  EXPECT_EQ(listener.types, std::vector<int>{jvapi::JOLVO_CC}) << "the running check is announced";
  EXPECT_EQ(saved_task().sub_tasks(0).cur_pos(), 0u) << "progress is saved at the next step only";

  cc->set_dg_cc_error(1);
  // Moves time on so that the end epoch cannot be mistaken for the start epoch.
  clock += 60;
  progress(1, 100, 100);
  EXPECT_TRUE(cc->poll_tasks(dgs, ipc.get(), gpu));
  EXPECT_FALSE(cc->has_cc_error(1));
  EXPECT_EQ(cc->cur_task().cur_idx(), 1);
  EXPECT_EQ(cc->cur_task().sub_tasks(0).end_epoch(), clock);
  EXPECT_FALSE(cc->cur_task().sub_tasks(0).aborted());
  auto types = event_types();
  ASSERT_GE(types.size(), 2u);
  // The end of the finished group is logged before the start of the next.
  EXPECT_EQ(types[types.size() - 2], 20030);
  EXPECT_EQ(types.back(), 20027);
  EXPECT_EQ(saved_task().cur_idx(), 1);
  dgs[1]->sync_to_gpu();
  dgs[3]->sync_to_gpu();
  // Only the group at cur_idx carries the policy, so the finished one drops to 0 once it is synced
  // again.
  EXPECT_EQ(ipc->dg_staged[1][5], 0);
  EXPECT_EQ(ipc->dg_staged[3][5], jvapi::CCP_AUTO_FIX);

  // The server stops and starts again: the task goes on from what was saved.
  progress(3, 10, 100);
  EXPECT_FALSE(cc->poll_tasks(dgs, ipc.get(), gpu));
  // Polls leave cur_pos out of the record, so position 10 must be copied there before the file is
  // written; otherwise the reload would not find it.
  cc->save_current_task();
  ASSERT_EQ(storage.config->save(), 0);
  cc.reset();
  storage.config = load_product_config();
  ASSERT_NE(storage.config, nullptr);
  cc = cc_manager();
  ASSERT_TRUE(cc->cur_task().running());
  EXPECT_EQ(cc->cur_task().cur_idx(), 1);
  EXPECT_EQ(cc->cur_task().sub_tasks(1).cur_pos(), 10u);
  // The manager's own policy is separate from the task's: this task runs with auto-fix while the
  // default stays stop-on-error.
  EXPECT_EQ(cc->policy(), jvapi::CCP_STOP_ON_ERROR);

  dgs[3]->members[0]->state = jvapi::PDS_MISSING;
  // The sync re-evaluates the state. With one parity drive, one missing member is still within the
  // limit but leaves no redundancy, so the group is degraded and not partially degraded.
  dgs[3]->sync_to_gpu();
  ASSERT_EQ(dgs[3]->state, jvapi::DGS_DEGRADED);
  EXPECT_TRUE(cc->poll_tasks(dgs, ipc.get(), gpu));
  EXPECT_FALSE(cc->cur_task().running());
  EXPECT_TRUE(cc->cur_task().sub_tasks(1).aborted());
  EXPECT_EQ(events().back().event_type, 20014);
  EXPECT_EQ(events().back().keys["dg_st"], "degraded");
  EXPECT_EQ(cc->cur_task().end_epoch(), clock);
}

TEST_F(CCManagerTest, GroupsThatGoAwayAbortOnlyTheirOwnSubTask) {
  three_groups();
  ASSERT_EQ(cc->start_manual_task({}, jvapi::CCP_NONE, dgs), 0);
  dgs.erase(1);
  EXPECT_TRUE(cc->poll_tasks(dgs, ipc.get(), gpu));
  EXPECT_TRUE(cc->cur_task().running());
  EXPECT_EQ(cc->cur_task().cur_idx(), 1);
  EXPECT_TRUE(cc->cur_task().sub_tasks(0).aborted());
  // Three state events come from setting up the groups, then DG 1 starts, aborts, and DG 3 starts.
  EXPECT_EQ(event_types(), (std::vector<int>{20005, 20005, 20005, 20027, 20012, 20027}));
}

TEST_F(CCManagerTest, GpuEventsBecomeLogEntries) {
  three_groups();
  jvapi::VirtualDriveConfig r;
  r.set_vd_id(0);
  r.set_nqn("nqn.vd");
  r.set_model("m");
  r.set_serial("1");
  r.set_fw_rev("1");
  r.set_block_offset(0);
  r.set_block_num(100);
  ASSERT_NE(dgs[3]->create_vd(r), nullptr);
  ASSERT_EQ(cc->start_manual_task({3}, jvapi::CCP_AUTO_FIX, dgs), 0);
  progress(3, 5, 100);
  const size_t before = events().size();
  // The VD covers blocks 0 to 99, so the first range maps into it and the second lies past its end
  // and gets the event without a VD.
  gpu_events({fixed(10), fixed(30)});  // RAID5 of 4 data drives: blocks 40~43 (in the VD) and 120~123
  EXPECT_FALSE(cc->poll_tasks(dgs, ipc.get(), gpu));
  EXPECT_EQ(ipc->cc_events_pending, 0);
  auto list = events();
  ASSERT_EQ(list.size(), before + 2);
  EXPECT_EQ(list[before].event_type, 30006);
  EXPECT_EQ(list[before].keys["dg_offset"], "40~43");
  EXPECT_EQ(list[before].keys["vd_offset"], "40~43");
  EXPECT_EQ(list[before].keys["vd_id"], "0");
  EXPECT_EQ(list[before + 1].event_type, 20028);
  EXPECT_EQ(list[before + 1].keys["dg_offset"], "120~123");
  EXPECT_EQ(cc->cur_task().sub_tasks(0).nr_cc_errors(), 2u);

  // 64 fixed ones in all go on; the 65th aborts.
  std::vector<uint64_t> batch(62, fixed(200));
  // These 62 and the two above make 64, the most that may be fixed before the check aborts.
  gpu_events(batch);
  EXPECT_FALSE(cc->poll_tasks(dgs, ipc.get(), gpu));
  gpu_events({fixed(201)});
  EXPECT_TRUE(cc->poll_tasks(dgs, ipc.get(), gpu));
  EXPECT_EQ(event_types().back(), 20022);
  EXPECT_TRUE(cc->has_cc_error(3));
  EXPECT_FALSE(cc->cur_task().running());

  // A batch that ends with a found one stops the check at once.
  cc->clear_dg_cc_error(1);
  ASSERT_EQ(cc->start_manual_task({1}, jvapi::CCP_STOP_ON_ERROR, dgs), 0);
  progress(1, 5, 100);
  gpu_events({fixed(5), found(6)});
  EXPECT_TRUE(cc->poll_tasks(dgs, ipc.get(), gpu));
  auto tail = events();
  // The found entry is logged before the abort, so it stands last but one.
  EXPECT_EQ(tail[tail.size() - 2].event_type, 20029);
  EXPECT_EQ(tail[tail.size() - 2].keys["dg_offset"], "6") << "mirrors report the position itself";
  EXPECT_EQ(tail.back().event_type, 20021);
  EXPECT_TRUE(cc->has_cc_error(1));
  EXPECT_TRUE(cc->cur_task().sub_tasks(0).aborted());
}

// Only a stop-on-error check stops at a found one: an auto-fix check logs and counts it, and goes on.
TEST_F(CCManagerTest, AnAutoFixCheckGoesOnPastFoundEvents) {
  three_groups();
  ASSERT_EQ(cc->start_manual_task({1}, jvapi::CCP_AUTO_FIX, dgs), 0);
  progress(1, 5, 100);
  gpu_events({fixed(5), found(6)});
  EXPECT_FALSE(cc->poll_tasks(dgs, ipc.get(), gpu));
  EXPECT_EQ(event_types().back(), 20029);
  EXPECT_TRUE(cc->cur_task().running());
  EXPECT_FALSE(cc->cur_task().sub_tasks(0).aborted());
  EXPECT_EQ(cc->cur_task().sub_tasks(0).nr_cc_errors(), 2u);
  EXPECT_FALSE(cc->has_cc_error(1));
}

TEST_F(CCManagerTest, UnreadableEventListIsRetried) {
  three_groups();
  ASSERT_EQ(cc->start_manual_task({1}, jvapi::CCP_NONE, dgs), 0);
  progress(1, 5, 100);
  ipc_store(ipc->cc_events_pending, 1);  // flag without a count: the list cannot be read
  EXPECT_FALSE(cc->poll_tasks(dgs, ipc.get(), gpu));
  // The flag stays up so that a later poll can read the list again, and nothing is counted until
  // then.
  EXPECT_EQ(ipc->cc_events_pending, 1);
  EXPECT_EQ(cc->cur_task().sub_tasks(0).nr_cc_errors(), 0u);
}

// The emulated kernels over the test's IPC page, run as the GPU thread runs them: the staged
// descriptors become the current ones at launch.
class LiveGpuTest : public CCManagerTest {
 protected:
  void SetUp() override {
    CCManagerTest::SetUp();
    ASSERT_EQ(gpu::host_register(ipc.get(), sizeof(IPCPage), 3), gpu::Success);
    // The page must be registered first; only then does it have a device address for the kernels.
    ASSERT_EQ(gpu::host_get_device_pointer(&mapping.device, ipc.get(), 0), gpu::Success);
    mapping.host = reinterpret_cast<uint64_t>(ipc.get());
    sim::gpusim::set_tick_ms(5);
    sim::gpusim::set_speed(200);
  }
  void TearDown() override {
    // Covers a test that left early through a failed assertion. The kernels use the page, so they
    // must stop before it is unregistered, and destroying a joinable thread would end the process.
    if (runner.joinable()) halt();
    gpu::host_unregister(ipc.get());
    CCManagerTest::TearDown();
  }
  void launch() {
    // The kernels work on this copy, so a group has to be synced before launch for its check to be
    // seen.
    std::memcpy(ipc->dg_current, ipc->dg_staged, sizeof ipc->dg_current);
    // Held until wait_for releases it, so the new thread cannot signal done before this one is
    // waiting.
    std::unique_lock l(mutex);
    ipc_store(ipc->ipc_ver_launched, ipc_load(ipc->ipc_ver_requested));
    kernels.emplace(mapping, dma->tables(), 64, kick, done);
    runner = std::thread([this] {
      std::unique_lock gl(mutex);
      kernels->run(gl, {.dirty = dirty, .queue_count = 65});
    });
    ASSERT_EQ(done.wait_for(l, std::chrono::seconds(5)), std::cv_status::no_timeout);
  }
  void halt() {
    {
      std::lock_guard l(mutex);
      // Makes the requested version differ from the launched one under the mutex, so the change
      // cannot slip in between the kernels' test and their wait.
      ipc_store(ipc->ipc_ver_requested, ipc_load(ipc->ipc_ver_requested) + 1);
    }
    kick.notify_all();
    // Joined after the lock is released, because the runner needs the mutex to finish.
    runner.join();
  }
  template <class Pred>
  static bool eventually(Pred pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last try, for a condition that came true during the final sleep. The predicate runs many
    // times, so it may poll but must bear repetition.
    return pred();
  }

  MappingRecord mapping;
  std::mutex mutex;
  std::condition_variable kick, done;
  std::set<int> dirty;
  // Empty until launch, since the kernels need the mapping that SetUp fills in.
  std::optional<GpuKernelRunner> kernels;
  std::thread runner;
};

TEST_F(LiveGpuTest, CheckRunsToItsEndOnTheKernelsProgress) {
  dgs[1] = group(jvapi::DGM_RAID1, members(2, 4), 400, 0, 1);
  ASSERT_EQ(cc->start_manual_task({1}, jvapi::CCP_AUTO_FIX, dgs), 0);
  dgs[1]->sync_to_gpu();
  launch();
  uint64_t seen = 0;
  EXPECT_TRUE(eventually([&] {
    cc->poll_tasks(dgs, ipc.get(), gpu);
    // Keeps the furthest position seen while the task still ran, which proves that progress
    // arrived in steps and not only at the end.
    if (cc->cur_task().running()) seen = std::max(seen, cc->cur_task().sub_tasks(0).cur_pos());
    return !cc->cur_task().running();
  }));
  halt();
  EXPECT_GT(seen, 0u) << "progress was followed on the way";
  EXPECT_EQ(cc->cur_task().sub_tasks(0).cur_pos(), 400u);
  EXPECT_FALSE(cc->cur_task().sub_tasks(0).aborted());
  EXPECT_EQ(event_types().back(), 20030);
  EXPECT_FALSE(saved_task().running());
}

TEST_F(LiveGpuTest, InitialisationProgressEndsInOptimal) {
  dgs[2] = group(jvapi::DGM_RAID5, members(3), 300, jvapi::DGF_INIT, 2, 0);
  ASSERT_EQ(dgs[2]->state, jvapi::DGS_INIT);
  launch();
  EXPECT_TRUE(eventually([&] {
    return ipc_load(ipc->progress_dg) == 2 && ipc_load(ipc->progress_total) == 300 &&
           ipc_load(ipc->progress_done) == 300;
  }));
  halt();
  // The kernels' last report does not change the group's state; this call and the sync after it
  // do.
  dgs[2]->finish_dg_rebuild();
  dgs[2]->sync_to_gpu();
  EXPECT_EQ(dgs[2]->state, jvapi::DGS_OPTIMAL);
  // One event for entering initialisation and one for leaving it, as an event is logged only when
  // the state changes.
  EXPECT_EQ(event_types(), (std::vector<int>{20007, 20005}));
  EXPECT_EQ(ipc->dg_staged[2][2], jvapi::DGS_OPTIMAL);
  EXPECT_EQ(ipc->dg_staged[2][7], 0);
}

}  // namespace
