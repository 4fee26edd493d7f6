// The machine's own files: lock files the owner's alone, never followed through a planted link, a
// held lock failing a change in bounded time naming the holder; the drives' secrets kept apart.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "port/sim/builder.h"
#include "port/sim/machine.h"
#include "port/sim/opal_tper.h"
#include "tests/support/background.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A child process holding a lock on `path` until it is killed: `ofd` takes the open-file-description
// write lock a server holds, else a shared flock. Its pid once the lock is held.
pid_t hold_lock(const std::string& path, bool ofd) {
  return test_support::hold_in_child([&] {
    int fd = ::open(path.c_str(), ofd ? O_RDWR : O_RDONLY);
    struct flock l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    return fd >= 0 && (ofd ? ::fcntl(fd, F_OFD_SETLK, &l) == 0 : ::flock(fd, LOCK_SH) == 0);
  });
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

fs::perms mode(const std::string& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

TEST(MachineLocksTest, LockFilesAreTheOwnersAloneAndOldReadableOnesAreClosed) {
  sim::TestMachine m;
  const std::string machine_lock = m.folder() + "/machine.lock", server_lock = m.folder() + "/server.lock";
  EXPECT_EQ(mode(machine_lock), fs::perms::owner_read | fs::perms::owner_write);
  // As an older machine left them.
  sim::Machine::release();
  ::close(::open(server_lock.c_str(), O_CREAT | O_WRONLY, 0644));
  ASSERT_EQ(::chmod(server_lock.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(machine_lock.c_str(), 0644), 0);
  sim::Machine::use(m.folder());
  sim::Machine::get().serve();
  sim::Machine::get().update([](sim::json& s) { s["registry"]["x"] = 1; });
  EXPECT_EQ(mode(machine_lock), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode(server_lock), fs::perms::owner_read | fs::perms::owner_write);
  sim::Machine::release();
}

TEST(MachineLocksTest, APlantedLinkOrFifoIsNotOpened) {
  for (bool fifo : {false, true})
    for (bool server : {false, true}) {
      sim::TestMachine m;
      sim::Machine::release();
      const std::string target = m.folder() + "/target", lock = m.folder() + (server ? "/server.lock" : "/machine.lock");
      fs::remove(lock);
      if (fifo) ASSERT_EQ(::mkfifo(lock.c_str(), 0666), 0);
      else fs::create_symlink(target, lock);
      auto begin = Clock::now();
      if (server) {
        sim::Machine owner(m.folder());
        EXPECT_THROW(owner.serve(), std::runtime_error) << fifo;
      } else {
        EXPECT_THROW(sim::update_machine_file(m.folder(), [](sim::json&) {}), std::runtime_error) << fifo;
      }
      EXPECT_LT(Clock::now() - begin, std::chrono::seconds(2));
      EXPECT_FALSE(fs::exists(target));
    }
}

TEST(MachineLocksTest, AHeldFileLockFailsAChangeInBoundedTimeNamingTheHolder) {
  sim::TestMachine m;
  sim::set_machine_lock_wait(std::chrono::milliseconds(300));
  pid_t holder = hold_lock(m.folder() + "/machine.lock", false);
  ASSERT_GT(holder, 0);
  auto begin = Clock::now();
  try {
    sim::Machine::get().update([](sim::json& s) { s["registry"]["x"] = 1; });
    ADD_FAILURE() << "the change waited out the lock";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("is held by another process (pid " + std::to_string(holder) + ", uid "),
              std::string::npos)
        << e.what();
  }
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(3));
  EXPECT_FALSE(sim::read_machine_file(m.folder()).at("registry").contains("x"));
  end(holder);
  sim::Machine::get().update([](sim::json& s) { s["registry"]["x"] = 1; });
  EXPECT_EQ(sim::read_machine_file(m.folder())["registry"]["x"], 1);
  sim::set_machine_lock_wait(std::chrono::milliseconds(5000));
}

TEST(MachineLocksTest, AStartRefusedByAHeldServerLockNamesTheHolder) {
  sim::TestMachine m;
  sim::Machine::release();
  ::close(::open((m.folder() + "/server.lock").c_str(), O_CREAT | O_WRONLY, 0600));
  pid_t holder = hold_lock(m.folder() + "/server.lock", true);
  ASSERT_GT(holder, 0);
  try {
    sim::Machine(m.folder()).serve();
    ADD_FAILURE() << "served beside a held lock";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("another process already serves the simulated machine in " + m.folder() +
                                         " (pid " + std::to_string(holder) + ", uid " + std::to_string(::geteuid()) +
                                         ")"),
              std::string::npos)
        << e.what();
  }
  end(holder);
}


