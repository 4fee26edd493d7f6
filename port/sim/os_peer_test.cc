#include "port/os/peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "port/os/socket_owner.h"
#include "port/sim/builder.h"
#include "port/sim/peer_owner.h"
#include "port/sim/proc_holders.h"

namespace {

// A loopback listener, and a child process that connects to it (as `uid` when not -1) and stays
// until the test lets it go. With `bind_ipv4`, the child's end is that address on the listener's
// own port.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(bool ipv6, int uid = -1, const char* bind_ipv4 = nullptr) {
    listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage address{};
    socklen_t size;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      size = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof *a;
    }
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    int hold[2];
    if (::pipe(hold) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(hold[1]);
      if (uid >= 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
      int s = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
      if (bind_ipv4) {
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_port = htons(port_);
        if (::inet_pton(AF_INET, bind_ipv4, &own.sin_addr) != 1 ||
            ::bind(s, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0)
          ::_exit(4);
      }
      if (::connect(s, reinterpret_cast<sockaddr*>(&address), size) != 0) ::_exit(3);
      char c;
      (void)::read(hold[0], &c, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(hold[0]);
    hold_ = hold[1];
    accepted_ = ::accept(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    if (accepted_ < 0) return;
    char text[INET6_ADDRSTRLEN];
    local_ = ipv6 ? "ipv6:[::1]:" + std::to_string(port_) : "ipv4:127.0.0.1:" + std::to_string(port_);
    listener_end_.port = port_;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      peer_ = "ipv6:[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
      std::memcpy(peer_end_.address.data(), &a->sin6_addr, 16);
      peer_end_.port = ntohs(a->sin6_port);
      std::memcpy(listener_end_.address.data(), &in6addr_loopback, 16);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      peer_ = "ipv4:" + std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
      peer_end_.set_ipv4(&a->sin_addr);
      peer_end_.port = ntohs(a->sin_port);
      in_addr loopback{htonl(INADDR_LOOPBACK)};
      listener_end_.set_ipv4(&loopback);
    }
  }
  ~LoopbackPeer() {
    if (hold_ >= 0) ::close(hold_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
    for (int fd : {accepted_, listener_})
      if (fd >= 0) ::close(fd);
  }
  const std::string& peer() const { return peer_; }  // empty when the connection failed
  const std::string& local() const { return local_; }  // the listener's end
  uint16_t port() const { return port_; }
  pid_t child() const { return child_; }
  const os::TcpEndpoint& peer_end() const { return peer_end_; }  // the child's own end
  const os::TcpEndpoint& listener_end() const { return listener_end_; }

 private:
  int listener_ = -1, accepted_ = -1, hold_ = -1;
  pid_t child_ = -1;
  uint16_t port_ = 0;
  std::string peer_, local_;
  os::TcpEndpoint peer_end_, listener_end_;
};

// A refused caller's process as the lookup names it: its walk is bounded, and another user's
// processes with many descriptors can use up the bound, so it may answer 0, but never names another
// process; the same walk given time enough finds the child.
void expect_process_of_refused(const os::LoopbackPeerOwner& owner, const LoopbackPeer& connection, uid_t user) {
  if (owner.process_id != 0) {
    EXPECT_EQ(owner.process_id, static_cast<uint32_t>(connection.child()));
  }
  os::TcpSocketOwner socket;
  ASSERT_TRUE(os::GetTcpSocketOwner(connection.peer_end(), connection.listener_end(), &socket));
  EXPECT_EQ(socket.user_id, user);
  EXPECT_EQ(sim::process_holding_socket(user, socket.inode, std::chrono::seconds(30)), connection.child());
}

TEST(SimPeerTest, OwnerOfTheMachineIsAnAdministrator) {
  sim::TestMachine machine;
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "ipv6" : "ipv4");
    LoopbackPeer connection(ipv6);
    if (connection.peer().empty()) {
      ASSERT_TRUE(ipv6) << "no IPv4 loopback connection";
      continue;  // a host without IPv6 loopback
    }
    os::LoopbackPeerOwner owner;
    ASSERT_TRUE(os::GetLoopbackPeerOwner(connection.peer(), connection.local(), &owner)) << connection.peer();
    EXPECT_TRUE(owner.administrator);
    EXPECT_EQ(owner.process_id, 0u);  // only a refused caller is named
    // Both ends belong to the match: the same peer of another listener is no connection.
    std::string other = ipv6 ? "ipv6:[::1]:" : "ipv4:127.0.0.1:";
    other += std::to_string(connection.port() == 1 ? 2 : 1);
    EXPECT_FALSE(os::GetLoopbackPeerOwner(connection.peer(), other, &owner));
    EXPECT_EQ(os::GetLastError(), os::ERROR_NOT_FOUND);
  }
}

// Root is one, and the server's own user where the machine folder is its own; never another user
// because the folder is theirs.
TEST(SimPeerTest, OnlyRootAndTheServersOwnUserOfItsMachineAreAdministrators) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the peer as another user";
  sim::TestMachine machine;
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* what;
    uid_t peer, server, folder_owner;
    bool administrator;
  } cases[] = {
      {"root, of a root server", 0, 0, 0, true},
      {"root, of another user's server", 0, kOther, kOther, true},
      {"another user who owns the root server's folder", kOther, 0, kOther, false},
      {"another user, of a root server", kOther, 0, 0, false},
      {"the server's own user, owner of its folder", kOther, kOther, kOther, true},
      {"the server's own user, of a folder root owns", kOther, kOther, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::chown(machine.folder().c_str(), c.folder_owner, c.folder_owner), 0);
    LoopbackPeer connection(false, static_cast<int>(c.peer));
    ASSERT_FALSE(connection.peer().empty());
    os::LoopbackPeerOwner owner;
    owner.administrator = !c.administrator;
    ASSERT_TRUE(sim::loopback_peer_owner(connection.peer(), connection.local(), c.server, &owner));
    EXPECT_EQ(owner.administrator, c.administrator);
    if (c.administrator) {
      EXPECT_EQ(owner.process_id, 0u);  // only a refused caller is named
    } else {
      expect_process_of_refused(owner, connection, c.peer);
    }
  }
  ASSERT_EQ(::chown(machine.folder().c_str(), 0, 0), 0);
}

