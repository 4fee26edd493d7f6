#include "jolvoserver/host/connection_gate.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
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

// This process's server ends of connections accepted on `port`.
std::vector<int> accepted_on(int port) {
  std::vector<int> found;
  for (int fd = 0; fd < 1024; ++fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
      continue;
    found.push_back(fd);
  }
  return found;
}

class ConnectionGateTest : public ApiServerTest {};

// Small calls and replies go out at once, not after the peer's delayed acknowledgement.
TEST_F(ConnectionGateTest, ConnectionsHandedOnSendWithoutDelay) {
  start();
  jvapi::VersionRequest request;
  jvapi::VersionReply reply;
  ASSERT_TRUE(public_stub->Version(context().get(), request, &reply).ok());
  std::vector<int> accepted = accepted_on(port);
  ASSERT_FALSE(accepted.empty());
  for (int fd : accepted) {
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_EQ(nodelay, 1) << "descriptor " << fd;
  }
}

// Out of descriptors, the waiting connection is dropped instead of being left in the queue, and
// the listener serves again once descriptors are free.
TEST_F(ConnectionGateTest, AListenerOutOfDescriptorsDropsAndServesAgain) {
  start();
  jvapi::VersionRequest request;
  jvapi::VersionReply reply;
  ASSERT_TRUE(public_stub->Version(context().get(), request, &reply).ok());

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
