#include "port/sim/proc_holders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
