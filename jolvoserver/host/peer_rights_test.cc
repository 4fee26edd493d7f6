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
