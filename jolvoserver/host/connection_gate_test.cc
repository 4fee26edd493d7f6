#include "jolvoserver/host/connection_gate.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jolvoserver/host/testing/api_fixture.h"

namespace {

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closed the connection within `ms` (what it sends first is read away).
bool closed_by_server(int fd, int ms) {
  for (int waited = 0; waited < ms; waited += 50) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) == 1) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return true;
    }
  }
  return false;
}

// This process's listening socket on `port`, found by name (/proc/net/tcp, then /proc/self/fd):
// probing every descriptor would touch those the gate's thread is making meanwhile.
int listener_on(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line, inode;
  std::getline(table, line);
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, skip;
    row >> slot >> local >> remote >> state;
    if (state != "0A" || !local.ends_with(wanted)) continue;
    for (int i = 0; i < 5; ++i) row >> skip;
    row >> inode;
    break;
  }
  if (inode.empty()) return -1;
  const std::string target = "socket:[" + inode + "]";
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() == target)
      return std::stoi(entry.path().filename().string());
  }
  return -1;
}

class ConnectionGateTest : public ApiServerTest {};

// Small calls and replies go out at once, not after the peer's delayed acknowledgement: the
// listener's setting, which every connection it accepts takes on.
TEST_F(ConnectionGateTest, ConnectionsHandedOnSendWithoutDelay) {
  start();
  const int listener = listener_on(port);
  ASSERT_GE(listener, 0);
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_EQ(nodelay, 1);
}

// Out of descriptors, the waiting connection is dropped instead of being left in the queue, and
// the listener serves again once descriptors are free.
TEST_F(ConnectionGateTest, AListenerOutOfDescriptorsDropsAndServesAgain) {
  start();
  jvapi::VersionRequest request;
  jvapi::VersionReply reply;
  ASSERT_TRUE(public_stub->Version(context().get(), request, &reply).ok());
  // The server's thread finishes the call after the reply has reached us; it must not find every
  // descriptor taken: the sanitizer checks the type of an object it uses through a pipe.
  for (int waited = 0; api_calls_running(*server) > 0 && waited < 5000; waited += 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(api_calls_running(*server), 0);

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  // One left for the client's own end: the server's accept finds none.
  ::close(filler.back());
  filler.pop_back();
  int client = connect_to(port);
  ASSERT_GE(client, 0);
  EXPECT_TRUE(closed_by_server(client, 5000));
  ::close(client);
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  EXPECT_TRUE(public_stub->Version(context().get(), request, &reply).ok());
  int again = connect_to(port);
  ASSERT_GE(again, 0);
  EXPECT_FALSE(closed_by_server(again, 500));
  ::close(again);
}

}  // namespace
