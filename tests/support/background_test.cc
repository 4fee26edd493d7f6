// The test port helper against what runs beside a test: other tests' picks in other processes,
// servers bound to port 0 and connections' own ends, which the kernel takes from its ephemeral range.
#include "tests/support/background.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace test_support {
namespace {

// The helper's answer for [low, high) in a process of its own, which ends and lets go of it.
int pick_in_child(int low, int high) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    int port = unused_port_between(low, high);
    (void)!::write(out[1], &port, sizeof port);
    ::_exit(0);
  }
  ::close(out[1]);
  int port = -1;
  if (::read(out[0], &port, sizeof port) != sizeof port) port = -1;
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return port;
}

TEST(UnusedPort, LiesBelowTheEphemeralRangeAndIsFree) {
  int ephemeral_low = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  ASSERT_GT(ephemeral_low, 1024);
  for (int i = 0; i < 20; ++i) {
    int port = unused_port();
    ASSERT_NE(port, 0);
    EXPECT_LT(port, ephemeral_low);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << port;
    ::close(fd);
  }
}

TEST(UnusedPort, APortTakenIsHandedToNoOtherPickWhileItsProcessLives) {
  int mine = unused_port();
  ASSERT_NE(mine, 0);
  EXPECT_EQ(unused_port_between(mine, mine + 1), 0);
  EXPECT_EQ(pick_in_child(mine, mine + 1), 0);

  // A port a process took and gave up with its end is free again.
  int other = unused_port();
  ASSERT_NE(other, 0);
  // A range that holds the port taken and others, some of which other tests may hold too.
  int low = std::max(1024, other - 32);
  int child = pick_in_child(low, low + 64);
  ASSERT_GT(child, 0);
  EXPECT_NE(child, other);
  EXPECT_EQ(pick_in_child(child, child + 1), child);
  EXPECT_EQ(unused_port_between(child, child + 1), child);
}

}  // namespace
}  // namespace test_support
