// Another local user (uid 65534) against a server run by root: what it can take from the machine's
// files and sockets, and what it can hold, gates nothing of the server.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/other_user.h"

namespace e2e {
namespace {

constexpr const char* kNobody = "65534";
constexpr const char* kPython = "/usr/bin/python3";

class OtherUserLimitsTest : public E2eTest {
 protected:
  void SetUp() override {
    std::string why = test_support::cannot_run_as(65534, 65534);
    if (!why.empty()) GTEST_SKIP() << why;
    E2eTest::SetUp();
    if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access(kPython, X_OK) != 0) GTEST_SKIP() << "no setpriv or python3";
    // The case's folder is its owner's alone; the machine in it is open to read, as a host's is.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  }

  static std::vector<std::string> nobody(const std::string& program) {
    return {std::string("--reuid=") + kNobody, std::string("--regid=") + kNobody, "--clear-groups", program};
  }
  // A Python script run as the other user, in the background.
  std::unique_ptr<test_support::Background> python_as_nobody(const std::string& script,
                                                             const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = nobody(kPython);
    argv.insert(argv.end(), {"-u", "-c", script});
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<test_support::Background>("/usr/bin/setpriv", argv, machine_);
  }
};

// Each lock file opened for reading and locked shared, as a reader could; held until killed.
constexpr const char* kTakeLocks = R"(
import fcntl, os, sys, time
for path, lock in ((sys.argv[1], fcntl.flock), (sys.argv[2], fcntl.lockf)):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        lock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        print("held", path)
    except OSError as e:
        print("refused", path, e.strerror)
print("done")
time.sleep(120)
)";

TEST_F(OtherUserLimitsTest, AnotherUsersLocksGateNeitherChangesNorAStart) {
  start_server();
  create_pds(2);
  stop_server();
  // Taken while no server runs, so that the server lock is free to take.
  const std::string machine_lock = machine_ + "/machine.lock", server_lock = machine_ + "/server.lock";
  auto locks = python_as_nobody(kTakeLocks, {machine_lock, server_lock});
  ASSERT_TRUE(locks->wait_for_line("done")) << locks->output();
  EXPECT_TRUE(holds(locks->output(), "refused " + machine_lock + " Permission denied")) << locks->output();
  EXPECT_TRUE(holds(locks->output(), "refused " + server_lock + " Permission denied")) << locks->output();
  start_server();

  // A change rewrites machine.json under the service's mutex; a start takes the server lock.
  auto begin = std::chrono::steady_clock::now();
  ctl_expect({"delete", "pd", "1"});
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  stop_server();
  start_server();
  EXPECT_EQ(ctl_json({"list", "pd"}).size(), 1u);

  // Another user cannot tell from the lock whether a server runs, and is told so.
  test_support::ReachableProgram sim_program(JOLVO_SIM_BIN);
  ASSERT_FALSE(sim_program.path().empty()) << sim_program.error();
  std::vector<std::string> argv = nobody(sim_program.path());
  argv.insert(argv.end(), {"live", "storage", "help"});
  auto probe = test_support::run("/usr/bin/setpriv", argv, machine_, sim_program.environment());
  EXPECT_EQ(probe.status, 1) << probe.output;
  EXPECT_TRUE(holds(probe.output, "only its owner may open " + server_lock)) << probe.output;
}


// Connects to the machine's control socket and sends one request.
constexpr const char* kUseControl = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
try:
    s.connect(sys.argv[1])
    s.sendall(b'{"module": "storage", "verb": "help"}\n')
    print("answered", s.recv(100))
except OSError as e:
    print("refused", e.strerror)
print("done")
)";

// A service manager or a container may hand the server umask 000: the modes stay the ones meant.
TEST_F(OtherUserLimitsTest, ModesHoldUnderAnOpenUmask) {
  mode_t old = ::umask(0);
  sim({"init", "--force"});
  start_server();
  ::umask(old);
  create_pds(2);
  ctl_expect({"create", "dg", "RAID1", "0,1"});
  ASSERT_TRUE(fs::exists(server_log_file()));

  std::vector<fs::path> entries = {machine_};
  for (auto& e : fs::recursive_directory_iterator(machine_)) entries.push_back(e.path());
  std::vector<std::string> wrong;
  fs::path socket;
  for (auto& path : entries) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    mode_t perms = st.st_mode & 07777;
    if (S_ISSOCK(st.st_mode)) socket = path;
    bool ok = S_ISDIR(st.st_mode)    ? perms == 0755 || perms == 0700
              : S_ISSOCK(st.st_mode) ? perms == 0600
                                     : (perms & 022) == 0;
    if (!ok) wrong.push_back(path.string() + " " + std::to_string(perms));
  }
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  ASSERT_EQ(socket, fs::path(machine_) / "control.sock");
  auto use = python_as_nobody(kUseControl, {socket.string()});
  ASSERT_TRUE(use->wait_for_line("done")) << use->output();
  EXPECT_TRUE(holds(use->output(), "refused Permission denied")) << use->output();
}


