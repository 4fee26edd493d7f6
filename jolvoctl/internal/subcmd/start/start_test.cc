/*
 * Starts a manual check through the command line against a fake server, then inspects the recorded
 * request and two refusals.
 */
#include <gtest/gtest.h>

#include "jolvoapi_public.pb.h"
#include "jolvoctl/testing/cli.h"

namespace jolvoctl {
namespace {

using testing::CliTest;
using testing::Public;

class StartCc : public CliTest {};

TEST_F(StartCc, ManualTaskRequestAndRefusals) {
  server_.reply(Public("CCStartManualTask"), ::jvapi::Void());
  // The repeated 2 is deliberate: the request must carry each group once, in the order first
  // given.
  EXPECT_EQ(run({"start", "cc", "manual_task", "-p", "stop_on_error", "2", "3", "2"}).err, "Start consistency check successfully.\n");
  auto start = server_.requests_of<::jvapi::CCStartManualTaskRequest>(Public("CCStartManualTask")).back();
  EXPECT_EQ(std::vector<uint32_t>(start.dg_ids().begin(), start.dg_ids().end()), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(start.policy(), ::jvapi::CCP_STOP_ON_ERROR);
  // 7 lies above the highest accepted id, 3; the text after the prefix is left unchecked.
  EXPECT_EQ(run({"start", "cc", "manual_task", "7"}).err.rfind("Start consistency check failed: Invalid DG IDs: ", 0), 0u);
  EXPECT_EQ(run({"start", "cc", "auto_task"}).code, 3);
}

}  // namespace
}  // namespace jolvoctl
