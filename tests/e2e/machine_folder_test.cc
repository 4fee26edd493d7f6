// Another local user (uid 65534) against the machine a root server serves: a machine folder that
// user made first or may write to is refused before anything is served from it, a lock it kept
// from an older machine gates no start, and the client's log is not left open to it. Without a
// setting that names the folder, no program guesses one.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>
#include <string>
#include <tuple>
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
  // A machine of the other user's own in `folder`, as it would make for its own server.
  static void make_nobodys_machine(const fs::path& folder) {
    auto made = test_support::run(JOLVO_SIM_BIN, {"init"}, folder.string());
    ASSERT_EQ(made.status, 0) << made.output;
    auto given = test_support::run("/usr/bin/chown", {"-R", "65534:65534", folder.string()});
    ASSERT_EQ(given.status, 0) << given.output;
  }
  // A file only root may read, that the other user would like to see or change.
  fs::path roots_own_file(const std::string& content) const {
    fs::path secret = root_ + "/roots-own";
    std::ofstream(secret, std::ios::binary) << content;
    EXPECT_EQ(::chmod(secret.c_str(), 0600), 0);
    return secret;
  }
  // `command` run as the other user, with only the environment `env`.
  static test_support::Outcome as_nobody(const std::vector<std::string>& command,
                                         const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = env;
    argv.insert(argv.end(), {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"});
    argv.insert(argv.end(), command.begin(), command.end());
    return run_bare({}, argv.front(), {argv.begin() + 1, argv.end()});
  }
  // The other user's machine in `theirs` served, as far as any tool can tell: a process of that
  // user holds its server lock until killed. Its pid, or -1.
  static pid_t hold_nobodys_server_lock(const fs::path& theirs);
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

pid_t MachineFolderTest::hold_nobodys_server_lock(const fs::path& theirs) {
  const std::string lock = (theirs / "server.lock").string();
  if (as_nobody({"/usr/bin/touch", lock}).status != 0) return -1;
  return hold_read_lock_as_nobody(lock);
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

// A machine of the other user's own, and what it needs of a path to send a root server there: a
// link in a sticky folder, then "..". The folder the path really names is judged, and said.
TEST_F(MachineFolderTest, ALinkThenDotDotIsJudgedWhereItLeads) {
  const fs::path sticky = root_ + "/tmp", its_home = root_ + "/nobody", its_machine = its_home / "m";
  fs::create_directory(sticky);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  fs::create_directory(its_home);
  ASSERT_EQ(::chown(its_home.c_str(), kNobody, kNobody), 0);
  // Its machine: one made as root's, then handed over whole.
  fs::rename(machine_, its_machine);
  for (auto& entry : fs::recursive_directory_iterator(its_machine))
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
  ASSERT_EQ(::chown(its_machine.c_str(), kNobody, kNobody), 0);
  for (const std::vector<std::string>& step : {std::vector<std::string>{"/bin/mkdir", (its_home / "x").string()},
                                               {"/bin/ln", "-s", (its_home / "x").string(), (sticky / "al").string()}}) {
    auto made = as_nobody(step);
    ASSERT_EQ(made.status, 0) << made.output;
  }
  const std::string given = (sticky / "al/../m").string();
  const std::string line = "refusing the simulated machine in " + given + ", which is " + its_machine.string() + ": " +
                           its_machine.string() + " belongs to another user (uid 65534)\n";
  auto server = bare_server({"JOLVO_MACHINE=" + given});
  EXPECT_EQ(server.status, 1) << server.output;
  EXPECT_EQ(server.output, "jolvo_server: " + line);
  EXPECT_FALSE(test_support::wait_for_port(port_, Deadline(0)));
  // Nothing was put in its folder, nor where the text of the path points.
  EXPECT_FALSE(fs::exists(its_machine / "server.lock"));
  EXPECT_FALSE(fs::exists(sticky / "m"));
  auto init = run_bare({"JOLVO_MACHINE=" + given}, JOLVO_SIM_BIN, {"init", "--force"});
  EXPECT_EQ(init.status, 1) << init.output;
  EXPECT_EQ(init.output, "jolvo-sim: " + line);
  EXPECT_TRUE(fs::exists(its_machine / "machine.json"));
}

// Group write by a group that lists no members but is the other user's primary group, and an
// access list entry for that user: each lets the user move the machine folder away, and each is
// refused.
TEST_F(MachineFolderTest, AGroupOfOtherUsersOrAnAccessListEntryIsRefused) {
  // Move the machine folder away and back, as the other user.
  auto movable = [&](const fs::path& folder) {
    const std::string moved = folder.string() + ".moved";
    return as_nobody({"/bin/sh", "-c", "mv '" + folder.string() + "' '" + moved + "' && mv '" + moved + "' '" +
                                           folder.string() + "'"});
  };
  {
    SCOPED_TRACE("an access list entry");
    const fs::path shared = root_ + "/acl", folder = shared / "machine";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    fs::rename(machine_, folder);
    // user::rwx user:65534:rwx group::r-x mask::rwx other::r-x
    std::string acl;
    auto put = [&](uint32_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) acl.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
    };
    put(2, 4);
    for (auto [tag, perm, id] : {std::tuple{0x01u, 7u, ~0u}, {0x02u, 7u, kNobody}, {0x04u, 5u, ~0u}, {0x10u, 7u, ~0u},
                                 {0x20u, 5u, ~0u}}) {
      put(tag, 2);
      put(perm, 2);
      put(id, 4);
    }
    if (::setxattr(shared.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
      GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
    auto moved = movable(folder);
    EXPECT_EQ(moved.status, 0) << moved.output;
    auto server = bare_server({"JOLVO_MACHINE=" + folder.string()});
    EXPECT_EQ(server.status, 1) << server.output;
    EXPECT_EQ(server.output, "jolvo_server: refusing the simulated machine in " + folder.string() + ": " +
                                 shared.string() + " may be written by other users (its access list lets uid 65534 write)\n");
    EXPECT_FALSE(test_support::wait_for_port(port_, Deadline(0)));
  }
  {
    SCOPED_TRACE("a group that is another user's primary group");
    // A server user whose primary group is also the other user's (as sync's and _apt's are
    // nogroup on many systems), with its folder group-writable as a umask of 002 leaves it.
    uid_t server_uid = 0;
    ::setpwent();
    while (struct passwd* pw = ::getpwent())
      if (pw->pw_gid == kNobody && pw->pw_uid != kNobody && pw->pw_uid != 0) {
        server_uid = pw->pw_uid;
        break;
      }
    ::endpwent();
    if (server_uid == 0) GTEST_SKIP() << "no user but 65534 has group 65534 as its primary group";
    const fs::path shared = root_ + "/grouped", folder = shared / "machine";
    fs::create_directory(shared);
    fs::create_directory(folder);
    for (auto& [path, mode] : {std::pair{shared, 0775}, std::pair{folder, 0755}}) {
      ASSERT_EQ(::chown(path.c_str(), server_uid, kNobody), 0);
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
    }
    auto moved = movable(folder);
    EXPECT_EQ(moved.status, 0) << moved.output;
    test_support::ReachableProgram program(JOLVO_SERVER_BIN);
    ASSERT_FALSE(program.path().empty()) << program.error();
    std::vector<std::string> argv = {"--reuid=" + std::to_string(server_uid), "--regid=65534", "--clear-groups", kEnv,
                                     "-i", "JOLVO_MACHINE=" + folder.string(), "JOLVO_SLEEP_SCALE=0.05"};
    argv.insert(argv.end(), program.environment().begin(), program.environment().end());
    argv.insert(argv.end(), {program.path(), "debug", "-p", std::to_string(port_)});
    auto server = run_bare({}, kSetpriv, argv);
    EXPECT_EQ(server.status, 1) << server.output;
    EXPECT_EQ(server.output, "jolvo_server: refusing the simulated machine in " + folder.string() + ": " +
                                 shared.string() + " may be written by other users (mode 0775)\n");
    EXPECT_FALSE(test_support::wait_for_port(port_, Deadline(0)));
    EXPECT_FALSE(fs::exists(folder / "machine.json"));
  }
}

// A descriptor of machine.lock the other user opened while an older machine left it readable by
// all, kept past a chmod in place, with a lock held on it: a root server still starts and serves,
// and says whose the lock was.
TEST_F(MachineFolderTest, AnOldDescriptorOfTheMachineLockGatesNoStart) {
  const std::string lock = machine_ + "/machine.lock";
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
  pid_t holder = test_support::hold_in_child([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return false;
    int fd = ::open(lock.c_str(), O_RDONLY | O_NONBLOCK);
    return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  });
  ASSERT_GT(holder, 0);
  ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
  test_support::Background server(JOLVO_SERVER_BIN, {"debug", "-p", std::to_string(port_)}, machine_,
                                  {"JOLVO_SLEEP_SCALE=0.05"});
  EXPECT_TRUE(test_support::wait_for_port(port_, Deadline(30000))) << server.output();
  ctl_expect({"list", "pd"});
  EXPECT_TRUE(holds(server.output(), "simulated machine in " + machine_ +
                                         ": machine.lock was held by another user's process (pid " +
                                         std::to_string(holder) + ", uid 65534)"))
      << server.output();
  EXPECT_EQ(mode_of(lock), 0600u);
  // The holder still holds its lock, on a file that gates nothing.
  EXPECT_EQ(::kill(holder, 0), 0);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(Deadline(60000)), 0) << server.output();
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

// Root's client on a machine folder another user owns (an administrator looking at that user's
// own server): a link or a FIFO that user put where the client's log goes is neither written nor
// waited on, and the command ends as it does without its log.
TEST_F(MachineFolderTest, RootsClientKeepsNoLogInAnotherUsersMachineFolder) {
  const fs::path theirs = root_ + "/theirs";
  make_nobodys_machine(theirs);
  const std::string secret_text = "root's alone\n";
  const fs::path secret = roots_own_file(secret_text);
  const fs::path log = theirs / "drives/C/Program Files/Tessaradisk/logs/jolvoctl.log";
  const std::vector<std::string> command = {"list", "pd", "--daemon-port", std::to_string(port_)};  // no server
  auto alone = run_bare({"JOLVO_MACHINE=" + machine_}, JOLVOCTL_BIN, command);
  ASSERT_NE(alone.status, -1) << alone.output;
  const std::string said = "jolvoctl: cannot open the log file " + log.string() + ": the simulated machine in " +
                           theirs.string() + " (owner uid 65534) is read-only to this process: " + theirs.string() +
                           " belongs to another user (uid 65534); going on without it\n";
  for (const auto& [what, plant] : {std::pair<std::string, std::vector<std::string>>{"a link", {"/usr/bin/ln", "-s", secret.string(), log.string()}},
                                    {"a FIFO", {"/usr/bin/mkfifo", log.string()}}}) {
    SCOPED_TRACE(what);
    fs::remove(log);
    auto planted = as_nobody(plant);
    ASSERT_EQ(planted.status, 0) << planted.output;
    auto r = run_bare({"JOLVO_MACHINE=" + theirs.string()}, JOLVOCTL_BIN, command);
    EXPECT_NE(r.status, -1) << "still waiting after 20 s";
    EXPECT_EQ(r.status, alone.status) << r.output;
    std::string rest = r.output;
    const size_t at = rest.find(said);
    EXPECT_NE(at, std::string::npos) << r.output;
    if (at != std::string::npos) rest.erase(at, said.size());
    EXPECT_EQ(rest, alone.output);
    EXPECT_EQ(mode_of(secret), 0600u);
    EXPECT_EQ(read_text(secret), secret_text);
    struct stat st {};
    ASSERT_EQ(::lstat(log.c_str(), &st), 0);
    EXPECT_TRUE(what == "a link" ? S_ISLNK(st.st_mode) : S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_uid, kNobody);
  }
}

// Root's jolvo-sim on a machine another user serves: a link or a FIFO that user put as the
// server's configuration is not read through nor waited on, and is refused by name.
TEST_F(MachineFolderTest, RootsJolvoSimReadsNoLinkOrFifoAsTheServersConfiguration) {
  const fs::path theirs = root_ + "/theirs";
  make_nobodys_machine(theirs);
  const fs::path secret = roots_own_file("root's alone\n");
  const fs::path conf = theirs / "drives/C/Program Files/Tessaradisk/conf/jolvo.conf";
  // Its server serves the machine, as far as any tool can tell: it holds the server lock.
  const std::string lock = (theirs / "server.lock").string();
  auto made = as_nobody({"/usr/bin/touch", lock});
  ASSERT_EQ(made.status, 0) << made.output;
  pid_t holder = hold_read_lock_as_nobody(lock);
  ASSERT_GT(holder, 0);
  for (const auto& [what, plant, why] :
       {std::tuple<std::string, std::vector<std::string>, std::string>{
            "a link", {"/usr/bin/ln", "-s", secret.string(), conf.string()}, "it is a link"},
        {"a FIFO", {"/usr/bin/mkfifo", conf.string()}, "it is not a regular file"}}) {
    SCOPED_TRACE(what);
    fs::remove(conf);
    auto planted = as_nobody(plant);
    ASSERT_EQ(planted.status, 0) << planted.output;
    auto r = run_bare({"JOLVO_MACHINE=" + theirs.string()}, JOLVO_SIM_BIN, {"gpu", "fail-pd", "pd=0", "state=3"});
    EXPECT_NE(r.status, -1) << "still waiting after 20 s";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "jolvo-sim: cannot read the server's configuration " + conf.string() + ": " + why + "\n");
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

// Root's jolvo-sim reading another user's machine: a link or a FIFO that user put as the machine
// file or the PINs file is not read through nor waited on, and is refused by name.
TEST_F(MachineFolderTest, RootsJolvoSimReadsNoLinkOrFifoAsTheMachinesOwnFiles) {
  const fs::path theirs = root_ + "/theirs";
  make_nobodys_machine(theirs);
  const fs::path secret = roots_own_file("{\"nvme\": {}}\n");
  const fs::path machine_file = theirs / "machine.json", kept = root_ + "/machine.json";
  fs::copy_file(machine_file, kept);
  using Row = std::tuple<fs::path, std::string, bool>;  // the file, what it is called, a link
  for (const auto& [file, called, link] : {Row{machine_file, "the machine file", true}, Row{machine_file, "the machine file", false},
                                          Row{theirs / "secrets.json", "the PINs file", true},
                                          Row{theirs / "secrets.json", "the PINs file", false}}) {
    SCOPED_TRACE(file.filename().string() + (link ? " as a link" : " as a FIFO"));
    fs::remove(theirs / "secrets.json");
    fs::remove(machine_file);
    auto back = as_nobody({"/usr/bin/cp", kept.string(), machine_file.string()});
    ASSERT_EQ(back.status, 0) << back.output;
    fs::remove(file);
    auto planted = as_nobody(link ? std::vector<std::string>{"/usr/bin/ln", "-s", secret.string(), file.string()}
                                  : std::vector<std::string>{"/usr/bin/mkfifo", file.string()});
    ASSERT_EQ(planted.status, 0) << planted.output;
    auto r = run_bare({"JOLVO_MACHINE=" + theirs.string()}, JOLVO_SIM_BIN, {"show"});
    EXPECT_NE(r.status, -1) << "still waiting after 20 s";
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("cannot read " + called + " " + file.string() + ": " +
                            (link ? "it is a link" : "it is not a regular file")),
              std::string::npos)
        << r.output;
  }
}

// A child process of the other user holding its own `path` locked exclusively (as its server holds
// machine.lock for a write of machine.json), until killed. Its pid, or -1.
pid_t hold_flock_as_nobody(const std::string& path) {
  return test_support::hold_in_child([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return false;
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  });
}

// A holder child that goes with the case, however the case ends.
struct Holder {
  pid_t pid;
  ~Holder() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  uid_t uid = 0;
  mode_t mode = 0;
  bool operator==(const FileId&) const = default;
};
FileId id_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_uid, st.st_mode};
}

// Root's restore on a machine another user owns, whose drives hold the copies a server wrote:
// the links that user put at the restore's files lead root to write or copy nothing, and the
// restore is refused, naming the folder, before any driver is switched.
TEST_F(MachineFolderTest, RootsRestoreChangesNothingInAnotherUsersMachineFolder) {
  start_server();
  create_pds(2);
  ctl_expect({"create", "dg", "RAID1", "0", "1"});
  stop_server();
  auto given = test_support::run("/usr/bin/chown", {"-R", "65534:65534", machine_});
  ASSERT_EQ(given.status, 0) << given.output;
  const std::string secret_text = "root's alone\n";
  const fs::path secret = roots_own_file(secret_text);
  // A folder of root's own, where that user would like root's restore to write.
  const fs::path roots_folder = root_ + "/roots-conf";
  fs::create_directories(roots_folder);
  ASSERT_EQ(::chmod(roots_folder.c_str(), 0700), 0);
  const fs::path conf = config_file().parent_path();
  const std::string c = conf.string(), tmp = c + "/jolvo.conf.tmp", file = c + "/jolvo.conf";
  const std::string machine_before = read_text(fs::path(machine_) / "machine.json");
  struct Case {
    std::string what, plant, undo;  // shell lines the other user runs
  } const cases[] = {
      {"a link at the temporary file", "ln -s '" + secret.string() + "' '" + tmp + "'", "rm '" + tmp + "'"},
      {"a dangling link at the temporary file", "ln -s '" + roots_folder.string() + "/made' '" + tmp + "'",
       "rm '" + tmp + "'"},
      {"a link as the configuration", "mv '" + file + "' '" + c + "/kept' && ln -s '" + secret.string() + "' '" + file + "'",
       "rm '" + file + "' && mv '" + c + "/kept' '" + file + "'"},
      {"a link as its folder", "mv '" + c + "' '" + c + ".moved' && ln -s '" + roots_folder.string() + "' '" + c + "'",
       "rm '" + c + "' && mv '" + c + ".moved' '" + c + "'"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto planted = as_nobody({"/bin/sh", "-c", k.plant});
    ASSERT_EQ(planted.status, 0) << planted.output;
    auto r = run_bare({"JOLVO_MACHINE=" + machine_}, JOLVOCTL_BIN, {"restore", "config", "--auto"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(holds(r.output, "the simulated machine in " + machine_ + " (owner uid 65534) is read-only to this process"))
        << r.output;
    EXPECT_EQ(read_text(secret), secret_text);
    EXPECT_EQ(mode_of(secret), 0600u);
    EXPECT_TRUE(fs::is_empty(roots_folder)) << "root's restore wrote in a folder of the other user's choosing";
    // Nothing of root's was made in that user's folder for it to read.
    for (const auto& entry : fs::directory_iterator(fs::exists(c + ".moved") ? c + ".moved" : c))
      EXPECT_EQ(id_of(entry.path()).uid, kNobody) << entry.path();
    EXPECT_EQ(read_text(fs::path(machine_) / "machine.json"), machine_before);
    auto undone = as_nobody({"/bin/sh", "-c", k.undo});
    ASSERT_EQ(undone.status, 0) << undone.output;
  }
}

// The other user's restore on root's machine: refused in the client's own words, before it
// switches a driver, never an abort.
TEST_F(MachineFolderTest, AnotherUsersRestoreOnRootsMachineIsRefusedInOneLine) {
  const std::string machine_before = read_text(fs::path(machine_) / "machine.json");
  test_support::ReachableProgram client(JOLVOCTL_BIN);
  ASSERT_FALSE(client.path().empty()) << client.error();
  std::vector<std::string> env = {kEnv, "-i", "JOLVO_MACHINE=" + machine_};
  env.insert(env.end(), client.environment().begin(), client.environment().end());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"restore", "config", "--auto"},
                                               std::vector<std::string>{"restore", "config", "--auto", "--format", "json"}}) {
    SCOPED_TRACE(args.back());
    std::vector<std::string> command = {client.path()};
    command.insert(command.end(), args.begin(), args.end());
    auto r = as_nobody(command, env);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_FALSE(holds(r.output, "terminate called")) << r.output;
    EXPECT_TRUE(holds(r.output, "the simulated machine in " + machine_ + " (owner uid 0) is read-only to this process"))
        << r.output;
  }
  EXPECT_EQ(read_text(fs::path(machine_) / "machine.json"), machine_before);
}

// Root's reader on a machine another user owns: its machine.lock stays that user's while that
// user's process holds it, even with the folder swapped for a link to root's own folder in a
// loop, and where there is none, none is made.
TEST_F(MachineFolderTest, RootsReaderLeavesAnotherUsersLocksAlone) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
  const fs::path its_home = root_ + "/nobody", theirs = its_home / "m";
  fs::create_directories(its_home);
  make_nobodys_machine(theirs);
  ASSERT_EQ(::chown(its_home.c_str(), kNobody, kNobody), 0);
  const fs::path lock = theirs / "machine.lock";
  fs::remove(lock);
  auto show = [&] { return run_bare({"JOLVO_MACHINE=" + theirs.string()}, JOLVO_SIM_BIN, {"show"}); };
  auto r = show();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(fs::exists(fs::symlink_status(lock))) << "a reader made a lock";

  auto made = as_nobody({"/usr/bin/touch", lock.string()});
  ASSERT_EQ(made.status, 0) << made.output;
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);  // as older machines left it: renewable once
  const FileId held = id_of(lock);
  Holder holder{hold_flock_as_nobody(lock.string())};
  ASSERT_GT(holder.pid, 0);
  // Root's own folder with a lock of its own, as the swap's other side.
  const fs::path decoy = root_ + "/decoy";
  fs::create_directories(decoy);
  std::ofstream(decoy / "machine.lock") << "";
  ASSERT_EQ(::chmod((decoy / "machine.lock").c_str(), 0644), 0);
  const FileId decoy_lock = id_of(decoy / "machine.lock");
  auto linked = as_nobody({"/usr/bin/ln", "-s", decoy.string(), (its_home / "link").string()});
  ASSERT_EQ(linked.status, 0) << linked.output;
  // RENAME_EXCHANGE of the folder and the link, over and over.
  const std::string swap =
      "import ctypes, os, sys, time\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "a, b = sys.argv[1].encode(), sys.argv[2].encode()\n"
      "end = time.time() + 12\n"
      "while time.time() < end:\n"
      "    libc.renameat2(-100, a, -100, b, 2)\n"
      "    libc.renameat2(-100, a, -100, b, 2)\n";
  std::vector<std::string> argv = {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", swap,
                                   theirs.string(), (its_home / "link").string()};
  test_support::Background swapper("/usr/bin/setpriv", argv);
  std::vector<std::unique_ptr<test_support::Background>> readers;
  for (int i = 0; i < 6; ++i)
    readers.push_back(std::make_unique<test_support::Background>(JOLVO_SIM_BIN, std::vector<std::string>{"show"},
                                                                 theirs.string()));
  std::string said;
  for (auto& reader : readers) {
    reader->wait(Deadline(30000));
    said += reader->output();
  }
  swapper.wait(Deadline(30000));
  EXPECT_FALSE(holds(said, "a fresh lock is in its place")) << said;
  EXPECT_EQ(id_of(decoy / "machine.lock"), decoy_lock);
  EXPECT_TRUE(fs::exists(theirs / "machine.json")) << "the swap left the folder as a link";
  EXPECT_EQ(id_of(lock), held);
}

