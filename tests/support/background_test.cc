// The test port helper against what runs beside a test: other tests' picks in other processes,
// servers bound to port 0 and connections' own ends, which the kernel takes from its ephemeral range,
// and other users, who may make any name in /tmp first.
#include "tests/support/background.h"

#include "tests/support/other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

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

// What `answer` returns, or the text of what it threw, in a process of its own.
std::string answer_in_child(const std::function<std::string()>& answer) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string text;
    try {
      text = answer();
    } catch (const std::exception& e) {
      text = std::string("threw: ") + e.what();
    }
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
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

// Another user may make the shared name in /tmp first: a real process of uid 65534 plants it, in a
// /tmp of the test's own so that the tests of other checkouts on this machine keep theirs.
TEST(UnusedPort, PicksWorkWhenAnotherUserMadeTheSharedFolderFirst) {
  if (std::string why = cannot_run_as(65534, 65534); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* plant;
    std::function<int(const std::string&)> make;  // run as uid 65534; 0 when planted
  } cases[] = {
      {"a folder of theirs", [](const std::string& at) { return ::mkdir(at.c_str(), 0755); }},
      {"a folder of theirs anyone may write to", [](const std::string& at) { return ::mkdir(at.c_str(), 0777) || ::chmod(at.c_str(), 0777); }},
      {"a link to a private folder of root's", [](const std::string& at) { return ::symlink("/tmp/roots", at.c_str()); }},
  };
  for (const Case& c : cases) {
    std::string answer = answer_in_child([&]() -> std::string {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "skip: no /tmp of its own here (" + std::string(std::strerror(errno)) + ")";
      // A build folder under /tmp (a clone made with mktemp) is bound back into the new /tmp.
      const int build = ::open(JOLVO_BINARY_DIR, O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (build < 0) return "cannot open " JOLVO_BINARY_DIR;
      if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
        return "skip: no /tmp of its own here (" + std::string(std::strerror(errno)) + ")";
      if (const std::string dir = JOLVO_BINARY_DIR; dir.rfind("/tmp/", 0) == 0) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        const std::string held = "/proc/self/fd/" + std::to_string(build);
        if (ec || ::mount(held.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0)
          return "cannot bind " + dir + " into the new /tmp: " + std::strerror(errno);
      }
      ::close(build);
      if (::mkdir("/tmp/roots", 0700) != 0) return "cannot make /tmp/roots";
      const std::string shared = "/tmp/jolvo-test-ports." + std::to_string(::geteuid());
      pid_t other = ::fork();
      if (other == 0)
        ::_exit(::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0 && c.make(shared) == 0 ? 0 : 1);
      int status = 0;
      if (::waitpid(other, &status, 0) != other || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::string("uid 65534 could not plant ") + c.plant;
      const int port = unused_port();
      const auto in_roots = std::distance(std::filesystem::directory_iterator("/tmp/roots"), {});
      return std::to_string(port) + " in " + ports_folder() + ", " + std::to_string(in_roots) + " in /tmp/roots";
    });
    if (answer.rfind("skip: ", 0) == 0) GTEST_SKIP() << answer;
    EXPECT_GT(std::atoi(answer.c_str()), 0) << c.plant << ": " << answer;
    EXPECT_NE(answer.find(" in " JOLVO_BINARY_DIR "/test-ports, 0 in /tmp/roots"), std::string::npos)
        << c.plant << ": " << answer;
  }
}

// A ports' folder named by hand that is in the way is said by name, never taken as it is.
TEST(UnusedPort, ANamedFolderInTheWayIsSaidByName) {
  char pattern[] = "/tmp/jolvo-ports-test.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  std::filesystem::create_directory(root + "/private");
  std::filesystem::create_directory_symlink(root + "/private", root + "/link");
  std::filesystem::create_directory(root + "/others");
  ASSERT_EQ(::chown((root + "/others").c_str(), 65534, 65534), 0);
  std::filesystem::create_directory(root + "/open");
  ASSERT_EQ(::chmod((root + "/open").c_str(), 0777), 0);
  struct Case {
    const char* folder;
    const char* said;
  } cases[] = {
      {"/others", "owned by uid 65534"},
      {"/link", "not a folder"},
      {"/open", "others may write to it"},
      {"/missing/ports", "cannot make it: No such file or directory"},
  };
  for (const Case& c : cases) {
    const std::string folder = root + c.folder;
    std::string answer = answer_in_child([&] {
      ::setenv("JOLVO_TEST_PORTS", folder.c_str(), 1);
      return std::to_string(unused_port());
    });
    EXPECT_EQ(answer, "threw: the test ports' folder " + folder + " is in the way: " + c.said) << c.folder;
  }
  std::string answer = answer_in_child([&] {
    ::setenv("JOLVO_TEST_PORTS", (root + "/private").c_str(), 1);
    return std::to_string(unused_port());
  });
  EXPECT_GT(std::atoi(answer.c_str()), 0) << answer;
  EXPECT_FALSE(std::filesystem::is_empty(root + "/private"));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace test_support
