// Consistency checks: settings, manual tasks with the inconsistencies the GPU reports, and stops.
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

class ConsistencyCheckTest : public E2eTest {
 protected:
  void gpu_speed(uint64_t blocks) { sim({"gpu", "speed", "blocks_per_second=" + std::to_string(blocks)}); }
  json task() { return ctl_json({"describe", "cc"}).at("CurrentTask"); }
  bool running() { return task().value("Running", false); }
  std::string event_lines() { return ctl_expect({"list", "event"}).out; }
};

TEST_F(ConsistencyCheckTest, SettingsManualTasksFoundErrorsAndStop) {
  // Found inconsistencies are critical events, which the server also logs at error level.
  expect_error_line("inconsistency found at");
  expect_error_line("has been aborted due to the 'stop_on_error' policy.");
  expect_error_line("Failed to start manual CC: Another CC task is running.");
  expect_error_line("Failed to stop current CC: No running CC task.");
  start_server();
  create_pds(5);
  ctl_expect({"create", "dg", "RAID5", "0", "1", "2"});
  ctl_expect({"create", "vd", "0", "1G"});
  ctl_expect({"create", "dg", "RAID1", "3", "4"});

  // Schedule and policy as set, and as described.
  ctl_expect({"set", "cc", "schedule_mode", "daily", "2031/01/01", "2"});
  ctl_expect({"set", "cc", "policy", "auto_fix"});
  ctl_expect({"set", "cc", "excluded_dgs", "1"});
  json cc = ctl_json({"describe", "cc"});
  EXPECT_EQ(cc.at("ScheduleMode"), "daily");
  EXPECT_EQ(cc.at("Policy"), "auto_fix");
  EXPECT_EQ(cc.at("ExcludedDgs"), json::array({1}));
  EXPECT_GT(cc.at("ScheduleBaseTime").get<uint64_t>(), 1900000000u);
  EXPECT_EQ(cc.at("NextScheduleTime"), cc.at("ScheduleBaseTime"));
  Ctl text = ctl_expect({"describe", "cc"});
  EXPECT_TRUE(holds(text.out, "Schedule Mode:      daily")) << text.out;
  EXPECT_TRUE(holds(text.out, "Policy:             auto_fix"));
  EXPECT_TRUE(holds(text.out, "Excluded DGs:       [1]"));
  EXPECT_TRUE(holds(text.out, "Schedule Base:      2031-01-01 02:00:00")) << text.out;
  ctl_expect({"set", "cc", "policy", "sloppy"}, 3);
  ctl_expect({"set", "cc", "schedule_mode", "daily", "2031/02/30", "2"}, 3);

  // A manual task without DGs takes every DG that is not excluded, under the set policy; slow,
  // so that it is seen checking.
  gpu_speed(20000);
  Ctl started = ctl_expect({"start", "cc", "manual_task"});
  EXPECT_TRUE(holds(started.err, "Start consistency check successfully.")) << started.err;
  ASSERT_TRUE(eventually([&] {
    json t = task();
    return t.value("Running", false) && t.at("SubTasks").size() == 1 && t["SubTasks"][0].at("CurPos") > 0;
  })) << task().dump(2);
  EXPECT_EQ(task().at("SubTasks")[0].at("DgId"), 0);
  Ctl checking = ctl_expect({"describe", "cc"});
  EXPECT_TRUE(holds(checking.out, "Current Task:       1 DG(s)")) << checking.out;
  EXPECT_TRUE(holds(checking.out, "-DG0: Checking (progress: ")) << checking.out;
  // A second task while one runs is refused.
  EXPECT_NE(ctl({"start", "cc", "manual_task", "1"}).code, 0);

  // Fixed inconsistencies, one inside the VD and one behind it, are reported and the check goes on.
  sim({"gpu", "cc-events", "dg=0", "count=1", "kind=2", "start=0"});
  sim({"gpu", "cc-events", "dg=0", "count=1", "kind=2", "start=1000000"});
  ASSERT_TRUE(eventually([&] { return holds(event_lines(), "inconsist") || holds(event_lines(), "fixed"); }))
      << event_lines();
  EXPECT_TRUE(running());
  gpu_speed(uint64_t{1} << 26);
  ASSERT_TRUE(eventually([&] { return !running(); })) << task().dump(2);
  json done = task();
  EXPECT_EQ(done.at("SubTasks")[0].at("Aborted"), false) << done.dump(2);
  EXPECT_GT(done.at("EndEpoch").get<uint64_t>(), 0u);
  std::string lines = event_lines();
  EXPECT_TRUE(holds(lines, "[INFO] DG0 CC has started.")) << lines;
  EXPECT_TRUE(holds(lines, "[INFO] DG0 CC has completed.")) << lines;
  EXPECT_FALSE(holds(lines, "DG1 CC has started.")) << lines;

  // Under stop_on_error a found inconsistency ends the sub-task; the next DG of the task still runs.
  gpu_speed(20000);
  ctl_expect({"start", "cc", "manual_task", "-p", "stop_on_error", "0", "1"});
  ASSERT_TRUE(eventually([&] { return running() && task().at("SubTasks")[0].at("CurPos") > 0; }));
  sim({"gpu", "cc-events", "dg=0", "count=2", "kind=1", "start=3"});
  ASSERT_TRUE(eventually([&] { return task().at("SubTasks")[0].at("Aborted") == true; })) << task().dump(2);
  lines = event_lines();
  EXPECT_TRUE(holds(lines, "[CRITICAL] DG0 inconsistency found at block")) << lines;
  EXPECT_TRUE(holds(lines, "[CRITICAL] Consistency Check for Drive Group 0 has been aborted due to the "
                           "'stop_on_error' policy."))
      << lines;
  ASSERT_TRUE(eventually([&] { return holds(event_lines(), "DG1 CC has started."); })) << event_lines();

  // Stopping the task ends the running sub-task; with none running a stop is refused.
  Ctl stopped = ctl_expect({"stop", "cc", "current_task"});
  EXPECT_TRUE(holds(stopped.err, "Stop consistency check successfully.")) << stopped.err;
  EXPECT_FALSE(running());
  EXPECT_TRUE(eventually([&] {
    return holds(event_lines(), "[INFO] Consistency Check for Drive Group 1 has been manually aborted.");
  })) << event_lines();
  Ctl again = ctl_expect({"stop", "cc", "current_task"}, 5);
  EXPECT_TRUE(holds(again.err, "No running CC task")) << again.err;
  gpu_speed(uint64_t{1} << 26);

  // The settings outlive the server.
  stop_server();
  start_server();
  json kept = ctl_json({"describe", "cc"});
  EXPECT_EQ(kept.at("ScheduleMode"), "daily");
  EXPECT_EQ(kept.at("Policy"), "auto_fix");
  EXPECT_EQ(kept.at("ExcludedDgs"), json::array({1}));
}

}  // namespace
}  // namespace e2e