// A descriptor of the file lock kept from an older machine, when the lock was readable by all:
// once the owner's processes open the lock again, holding it gates nothing.
TEST(MachineLocksTest, AnOldDescriptorOfTheFileLockGatesNoServer) {
  sim::TestMachine m;
  sim::set_machine_lock_wait(std::chrono::milliseconds(300));
  ASSERT_EQ(::chmod((m.folder() + "/machine.lock").c_str(), 0644), 0);
  pid_t holder = hold_lock(m.folder() + "/machine.lock", false);
  ASSERT_GT(holder, 0);
  sim::Machine::get().serve();
  auto begin = Clock::now();
  EXPECT_NO_THROW(sim::Machine::get().update([](sim::json& s) { s["registry"]["x"] = 1; }));
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(300));
  EXPECT_EQ(sim::read_machine_file(m.folder())["registry"]["x"], 1);
  EXPECT_EQ(mode(m.folder() + "/machine.lock"), fs::perms::owner_read | fs::perms::owner_write);
  end(holder);
  sim::Machine::release();
  sim::set_machine_lock_wait(std::chrono::milliseconds(5000));
}

// A stopped-machine change holding the file lock while a server starts: the start reads the
// machine once the change is in.
TEST(MachineLocksTest, AServerStartWaitsForAChangeHoldingTheFileLock) {
  sim::TestMachine m;
  sim::Machine::release();
  const std::string lock = m.folder() + "/machine.lock", file = m.folder() + "/machine.json";
  std::string changed;
  {
    std::ifstream in(file);
    sim::json state = sim::json::parse(in);
    state["registry"]["x"] = 1;
    changed = state.dump(2);
  }
  const std::string staged = file + ".staged";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(lock.c_str(), O_RDONLY);
    char c = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 1 : 0;
    (void)!::write(ready[1], &c, 1);
    ::usleep(300000);
    int out = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bool written = out >= 0 && ::write(out, changed.data(), changed.size()) == static_cast<ssize_t>(changed.size());
    ::close(out);
    ::_exit(written && ::rename(staged.c_str(), file.c_str()) == 0 ? 0 : 1);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 1);
  setenv("JOLVO_MACHINE", m.folder().c_str(), 1);
  sim::Machine& served = sim::Machine::get_serving();
  unsetenv("JOLVO_MACHINE");
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(served.section("registry")["x"], 1);
  sim::Machine::release();
}

std::string text_of(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(MachineSecretsTest, PinsAreKeptApartFromTheOpenFileAndMovedOutOfAnOlderOne) {
  sim::MachineBuilder b = sim::MachineBuilder::default_machine();
  ASSERT_TRUE(sim::set_sed(b.state(), "nvme1", {.key = "k"}));
  const std::string pin = b.state()["nvme"][1]["opal"]["admin1_pin"];
  sim::TestMachine m(b);
  const std::string open = m.folder() + "/machine.json", secrets = m.folder() + "/secrets.json";
  EXPECT_EQ(text_of(open).find(pin), std::string::npos);
  EXPECT_NE(text_of(secrets).find(pin), std::string::npos);
  EXPECT_EQ(mode(secrets), fs::perms::owner_read | fs::perms::owner_write);
  // The machine and its file readers see the PIN where it always was.
  EXPECT_EQ(sim::Machine::get().section("nvme")[1]["opal"]["admin1_pin"], pin);
  EXPECT_EQ(sim::read_machine_section(m.folder(), "nvme")[1]["opal"]["admin1_pin"], pin);

  // An older machine: the PIN in machine.json and no secrets file. It loads, and the next write
  // moves it out.
  sim::Machine::release();
  fs::remove(secrets);
  {
    sim::json old = sim::json::parse(text_of(open));
    old["nvme"][1]["opal"]["admin1_pin"] = pin;
    std::ofstream(open, std::ios::trunc) << old.dump(2);
  }
  sim::Machine::use(m.folder());
  EXPECT_EQ(sim::Machine::get().section("nvme")[1]["opal"]["admin1_pin"], pin);
  sim::Machine::get().update([](sim::json& s) { s["registry"]["x"] = 1; });
  EXPECT_EQ(text_of(open).find(pin), std::string::npos);
  EXPECT_NE(text_of(secrets).find(pin), std::string::npos);
  EXPECT_EQ(sim::read_machine_file(m.folder())["nvme"][1]["opal"]["admin1_pin"], pin);
  // A SED made plain again leaves no PIN behind.
  sim::Machine::get().update([](sim::json& s) { sim::clear_sed(s, "nvme1"); });
  EXPECT_EQ(text_of(secrets).find(pin), std::string::npos);
  sim::Machine::release();
}

// What the folder check finds beyond the plain cases (the served ones are run as the other user
// in the end-to-end suite): a link is judged by where it leads, and a folder the machine lives in
// itself may be written by no one else, sticky or not.
TEST(MachineFolderCheckTest, LinksAndTheFolderItselfAreJudged) {
  sim::TestMachine m;
  sim::Machine::release();
  const fs::path base = m.folder() + "/case", open = base / "open", sticky = base / "sticky";
  fs::create_directories(open);
  fs::create_directories(sticky);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  fs::create_directory(sticky / "own");
  // Group write: by another group, and by the owner's own private group (its primary group with
  // no members, as a umask of 002 leaves a user's folders).
  fs::create_directory(base / "grouped");
  ASSERT_EQ(::chmod((base / "grouped").c_str(), 0775), 0);
  ASSERT_EQ(::chown((base / "grouped").c_str(), static_cast<uid_t>(-1), 65534), 0);
  fs::create_directory(base / "private");
  ASSERT_EQ(::chmod((base / "private").c_str(), 0775), 0);
  fs::create_directory_symlink(open, sticky / "link");
  // A ".." after a link leaves the folder the link leads to, not the one the link is in.
  fs::create_directory(open / "deep");
  fs::create_directory_symlink(open / "deep", sticky / "deep");
  struct Case {
    fs::path folder;
    std::string fault;  // empty: admitted
  } cases[] = {
      {sticky / "own/machine", ""},
      {sticky / "own/", ""},
      {sticky / "link/machine", ", which is " + (open / "machine").string() + ": " + open.string() +
                                    " may be written by other users (mode 0777)"},
      {sticky / "deep/../machine", ", which is " + (open / "machine").string() + ": " + open.string() +
                                       " may be written by other users (mode 0777)"},
      {sticky / "own/./../own/machine", ""},
      {sticky, sticky.string() + " may be written by other users (mode 1777)"},
      {base / "grouped", (base / "grouped").string() + " may be written by other users (mode 0775)"},
      {base / "private/machine", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.folder);
    try {
      sim::check_machine_folder(c.folder);
      EXPECT_TRUE(c.fault.empty()) << "admitted";
    } catch (const std::runtime_error& e) {
      const std::string line = "refusing the simulated machine in " + c.folder.string();
      EXPECT_EQ(e.what(), line + (c.fault.rfind(", which", 0) == 0 ? "" : ": ") + c.fault);
    }
  }
}

}  // namespace