// Every file under the folder that can be read, searched for the text; the paths that hold it.
constexpr const char* kSearchFolder = R"(
import os, sys
for top, dirs, files in os.walk(sys.argv[1]):
    for name in files:
        path = os.path.join(top, name)
        try:
            with open(path, "rb") as f:
                if sys.argv[2].encode() in f.read().lower():
                    print("found in", path)
        except OSError:
            pass
print("done")
)";

TEST_F(OtherUserLimitsTest, TheDrivesPinIsNotReadableByAnotherUser) {
  sim({"sed", "enable", "nvme2", "--key", "k", "--unlocked"});
  sim({"sed", "lock", "nvme2"});  // the machine rewritten
  start_server();
  create_pds(2);
  stop_server();
  // The owner reads it wherever it is kept: beside the controller, or in a file of its own.
  std::string pin;
  json open = json::parse(read_text(fs::path(machine_) / "machine.json"));
  for (auto& n : open["nvme"])
    if (n["id"] == "nvme2") pin = n["opal"].value("admin1_pin", "");
  json secrets = json::parse(read_text(fs::path(machine_) / "secrets.json"), nullptr, false);
  if (pin.empty() && !secrets.is_discarded()) pin = secrets["nvme"]["nvme2"].value("admin1_pin", "");
  ASSERT_EQ(pin.size(), 64u);
  auto search = python_as_nobody(kSearchFolder, {machine_, pin});
  ASSERT_TRUE(search->wait_for_line("done", Deadline(60000))) << search->output();
  EXPECT_FALSE(holds(search->output(), "found in")) << search->output();
}


// Idle connections that send only the HTTP/2 preface, held open; says how many the server closed
// after a second ("early") and once all are closed or 20 s have passed ("late").
constexpr const char* kIdleFlood = R"(
import errno, socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
socks, closed = [], set()
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
    s.setblocking(False)
    socks.append(s)
print("open", flush=True)
def count_closed():
    for i, s in enumerate(socks):
        while i not in closed:
            try:
                if not s.recv(65536):
                    closed.add(i)
            except BlockingIOError:
                break
            except OSError:
                closed.add(i)
    return len(closed)
time.sleep(1)
print(f"early {count_closed()}", flush=True)
end = time.time() + 20
while time.time() < end and count_closed() < count:
    time.sleep(0.2)
print(f"late {count_closed()}", flush=True)
sys.stdin.read()
)";

// The number after `word` on its line of `output`; -1 without one.
int count_after(const std::string& output, const std::string& word) {
  size_t at = output.find(word + " ");
  return at == std::string::npos ? -1 : std::atoi(output.c_str() + at + word.size() + 1);
}

TEST_F(OtherUserLimitsTest, AFloodOfIdleConnectionsIsBoundedAndRootIsAnswered) {
  start_server({"JOLVO_MAX_PEER_CONNECTIONS=8", "JOLVO_MAX_CONNECTIONS=32", "JOLVO_CONNECTION_IDLE_MS=3000"});
  create_pds(1);
  constexpr int kFlood = 60;
  auto flood = python_as_nobody(kIdleFlood, {std::to_string(port_), std::to_string(kFlood)});
  ASSERT_TRUE(flood->wait_for_line("open", Deadline(30000))) << flood->output();
  EXPECT_EQ(ctl_json({"list", "pd"}).size(), 1u);
  ASSERT_TRUE(flood->wait_for_line("early")) << flood->output();
  // Beyond its share each is closed at once; the rest go when they have stayed idle.
  EXPECT_GE(count_after(flood->output(), "early"), kFlood - 8) << flood->output();
  EXPECT_EQ(ctl_json({"list", "pd"}).size(), 1u);
  ASSERT_TRUE(flood->wait_for_line("late", Deadline(30000))) << flood->output();
  EXPECT_EQ(count_after(flood->output(), "late"), kFlood) << flood->output();
  flood->close_input();
  flood->wait();
  EXPECT_EQ(ctl_json({"list", "pd"}).size(), 1u);
}


