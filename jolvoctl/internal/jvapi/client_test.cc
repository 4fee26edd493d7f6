/*
 * Tests the connection helpers against a scripted server, an unused port and a listener that stays
 * silent. Port and cached client are process-wide, so each test that connects sets its own port
 * first and ends with CloseAPIClient; otherwise the next test would get a client still bound to
 * the previous server.
 */
#include "jolvoctl/internal/jvapi/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "jolvoctl/testing/cli.h"
#include "jolvoctl/testing/scripted_server.h"
#include "jvapi_constants.h"
#include "tests/support/background.h"

namespace jolvoctl::jvapi {
namespace {

using jolvoctl::testing::ScriptedServer;
using jolvoctl::testing::Public;

TEST(Connection, PortRange) {
  // An Error converts to true when it holds a failure, so EXPECT_TRUE here means that the port was
  // refused.
  EXPECT_TRUE(SetPort(0));
  EXPECT_TRUE(SetPort(-1));
  EXPECT_TRUE(SetPort(70000));
  EXPECT_FALSE(SetPort(65535));
  EXPECT_FALSE(SetPort(1));
  // The refused values left the port alone; 1 is the last accepted one.
  EXPECT_EQ(GetPort(), 1);
}

TEST(Connection, PingSeedXorConstantAndOneDial) {
  ScriptedServer server;
  ASSERT_FALSE(SetPort(server.port()));
  EXPECT_TRUE(CheckJolvoServer());
  // CheckJolvoServer has already dialled, so this is the client it cached.
  JolvoAPIClient* first = GetAPIClient();
  EXPECT_EQ(GetAPIClient(), first);  // cached: one dial per run
  auto pings = server.requests_of<::jvapi::PingRequest>(Public("Ping"));
  // Fetching the client sends no Ping; the single request comes from CheckJolvoServer.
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
  // Goes over the same connection: a wrong answer makes the check fail but does not drop the
  // cached client.
  server.fail(Public("Ping"), grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_FALSE(CheckJolvoServer());
  CloseAPIClient();
}

// Accepts connections (the kernel's backlog does) and never answers one.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0 at bind, so the kernel picks a free one and getsockname reads it
    // back. Any failure leaves port_ at 0, which the test asserts against.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A stopped server (nothing on the port) is known at once; a server that accepts and does not
// answer gets the whole dial. Either way the command says the service is not running.
class StoppedServer : public jolvoctl::testing::CliTest {};

TEST_F(StoppedServer, RefusedAtOnceSilentAfterTheDial) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  // The limits enclose the 3 second dial: 2900 ms allows a little timer slack below it, 5000 ms
  // some load above it. The 1000 ms limit shows that a refused port does not wait for the dial.
  struct Case {
    const char* what;
    int port;
    std::chrono::milliseconds at_least, at_most;
  } cases[] = {
      {"nothing listens", test_support::unused_port(), std::chrono::milliseconds(0), std::chrono::milliseconds(1000)},
      {"a listener that never answers", silent.port(), std::chrono::milliseconds(2900), std::chrono::milliseconds(5000)},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(SetPort(c.port)) << c.what;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(CheckJolvoServer()) << c.what;
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.at_least) << c.what;
    EXPECT_LE(took, c.at_most) << c.what;
    EXPECT_FALSE(HasAPIClient()) << c.what;
    // Nothing was cached, so this dials again, outside both measurements. The silent case
    // therefore takes three dials, about 9 seconds in all.
    EXPECT_TRUE(GetExistPDIDs().empty()) << c.what;

    // Restarted so that the dial just above does not count towards the command's time.
    start = std::chrono::steady_clock::now();
    auto r = jolvoctl::testing::RunCli({"list", "pd"}, c.port);
    took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.err, "List physical drive failed: JOLVO service is not running\n") << c.what;
    EXPECT_EQ(r.code, 9) << c.what;
    EXPECT_GE(took, c.at_least) << c.what;
    EXPECT_LE(took, c.at_most) << c.what;
  }
}

TEST(Connection, CandidatesAndFailedIds) {
  ScriptedServer server;
  ASSERT_FALSE(SetPort(server.port()));
  ::jvapi::PhysicalDriveListIDReply pds;
  // Unsorted and with a 0, to show that the server's order is kept and that 0 is not dropped as if
  // unset.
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
  // The call failed, yet its request was recorded, which proves that the group number was sent.
  auto vd = server.requests_of<::jvapi::VirtualDriveListIDRequest>(Public("VirtualDriveListID"));
  ASSERT_EQ(vd.size(), 1u);
  EXPECT_EQ(vd[0].dg_id(), 9u);
  CloseAPIClient();

  google::protobuf::RepeatedPtrField<::jvapi::FailedIDStatus> failed;
  failed.Add()->set_id(1);
  // 5 is not among the IDs filtered below and must change nothing.
  failed.Add()->set_id(5);
  EXPECT_EQ(FilterFailedIds({3, 1, 2}, failed), (std::vector<uint32_t>{3, 2}));
  EXPECT_EQ(FilterFailedIds({3, 1, 2}, {}), (std::vector<uint32_t>{3, 1, 2}));
}

}  // namespace
}  // namespace jolvoctl::jvapi