namespace {

struct AclEntry {
  uint16_t tag, perm;
  uint32_t id;
};
constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
constexpr uint32_t kNoId = 0xFFFFFFFF;

// Sets an access list as the kernel keeps it (little-endian version 2, then tag, perm, id per
// entry); false when the file system keeps none.
bool set_acl(const fs::path& path, const char* name, const std::vector<AclEntry>& entries) {
  std::string blob;
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) blob.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
  };
  put(2, 4);
  for (auto& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return ::setxattr(path.c_str(), name, blob.data(), blob.size(), 0) == 0;
}

}  // namespace

// Write granted through an access list, as the kernel grants it: named entries and the owning
// group only within the mask; the list a folder gives new entries counts for the machine folder.
TEST(MachineFolderCheckTest, AnAccessListThatLetsAnotherUserWriteIsRefused) {
  sim::TestMachine m;
  sim::Machine::release();
  const fs::path base = m.folder() + "/acl";
  struct Case {
    std::string what;
    const char* name;
    std::vector<AclEntry> acl;
    std::string fault;  // empty: admitted
  } cases[] = {
      {"a named user", "system.posix_acl_access",
       {{kUserObj, 7, kNoId}, {kUser, 7, 65534}, {kGroupObj, 5, kNoId}, {kMask, 7, kNoId}, {kOther, 5, kNoId}},
       "may be written by other users (its access list lets uid 65534 write)"},
      {"a named group", "system.posix_acl_access",
       {{kUserObj, 7, kNoId}, {kGroupObj, 5, kNoId}, {kGroup, 7, 100}, {kMask, 7, kNoId}, {kOther, 5, kNoId}},
       "may be written by other users (its access list lets group 100 write)"},
      {"a named user within a mask without write", "system.posix_acl_access",
       {{kUserObj, 7, kNoId}, {kUser, 7, 65534}, {kGroupObj, 5, kNoId}, {kMask, 5, kNoId}, {kOther, 5, kNoId}},
       ""},
      // The mode's group bits are then the mask's: the owning group itself may not write.
      {"a mask with write, no one else granted it", "system.posix_acl_access",
       {{kUserObj, 7, kNoId}, {kUser, 7, 0}, {kGroupObj, 5, kNoId}, {kGroup, 5, 65534}, {kMask, 7, kNoId},
        {kOther, 5, kNoId}},
       ""},
      {"new entries' named user", "system.posix_acl_default",
       {{kUserObj, 7, kNoId}, {kUser, 7, 65534}, {kGroupObj, 5, kNoId}, {kMask, 7, kNoId}, {kOther, 5, kNoId}},
       "may be written by other users (its access list for new entries lets uid 65534 write)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base);
    fs::create_directory(base);
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    // A group that is not the owner's own: its write would count.
    ASSERT_EQ(::chown(base.c_str(), static_cast<uid_t>(-1), 65534), 0);
    if (!set_acl(base, c.name, c.acl)) GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
    // Judged as the machine folder, and as a folder above one, which what new entries get leaves
    // as it is.
    for (const fs::path& folder : {base, base / "machine"}) {
      const bool refused = !c.fault.empty() && (folder == base || std::string(c.name) == "system.posix_acl_access");
      try {
        sim::check_machine_folder(folder);
        EXPECT_FALSE(refused) << folder << " admitted";
      } catch (const std::runtime_error& e) {
        EXPECT_TRUE(refused) << e.what();
        if (refused) {
          EXPECT_EQ(e.what(), "refusing the simulated machine in " + folder.string() + ": " + base.string() + " " + c.fault);
        }
      }
    }
  }
}
