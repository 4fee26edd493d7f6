// The consistency-check (CC) manager: when a CC task starts, its sub-tasks one DG at a time, the
// GPU's progress and CC events, aborts and the per-DG error mark. Its state is the configuration's
// CC record, so a running task survives a restart.
//
// The service owns one, built over its storage context.
//
// Threads: no lock of its own; every caller holds the service mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "jolvoapi_private.pb.h"
#include "jolvoapi_public.pb.h"
#include "jolvoserver/gpu/device_tables.h"
#include "jolvoserver/persistence/event_codes.h"
#include "jolvoserver/storage/storage_context.h"

class JolvoConfig;
class JolvoDriveGroup;
class GPUDevice;

using DriveGroupMap = std::map<int, std::shared_ptr<JolvoDriveGroup>>;

// Clears the CC error mark of a DG in the configuration's CC record, as a DG does when it is
// deleted or rebuilt.
void clear_cc_error_mark(JolvoConfig& config, int dg_id);

class CCManager {
 public:
  // From the CC record of the context's configuration, which it then keeps; `storage` must have a
  // configuration and outlive the manager. A running check is announced to its notifier.
  explicit CCManager(const StorageContext& storage);
  CCManager(const CCManager&) = delete;
  CCManager& operator=(const CCManager&) = delete;

  // Tests: the clock in seconds since 1970 (empty: the system clock).
  static void set_clock(std::function<int64_t()> clock);

  int64_t next_schedule_epoch() const;
  bool poll_tasks(const DriveGroupMap& dgs, IPCPage* ipc, const std::shared_ptr<GPUDevice>& gpu);
  int start_manual_task(const std::set<int>& dg_ids, jvapi::CCPolicy policy, const DriveGroupMap& dgs);
  int stop_current_task();
  void save_current_task();

  void set_schedule_mode(jvapi::CCScheduleMode mode, uint64_t base_epoch);
  // CCP_NONE stands for the default, CCP_STOP_ON_ERROR; kErrInvalid for a value outside the table.
  int set_policy(jvapi::CCPolicy policy);
  void set_excluded_dgs(const std::set<int>& dg_ids);

  bool has_cc_error(int dg) const;
  void set_dg_cc_error(int dg);
  void clear_dg_cc_error(int dg);

  jvapi::CCScheduleMode schedule_mode() const { return schedule_mode_; }
  uint64_t base_epoch() const { return base_epoch_; }
  jvapi::CCPolicy policy() const { return policy_; }
  const std::set<int>& excluded_dgs() const { return excluded_dgs_; }
  const jvapi::CCTask& cur_task() const { return task_; }

 private:
  bool check_cc_events(const DriveGroupMap& dgs, IPCPage* ipc, const std::shared_ptr<GPUDevice>& gpu);
  void finish_task(const DriveGroupMap& dgs);
  void add_cc_event(bool aborted, jvapi::CCSubTask& sub_task, EventCode code,
                    const std::map<std::string, std::string>& keys = {});
  // Builds the sub-tasks of the DGs `qualifies` accepts and starts the task; false when none.
  bool start_task(const DriveGroupMap& dgs, jvapi::CCPolicy policy,
                  const std::function<bool(int dg_id)>& qualifies);
  void copy_task_to_config();
  jvapi::CCConfig& record();
  static int64_t now();

  const StorageContext& storage_;  // its configuration holds the CC record
  jvapi::CCScheduleMode schedule_mode_ = jvapi::CCS_OFF;
  uint64_t base_epoch_ = 0;
  jvapi::CCPolicy policy_ = jvapi::CCP_STOP_ON_ERROR;
  std::set<int> excluded_dgs_;
  jvapi::CCTask task_;
};
