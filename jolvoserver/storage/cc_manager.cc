/*
 * Advances consistency checks through repeated calls to poll_tasks. While idle, a poll compares
 * local time with the schedule and start_task builds one sub-task per eligible DG;
 * start_manual_task takes the same route on request. While a task runs, a poll first handles the
 * GPU's pending events, then reads progress from the IPC page, and finish_task moves on to the
 * next sub-task or closes the task. task_ is the working copy that copy_task_to_config writes to
 * the configuration's record, whereas schedule, policy and exclusions go to the record as they are
 * set.
 */
#include "jolvoserver/storage/cc_manager.h"

#include <chrono>
#include <ctime>

#include "jolvoserver/gpu/kernel_launch.h"
#include "jolvoserver/persistence/event_codes.h"
#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/words.h"
#include "jolvoserver/storage/drive_group.h"
#include "jolvoserver/storage/raid_levels.h"
#include "jolvoserver/storage/resource_notifier.h"
#include "jolvoserver/platform/errors.h"

namespace {

// One clock shared by all managers, built on first use and returned by reference so that set_clock
// can replace it.
std::function<int64_t()>& test_clock() {
  static std::function<int64_t()> clock;
  return clock;
}

// Schedules are matched in the server's local time zone. localtime_r fills the caller's own buffer
// instead of a shared static one.
std::tm local(int64_t epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

bool cc_runnable(int state) { return state == jvapi::DGS_OPTIMAL || state == jvapi::DGS_PARTIALLY_DEGRADED; }

}  // namespace

// Stores false instead of erasing the entry; has_cc_error treats a false entry and a missing one
// alike.
void clear_cc_error_mark(JolvoConfig& config, int dg_id) {
  (*config.message().mutable_cc_conf()->mutable_dg_cc_error())[static_cast<uint32_t>(dg_id)] = false;
}

void CCManager::set_clock(std::function<int64_t()> clock) { test_clock() = std::move(clock); }

int64_t CCManager::now() {
  if (test_clock()) return test_clock()();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

CCManager::CCManager(const StorageContext& storage) : storage_(storage) {
  jvapi::CCConfig& r = record();
  schedule_mode_ = r.schedule_mode();
  base_epoch_ = r.base_epoch();
  policy_ = r.policy();
  // A stored policy other than these two is replaced in the record too, so memory and
  // configuration agree from the start.
  if (policy_ != jvapi::CCP_STOP_ON_ERROR && policy_ != jvapi::CCP_AUTO_FIX) {
    policy_ = jvapi::CCP_STOP_ON_ERROR;
    r.set_policy(policy_);
  }
  for (uint32_t dg : r.excluded_dgs()) excluded_dgs_.insert(static_cast<int>(dg));
  // If the stored task is still marked running, the next poll resumes it at its saved cur_idx.
  task_ = r.cur_task();
  jolvo_log()->debug("CCManager initialized");
}

jvapi::CCConfig& CCManager::record() { return *storage_.config->message().mutable_cc_conf(); }

void CCManager::copy_task_to_config() { *record().mutable_cur_task() = task_; }

// Returns 0 when there is no fixed next time (off or continuous), the base time itself while that
// is still ahead, and -1 for an unknown mode. Otherwise it edits the broken-down local time and
// lets mktime normalize overflow, such as hour 24 into hour 0 of the next day.
int64_t CCManager::next_schedule_epoch() const {
  if (schedule_mode_ == jvapi::CCS_OFF || schedule_mode_ == jvapi::CCS_CONTINUOUSLY) return 0;
  const int64_t t = now();
  if (t < static_cast<int64_t>(base_epoch_)) return static_cast<int64_t>(base_epoch_);
  std::tm n = local(t);
  const std::tm b = local(static_cast<int64_t>(base_epoch_));
  n.tm_sec = 0;
  n.tm_min = 0;
  // -1 makes mktime work out daylight saving for the target date, which may differ from today's.
  n.tm_isdst = -1;
  switch (schedule_mode_) {
    case jvapi::CCS_HOURLY: n.tm_hour += 1; break;
    case jvapi::CCS_DAILY:
      // With a base hour of 2, a call at 01:50 gives today at 02:00 and a call at 02:10 gives
      // tomorrow at 02:00.
      if (n.tm_hour >= b.tm_hour) n.tm_mday += 1;
      n.tm_hour = b.tm_hour;
      break;
    case jvapi::CCS_WEEKLY: {
      // Days past the base weekday. Base Monday (1) and today Wednesday (3) give d = 2, so 5 days
      // are added; base Friday (5) gives d = -2, so 2 are added. On the day itself the hour
      // decides between today and next week.
      const int d = n.tm_wday - b.tm_wday;
      if (d > 0)
        n.tm_mday += 7 - d;
      else if (d < 0)
        n.tm_mday -= d;
      else if (n.tm_hour >= b.tm_hour)
        n.tm_mday += 7;
      n.tm_hour = b.tm_hour;
      break;
    }
    case jvapi::CCS_MONTHLY: {
      if (n.tm_mday > b.tm_mday || (n.tm_mday == b.tm_mday && n.tm_hour >= b.tm_hour)) n.tm_mon += 1;
      n.tm_mday = b.tm_mday;
      n.tm_hour = b.tm_hour;
      // A day the target month lacks overflows into the next month: go one month further.
      const int target = ((n.tm_mon % 12) + 12) % 12;
      // mktime rewrites its argument, so the check runs on a copy and n keeps the wanted day. With
      // base day 31 on 10 April, the copy becomes 1 May, its month differs from the target, and n
      // moves on to 31 May.
      std::tm copy = n;
      const std::time_t first = mktime(&copy);
      if (copy.tm_mon != target) {
        n.tm_mon += 1;
        return static_cast<int64_t>(mktime(&n));
      }
      return static_cast<int64_t>(first);
    }
    default: return -1;
  }
  return static_cast<int64_t>(mktime(&n));
}

// The DG's state is not checked here: a first DG that cannot run is aborted by the next poll,
// later ones by finish_task. The policy is copied into the task, so a later set_policy leaves a
// running check unchanged.
bool CCManager::start_task(const DriveGroupMap& dgs, jvapi::CCPolicy policy,
                           const std::function<bool(int dg_id)>& qualifies) {
  auto log = jolvo_log();
  task_.clear_sub_tasks();
  for (auto& [id, dg] : dgs) {
    if (!dg) continue;
    if (!dg_mode_redundant(dg->mode)) {
      log->debug("DG{}: CC cannot run on {}", id, dg_mode_to_string(dg->mode));
      continue;
    }
    if (!qualifies(id)) continue;
    auto* sub = task_.add_sub_tasks();
    sub->set_dg_id(static_cast<uint32_t>(id));
    sub->set_cur_pos(0);
    sub->set_end_pos(dg->pd_used_sectors());
    sub->set_dg_uuid(dg->uuid);
  }
  if (task_.sub_tasks_size() == 0) return false;
  log->info("Scheduling new CC task");
  const int64_t t = now();
  task_.set_running(true);
  task_.set_started_epoch(t);
  task_.set_end_epoch(0);
  task_.set_policy(policy);
  task_.set_cur_idx(0);
  // Only the first sub-task gets a start time now. The others keep 0 until finish_task reaches
  // them, which is how stop_current_task recognizes those still waiting.
  task_.mutable_sub_tasks(0)->set_started_epoch(t);
  copy_task_to_config();
  if (storage_.event_db)
    storage_.event_db->add_event(kEventCcStarted, {{"dg_id", std::to_string(task_.sub_tasks(0).dg_id())}});
  return true;
}

// Explicitly listed DGs run even if excluded; an empty set means all DGs that are not excluded.
// CCP_NONE picks the configured policy. Listed ids that don't exist are ignored, and kErrNotFound
// comes back only when no DG is left to check.
int CCManager::start_manual_task(const std::set<int>& dg_ids, jvapi::CCPolicy policy, const DriveGroupMap& dgs) {
  if (task_.running()) return kErrBusy;
  if (policy == jvapi::CCP_NONE) policy = policy_;
  auto qualifies = [&](int id) {
    if (!dg_ids.empty()) {
      if (dg_ids.count(id)) return true;
      jolvo_log()->debug("DG{}: not included in manual CC", id);
      return false;
    }
    if (!excluded_dgs_.count(id)) return true;
    jolvo_log()->debug("DG{}: excluded from CC", id);
    return false;
  };
  return start_task(dgs, policy, qualifies) ? 0 : kErrNotFound;
}

// Returns true when a task starts, moves to another sub-task or ends, and false when idle or
// merely progressing. Calendar modes fire on a matching minute, so a poll must fall within that
// minute or the occurrence is skipped.
bool CCManager::poll_tasks(const DriveGroupMap& dgs, IPCPage* ipc, const std::shared_ptr<GPUDevice>& gpu) {
  if (!task_.running()) {
    const int64_t t = now();
    if (t < static_cast<int64_t>(base_epoch_)) return false;
    const std::tm n = local(t), b = local(static_cast<int64_t>(base_epoch_));
    bool fires = false;
    switch (schedule_mode_) {
      case jvapi::CCS_CONTINUOUSLY: fires = true; break;
      case jvapi::CCS_HOURLY: fires = n.tm_min == b.tm_min; break;
      case jvapi::CCS_DAILY: fires = n.tm_min == b.tm_min && n.tm_hour == b.tm_hour; break;
      case jvapi::CCS_WEEKLY:
        fires = n.tm_min == b.tm_min && n.tm_hour == b.tm_hour && n.tm_wday == b.tm_wday;
        break;
      case jvapi::CCS_MONTHLY:
        fires = n.tm_min == b.tm_min && n.tm_hour == b.tm_hour && n.tm_mday == b.tm_mday;
        break;
      default: break;
    }
    if (!fires || dgs.empty()) return false;
    return start_task(dgs, policy_, [this](int id) {
      if (!excluded_dgs_.count(id)) return true;
      jolvo_log()->debug("DG{}: excluded from CC", id);
      return false;
    });
  }

  // Events come before progress so that errors reported near the end are counted before the
  // sub-task can complete. On true the current index may have moved, so this poll must not go on.
  if (check_cc_events(dgs, ipc, gpu)) return true;
  if (task_.cur_idx() < 0 || task_.cur_idx() >= task_.sub_tasks_size()) {
    finish_task(dgs);
    return true;
  }
  auto& s = *task_.mutable_sub_tasks(task_.cur_idx());
  auto it = dgs.find(static_cast<int>(s.dg_id()));
  if (it == dgs.end() || !it->second) {
    add_cc_event(true, s, kEventCcAbortedDgDeletion);
    finish_task(dgs);
    return true;
  }
  const auto& g = *it->second;
  if (cc_runnable(g.state)) {
    ProgressReport report;
    // Right after a switch the page can still describe the previous DG; its numbers must not be
    // taken for this one's.
    if (!read_progress_report(*ipc, report) || report.dg != g.dg_id) return false;
    const uint64_t done = report.done, total = report.total;
    // Updates the working copy alone; the record gets the position at the next
    // copy_task_to_config.
    s.set_cur_pos(done);
    jolvo_log()->debug("DG{}: CC progress {}/{}", report.dg, done, total);
    if (done != total) {
      if (storage_.notifier) storage_.notifier->notify({jvapi::JOLVO_CC});
      return false;
    }
    add_cc_event(false, s, kEventCcCompleted);
    // Only a check that reaches its end clears the mark; aborts and manual stops leave an earlier
    // one standing.
    clear_dg_cc_error(g.dg_id);
    finish_task(dgs);
    return true;
  }
  add_cc_event(true, s, kEventCcAbortedDgInactive,
               {{"dg_id", std::to_string(g.dg_id)}, {"dg_st", dg_state_to_string(g.state)}});
  finish_task(dgs);
  return true;
}

// Callers close the current sub-task first, since the search begins after cur_idx. DGs deleted or
// inactive by now are logged as started and aborted, then passed over; the first runnable one
// becomes current. If none is left, the task ends.
void CCManager::finish_task(const DriveGroupMap& dgs) {
  const int64_t t = now();
  for (int i = task_.cur_idx() + 1; i < task_.sub_tasks_size(); ++i) {
    auto& sub = *task_.mutable_sub_tasks(i);
    sub.set_started_epoch(t);
    if (storage_.event_db)
      storage_.event_db->add_event(kEventCcStarted, {{"dg_id", std::to_string(sub.dg_id())}});
    auto it = dgs.find(static_cast<int>(sub.dg_id()));
    if (it == dgs.end() || !it->second) {
      add_cc_event(true, sub, kEventCcAbortedDgDeletion);
      continue;
    }
    if (cc_runnable(it->second->state)) {
      task_.set_running(true);
      task_.set_cur_idx(i);
      copy_task_to_config();
      return;
    }
    add_cc_event(true, sub, kEventCcAbortedDgInactive,
                 {{"dg_id", std::to_string(sub.dg_id())}, {"dg_st", dg_state_to_string(it->second->state)}});
  }
  task_.set_running(false);
  task_.set_end_epoch(t);
  copy_task_to_config();
  jolvo_log()->info("CC task finished");
}

// The sub-task is closed even without an event database, because stop_current_task relies on
// end_epoch to tell finished sub-tasks from active ones. Empty keys mean just the DG id.
void CCManager::add_cc_event(bool aborted, jvapi::CCSubTask& sub_task, EventCode code,
                             const std::map<std::string, std::string>& keys) {
  sub_task.set_end_epoch(now());
  sub_task.set_aborted(aborted);
  const auto& db = storage_.event_db;
  if (!db) return;
  if (keys.empty())
    db->add_event(code, {{"dg_id", std::to_string(sub_task.dg_id())}});
  else
    db->add_event(code, keys);
}

bool CCManager::check_cc_events(const DriveGroupMap& dgs, IPCPage* ipc, const std::shared_ptr<GPUDevice>& gpu) {
  if (task_.cur_idx() < 0 || task_.cur_idx() >= task_.sub_tasks_size()) return false;
  auto& s = *task_.mutable_sub_tasks(task_.cur_idx());
  const int g_id = static_cast<int>(s.dg_id());
  auto it = dgs.find(g_id);
  const int progress_dg = ipc_load(ipc->progress_dg);
  // Events are taken only while the GPU reports on the current sub-task's DG.
  if (progress_dg != g_id || ipc_load(ipc->cc_events_pending) == 0 || it == dgs.end() || !it->second) return false;
  JolvoDriveGroup& g = *it->second;

  uint32_t count = 0;
  uint64_t* list = nullptr;
  // A failed fetch leaves cc_events_pending set, so the next poll tries again.
  if (fetch_event_list(gpu, count, list) != 0) {
    jolvo_log()->error("DG{}: Failed to fetch event list", progress_dg);
    return false;
  }
  const auto& db = storage_.event_db;
  bool last_found = false;
  const bool parity = g.parity_count > 0;
  // For parity levels a position counts rows across the data drives, so it covers n blocks:
  // position 10 with 4 data drives is blocks 40~43. Other levels map one to one.
  const uint64_t n = parity ? static_cast<uint64_t>(std::max(g.data_drive_count(), 1)) : 1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t word = list[i];
    // The top byte tells found (1) from fixed; the low 56 bits hold the position.
    const bool found = (word >> 56) == 1;
    const uint64_t pos = word & ((uint64_t{1} << 56) - 1);
    const uint64_t first = pos * n, last = pos * n + n - 1;
    std::map<std::string, std::string> keys;
    keys["dg_id"] = std::to_string(g_id);
    keys["dg_offset"] = parity ? std::to_string(first) + "~" + std::to_string(last) : std::to_string(pos);
    EventCode code = found ? kEventCcInconsistFound : kEventCcInconsistFixed;
    const uint64_t block = parity ? first : pos;
    // The drive is looked up by the first block of the range, and offsets are then made relative
    // to its start: blocks 40~43 in a drive starting at 32 become 8~11.
    if (JolvoVirtualDrive* vd = g.find_vd_by_block(block)) {
      code = found ? kEventCcVdInconsistFound : kEventCcVdInconsistFixed;
      keys["vd_id"] = std::to_string(vd->vd_id);
      keys["vd_offset"] = parity ? std::to_string(first - vd->block_offset) + "~" +
                                       std::to_string(last - vd->block_offset)
                                 : std::to_string(pos - vd->block_offset);
    }
    if (db) db->add_event(code, keys);
    last_found = found;
  }
  // The count adds up over all batches of this sub-task and includes fixed errors. An auto-fix
  // task at 60 goes on after 4 more but aborts after 5, at 65.
  s.set_nr_cc_errors(s.nr_cc_errors() + count);

  bool result = false;
  // Only a stop-on-error task stops at an unfixed inconsistency; an auto-fix one goes on.
  if (count > 0 && last_found && task_.policy() != jvapi::CCP_AUTO_FIX) {
    add_cc_event(true, s, kEventCcAbortedStopOnError);
    set_dg_cc_error(g_id);
    finish_task(dgs);
    result = true;
  } else if (s.nr_cc_errors() >= 65) {
    add_cc_event(true, s, kEventCcAbortedInconsist);
    set_dg_cc_error(g_id);
    finish_task(dgs);
    result = true;
  }
  clear_event_list(gpu, count);
  ipc_store(ipc->cc_events_pending, 0);
  return result;
}

// Sub-tasks that have started but not ended are logged as aborted before the list is cleared;
// finished and waiting ones get no event.
int CCManager::stop_current_task() {
  if (!task_.running()) return kErrNotFound;
  task_.set_running(false);
  for (auto& sub : *task_.mutable_sub_tasks())
    if (sub.started_epoch() != 0 && sub.end_epoch() == 0) add_cc_event(true, sub, kEventCcAbortedManually);
  task_.clear_sub_tasks();
  task_.set_end_epoch(now());
  copy_task_to_config();
  return 0;
}

// Writes out progress and error counts that polls have so far kept only in task_.
void CCManager::save_current_task() { copy_task_to_config(); }

void CCManager::set_schedule_mode(jvapi::CCScheduleMode mode, uint64_t base_epoch) {
  schedule_mode_ = mode;
  base_epoch_ = base_epoch;
  record().set_schedule_mode(mode);
  record().set_base_epoch(base_epoch);
}

int CCManager::set_policy(jvapi::CCPolicy policy) {
  // A task with no policy would never progress and would block every later check.
  if (policy == jvapi::CCP_NONE) policy = jvapi::CCP_STOP_ON_ERROR;
  if (policy != jvapi::CCP_STOP_ON_ERROR && policy != jvapi::CCP_AUTO_FIX) {
    jolvo_log()->error("Invalid CC policy: {}", static_cast<int>(policy));
    return kErrInvalid;
  }
  policy_ = policy;
  record().set_policy(policy);
  return 0;
}

// Takes effect when the next task is built; a running one keeps its sub-tasks. The record's list
// is cleared first because adding appends.
void CCManager::set_excluded_dgs(const std::set<int>& dg_ids) {
  excluded_dgs_ = dg_ids;
  record().clear_excluded_dgs();
  for (int id : excluded_dgs_) record().add_excluded_dgs(static_cast<uint32_t>(id));
}

bool CCManager::has_cc_error(int dg) const {
  const auto& m = storage_.config->message().cc_conf().dg_cc_error();
  auto it = m.find(static_cast<uint32_t>(dg));
  return it != m.end() && it->second;
}

void CCManager::set_dg_cc_error(int dg) { (*record().mutable_dg_cc_error())[static_cast<uint32_t>(dg)] = true; }
void CCManager::clear_dg_cc_error(int dg) { clear_cc_error_mark(*storage_.config, dg); }
