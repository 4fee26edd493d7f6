#include "jolvoctl/internal/jvapi/client.h"

#include <gtest/gtest.h>

#include "jolvoctl/testing/scripted_server.h"
#include "jvapi_constants.h"
#include "tests/support/background.h"

namespace jolvoctl::jvapi {
namespace {

using jolvoctl::testing::ScriptedServer;
using jolvoctl::testing::Public;

TEST(Connection, PortRange) {
  EXPECT_TRUE(SetPort(0));
  EXPECT_TRUE(SetPort(-1));
  EXPECT_TRUE(SetPort(70000));
  EXPECT_FALSE(SetPort(65535));
  EXPECT_FALSE(SetPort(1));
  EXPECT_EQ(GetPort(), 1);
}

TEST(Connection, PingSeedXorConstantAndOneDial) {
  ScriptedServer server;
  ASSERT_FALSE(SetPort(server.port()));
  EXPECT_TRUE(CheckJolvoServer());
  JolvoAPIClient* first = GetAPIClient();
  EXPECT_EQ(GetAPIClient(), first);  // cached: one dial per run
  auto pings = server.requests_of<::jvapi::PingRequest>(Public("Ping"));
  ASSERT_EQ(pings.size(), 1u);
  CloseAPIClient();
}

TEST(Connection, WrongPingAnswersCountAsNotRunning) {
  ScriptedServer server;
  ASSERT_FALSE(SetPort(server.port()));
  server.on(Public("Ping"), [](const std::string& request, std::string* reply) {
    *reply = request;  // the seed unaltered
    return grpc::Status::OK;
  });
  EXPECT_FALSE(CheckJolvoServer());
  server.fail(Public("Ping"), grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_FALSE(CheckJolvoServer());
  CloseAPIClient();
}

TEST(Connection, NoServerNoClient) {
  ASSERT_FALSE(SetPort(test_support::unused_port()));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(CheckJolvoServer());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
  EXPECT_FALSE(HasAPIClient());
  EXPECT_TRUE(GetExistPDIDs().empty());
}

TEST(Connection, CandidatesAndFailedIds) {
  ScriptedServer server;
  ASSERT_FALSE(SetPort(server.port()));
  ::jvapi::PhysicalDriveListIDReply pds;
  for (uint32_t id : {3, 0, 7}) pds.add_pd_ids(id);
  server.reply(Public("PhysicalDriveListID"), pds);
  ::jvapi::NVMeDriveListPathReply paths;
  paths.add_nvme_paths("/dev/nvme1");
  server.reply(Public("NVMeDriveListPath"), paths);
  server.fail(Public("VirtualDriveListID"), grpc::Status(grpc::StatusCode::NOT_FOUND, "DG9 not found"));
  EXPECT_EQ(GetExistPDIDs(), (std::vector<std::string>{"3", "0", "7"}));
  EXPECT_EQ(GetAvailableNVMes(), (std::vector<std::string>{"/dev/nvme1"}));
  EXPECT_TRUE(GetExistVDIDs(9).empty());
  EXPECT_TRUE(GetExistDGIDs().empty());  // not scripted: the call fails
  auto vd = server.requests_of<::jvapi::VirtualDriveListIDRequest>(Public("VirtualDriveListID"));
  ASSERT_EQ(vd.size(), 1u);
  EXPECT_EQ(vd[0].dg_id(), 9u);
  CloseAPIClient();

  google::protobuf::RepeatedPtrField<::jvapi::FailedIDStatus> failed;
  failed.Add()->set_id(1);
  failed.Add()->set_id(5);
  EXPECT_EQ(FilterFailedIds({3, 1, 2}, failed), (std::vector<uint32_t>{3, 2}));
  EXPECT_EQ(FilterFailedIds({3, 1, 2}, {}), (std::vector<uint32_t>{3, 1, 2}));
}

}  // namespace
}  // namespace jolvoctl::jvapi
