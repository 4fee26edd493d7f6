#include "jolvoserver/host/peer_rights.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "jolvoserver/host/testing/api_fixture.h"
#include "tests/support/other_user.h"

namespace {

TEST(PeerRights, OnlyCallsThatChangeThingsAreGuarded) {
  struct Row {
    const char* method;
    bool guarded;
  };
  const Row rows[] = {
      {"/jvapi.JolvoAPIPublic/ConfigEdit", true},
      {"/jvapi.JolvoAPIPublic/ConfigDelete", true},
      {"/jvapi.JolvoAPIPublic/PhysicalDriveCreate", true},
      {"/jvapi.JolvoAPIPublic/PhysicalDriveDelete", true},
      {"/jvapi.JolvoAPIPublic/PhysicalDriveReplace", true},
      {"/jvapi.JolvoAPIPublic/PhysicalDriveEdit", true},
      {"/jvapi.JolvoAPIPublic/DriveGroupCreate", true},
      {"/jvapi.JolvoAPIPublic/DriveGroupEdit", true},
      {"/jvapi.JolvoAPIPublic/DriveGroupDelete", true},
      {"/jvapi.JolvoAPIPublic/VirtualDriveCreate", true},
      {"/jvapi.JolvoAPIPublic/VirtualDriveEdit", true},
      {"/jvapi.JolvoAPIPublic/VirtualDriveDelete", true},
      {"/jvapi.JolvoAPIPublic/EventDelete", true},
      {"/jvapi.JolvoAPIPublic/CCSetScheduleMode", true},
      {"/jvapi.JolvoAPIPublic/CCSetPolicy", true},
      {"/jvapi.JolvoAPIPublic/CCSetExcludedDGs", true},
      {"/jvapi.JolvoAPIPublic/CCStartManualTask", true},
      {"/jvapi.JolvoAPIPublic/CCStopCurrentTask", true},
      {"/jvapi.JolvoAPIPrivate/ExtendedVirtualDriveCreate", true},
      {"/jvapi.JolvoAPIPublic/DriveGroupList", false},
      {"/jvapi.JolvoAPIPublic/ConfigDescribe", false},
      {"/jvapi.JolvoAPIPublic/Ping", false},
      {"/jvapi.JolvoAPIPrivate/Test", false},
      {"/jvapi.JolvoAsyncAPI/ListenResourceChange", false},
      // The service name belongs to the match: the same RPC name elsewhere is not guarded.
      {"/jvapi.JolvoAPIPrivate/DriveGroupCreate", false},
      {"DriveGroupCreate", false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_guarded_method(row.method), row.guarded) << row.method;
}

TEST(PeerRights, RefusalLinesAreBoundedPerUser) {
  using namespace std::chrono_literals;
  RefusalLines lines;
  const auto t0 = RefusalLines::Clock::time_point() + 1h;
  // The first refusal of each user has a line; within the second, none.
  auto first = lines.admit(65534, t0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->first);
  EXPECT_EQ(first->who, "user 65534");
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(lines.admit(65534, t0 + 999ms)) << i;
  auto unknown = lines.admit(std::nullopt, t0 + 10ms);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->who, "callers that could not be identified");
  EXPECT_FALSE(lines.admit(std::nullopt, t0 + 20ms));
  // A second on, one line counts those left out; then again none.
  auto next = lines.admit(65534, t0 + 1s);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->first);
  EXPECT_EQ(next->left_out, 1000u);
  EXPECT_FALSE(lines.admit(65534, t0 + 1500ms));
  auto quiet = lines.admit(65534, t0 + 5s);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->left_out, 1u);
  EXPECT_FALSE(lines.admit(65534, t0 + 5s + 1ms));

  // Many users: the map stays bounded, and the users that found no room share one line a second.
  int admitted = 0;
  for (uint32_t uid = 1000; uid < 1000 + 3 * RefusalLines::kMaxUsers; ++uid)
    for (int i = 0; i < 3; ++i) admitted += lines.admit(uid, t0 + 5s + std::chrono::milliseconds(i)) ? 1 : 0;
  EXPECT_LE(lines.users(), RefusalLines::kMaxUsers + 1);
  EXPECT_EQ(admitted, static_cast<int>(RefusalLines::kMaxUsers) - 2 + 1);
  auto other = lines.admit(999999, t0 + 7s);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->who, "users beyond the first 256");
  EXPECT_EQ(other->left_out, 3 * 3 * RefusalLines::kMaxUsers - 3 * (RefusalLines::kMaxUsers - 2) - 1);
  // A user quiet for a second, with nothing left to count, makes room again.
  auto counted = lines.admit(1000, t0 + 20s);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->left_out, 2u);
  auto later = lines.admit(5000000, t0 + 22s);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->first);
  EXPECT_EQ(later->who, "user 5000000");
}