// A client whose own end has the listener's port on another loopback address: its connection and
// the listener's accepted socket have the same two ports, and only the client's own row counts.
TEST(SimPeerTest, ClientOnTheListenersPortIsFoundByItsOwnEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the peer as another user";
  sim::TestMachine machine;
  for (const char* address : {"127.0.0.2", "127.0.0.3", "127.1.2.3", "127.255.255.254"}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(address) + " round " + std::to_string(round));
      LoopbackPeer connection(false, 65534, address);
      ASSERT_EQ(connection.peer(), "ipv4:" + std::string(address) + ":" + std::to_string(connection.port()));
      os::LoopbackPeerOwner owner;
      ASSERT_TRUE(os::GetLoopbackPeerOwner(connection.peer(), connection.local(), &owner));
      EXPECT_FALSE(owner.administrator);
      expect_process_of_refused(owner, connection, 65534);
    }
  }
}

TEST(SimPeerTest, PeerTextsThatAreNoLoopbackConnectionAreRefused) {
  sim::TestMachine machine;
  for (const char* peer : {"ipv4:10.0.0.1:5000", "ipv4:127.0.0.1", "ipv4:127.0.0.1:0", "ipv4:127.0.0.1:70000",
                           "ipv4:127.0.0.1:12x", "ipv6:[::2]:5000", "ipv6:::1:5000", "unix:/tmp/s", "",
                           "ipv4:127.0.0:5000", "ipv4:1270.0.0.1:5000"}) {
    os::LoopbackPeerOwner owner;
    EXPECT_FALSE(os::GetLoopbackPeerOwner(peer, "ipv4:127.0.0.1:50056", &owner)) << peer;
    EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_PARAMETER) << peer;
    // The same texts as the listener's end.
    EXPECT_FALSE(os::GetLoopbackPeerOwner("ipv4:127.0.0.1:5000", peer, &owner)) << peer;
    EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_PARAMETER) << peer;
  }
  // One end for both is no connection.
  os::LoopbackPeerOwner same;
  EXPECT_FALSE(os::GetLoopbackPeerOwner("ipv4:127.0.0.1:5000", "ipv4:127.0.0.1:5000", &same));
  EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_PARAMETER);
  // Well formed, escaped as the library may write it, but nobody holds that connection.
  os::LoopbackPeerOwner owner;
  EXPECT_FALSE(os::GetLoopbackPeerOwner("ipv6:%5B::1%5D:1", "ipv6:[::1]:2", &owner));
  EXPECT_EQ(os::GetLastError(), os::ERROR_NOT_FOUND);
}

}  // namespace
