/*
 * Drives the consistency-check calls of the service from request to answer. The helpers wrap each
 * call, and the tests then look at three places: what CCDescribe reports, what the saved
 * configuration holds, and whether the requested IPC version moved, which shows that the kernels
 * were relaunched. Refused calls must leave all of that as it was, and before a successful start
 * each call has to be turned away by the gate.
 */
#include <gtest/gtest.h>

#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/platform/testing/log_capture.h"
#include "jolvoserver/service/testing/misc_ops.h"

namespace {

// DG 0 is RAID1 (checkable), DG 1 RAID0 (never checked).
class OpsCcTest : public MiscOpsTest {
 protected:
  // The mode of DG 1 is set before the start, so the service never sees it as anything but RAID0.
  void start_with_groups() {
    add_dg(0, {1, 2});
    add_dg(1, {3, 4}).set_mode(jvapi::DGM_RAID0);
    start();
  }
  // A refused call is reported as a failure, but the test goes on with the empty reply.
  jvapi::CCDescribeReply describe() {
    jvapi::Void request;
    jvapi::CCDescribeReply reply;
    auto status = service->CCDescribe(nullptr, &request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }
  // An empty list stands for all groups that can be checked, and CCP_NONE leaves the choice of
  // policy to the manager.
  grpc::Status start_manual(std::vector<uint32_t> ids, int policy = jvapi::CCP_NONE) {
    jvapi::CCStartManualTaskRequest request;
    for (auto id : ids) request.add_dg_ids(id);
    request.set_policy(static_cast<jvapi::CCPolicy>(policy));
    jvapi::Void reply;
    return service->CCStartManualTask(nullptr, &request, &reply);
  }
  grpc::Status stop_task() {
    jvapi::Void request, reply;
    return service->CCStopCurrentTask(nullptr, &request, &reply);
  }
  // Takes a plain int so that tests can send values the enum does not have.
  grpc::Status set_policy(int policy) {
    jvapi::CCSetPolicyRequest request;
    request.set_policy(static_cast<jvapi::CCPolicy>(policy));
    jvapi::Void reply;
    return service->CCSetPolicy(nullptr, &request, &reply);
  }
  grpc::Status set_excluded(std::vector<uint32_t> ids) {
    jvapi::CCSetExcludedDGsRequest request;
    for (auto id : ids) request.add_dg_ids(id);
    jvapi::Void reply;
    return service->CCSetExcludedDGs(nullptr, &request, &reply);
  }
  grpc::Status set_mode(jvapi::CCScheduleMode mode, uint64_t base) {
    jvapi::CCSetScheduleModeRequest request;
    request.set_mode(mode);
    request.set_base_epoch(base);
    jvapi::Void reply;
    return service->CCSetScheduleMode(nullptr, &request, &reply);
  }
  static std::vector<uint32_t> excluded(const jvapi::CCDescribeReply& r) {
    return {r.excluded_dgs().begin(), r.excluded_dgs().end()};
  }
  // Reads the list from the file's contents, so a change that reached only the memory would be
  // noticed.
  static std::vector<uint32_t> saved_excluded(const jvapi::JolvoConfig& c) {
    return {c.cc_conf().excluded_dgs().begin(), c.cc_conf().excluded_dgs().end()};
  }
};

TEST_F(OpsCcTest, DescribeWithoutATaskAnswersAnEmptyTaskUnderKeyZero) {
  start_with_groups();
  auto reply = describe();
  EXPECT_EQ(reply.schedule_mode(), jvapi::CCS_OFF);
  EXPECT_EQ(reply.next_schedule_epoch(), 0);
  // The map has one entry even when nothing runs, so a client can read key 0 without looking for
  // it first.
  ASSERT_EQ(reply.cur_tasks_size(), 1);
  ASSERT_TRUE(reply.cur_tasks().contains(0));
  EXPECT_FALSE(reply.cur_tasks().at(0).running());
  EXPECT_EQ(reply.cur_tasks().at(0).sub_tasks_size(), 0);
  EXPECT_EQ(reply.excluded_dg_uuids_size(), 0);
}

TEST_F(OpsCcTest, SettersStoreTheRequestAndSaveBeforeAnswering) {
  start_with_groups();
  uint64_t epoch = msg().config_epoch();

  // The list is unsorted, has a duplicate and names DG 3, which does not exist. It has to come
  // back as 1, 3 from both the service and the file.
  ASSERT_TRUE(set_excluded({3, 1, 3}).ok());
  EXPECT_EQ(excluded(describe()), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(saved_excluded(saved()), (std::vector<uint32_t>{1, 3}));
  // DG 1 exists, and still this reply gives only the ids of excluded groups, not their uuids.
  EXPECT_EQ(describe().excluded_dg_uuids_size(), 0);
  EXPECT_GT(saved().config_epoch(), epoch);

  // An empty request clears the earlier list rather than leaving it as it was.
  ASSERT_TRUE(set_excluded({}).ok());
  EXPECT_TRUE(excluded(describe()).empty());
  EXPECT_TRUE(saved_excluded(saved()).empty());

  ASSERT_TRUE(set_mode(jvapi::CCS_DAILY, 1700000000).ok());
  ASSERT_TRUE(set_policy(jvapi::CCP_AUTO_FIX).ok());
  auto reply = describe();
  EXPECT_EQ(reply.schedule_mode(), jvapi::CCS_DAILY);
  EXPECT_EQ(reply.schedule_base_epoch(), 1700000000);
  EXPECT_EQ(reply.cc_policy(), jvapi::CCP_AUTO_FIX);
  // With a schedule switched on there is a next run; with CCS_OFF the same field is 0.
  EXPECT_GT(reply.next_schedule_epoch(), 0);
  auto cc = saved().cc_conf();
  EXPECT_EQ(cc.schedule_mode(), jvapi::CCS_DAILY);
  EXPECT_EQ(cc.base_epoch(), 1700000000u);
  EXPECT_EQ(cc.policy(), jvapi::CCP_AUTO_FIX);
}

TEST_F(OpsCcTest, APolicyOutsideTheTableIsRefusedAndChangesNothing) {
  start_with_groups();
  // A policy other than the manager's initial one, so a refused call that fell back to that one
  // would be seen below.
  ASSERT_TRUE(set_policy(jvapi::CCP_AUTO_FIX).ok());
  // The epoch would move with a save and the version with a relaunch of the kernels. A refusal
  // must cause neither.
  const uint64_t epoch = saved().config_epoch();
  const uint64_t version = requested_ipc_version();
  struct Case {
    const char* call;
    int policy;
  } const cases[] = {{"set", 3}, {"set", -1}, {"start", 7}, {"start", -2}};
  for (auto& c : cases) {
    // The start cases pass no ids, which would select DG 0. The policy is therefore the only
    // reason left to refuse them.
    auto status = std::string(c.call) == "set" ? set_policy(c.policy) : start_manual({}, c.policy);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.call << c.policy;
    EXPECT_EQ(status.error_message(), "Invalid CC policy: " + std::to_string(c.policy));
  }
  auto reply = describe();
  EXPECT_EQ(reply.cc_policy(), jvapi::CCP_AUTO_FIX);
  EXPECT_FALSE(reply.cur_tasks().at(0).running());
  EXPECT_EQ(saved().config_epoch(), epoch);
  EXPECT_EQ(requested_ipc_version(), version);
}

TEST_F(OpsCcTest, ManualTaskStartsOnCheckableGroupsAndStopsOnce) {
  LogCapture log;  // before the service threads, which log too
  start_with_groups();
  // A refusal has to match in three ways: the code, the text sent to the client, and the same text
  // in the log as an error.
  const auto refused = [&](const grpc::Status& s, grpc::StatusCode code, const std::string& text) {
    EXPECT_EQ(s.error_code(), code) << text;
    EXPECT_EQ(s.error_message(), text);
    EXPECT_TRUE(log.has("error " + text));
  };
  // Only the RAID0 group, or only groups that do not exist: nothing qualifies.
  refused(start_manual({1}), grpc::StatusCode::NOT_FOUND, "Failed to start manual CC: No suitable DGs for CC.");
  refused(start_manual({5, 7}), grpc::StatusCode::NOT_FOUND, "Failed to start manual CC: No suitable DGs for CC.");
  EXPECT_FALSE(saved().cc_conf().cur_task().running());

  // Taken right before the call, because the start must raise it by exactly one.
  uint64_t version = requested_ipc_version();
  ASSERT_TRUE(start_manual({}).ok());
  auto task = describe().cur_tasks().at(0);
  EXPECT_TRUE(task.running());
  EXPECT_EQ(task.policy(), jvapi::CCP_STOP_ON_ERROR);  // the manager's policy stands for none
  // Of the two groups only DG 0 qualifies; the RAID0 group is left out without an error.
  ASSERT_EQ(task.sub_tasks_size(), 1);
  EXPECT_EQ(task.sub_tasks(0).dg_id(), 0u);
  EXPECT_EQ(task.sub_tasks(0).dg_uuid(), 0x1000u);
  EXPECT_TRUE(saved().cc_conf().cur_task().running());
  EXPECT_EQ(requested_ipc_version(), version + 1);
  std::vector<EventRecord> rows;
  ASSERT_EQ(access().event_db()->list_events(0, ~uint64_t{0}, 0, rows), 0);
  // The start must also have left its event in the database.
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](auto& r) { return r.event_type == 20027; }));