// A server with few descriptors: another user's connections stop short of the ones kept for the
// server's own files and root's calls; and with no reserve at all, the listener that reached the
// limit serves again once the flood has gone.
TEST_F(OtherUserLimitsTest, DescriptorsRunningOutNeitherStopRootNorKillTheListener) {
  start_server();
  create_pds(1);
  stop_server();
  for (const char* reserve : {"64", "0"}) {
    SCOPED_TRACE(std::string("reserve ") + reserve);
    start_server({"JOLVO_MAX_PEER_CONNECTIONS=1000", "JOLVO_MAX_CONNECTIONS=1000",
                  std::string("JOLVO_FD_RESERVE=") + reserve});
    rlimit low{300, 300};
    ASSERT_EQ(::prlimit(server_pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    // The sanitizer build's type check probes memory through a pipe the first time it meets a
    // type: the start's first change push, made once no descriptor is left, would be reported as
    // a bad object and end the server. It comes within a second of the start.
    if (std::string(reserve) == "0") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto flood = python_as_nobody(kIdleFlood, {std::to_string(port_), "400"});
    ASSERT_TRUE(flood->wait_for_line("open", Deadline(60000))) << flood->output();
    if (std::string(reserve) != "0") {
      EXPECT_EQ(ctl_json({"list", "pd"}).size(), 1u);
    }
    ASSERT_TRUE(flood->wait_for_line("early")) << flood->output();
    EXPECT_GT(count_after(flood->output(), "early"), 100) << flood->output();
    flood->signal(SIGKILL);
    flood->wait();
    EXPECT_EQ(ctl_json({"list", "pd"}).size(), 1u);
    stop_server();
  }
}

// The bytes of every file under `folder`.
uintmax_t folder_bytes(const fs::path& folder) {
  uintmax_t total = 0;
  for (auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

// Another user's refused calls, as fast as one process makes them: each is still refused, but the
// server's log grows by a few lines a second, not by a line a call; root's calls still work.
TEST_F(OtherUserLimitsTest, RefusedCallsDoNotFillTheLogFolder) {
  test_support::ReachableProgram client(JOLVO_PEER_CLIENT_BIN);
  ASSERT_FALSE(client.path().empty()) << client.error();
  start_server();
  create_pds(1);
  const fs::path logs = server_log_file().parent_path();
  const uintmax_t before = folder_bytes(logs);
  const std::string refused = "Refused /jvapi.JolvoAPIPublic/DriveGroupCreate from ";
  auto count = [&](const std::string& log) {
    size_t n = 0;
    for (size_t at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1)) ++n;
    return n;
  };
  const size_t lines_before = count(server_log());

  constexpr int kSeconds = 4;
  std::vector<std::string> argv = nobody(client.path());
  argv.insert(argv.end(), {std::to_string(port_), "flood", std::to_string(kSeconds)});
  auto flood = test_support::run("/usr/bin/setpriv", argv, machine_, client.environment(), Deadline(60000));
  ASSERT_EQ(flood.status, 0) << flood.output;
  long calls = -1, refusals = -1;
  ASSERT_EQ(std::sscanf(flood.output.c_str(), "calls=%ld refused=%ld", &calls, &refusals), 2) << flood.output;
  EXPECT_GT(calls, 200) << "the flood was too slow to show anything";
  EXPECT_EQ(refusals, calls);

  // The first refusal, then a line a second that counts those left out.
  const uintmax_t grown = folder_bytes(logs) - before;
  const size_t lines = count(server_log()) - lines_before;
  std::printf("%ld refused calls in %d s; the log folder grew by %ju bytes (%ju bytes/s), %zu refusal lines\n", calls,
              kSeconds, grown, grown / kSeconds, lines);
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<size_t>(kSeconds) + 2);
  EXPECT_LT(grown, 16384u);
  EXPECT_TRUE(holds(server_log(), "more refusals of user 65534 left out")) << server_log().substr(server_log().size() - 2000);

  ctl_expect({"create", "dg", "RAID0", "0"});
  EXPECT_EQ(ctl_json({"list", "dg"}).size(), 1u);
}

}  // namespace
}  // namespace e2e
