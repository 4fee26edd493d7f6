#include "port/sim/proc_holders.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr uid_t kNobody = 65534;

// Processes of another user, each holding more descriptors than the walk reads between two looks
// at the clock: the shape in which a walk past its budget went on through every process left.
class CrowdOfOtherUsersProcesses {
 public:
  CrowdOfOtherUsersProcesses(int processes, int descriptors) {
    std::vector<int> held;
    for (int i = 0; i < descriptors; ++i) held.push_back(::open("/dev/null", O_RDONLY));  // inherited
    const char* argv[] = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sleep", "60",
                          nullptr};
    for (int i = 0; i < processes; ++i) {
      pid_t pid = 0;
      if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) break;
      children_.push_back(pid);
    }
    for (int fd : held) ::close(fd);
  }
  ~CrowdOfOtherUsersProcesses() {
    for (pid_t pid : children_) ::kill(pid, SIGKILL);
    for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  }
  size_t size() const { return children_.size(); }
  // Whether every process runs as that user by now.
  bool all_taken_over(std::chrono::seconds within) const {
    const auto end = std::chrono::steady_clock::now() + within;
    for (pid_t pid : children_) {
      const std::string dir = "/proc/" + std::to_string(pid);
      struct stat st {};
      while (::stat(dir.c_str(), &st) != 0 || st.st_uid != kNobody) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return true;
  }

 private:
  std::vector<pid_t> children_;
};

TEST(ProcessHoldingSocketTest, AWalkOutOfTimeStopsThereHoweverManyProcessesAreLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/setpriv";
  CrowdOfOtherUsersProcesses crowd(1000, 100);
  ASSERT_EQ(crowd.size(), 1000u);
  ASSERT_TRUE(crowd.all_taken_over(std::chrono::seconds(60)));
  // No socket has inode 0: the walk can only run out of time.
  const auto budget = std::chrono::milliseconds(20);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sim::process_holding_socket(kNobody, 0, budget), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  // Past the budget, at most the looks between two readings of the clock; the whole walk over this
  // crowd takes several times this bound.
  EXPECT_LT(took, budget + std::chrono::milliseconds(150))
      << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us";
}

// The searches beside a thread that accepts connections, looks at each and closes it unseen by
// ThreadSanitizer, as gRPC closes the connections the connection gate handed it: a folder the
// search opens then takes a number whose last use TSan saw on the accepting thread.
TEST(ProcessHoldingTest, SearchesBesideConnectionsAcceptedAndClosedElsewhere) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 64), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  struct stat listening {};
  ASSERT_EQ(::fstat(listener, &listening), 0);

  // The connector stops first, so none of its connects waits on a full backlog.
  std::atomic<bool> stop{false}, stop_accepting{false};
  std::atomic<int> accepted{0};
  std::thread connector([&] {
    while (!stop) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::close(fd);
    }
  });
  std::thread acceptor([&] {
    while (!stop_accepting) {
      pollfd ready{listener, POLLIN, 0};
      if (::poll(&ready, 1, 10) <= 0) continue;
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {};
      ::fstat(fd, &st);
      ::syscall(SYS_close, fd);
      ++accepted;
    }
  });
  auto is_listener = [&](const struct stat& st) {
    return S_ISSOCK(st.st_mode) && st.st_dev == listening.st_dev && st.st_ino == listening.st_ino;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int searches = 0;
  while (std::chrono::steady_clock::now() < end) {
    EXPECT_EQ(sim::process_holding_socket(::geteuid(), listening.st_ino, std::chrono::seconds(10)), ::getpid());
    EXPECT_EQ(sim::process_holding(is_listener), ::getpid());
    ++searches;
  }
  stop = true;
  connector.join();
  stop_accepting = true;
  acceptor.join();
  ::close(listener);
  EXPECT_GT(accepted.load(), 0);
  EXPECT_GT(searches, 0);
}

}  // namespace
