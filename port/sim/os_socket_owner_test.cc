#include "port/os/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "port/os/types.h"

namespace {

os::TcpEndpoint endpoint_of(const sockaddr_storage& a) {
  os::TcpEndpoint e;
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    e.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    std::memcpy(e.address.data() + 12, &v4.sin_addr, 4);
    e.port = ntohs(v4.sin_port);
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    std::memcpy(e.address.data(), &v6.sin6_addr, 16);
    e.port = ntohs(v6.sin6_port);
  }
  return e;
}

os::TcpEndpoint own_end(int fd) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return endpoint_of(a);
}

os::TcpEndpoint other_end(int fd) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return endpoint_of(a);
}

uint64_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// A connection in this process: a listener of `family` on `listen_on`, a client of
// `client_family` that connects to `connect_to`, and the accepted end.
struct Connection {
  int listener = -1, client = -1, accepted = -1;
  Connection(int family, const char* listen_on, int client_family, const char* connect_to) {
    sockaddr_storage a{};
    socklen_t size = 0;
    listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!fill(family, listen_on, 0, &a, &size) || ::bind(listener, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
        ::listen(listener, 4) != 0)
      return;
    uint16_t port = own_end(listener).port;
    client = ::socket(client_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!fill(client_family, connect_to, port, &a, &size) ||
        ::connect(client, reinterpret_cast<sockaddr*>(&a), size) != 0) {
      ::close(std::exchange(client, -1));
      return;
    }
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~Connection() {
    for (int fd : {listener, client, accepted})
      if (fd >= 0) ::close(fd);
  }
  static bool fill(int family, const char* text, uint16_t port, sockaddr_storage* a, socklen_t* size) {
    *a = {};
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(a);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      *size = sizeof *v4;
      return ::inet_pton(AF_INET, text, &v4->sin_addr) == 1;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(a);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *size = sizeof *v6;
    return ::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1;
  }
};

// The client's own socket is found by its two ends, whatever kind of socket each side has; the
// server's accepted socket, with the same ends reversed, is its own and never the client's.
TEST(SimSocketOwnerTest, TheSocketOfExactlyTheseEndsIsFound) {
  struct Case {
    const char* what;
    int listener_family;
    const char* listen_on;
    int client_family;
    const char* connect_to;
  } cases[] = {
      {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
      {"IPv4 client of a dual-stack listener", AF_INET6, "::", AF_INET, "127.0.0.1"},
      {"IPv6 client to a mapped IPv4 address", AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
      {"IPv6", AF_INET6, "::1", AF_INET6, "::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection connection(c.listener_family, c.listen_on, c.client_family, c.connect_to);
    if (connection.accepted < 0) {
      ASSERT_STRNE(c.what, "IPv4") << "no IPv4 loopback connection";
      continue;  // a host without IPv6
    }
    os::TcpSocketOwner owner;
    ASSERT_TRUE(os::GetTcpSocketOwner(own_end(connection.client), other_end(connection.client), &owner));
    EXPECT_EQ(owner.user_id, ::geteuid());
    EXPECT_EQ(owner.inode, inode_of(connection.client));
    ASSERT_TRUE(os::GetTcpSocketOwner(own_end(connection.accepted), other_end(connection.accepted), &owner));
    EXPECT_EQ(owner.inode, inode_of(connection.accepted));
    // The listener's own port on another end is no connection.
    os::TcpEndpoint elsewhere = other_end(connection.client);
    elsewhere.port = own_end(connection.client).port == 1 ? 2 : 1;
    EXPECT_FALSE(os::GetTcpSocketOwner(own_end(connection.client), elsewhere, &owner));
    EXPECT_EQ(os::GetLastError(), os::ERROR_NOT_FOUND);
  }
}

// Only a live, established socket names its owner: the kernel's closing, time-wait and orphaned
// sockets carry uid 0, which must never be taken for root.
TEST(SimSocketOwnerTest, OnlyALiveEstablishedSocketNamesItsOwner) {
  struct Case {
    const char* what;
    bool client_shuts_down, client_closes, server_closes;
  } cases[] = {
      {"half-closed by the client, still held", true, false, false},
      {"closed by the server, still held by the client", false, false, true},
      {"closed by the client alone (orphaned)", false, true, false},
      {"closed by both (time-wait)", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection connection(AF_INET, "127.0.0.1", AF_INET, "127.0.0.1");
    ASSERT_GE(connection.accepted, 0);
    const os::TcpEndpoint own = own_end(connection.client), other = other_end(connection.client);
    os::TcpSocketOwner owner;
    ASSERT_TRUE(os::GetTcpSocketOwner(own, other, &owner));
    if (c.client_shuts_down) ::shutdown(connection.client, SHUT_WR);
    if (c.client_closes) ::close(std::exchange(connection.client, -1));
    if (c.server_closes) ::close(std::exchange(connection.accepted, -1));
    // The closing handshake on loopback is done within a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(os::GetTcpSocketOwner(own, other, &owner));
    EXPECT_EQ(os::GetLastError(), os::ERROR_NOT_FOUND);
  }
}

// A connection the listener has not taken yet is established, but its server's end is in no
// descriptor: it has no owner yet.
TEST(SimSocketOwnerTest, AConnectionNotYetAcceptedHasNoOwnerOnTheServersSide) {
  Connection connection(AF_INET, "127.0.0.1", AF_INET, "127.0.0.1");
  ASSERT_GE(connection.accepted, 0);
  int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage a{};
  socklen_t size = 0;
  ASSERT_TRUE(Connection::fill(AF_INET, "127.0.0.1", own_end(connection.listener).port, &a, &size));
  ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&a), size), 0);
  os::TcpSocketOwner owner;
  EXPECT_TRUE(os::GetTcpSocketOwner(own_end(waiting), other_end(waiting), &owner));
  EXPECT_FALSE(os::GetTcpSocketOwner(other_end(waiting), own_end(waiting), &owner));
  EXPECT_EQ(os::GetLastError(), os::ERROR_NOT_FOUND);
  ::close(waiting);
}

}  // namespace
