/*
 * Checks that `stop cc` accepts `current_task` alone, using the fake server's log of called
 * methods.
 */
#include <gtest/gtest.h>

#include "jolvoapi_public.pb.h"
#include "jolvoctl/testing/cli.h"

namespace jolvoctl {
namespace {

using testing::CliTest;
using testing::Public;

class StopCc : public CliTest {};

TEST_F(StopCc, CurrentTaskOnly) {
  server_.reply(Public("CCStopCurrentTask"), ::jvapi::Void());
  EXPECT_EQ(run({"stop", "cc", "current_task"}).err, "Stop consistency check successfully.\n");
  EXPECT_EQ(run({"stop", "cc", "all"}).code, 3);
  // The refused second command adds a Ping but no stop call, so argument checks come after that
  // Ping.
  EXPECT_EQ(server_.methods(), (std::vector<std::string>{Public("Ping"), Public("CCStopCurrentTask"), Public("Ping")}));
}

}  // namespace
}  // namespace jolvoctl
