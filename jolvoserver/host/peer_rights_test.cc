#include "jolvoserver/host/peer_rights.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "jolvoserver/host/testing/api_fixture.h"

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

// What call_as answers when `uid` cannot reach the client (a build folder only its owner may enter).
constexpr const char* kUnreachable = "client unreachable";

// Runs the peer client as `uid`, returning its output line; with `bind`, its end of the connection
// is that address on the server's own port.
std::string call_as(uid_t uid, gid_t gid, int port, const char* what, const char* bind = nullptr) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(90);
    if (access(JOLVO_PEER_CLIENT_BIN, X_OK) != 0) _exit(92);
    std::string port_text = std::to_string(port);
    execl(JOLVO_PEER_CLIENT_BIN, JOLVO_PEER_CLIENT_BIN, port_text.c_str(), what, bind, static_cast<char*>(nullptr));
    _exit(91);
  }
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 92) return kUnreachable;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "client failed: " + std::to_string(status);
  return text;
}

class PeerRightsTest : public ApiServerTest {};

TEST_F(PeerRightsTest, AnotherUserIsRefusedChangesButMayRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  start(false, false);
  constexpr uid_t kNobody = 65534;
  std::string refused = call_as(kNobody, kNobody, port, "create");
  if (refused == kUnreachable) GTEST_SKIP() << "the build folder is closed to other users";
  EXPECT_EQ(refused, "code=7 message=Administrator rights required\n");
  std::string read = call_as(kNobody, kNobody, port, "list");
  EXPECT_EQ(read.rfind("code=", 0), 0u) << read;
  EXPECT_EQ(read.find("code=7 "), std::string::npos) << read;
  // The same calls from root pass the guard and reach the service's handler.
  std::string admitted = call_as(0, 0, port, "create");
  EXPECT_EQ(admitted.find("code=7 "), std::string::npos) << admitted;
}

// The client's end on the server's own port makes the server's accepted socket look like the
// client's by its ports alone; it must still be taken for the other user it is.
TEST_F(PeerRightsTest, AnotherUserOnTheServersPortIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  start(false, false);
  constexpr uid_t kNobody = 65534;
  for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7",
                              "127.1.2.3", "127.255.255.254"}) {
    std::string refused = call_as(kNobody, kNobody, port, "create", address);
    if (refused == kUnreachable) GTEST_SKIP() << "the build folder is closed to other users";
    EXPECT_EQ(refused, "code=7 message=Administrator rights required\n") << address;
  }
  // Root from such an end is still admitted.
  std::string admitted = call_as(0, 0, port, "create", "127.0.0.8");
  EXPECT_EQ(admitted.rfind("code=", 0), 0u) << admitted;
  EXPECT_EQ(admitted.find("code=7 "), std::string::npos) << admitted;
}

}  // namespace