// Runs the peer client as `uid`, returning its output line; with `bind`, its end of the connection
// is that address on the server's own port.
std::string call_as(const test_support::ReachableProgram& client, uid_t uid, gid_t gid, int port, const char* what,
                    const char* bind = nullptr) {
  // Made before the fork: the child of a threaded process may only exec.
  std::string port_text = std::to_string(port);
  const char* program = client.path().c_str();
  std::vector<const char*> args = {program, port_text.c_str(), what, bind, nullptr};
  std::vector<std::string> entries = client.full_environment();
  std::vector<char*> env;
  for (std::string& e : entries) env.push_back(e.data());
  env.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(90);
    execve(program, const_cast<char* const*>(args.data()), env.data());
    _exit(91);
  }
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "client failed: " + std::to_string(status);
  return text;
}

constexpr uid_t kNobody = 65534;

class PeerRightsTest : public ApiServerTest {
 protected:
  void SetUp() override {
    std::string why = test_support::cannot_run_as(kNobody, kNobody);
    if (!why.empty()) GTEST_SKIP() << why;
    ApiServerTest::SetUp();
    client_ = std::make_unique<test_support::ReachableProgram>(JOLVO_PEER_CLIENT_BIN);
    ASSERT_FALSE(client_->path().empty()) << client_->error();
  }
  std::unique_ptr<test_support::ReachableProgram> client_;
};

TEST_F(PeerRightsTest, AnotherUserIsRefusedChangesButMayRead) {
  start(false, false);
  std::string refused = call_as(*client_, kNobody, kNobody, port, "create");
  EXPECT_EQ(refused, "code=7 message=Administrator rights required\n");
  std::string read = call_as(*client_, kNobody, kNobody, port, "list");
  EXPECT_EQ(read.rfind("code=", 0), 0u) << read;
  EXPECT_EQ(read.find("code=7 "), std::string::npos) << read;
  // The same calls from root pass the guard and reach the service's handler.
  std::string admitted = call_as(*client_, 0, 0, port, "create");
  EXPECT_EQ(admitted.find("code=7 "), std::string::npos) << admitted;
}

// The client's end on the server's own port makes the server's accepted socket look like the
// client's by its ports alone; it must still be taken for the other user it is.
TEST_F(PeerRightsTest, AnotherUserOnTheServersPortIsRefused) {
  start(false, false);
  for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7",
                              "127.1.2.3", "127.255.255.254"}) {
    std::string refused = call_as(*client_, kNobody, kNobody, port, "create", address);
    EXPECT_EQ(refused, "code=7 message=Administrator rights required\n") << address;
  }
  // Root from such an end is still admitted.
  std::string admitted = call_as(*client_, 0, 0, port, "create", "127.0.0.8");
  EXPECT_EQ(admitted.rfind("code=", 0), 0u) << admitted;
  EXPECT_EQ(admitted.find("code=7 "), std::string::npos) << admitted;
}

}  // namespace
