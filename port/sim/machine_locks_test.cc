// The machine's lock files: the owner's alone, never followed through a planted link, and a held
// lock makes a change fail in bounded time naming the holder instead of waiting for ever.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "port/sim/builder.h"
#include "port/sim/machine.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A child process holding a lock on `path` until it is killed: `ofd` takes an open-file-description
// read lock, else a shared flock. Its pid once the lock is held.
pid_t hold_lock(const std::string& path, bool ofd) {
  // The child reports through this pipe whether it got the lock, so the caller returns only when
  // the attempt is decided. Without it a test could try its change before the lock is there.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_RDONLY);
    // Zeroed start and length with SEEK_SET cover the whole file, and open-file-description
    // commands need `l_pid` to be 0.
    struct flock l{};
    l.l_type = F_RDLCK;
    l.l_whence = SEEK_SET;
    bool held = fd >= 0 && (ofd ? ::fcntl(fd, F_OFD_SETLK, &l) == 0 : ::flock(fd, LOCK_SH) == 0);
    char c = held ? 1 : 0;
    (void)!::write(ready[1], &c, 1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  // With the parent's write end closed, a child that dies before writing gives end of file here
  // instead of a read that never returns.
  char c = 0;
  bool held = ::read(ready[0], &c, 1) == 1 && c == 1;
  ::close(ready[0]);
  if (!held) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// The kernel closes the killed child's descriptors, which drops its lock. Waiting for the child
// means the lock is gone when this returns, so a caller may retry its change at once.
void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// `symlink_status` looks at a link itself, not its target, and the mask leaves just the nine read,
// write and execute bits to compare.
fs::perms mode(const std::string& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

TEST(MachineLocksTest, LockFilesAreTheOwnersAloneAndOldReadableOnesAreClosed) {
  sim::TestMachine m;
  const std::string machine_lock = m.folder() + "/machine.lock", server_lock = m.folder() + "/server.lock";
  EXPECT_EQ(mode(machine_lock), fs::perms::owner_read | fs::perms::owner_write);
  // As an older machine left them.
  sim::Machine::release();
  ::close(::open(server_lock.c_str(), O_CREAT | O_WRONLY, 0644));
  // The mode given to `open` is narrowed by the umask and ignored for an existing file, so `chmod`
  // is what makes both files 0644 for certain.
  ASSERT_EQ(::chmod(server_lock.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(machine_lock.c_str(), 0644), 0);
  sim::Machine::use(m.folder());
  sim::Machine::get().serve();
  sim::Machine::get().update([](sim::json& s) { s["registry"]["x"] = 1; });
  EXPECT_EQ(mode(machine_lock), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode(server_lock), fs::perms::owner_read | fs::perms::owner_write);
  sim::Machine::release();
}

// Runs four cases: a link and a FIFO, each in the place of either lock file.
TEST(MachineLocksTest, APlantedLinkOrFifoIsNotOpened) {
  for (bool fifo : {false, true})
    for (bool server : {false, true}) {
      sim::TestMachine m;
      sim::Machine::release();
      const std::string target = m.folder() + "/target", lock = m.folder() + (server ? "/server.lock" : "/machine.lock");
      fs::remove(lock);
      if (fifo) ASSERT_EQ(::mkfifo(lock.c_str(), 0666), 0);
      else fs::create_symlink(target, lock);
      // Opening a FIFO can block until another process opens its other end, so the time limit is
      // part of the check.
      auto begin = Clock::now();
      if (server) {
        sim::Machine owner(m.folder());
        EXPECT_THROW(owner.serve(), std::runtime_error) << fifo;
      } else {
        EXPECT_THROW(sim::update_machine_file(m.folder(), [](sim::json&) {}), std::runtime_error) << fifo;
      }
      EXPECT_LT(Clock::now() - begin, std::chrono::seconds(2));
      // The link points at a name that does not exist. An open that followed it with O_CREAT would
      // have made the target, so its absence shows the link was not followed.
      EXPECT_FALSE(fs::exists(target));
    }
}

TEST(MachineLocksTest, AHeldFileLockFailsAChangeInBoundedTimeNamingTheHolder) {
  sim::TestMachine m;
  // A wait of 300 ms keeps the test short and leaves wide room below the 3 second limit checked
  // afterwards.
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
  // Reads the file itself, so a change that reported failure but still wrote would be caught. The
  // same change must succeed once the holder has ended.
  EXPECT_FALSE(sim::read_machine_file(m.folder()).at("registry").contains("x"));
  end(holder);
  sim::Machine::get().update([](sim::json& s) { s["registry"]["x"] = 1; });
  EXPECT_EQ(sim::read_machine_file(m.folder())["registry"]["x"], 1);
  // The wait is not tied to `m`, so it is set to 5000 ms for the tests that run next.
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
    // The holder is a fork of this process and has its effective user id, so the whole text can be
    // compared, uid included.
    EXPECT_NE(std::string(e.what()).find("another process already serves the simulated machine in " + m.folder() +
                                         " (pid " + std::to_string(holder) + ", uid " + std::to_string(::geteuid()) +
                                         ")"),
              std::string::npos)
        << e.what();
  }
  end(holder);
}

}  // namespace