// A machine another user serves, as far as any tool can tell (it holds its server lock), whose
// control.sock is a link to the control socket of a machine root serves: root's live change goes
// nowhere, and root's machine keeps its drive.
TEST_F(MachineFolderTest, RootsLiveChangeGoesOnlyToTheFolderOwnersServer) {
  start_server();
  const size_t drives = ctl_json({"list", "nd"}).size();
  ASSERT_GE(drives, 4u);
  const fs::path theirs = root_ + "/theirs";
  make_nobodys_machine(theirs);
  Holder holder{hold_nobodys_server_lock(theirs)};
  ASSERT_GT(holder.pid, 0);
  auto linked = as_nobody({"/usr/bin/ln", "-sf", machine_ + "/control.sock", (theirs / "control.sock").string()});
  ASSERT_EQ(linked.status, 0) << linked.output;
  auto r = run_bare({"JOLVO_MACHINE=" + theirs.string()}, JOLVO_SIM_BIN, {"live", "storage", "pull", "id=nvme3"});
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_TRUE(holds(r.output, "refusing the control channel " + (theirs / "control.sock").string())) << r.output;
  EXPECT_EQ(ctl_json({"list", "nd"}).size(), drives);
}

// Files of another user's machine as large as that user likes, and costing it no disk (sparse):
// root's tools refuse them by their size at once, with little memory.
TEST_F(MachineFolderTest, RootsToolsRefuseHugeFilesOfAnotherUsersMachine) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
  const fs::path theirs = root_ + "/theirs";
  make_nobodys_machine(theirs);
  Holder holder{hold_nobodys_server_lock(theirs)};
  ASSERT_GT(holder.pid, 0);
  const fs::path conf = theirs / "drives/C/Program Files/Tessaradisk/conf/jolvo.conf";
  // The most memory the program held, in kB, as the last line.
  const std::string measured =
      "import resource, subprocess, sys\n"
      "r = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)\n"
      "sys.stdout.write(r.stdout.decode(errors='replace'))\n"
      "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n";
  for (const auto& [file, args] : {std::pair<fs::path, std::vector<std::string>>{conf, {"gpu", "fail-pd", "pd=0", "state=3"}},
                                   {theirs / "machine.json", {"show"}}}) {
    SCOPED_TRACE(file.filename().string());
    const fs::path kept = root_ + "/kept";
    // No server made the configuration yet: the file is made for the case, and goes after it.
    const bool was_there = fs::exists(file);
    if (was_there) fs::copy_file(file, kept, fs::copy_options::overwrite_existing);
    auto grown = as_nobody({"/usr/bin/truncate", "-s", "3G", file.string()});
    ASSERT_EQ(grown.status, 0) << grown.output;
    std::vector<std::string> command = {"-c", measured, JOLVO_SIM_BIN};
    command.insert(command.end(), args.begin(), args.end());
    const auto begin = std::chrono::steady_clock::now();
    auto r = run_bare({"JOLVO_MACHINE=" + theirs.string()}, "/usr/bin/python3", command);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_TRUE(holds(r.output, file.string() + ": it is larger than ")) << r.output;
    const size_t last = r.output.find_last_of('\n', r.output.size() - 2);
    const long kb = std::atol(r.output.c_str() + (last == std::string::npos ? 0 : last + 1));
    EXPECT_GT(kb, 0) << r.output;
    EXPECT_LT(kb, 512 * 1024) << "kB held";
    auto back = was_there ? as_nobody({"/usr/bin/cp", kept.string(), file.string()}) : as_nobody({"/usr/bin/rm", file.string()});
    ASSERT_EQ(back.status, 0) << back.output;
  }
}

}  // namespace
}  // namespace e2e
