// Consistency-check operations: the manager holds the schedule and the task and mirrors them into
// the configuration; these calls store a request through it, save, and relaunch the kernels when
// a task starts or stops.
#include <fmt/format.h>

#include "jolvoserver/platform/errors.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/service/service.h"

namespace {

// Sorts the ids and drops duplicates: a request with 3, 1, 3 becomes 1, 3.
template <class Ids>
std::set<int> id_set(const Ids& ids) {
  std::set<int> out;
  for (auto id : ids) out.insert(static_cast<int>(id));
  return out;
}

// The client and the log get the same text, so an answer can be found in the log word for word.
grpc::Status logged_refusal(grpc::StatusCode code, const char* text) {
  jolvo_log()->error(text);
  return grpc::Status(code, text);
}

// A policy outside the table would reach the DG descriptors the GPU kernel reads.
grpc::Status invalid_policy(int policy) {
  // The policy is printed as a number because a value outside the enum has no name.
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, fmt::format("Invalid CC policy: {}", policy));
}

}  // namespace

grpc::Status JolvoService::CCDescribe(Ctx*, const jvapi::Void*, jvapi::CCDescribeReply* reply) {
  // The lock is taken before the gate, here and in the calls below. A call that had to wait
  // therefore judges readiness after the operation ahead of it has ended.
  std::lock_guard lock(service_mutex);
  if (auto refusal = ServiceReadyGate()) return *refusal;
  reply->set_schedule_mode(cc_manager->schedule_mode());
  reply->set_schedule_base_epoch(static_cast<int64_t>(cc_manager->base_epoch()));
  reply->set_cc_policy(cc_manager->policy());
  for (int id : cc_manager->excluded_dgs()) reply->add_excluded_dgs(static_cast<uint32_t>(id));
  reply->set_next_schedule_epoch(cc_manager->next_schedule_epoch());
  // A copy, so filling in the uuids changes the answer and not the manager's own task.
  jvapi::CCTask task = cc_manager->cur_task();
  for (auto& sub : *task.mutable_sub_tasks()) {
    auto dg = dgs.find(static_cast<int>(sub.dg_id()));
    // A group that has vanished since the task began keeps its sub-task in the answer, with
    // dg_uuid left as it was.
    if (dg != dgs.end() && dg->second) sub.set_dg_uuid(dg->second->uuid);
  }
  (*reply->mutable_cur_tasks())[0] = std::move(task);
  return grpc::Status::OK;
}

grpc::Status JolvoService::CCSetExcludedDGs(Ctx*, const jvapi::CCSetExcludedDGsRequest* request, jvapi::Void*) {
  std::lock_guard lock(service_mutex);
  if (auto refusal = ServiceReadyGate()) return *refusal;
  // The request replaces the whole list, so an empty one clears it. The ids are not compared with
  // the existing groups.
  cc_manager->set_excluded_dgs(id_set(request->dg_ids()));
  return save_config_answer("CCSetExcludedDGs: ");
}

grpc::Status JolvoService::CCSetPolicy(Ctx*, const jvapi::CCSetPolicyRequest* request, jvapi::Void*) {
  std::lock_guard lock(service_mutex);
  if (auto refusal = ServiceReadyGate()) return *refusal;
  // The manager logs the refusal.
  if (cc_manager->set_policy(request->policy()) < 0) return invalid_policy(request->policy());
  return save_config_answer("CCSetPolicy: ");
}

grpc::Status JolvoService::CCSetScheduleMode(Ctx*, const jvapi::CCSetScheduleModeRequest* request, jvapi::Void*) {
  std::lock_guard lock(service_mutex);
  if (auto refusal = ServiceReadyGate()) return *refusal;
  // Mode and base time are handed over together, and one save covers both.
  cc_manager->set_schedule_mode(request->mode(), request->base_epoch());
  return save_config_answer("CCSetScheduleMode: ");
}

grpc::Status JolvoService::CCStartManualTask(Ctx*, const jvapi::CCStartManualTaskRequest* request, jvapi::Void*) {
  std::lock_guard lock(service_mutex);
  if (auto refusal = ServiceReadyGate()) return *refusal;
  // Checked before the manager is asked, so a refused policy starts nothing, saves nothing and
  // leaves the kernels running as they are.
  if (!jvapi::CCPolicy_IsValid(request->policy())) return invalid_policy(request->policy());
  int rc = cc_manager->start_manual_task(id_set(request->dg_ids()), request->policy(), dgs);
  if (rc == kErrBusy)
    return logged_refusal(grpc::StatusCode::ALREADY_EXISTS, "Failed to start manual CC: Another CC task is running.");
  if (rc == kErrNotFound) return logged_refusal(grpc::StatusCode::NOT_FOUND, "Failed to start manual CC: No suitable DGs for CC.");
  grpc::Status saved = save_config_answer("CCStartManualTask: ");
  // Done even when the save failed: the task is already in effect in the manager, and the kernels
  // have to learn of it. The client still gets the save's error.
  kick_gpu_thread(false);
  return saved;
}

grpc::Status JolvoService::CCStopCurrentTask(Ctx*, const jvapi::Void*, jvapi::Void*) {
  std::lock_guard lock(service_mutex);
  if (auto refusal = ServiceReadyGate()) return *refusal;
  // With no task to stop, the call ends here without a save or a relaunch.
  if (cc_manager->stop_current_task() < 0)
    return logged_refusal(grpc::StatusCode::NOT_FOUND, "Failed to stop current CC: No running CC task.");
  grpc::Status saved = save_config_answer("CCStopCurrentTask: ");
  kick_gpu_thread(false);
  return saved;
}
