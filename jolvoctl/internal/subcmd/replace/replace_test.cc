/*
 * Drives the replace command through the fake server: a good call must send the old PD ID and the
 * new device unchanged, bad arguments must fail with their own message, and a server error must
 * come through in exit code and JSON.
 */
#include <gtest/gtest.h>

#include "jolvoapi_public.pb.h"
#include "jolvoctl/testing/cli.h"

namespace jolvoctl {
namespace {

using testing::CliTest;
using testing::Public;

class Replace : public CliTest {};

TEST_F(Replace, RequestAndRefusals) {
  server_.reply(Public("PhysicalDriveReplace"), ::jvapi::PhysicalDriveReplaceReply());
  EXPECT_EQ(run({"replace", "pd", "1", "jolvo.blk:7"}).err, "Replace physical drive successfully.\n");
  auto rep = server_.requests_of<::jvapi::PhysicalDriveReplaceRequest>(Public("PhysicalDriveReplace")).back();
  EXPECT_EQ(rep.old_pd_id(), 1);
  EXPECT_EQ(rep.new_dev(), "jolvo.blk:7");
  // Position 0 makes rfind a "starts with" check, so the list of accepted prefixes can grow
  // without breaking this.
  EXPECT_EQ(run({"replace", "pd", "1", "NQN.x"}).err.rfind("Replace physical drive failed: Invalid prefix: NQN.x (Expects: ", 0), 0u);
  EXPECT_EQ(run({"replace", "pd", "x", "nqn.x"}).err.rfind("Replace physical drive failed: Specified incorrect PD ID format: ", 0), 0u);
  // Replaces the good reply registered at the top; status 5 must become the exit code.
  server_.fail(Public("PhysicalDriveReplace"), grpc::Status(static_cast<grpc::StatusCode>(5), "PD1 not found"));
  auto f = run({"replace", "pd", "1", "nqn.x", "--format", "json"});
  EXPECT_EQ(f.code, 5);
  EXPECT_NE(f.out.find("\"ErrorMessage\": \"PD1 not found\""), std::string::npos);
}

}  // namespace
}  // namespace jolvoctl
