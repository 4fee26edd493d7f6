// Another local user (uid 65534) against the machine a root server serves: a machine folder that
// user made first or may write to is refused before anything is served from it, a lock it kept
// from an older machine gates no start, and the client's log is not left open to it. Without a
// setting that names the folder, no program guesses one.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/other_user.h"

namespace e2e {
namespace {

constexpr uid_t kNobody = 65534;
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kEnv = "/usr/bin/env";

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class MachineFolderTest : public E2eTest {
 protected:
  void SetUp() override {
    std::string why = test_support::cannot_run_as(kNobody, kNobody);
    if (!why.empty()) GTEST_SKIP() << why;
    if (::access(kSetpriv, X_OK) != 0 || ::access(kEnv, X_OK) != 0) GTEST_SKIP() << "no setpriv or env";
    E2eTest::SetUp();
    // The other user reaches into the case's folder, as into /tmp.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  }

  // `program` with only the environment `env`, as cron or a service manager starts it (env -i).
  static test_support::Outcome run_bare(const std::vector<std::string>& env, const std::string& program,
                                        const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"-i"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run(kEnv, argv, "", {}, Deadline(20000));
  }
  test_support::Outcome bare_server(std::vector<std::string> env) {
    env.push_back("JOLVO_SLEEP_SCALE=0.05");
    return run_bare(env, JOLVO_SERVER_BIN, {"debug", "-p", std::to_string(port_)});
  }
  // `command` run as the other user, with only the environment `env`.
  static test_support::Outcome as_nobody(const std::vector<std::string>& command,
                                         const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = env;
    argv.insert(argv.end(), {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"});
    argv.insert(argv.end(), command.begin(), command.end());
    return run_bare({}, argv.front(), {argv.begin() + 1, argv.end()});
  }
};

TEST_F(MachineFolderTest, AFolderAnotherUserMadeOrMayWriteIsRefused) {
  // As /tmp is: anyone may make a folder in it, no one may move another's.
  const fs::path sticky = root_ + "/tmp", open = root_ + "/open", its_home = root_ + "/nobody";
  for (auto& [folder, mode] : {std::pair{sticky, 01777}, std::pair{open, 0777}, std::pair{its_home, 0755}}) {
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), static_cast<mode_t>(mode)), 0) << folder;
  }
  ASSERT_EQ(::chown(its_home.c_str(), kNobody, kNobody), 0);
  const std::string owned = "belongs to another user (uid 65534)";
  struct Case {
    std::string what;
    std::vector<fs::path> made;  // by the other user, first
    std::string setting;         // the one variable the server starts with
    fs::path folder, at_fault;
    std::string why;
  } cases[] = {
      // A server without a HOME of its own, handed one that is anyone's, with .local made first.
      {"home in a sticky folder", {sticky / ".local"}, "HOME=" + sticky.string(),
       sticky / ".local/share/jolvo/machine", sticky / ".local", owned},
      {"XDG_DATA_HOME in its home", {its_home / "share/jolvo/machine"}, "XDG_DATA_HOME=" + (its_home / "share").string(),
       its_home / "share/jolvo/machine", its_home / "share/jolvo/machine", owned},
      {"made in an open folder", {open / "made"}, "JOLVO_MACHINE=" + (open / "made").string(), open / "made",
       open / "made", owned},
      {"an open folder above", {}, "JOLVO_MACHINE=" + (open / "machine").string(), open / "machine", open,
       "may be written by other users (mode 0777)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto& path : c.made) {
      auto made = as_nobody({"/bin/mkdir", "-p", path.string()});
      ASSERT_EQ(made.status, 0) << made.output;
    }
    const std::string line =
        "refusing the simulated machine in " + c.folder.string() + ": " + c.at_fault.string() + " " + c.why + "\n";
    auto server = bare_server({c.setting});
    EXPECT_EQ(server.status, 1) << server.output;
    EXPECT_EQ(server.output, "jolvo_server: " + line);
    // Nothing was served from it or put in it.
    EXPECT_FALSE(test_support::wait_for_port(port_, Deadline(0)));
    EXPECT_FALSE(fs::exists(c.folder / "machine.json"));
    EXPECT_FALSE(fs::exists(c.folder / "server.lock"));
    // Nor is a machine made there by hand.
    auto init = run_bare({c.setting}, JOLVO_SIM_BIN, {"init"});
    EXPECT_EQ(init.status, 1) << init.output;
    EXPECT_EQ(init.output, "jolvo-sim: " + line);
    EXPECT_FALSE(fs::exists(c.folder / "machine.json"));
  }

  // The other user's own folder is its to use.
  test_support::ReachableProgram sim_program(JOLVO_SIM_BIN);
  ASSERT_FALSE(sim_program.path().empty()) << sim_program.error();
  std::vector<std::string> env = {kEnv, "-i", "JOLVO_MACHINE=" + (its_home / "own").string()};
  env.insert(env.end(), sim_program.environment().begin(), sim_program.environment().end());
  auto init = as_nobody({sim_program.path(), "init"}, env);
  EXPECT_EQ(init.output.find("refusing"), std::string::npos) << init.output;
  // In a clone the other user cannot reach (under a 0700 folder), its jolvo-sim cannot read the
  // build's install files; its folder was not refused, which is what this step asks.
  if (init.output.find("missing generated install file") != std::string::npos) return;
  EXPECT_EQ(init.status, 0) << init.output;
  EXPECT_TRUE(fs::exists(its_home / "own/machine.json"));
}

TEST_F(MachineFolderTest, WithoutAFolderSettingEveryProgramSaysSoAndStops) {
  // The folder these starts once fell back to.
  const fs::path guessed = "/tmp/.local";
  const bool was_there = fs::exists(guessed);
  const std::string line = "no folder for the simulated machine: JOLVO_MACHINE, XDG_DATA_HOME and HOME are unset\n";
  auto server = bare_server({});
  EXPECT_EQ(server.status, 1) << server.output;
  EXPECT_EQ(server.output, "jolvo_server: " + line);
  EXPECT_FALSE(test_support::wait_for_port(port_, Deadline(0)));
  for (auto& args : std::vector<std::vector<std::string>>{{"init"}, {"show"}}) {
    auto sim_run = run_bare({}, JOLVO_SIM_BIN, args);
    EXPECT_EQ(sim_run.status, 1) << args[0] << ": " << sim_run.output;
    EXPECT_EQ(sim_run.output, "jolvo-sim: " + line) << args[0];
  }
  auto client = run_bare({}, JOLVOCTL_BIN, {"list", "pd", "--daemon-port", std::to_string(port_)});
  EXPECT_EQ(client.status, 1) << client.output;
  EXPECT_EQ(client.output, "jolvoctl: " + line);
  EXPECT_EQ(fs::exists(guessed), was_there);
  // What a failing run made there is this process's own to take away.
  struct stat st {};
  if (!was_there && ::lstat(guessed.c_str(), &st) == 0 && st.st_uid == ::geteuid()) fs::remove_all(guessed);
}

// A child process of the other user holding a read lock on `path`, opened while it was readable by
// all, until killed. Its pid, or -1.
pid_t hold_read_lock_as_nobody(const std::string& path) {
  return test_support::hold_in_child([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    struct flock l {};
    l.l_type = F_RDLCK;
    l.l_whence = SEEK_SET;
    return fd >= 0 && ::fcntl(fd, F_SETLK, &l) == 0;
  });
}

// A descriptor of server.lock the other user opened while an older machine left it readable by
// all: whether the file is still so or was closed by a chmod since, the root server starts.
TEST_F(MachineFolderTest, AnOldDescriptorOfTheServerLockGatesNoStart) {
  start_server();
  stop_server();
  const std::string lock = machine_ + "/server.lock";
  for (bool closed_since : {false, true}) {
    SCOPED_TRACE(closed_since ? "closed by a chmod since" : "still readable by all");
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
    pid_t holder = hold_read_lock_as_nobody(lock);
    ASSERT_GT(holder, 0);
    if (closed_since) {
      ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
    }
    start_server();
    EXPECT_TRUE(server_running());
    EXPECT_EQ(mode_of(lock), 0600u);
    // The holder still holds its lock, on a file that gates nothing.
    EXPECT_EQ(::kill(holder, 0), 0);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    if (server_running()) stop_server();
  }
}

// A service manager or a shell may hand root's client umask 000: its log is still no one else's
// to write.
TEST_F(MachineFolderTest, TheClientsLogKeepsItsModesUnderAnOpenUmask) {
  const fs::path logs = tessaradisk() / "logs";
  fs::remove_all(logs);
  mode_t old = ::umask(0);
  Ctl r = ctl({"list", "pd"});
  ::umask(old);
  ASSERT_TRUE(fs::exists(logs / "jolvoctl.log")) << r.err;
  EXPECT_EQ(mode_of(logs), 0755u);
  EXPECT_EQ(mode_of(logs / "jolvoctl.log"), 0644u);
}

}  // namespace
}  // namespace e2e
