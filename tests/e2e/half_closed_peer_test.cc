// Callers that hang up on a change they asked for, against the real server: another user who
// half-closes its connection once the request is in, and root cancelling its own call at once.
// Neither call may reach the handler.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "jolvoctl/testing/run.h"
#include "tests/e2e/harness.h"
#include "tests/support/other_user.h"

namespace e2e {
namespace {

class HangUpTest : public E2eTest {
 protected:
  // The peer client's "sent=N" line, run as `uid` through setpriv.
  std::string peer_client(const std::string& uid, const std::vector<std::string>& args) {
    test_support::ReachableProgram client(JOLVO_PEER_CLIENT_BIN);
    if (client.path().empty()) return client.error();
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
                                     client.path(), std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    jolvoctl::testing::Environment env = client.environment_map();
    auto run = jolvoctl::testing::RunProgram(argv, env, "", 240);
    return run.out + run.err;
  }
  size_t refusals() const {
    const std::string line = "Refused /jvapi.JolvoAPIPublic/PhysicalDriveDelete from ";
    std::string log = server_log();
    size_t count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
  }
};

// The kernel shows a closing connection's row with uid 0; a caller that is gone by the time its
// call is checked must not pass for root. Many idle connections of its own slow the check down
// enough that it is gone almost every time.
TEST_F(HangUpTest, AnotherUserWhoHalfClosesIsRefused) {
  std::string why = test_support::cannot_run_as(65534, 65534);
  if (!why.empty()) GTEST_SKIP() << why;
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  // Bounds above the idle connections: this is the check, not the connection bound.
  start_server({"JOLVO_MAX_PEER_CONNECTIONS=2000", "JOLVO_MAX_CONNECTIONS=4000"});
  create_pds(1);
  constexpr int kTries = 10;
  EXPECT_EQ(peer_client("65534", {"half-close", "0", "1000", std::to_string(kTries)}),
            "sent=" + std::to_string(kTries) + "\n");
  // A try whose stream the server ends before it is dispatched reaches no check at all.
  EXPECT_TRUE(eventually([&] { return refusals() > 0; }, Deadline(10000)));
  EXPECT_EQ(ctl_json({"list", "pd"}).size(), 1u);
}

// Root's own call, cancelled while the server still checks who sent it, is not carried out.
TEST_F(HangUpTest, ACallCancelledDuringTheRightsCheckIsNotCarriedOut) {
  start_server();
  create_pds(1);
  int hold = sim_json({"live", "faults", "hold", "fn=GetLoopbackPeerOwner"})["id"];
  test_support::Background client(JOLVO_PEER_CLIENT_BIN, {std::to_string(port_), "cancel", "0"});
  ASSERT_TRUE(client.wait_for_line("cancelled")) << client.output();
  EXPECT_TRUE(eventually([&] { return sim_json({"live", "faults", "status"})[0]["waiting"] == 1; }));
  // The server reads the cancel a moment after it was sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sim_json({"live", "faults", "release", "id=" + std::to_string(hold)});
  EXPECT_TRUE(eventually([&] { return sim_json({"live", "faults", "status"})[0]["waiting"] == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ctl_json({"list", "pd"}).size(), 1u);
  EXPECT_FALSE(holds(server_log(), "Refused ")) << "root's call must pass the check itself";
  client.close_input();
  EXPECT_EQ(client.wait(), 0);
}

}  // namespace
}  // namespace e2e