  const uint64_t epoch = saved().config_epoch();
  // Asks for another policy than the running task has. Finding the old policy afterwards shows
  // that the refused request did not touch the task.
  refused(start_manual({0}, jvapi::CCP_AUTO_FIX), grpc::StatusCode::ALREADY_EXISTS,
          "Failed to start manual CC: Another CC task is running.");
  EXPECT_EQ(describe().cur_tasks().at(0).policy(), jvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(saved().config_epoch(), epoch);

  // Read again, since the start above has already moved it; stopping relaunches the kernels once
  // more.
  version = requested_ipc_version();
  ASSERT_TRUE(stop_task().ok());
  task = describe().cur_tasks().at(0);
  EXPECT_FALSE(task.running());
  // Stopping drops the sub-tasks but keeps the task entry, which now carries its end time.
  EXPECT_EQ(task.sub_tasks_size(), 0);
  EXPECT_GT(task.end_epoch(), 0);
  EXPECT_FALSE(saved().cc_conf().cur_task().running());
  EXPECT_EQ(requested_ipc_version(), version + 1);
  // The second stop finds nothing running, so it is refused instead of being accepted silently.
  refused(stop_task(), grpc::StatusCode::NOT_FOUND, "Failed to stop current CC: No running CC task.");
}

TEST_F(OpsCcTest, EveryCallIsGatedBeforeAStart) {
  jvapi::Void request, reply;
  jvapi::CCDescribeReply described;
  expect_not_activated(service->CCDescribe(nullptr, &request, &described), "describe");
  expect_not_activated(set_excluded({1}), "excluded");
  expect_not_activated(set_policy(jvapi::CCP_AUTO_FIX), "policy");
  expect_not_activated(set_mode(jvapi::CCS_HOURLY, 0), "mode");
  expect_not_activated(start_manual({}), "start");
  expect_not_activated(stop_task(), "stop");
  // A start that failed has to leave the gate as closed as no start at all.
  failed_start();
  // Policy 9 is invalid too, but the gate comes before the policy check, so the answer is still
  // that the service is not activated.
  expect_not_activated(start_manual({}, 9), "start after a failed start");
  expect_not_activated(service->CCDescribe(nullptr, &request, &described), "describe after a failed start");
}

}  // namespace
