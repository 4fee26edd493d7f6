/*
 * Runs `set cc` command lines against a fake server and checks the exit code, the error text and
 * the request that arrived. A table drives the schedule modes, comparing the number of recorded
 * requests before and after each run, so a refused command is also shown to have sent nothing.
 * Excluded groups and policies follow as single calls against the same server.
 */
#include <gtest/gtest.h>

#include "jolvoapi_public.pb.h"
#include "jolvoctl/testing/cli.h"

namespace jolvoctl {
namespace {

using testing::CliTest;
using testing::Public;

class SetCc : public CliTest {};

TEST_F(SetCc, ScheduleModeExclusionsAndPolicy) {
  // The base time is computed in the local zone, so the expected epochs hold for this zone alone:
  // 12:00 in Tokyo is 03:00 UTC, which gives 1651719600 for 2022/05/05. tzset makes the C library
  // pick up the change.
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  server_.reply(Public("CCSetScheduleMode"), ::jvapi::Void());
  struct Case {
    std::vector<std::string> args;
    int code;
    uint64_t base;
    std::string message;
  } cases[] = {
      {{"daily", "2022/05/05", "12"}, 0, 1651719600, ""},
      {{"weekly", "2024/02/29", "0"}, 0, 1709132400, ""},
      {{"off"}, 0, 0, ""},
      {{"daily", "2023/02/29", "1"}, 3, 0, "Invalid date: 2023/02/29"},
      {{"daily", "2023/13/01", "1"}, 3, 0, "Invalid month: 13"},
      {{"daily", "2023/1/1", "24"}, 3, 0, "Invalid hour: 24"},
      {{"daily", "2023-01-01", "1"}, 3, 0, "Failed to parse date: 2023-01-01"},
      {{"daily", "99999/01/01", "1"}, 3, 0, "Invalid date: 99999/01/01"},
      {{"daily", "1900/01/01", "1"}, 3, 0, "Invalid date: 1900/01/01"},
      {{"daily"}, 3, 0, "Need exactly 4 arguments"},
      {{"off", "x"}, 3, 0, "Need exactly 2 arguments"},
      {{"yearly"}, 3, 0, "Unknown schedule_mode value: yearly"},
  };
  for (auto& c : cases) {
    std::vector<std::string> args = {"set", "cc", "schedule_mode"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Requests pile up on the server over the whole test, so each case is judged by the
    // difference.
    size_t before = server_.requests_of<::jvapi::CCSetScheduleModeRequest>(Public("CCSetScheduleMode")).size();
    auto r = run(args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << r.err;
    auto sent = server_.requests_of<::jvapi::CCSetScheduleModeRequest>(Public("CCSetScheduleMode"));
    if (c.code == 0) {
      // An assertion that stops the test, since back() below would otherwise read an older request
      // or an empty list.
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back().base_epoch(), c.base) << c.args[0];
      EXPECT_EQ(r.err, "Set consistency check successfully.\n");
    } else {
      EXPECT_EQ(sent.size(), before);
      // Compares the start of the output only; rfind with position 0 returns 0 exactly when the
      // text begins with the message.
      EXPECT_EQ(r.err.rfind("Set consistency check failed: " + c.message + "\n", 0), 0u) << r.err;
    }
  }
  setenv("TZ", "UTC", 1);
  tzset();
  server_.reply(Public("CCSetExcludedDGs"), ::jvapi::Void());
  server_.reply(Public("CCSetPolicy"), ::jvapi::Void());
  EXPECT_EQ(run({"set", "cc", "excluded_dgs", "0-1", "1", "3"}).code, 0);
  // The range covers 0 and 1, the second argument repeats 1, and 3 is new, hence three ids.
  EXPECT_EQ(server_.requests_of<::jvapi::CCSetExcludedDGsRequest>(Public("CCSetExcludedDGs")).back().dg_ids_size(), 3);
  EXPECT_EQ(run({"set", "cc", "excluded_dgs", "none"}).code, 0);
  EXPECT_EQ(server_.requests_of<::jvapi::CCSetExcludedDGsRequest>(Public("CCSetExcludedDGs")).back().dg_ids_size(), 0);
  EXPECT_EQ(run({"set", "cc", "excluded_dgs", "4"}).code, 2);
  EXPECT_EQ(run({"set", "cc", "policy", "auto_fix"}).code, 0);
  EXPECT_EQ(server_.requests_of<::jvapi::CCSetPolicyRequest>(Public("CCSetPolicy")).back().policy(), ::jvapi::CCP_AUTO_FIX);
  EXPECT_EQ(run({"set", "cc", "policy", "never"}).err.rfind("Set consistency check failed: Unknown consistency check policy: never", 0), 0u);
  // Two arguments satisfy the minimum count, so the unknown setting is refused in run.
  EXPECT_EQ(run({"set", "cc", "speed", "x"}).code, 3);
}

}  // namespace
}  // namespace jolvoctl
