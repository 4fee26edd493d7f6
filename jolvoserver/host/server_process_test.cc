// The real jolvo_server program on a machine of its own: start-up, the stops of both modes,
// failures at start, device events and the command line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "jolvoapi_async_service.grpc.pb.h"
#include "jolvoapi_public_service.grpc.pb.h"
#include "port/sim/machine.h"
#include "tests/support/background.h"

namespace {
namespace fs = std::filesystem;
using test_support::Background;
using test_support::Deadline;
using test_support::Outcome;

// A file that does not exist yet gives an empty string, not an error, so callers may poll a log
// before the server has created it. Binary mode keeps the CR LF line ends that one test looks for.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether something accepts a connection on 127.0.0.1:`port`.
bool accepts(int port) {
  // One blocking attempt with no retry: the caller wants the port's state at this very moment, not
  // whether it opens later.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return connected;
}

// Each test gets a temporary root with one simulated machine below it and one port. The tests run
// the real programs against that folder and judge them from outside, by exit status, captured
// output, log files and the saved machine state.
class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/jolvo-host-XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array, and root can
    // be taken from it only after the call.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    machine = new_machine("machine");
    // Chosen once per test and shared by every server the test starts, including servers on a
    // second machine. That is what lets two of them compete for it.
    port = test_support::unused_port();
    ASSERT_NE(port, 0);
  }
  void TearDown() override { fs::remove_all(root); }

  // A failed init is only an EXPECT, because ASSERT cannot be used in a function that returns a
  // value. The test goes on with the folder and is still marked as failed.
  std::string new_machine(const std::string& name) {
    std::string folder = root + "/" + name;
    Outcome o = test_support::run(JOLVO_SIM_BIN, {"init"}, folder);
    EXPECT_EQ(o.status, 0) << o.output;
    return folder;
  }
  static fs::path tessaradisk(const std::string& folder) {
    return fs::path(folder) / "drives/C/Program Files/Tessaradisk";
  }
  // An empty folder means the test's own machine. The file is read afresh on each call and covers
  // all runs on that machine since it was last removed, so a text found here may stem from an
  // earlier run.
  std::string server_log(const std::string& folder = "") const {
    return read_text(tessaradisk(folder.empty() ? machine : folder) / "logs/jolvo_server.log");
  }
  std::string stdout_log() const { return read_text(tessaradisk(machine) / "logs/jolvo_server.stdout.log"); }
  std::string saved_config() const { return read_text(tessaradisk(machine) / "conf/jolvo.conf"); }
  // Waits until the server's log holds `text`.
  bool wait_for_log(const std::string& text, Deadline deadline = Deadline(30000),
                    const std::string& folder = "") const {
    // The text matches anywhere in the log, also when it was written before the wait began. A test
    // that starts a second server on the same machine must remove the log first, or it would see
    // the first server's line.
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (server_log(folder).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Simulated sleeps scaled down, unless `more` sets a scale of its own.
  std::vector<std::string> env(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> e = more;
    bool scaled = false;
    // rfind with position 0 is a prefix test. With only JOLVO_SIM_SERVICE=JolvoServer given, the
    // scale 0.05 is added; with JOLVO_SLEEP_SCALE=0.2 among the entries, nothing is.
    for (const auto& v : more) scaled |= v.rfind("JOLVO_SLEEP_SCALE=", 0) == 0;
    if (!scaled) e.push_back("JOLVO_SLEEP_SCALE=0.05");
    return e;
  }
  std::unique_ptr<Background> start(const std::vector<std::string>& args, const std::string& folder = "",
                                    const std::vector<std::string>& more_env = {}) {
    return std::make_unique<Background>(JOLVO_SERVER_BIN, args, folder.empty() ? machine : folder, env(more_env));
  }
  // The folder may be another machine's, but the port stays the fixture's.
  std::unique_ptr<Background> start_console(const std::string& folder = "") {
    return start({"debug", "-p", std::to_string(port)}, folder);
  }
  // The tests take this log line as the sign that start-up is complete, and its absence as proof
  // that a failed start never got that far.
  std::string listening() const { return "Server listening on 127.0.0.1:" + std::to_string(port); }
  // Runs the program to its end, for command lines that are expected to return by themselves; a
  // server that keeps running is started with start().
  Outcome run(const std::vector<std::string>& args) {
    return test_support::run(JOLVO_SERVER_BIN, args, machine, env());
  }
  Outcome sim(const std::vector<std::string>& args) { return test_support::run(JOLVO_SIM_BIN, args, machine); }
  // This assigns the whole list, so rules set by an earlier call on the same folder are dropped.
  void add_faults(const std::string& folder, const sim::json& rules) {
    sim::update_machine_file(folder, [&](sim::json& state) { state["faults"] = rules; });
  }
  // The end of an orderly stop: exit 0, the shutdown logged, nothing of the machine left open.
  void expect_orderly_end(Background& server) {
    // The wait yields no value when the time runs out, which also differs from 0 and fails here.
    // It comes first because the log and output are complete only once the process has ended.
    EXPECT_EQ(server.wait(Deadline(60000)), 0) << server.output();
    EXPECT_NE(server_log().find("Shutting down..."), std::string::npos);
    EXPECT_EQ(server.output().find("open at exit"), std::string::npos) << server.output();
  }

  // Machine folders lie below root, so removing root in TearDown clears them all.
  std::string root, machine;
  int port = 0;
};

TEST_F(ServerProcessTest, ConsoleModeStopsInOrderOnSigtermAndCtrlC) {
  // Both rounds use the same machine and port, so the first server must be gone before the second
  // starts; expect_orderly_end sees to that.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    auto server = start_console();
    ASSERT_TRUE(wait_for_log(listening())) << server->output() << server_log();
    ASSERT_TRUE(test_support::wait_for_port(port));
    // Taken once the server is listening, so that what start-up itself writes is already in it and
    // does not pass for the save made at the stop.
    std::string before = saved_config();
    server->signal(signal);
    expect_orderly_end(*server);
    // The stop saves the configuration (its epoch rises).
    std::string after = saved_config();
    EXPECT_FALSE(after.empty());
    EXPECT_NE(after, before);
    // Sink A is the stdout log: a banner per start, then plain info lines, each ended by CR LF.
    std::string console = stdout_log();
    EXPECT_NE(console.find("========["), std::string::npos);
    EXPECT_NE(console.find(listening() + "\r\n"), std::string::npos);
    // An escape character would mean that terminal colour codes had reached the file.
    EXPECT_EQ(console.find("\033["), std::string::npos);
    EXPECT_EQ(console.find("Service control"), std::string::npos);  // debug lines go to the file only
    // Without this, the second round's wait would be met at once by the first server's listening
    // line, and the signal could hit a server that is still starting.
    fs::remove(tessaradisk(machine) / "logs/jolvo_server.log");
  }
}

// Ctrl+Break and a closed console are taken without any action: the server keeps serving.
TEST_F(ServerProcessTest, ConsoleModeTakesBreakAndCloseWithoutStopping) {
  auto server = start_console();
  ASSERT_TRUE(wait_for_log(listening())) << server->output();
  server->signal(SIGQUIT);
  server->signal(SIGHUP);
  // Nothing is logged here that could be waited for, so the signals get a fixed half second in
  // which to do harm.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A deadline of 0 only polls: no value means that the process is still running.
  EXPECT_FALSE(server->wait(Deadline(0)).has_value()) << server->output();
  EXPECT_TRUE(test_support::wait_for_port(port, Deadline(1000)));
  // The ignored events must not have used up or blocked the handling of a real stop.
  server->signal(SIGINT);
  expect_orderly_end(*server);
}

// The two servers have separate machines and share nothing but the port, so the port is the only
// thing that can make the second one fail.
TEST_F(ServerProcessTest, SecondServerOnTheSamePortFailsCleanly) {
  auto first = start_console();
  ASSERT_TRUE(wait_for_log(listening())) << first->output();
  std::string other = new_machine("other");
  // Its standard output thrown away: what it says of the port comes on standard error.
  auto second = std::make_unique<Background>(
      "/bin/sh", std::vector<std::string>{"-c", "exec \"$0\" \"$@\" >/dev/null", JOLVO_SERVER_BIN, "debug", "-p",
                                          std::to_string(port)},
      other, env());
  auto status = second->wait(Deadline(60000));
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  std::string log = server_log(other);
  const std::string why = "Failed to listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use";
  // The reason has to reach both standard error and the log: someone who discards standard output
  // still sees why the start failed.
  EXPECT_NE(second->output().find(why), std::string::npos) << second->output();
  EXPECT_NE(log.find(why), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to start gRPC server on 127.0.0.1:" + std::to_string(port)), std::string::npos) << log;
  EXPECT_EQ(log.find("Server listening"), std::string::npos);
  EXPECT_EQ(second->output().find("open at exit"), std::string::npos) << second->output();
  // The first one keeps the port and still stops in order.
  EXPECT_TRUE(test_support::wait_for_port(port, Deadline(1000)));
  first->signal(SIGTERM);
  expect_orderly_end(*first);
}

TEST_F(ServerProcessTest, FailedStartStepsRollBackAndExitNonZero) {
  struct Case {
    const char* what;
    // Applied to the machine's saved state before the server starts, so the failure is in place
    // from its first step.
    std::function<void(sim::json&)> change;
    // A process's exit status keeps only the low 8 bits of the value it ends with, so -19 is seen
    // as 256 - 19 = 237 and -9 as 247.
    int exit_status;
    const char* line;
  };
  const Case cases[] = {
      {"driver refuses to open", [](sim::json& s) { s["driver"]["open_error"] = 31; }, 256 - 19,
       "Failed to open jolvo kernel interface"},
      {"configuration unreadable",
       [](sim::json& s) { s["faults"] = sim::json::array({{{"path", "jolvo.conf"}, {"error", 5}}}); }, 256 - 9,
       "Failed to initialize jolvo config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The index is the distance from the start of the array, giving m-0 and m-1. A fresh machine
    // per case keeps one case's fault and log out of the next.
    std::string folder = new_machine(std::string("m-") + std::to_string(&c - cases));
    sim::update_machine_file(folder, c.change);
    auto server = start_console(folder);
    EXPECT_EQ(server->wait(Deadline(60000)), c.exit_status) << server->output();
    std::string log = server_log(folder);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(log.find("Server listening"), std::string::npos);
    // Whatever was acquired before the failure was released again.
    EXPECT_EQ(server->output().find("open at exit"), std::string::npos) << server->output();
  }
}

TEST_F(ServerProcessTest, HotPluggedDriveReachesTheServiceInConsoleMode) {
  auto server = start_console();
  ASSERT_TRUE(wait_for_log(listening())) << server->output();
  ASSERT_EQ(sim({"live", "storage", "pull", "id=nvme0"}).status, 0);
  // The removal must have been handled before the disk is inserted again; otherwise the two events
  // could overlap and the later checks would say nothing about their order.
  EXPECT_TRUE(wait_for_log("JolvoService::handle_disk_removed: "));
  ASSERT_EQ(sim({"live", "storage", "insert", "id=nvme0"}).status, 0);
  EXPECT_TRUE(wait_for_log("JolvoService::handle_disk_added: "));
  // An NVMe disk's arrival hands its NQN to the service first.
  std::string log = server_log();
  auto nqn = log.find("JolvoService::handle_nvme_subsys_added: nqn.");
  EXPECT_NE(nqn, std::string::npos) << log;
  // Positions in the log stand for the order of the calls. The second search is bound to find its
  // line, since the wait above has already seen it.
  EXPECT_LT(nqn, log.find("JolvoService::handle_disk_added: "));
  EXPECT_NE(log.find("HandleDeviceEvent: evType 32768 devpath "), std::string::npos);
  // The kernel driver's own events arrive on the window too.
  ASSERT_EQ(sim({"live", "kernel_driver", "event", "code=3", "nqn=nqn.2014-08.org.test:console"}).status, 0);
  EXPECT_TRUE(wait_for_log("jolvo event 3 nqn nqn.2014-08.org.test:console"));
  server->signal(SIGINT);
  expect_orderly_end(*server);
}

TEST_F(ServerProcessTest, ServiceModeTakesDeviceEventsAndStopsOnSigterm) {
  // The service has to be registered on the machine before it can run as one. Leaving out "debug"
  // selects service mode, and JOLVO_SIM_SERVICE names the service it runs as.
  ASSERT_EQ(run({"install"}).status, 0);
  auto server = start({"-p", std::to_string(port)}, "", {"JOLVO_SIM_SERVICE=JolvoServer"});
  ASSERT_TRUE(wait_for_log(listening())) << server->output() << server_log();
  ASSERT_EQ(sim({"live", "kernel_driver", "event", "code=2", "nqn=nqn.2014-08.org.test:svc"}).status, 0);
  EXPECT_TRUE(wait_for_log("jolvo event 2 nqn nqn.2014-08.org.test:svc"));
  ASSERT_EQ(sim({"live", "storage", "pull", "id=nvme1"}).status, 0);
  EXPECT_TRUE(wait_for_log("JolvoService::handle_disk_removed: "));
  // The service manager's STOP: the pre-shutdown time-out was set at start.
  server->signal(SIGTERM);
  expect_orderly_end(*server);
  // In service mode SIGTERM arrives as the service manager's control 1, not as a console event.
  EXPECT_NE(server_log().find("Service control: 1"), std::string::npos);
  // Read after the process has ended. A missing entry reads as 0 and fails the comparison; the
  // expected 120000 ms are two minutes.
  auto services = sim::read_machine_file(machine)["services"];
  EXPECT_EQ(services["JolvoServer"].value("preshutdown_timeout", 0), 120000);
}

// A service has no console: Ctrl+C, Ctrl+Break and a closed console are dropped, and only the
// service manager's stop ends it, in order.
TEST_F(ServerProcessTest, ServiceModeDropsConsoleEvents) {
  ASSERT_EQ(run({"install"}).status, 0);
  auto server = start({"-p", std::to_string(port)}, "", {"JOLVO_SIM_SERVICE=JolvoServer"});
  ASSERT_TRUE(wait_for_log(listening())) << server->output() << server_log();
  for (int signal : {SIGINT, SIGHUP, SIGQUIT}) server->signal(signal);
  // The events in the order of the signals above: Ctrl+C is 0, a closed console 2, Ctrl+Break 1.
  // Each is searched for by its own text, so the order in which they arrive does not matter.
  for (int event : {0, 2, 1})
    EXPECT_TRUE(wait_for_log("Console event " + std::to_string(event) + " ignored: a service has no console"));
  // Polled only after all three events are known to have been handled, so a server that is still
  // running has really dropped them.
  EXPECT_FALSE(server->wait(Deadline(0)).has_value()) << server->output();
  EXPECT_TRUE(test_support::wait_for_port(port, Deadline(1000)));
  EXPECT_EQ(server_log().find("Shutting down..."), std::string::npos);
  server->signal(SIGTERM);
  expect_orderly_end(*server);
}

// What the service manager is told: start pending, running, an interrogation answered, then a
// pre-shutdown that reports stop pending once a second with a new check point each time.
TEST_F(ServerProcessTest, ServiceModeReportsItsStatesToTheServiceManager) {
  ASSERT_EQ(run({"install"}).status, 0);
  // A scale of its own keeps env() from adding 0.05. At 0.2 a report made once a second comes
  // about every 200 ms, well apart for the 20 ms polling below.
  auto server = start({"-p", std::to_string(port)}, "", {"JOLVO_SIM_SERVICE=JolvoServer", "JOLVO_SLEEP_SCALE=0.2"});
  ASSERT_TRUE(wait_for_log(listening())) << server->output() << server_log();
  auto reports = [&] {
    Outcome o = sim({"live", "services", "status"});
    // Output that is no valid JSON gives a discarded value instead of an exception, and the loops
    // below simply ask again.
    return sim::json::parse(o.output, nullptr, false);
  };
  using J = sim::json;
  // Check point 1 is used up here, which is why the stop's reports begin at 2.
  J start_pending = {{"state", 2}, {"controls", 321}, {"exit", 0}, {"checkpoint", 1}, {"wait", 120000}};
  J running = {{"state", 4}, {"controls", 321}, {"exit", 0}, {"checkpoint", 0}, {"wait", 0}};
  // The report of RUNNING follows "Server listening" at once; allow it a moment.
  J seen;
  // The assignment inside the condition leaves the last reading in seen, whether the loop ends by
  // success or after 100 rounds of 20 ms, and the comparison then shows what was really reported.
  for (int i = 0; i < 100 && (seen = reports()).size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(seen, J::array({start_pending, running}));

  // Control 4 is the interrogation. Its answer is the current state reported again, so the list
  // gains a second, identical running entry.
  ASSERT_EQ(sim({"live", "services", "control", "code=4"}).status, 0);
  for (int i = 0; i < 100 && (seen = reports()).size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(seen, J::array({start_pending, running, running}));

  ASSERT_EQ(sim({"live", "services", "control", "code=15"}).status, 0);
  // Three reports are there already, so six means at least three of stop pending, enough to see
  // the check point rise twice.
  for (int i = 0; i < 200 && (seen = reports()).size() < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Fatal, because the loop below would otherwise pass without having checked a single stop
  // report.
  ASSERT_GE(seen.size(), 6u) << seen.dump();
  for (size_t i = 3; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["state"], 3);
    EXPECT_EQ(seen[i]["wait"], 60000);
    EXPECT_EQ(seen[i]["checkpoint"], i - 1);  // 2, 3, 4, ...: start pending took 1
  }
  // No signal is sent: the pre-shutdown control alone has to bring the server to its end.
  expect_orderly_end(*server);
  EXPECT_NE(server_log().find("Service control: 15"), std::string::npos);
}

// A stop that arrives while the server is still starting: the start goes on, but RUNNING is not
// reported and the server does not wait for another stop.
TEST_F(ServerProcessTest, ServiceModeStopDuringStartUpEndsTheServerOnceStarted) {
  ASSERT_EQ(run({"install"}).status, 0);
  constexpr uint32_t kCpuCountRequest = 0x4244C;
  // The held driver call stops start-up at a known point until the rule is released or cleared, so
  // the stop can be sent in the middle of it without relying on timing.
  add_faults(machine, {{{"fn", "KernelDriver"}, {"code", kCpuCountRequest}, {"hold", true}}});
  auto server = start({"-p", std::to_string(port)}, "", {"JOLVO_SIM_SERVICE=JolvoServer"});
  auto held = [&] {
    Outcome o = sim({"live", "faults", "status"});
    // A plain text search is enough here because the machine has only this one rule.
    return o.output.find("\"waiting\": 1") != std::string::npos;
  };
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!held() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(held()) << server->output() << server_log();
  server->signal(SIGTERM);
  // The stop must have been taken before the driver call is let go. Otherwise start-up might
  // finish first, and this would be an ordinary stop of a running server.
  ASSERT_TRUE(wait_for_log("Service control: 1"));
  ASSERT_EQ(sim({"live", "faults", "clear"}).status, 0);
  expect_orderly_end(*server);
  // Start-up ran through to listening although the stop was already pending.
  EXPECT_NE(server_log().find(listening()), std::string::npos);
}

// The stop came before the API server was there to stop: the server's end still closes its port
// before the process reports itself stopped.
TEST_F(ServerProcessTest, AStopDuringStartUpClosesTheApiPortWithTheServer) {
  ASSERT_EQ(run({"install"}).status, 0);
  constexpr uint32_t kCpuCountRequest = 0x4244C;
  // START_PENDING, STOP_PENDING, then STOPPED after the undo steps: held there.
  add_faults(machine, {{{"fn", "KernelDriver"}, {"code", kCpuCountRequest}, {"hold", true}},
                       {{"fn", "SetServiceStatus"}, {"nth", 3}, {"hold", true}}});
  auto server = start({"-p", std::to_string(port)}, "", {"JOLVO_SIM_SERVICE=JolvoServer"});
  // Gives the id of the rule that names fn and holds a call right now, or 0 when there is none or
  // the status cannot be parsed. The id is needed to release one rule and leave the other in
  // force.
  auto waiting_on = [&](const std::string& fn) -> int {
    Outcome o = sim({"live", "faults", "status"});
    sim::json rules = sim::json::parse(o.output, nullptr, false);
    if (!rules.is_array()) return 0;
    for (const auto& r : rules)
      if (r.value("rule", "").find(fn) != std::string::npos && r.value("waiting", 0) == 1) return r.value("id", 0);
    return 0;
  };
  auto wait_until_held = [&](const std::string& fn) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int id = 0;
    // The loop ends on the first id other than 0 or after 30 seconds, so 0 tells the caller that
    // the hold was never reached.
    while (!(id = waiting_on(fn)) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return id;
  };
  int start_hold = wait_until_held("KernelDriver");
  ASSERT_NE(start_hold, 0) << server->output() << server_log();
  server->signal(SIGTERM);
  ASSERT_TRUE(wait_for_log("Service control: 1"));
  // Releases this one rule only; clearing all faults would also drop the hold on the third status
  // report, which the check of the port depends on.
  ASSERT_EQ(sim({"live", "faults", "release", "id=" + std::to_string(start_hold)}).status, 0);
  ASSERT_NE(wait_until_held("SetServiceStatus"), 0) << server->output() << server_log();
  // The server did open its port, so finding it closed below means that it was closed again, not
  // that it was never opened.
  EXPECT_NE(server_log().find(listening()), std::string::npos);
  // The process is still alive, held just before it reports itself stopped, so the port was closed
  // by the server's own clean-up and not by the system at process exit.
  EXPECT_FALSE(accepts(port));
  ASSERT_EQ(sim({"live", "faults", "clear"}).status, 0);
  expect_orderly_end(*server);
}

TEST_F(ServerProcessTest, ServiceModeRollsBackWhenNotificationsCannotBeRegistered) {
  ASSERT_EQ(run({"install"}).status, 0);
  // The call is made to fail with error 8, and the same number must come back in the log line
  // below.
  add_faults(machine, {{{"fn", "RegisterDeviceNotificationW"}, {"error", 8}}});
  auto server = start({"-p", std::to_string(port)}, "", {"JOLVO_SIM_SERVICE=JolvoServer"});
  // A service process ends 0; the service manager holds the failure.
  EXPECT_EQ(server->wait(Deadline(60000)), 0) << server->output();
  std::string log = server_log();
  EXPECT_NE(log.find("Failed to register device interface notify: 8"), std::string::npos) << log;
  EXPECT_EQ(log.find("Server listening"), std::string::npos);
  EXPECT_EQ(server->output().find("open at exit"), std::string::npos) << server->output();
}

TEST_F(ServerProcessTest, PortsOutsideTheRangeAreRefusedBeforeTheServerIsBuilt) {
  // Text that is no number, both neighbours of the valid range 1 to 65535, and a value too large
  // for 32 bits, spread over service and console mode.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-p", "abc"}, {"-p", "0"}, {"-p", "65536"}, {"debug", "-p", "x1"}, {"debug", "-p", "99999999999"}}) {
    SCOPED_TRACE(args.back());
    Outcome o = run(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.output.find("Invalid port " + args.back()), std::string::npos) << o.output;
  }
  // Checked once after all five runs, which share one machine and therefore one log.
  EXPECT_EQ(server_log().find("Jolvo Server starting"), std::string::npos);
}

TEST_F(ServerProcessTest, InstallAndUninstallExitCodes) {
  // The odd capitals here and in UNINSTALL below are deliberate: the command words are matched
  // without regard to case.
  Outcome o = run({"Install"});
  EXPECT_EQ(o.status, 0);
  auto services = sim::read_machine_file(machine)["services"];
  ASSERT_TRUE(services.contains("JolvoServer"));
  // The path is stored in quotes because it may contain spaces, at which an unquoted service
  // command line could be split.
  EXPECT_EQ(services["JolvoServer"]["binary_path"].get<std::string>().front(), '"');
  EXPECT_EQ(services["JolvoServer"]["start_type"], 3);
  // Installed already: reported, still a success.
  o = run({"install"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(server_log().find("CreateService failed: 1073"), std::string::npos);

  o = run({"UNINSTALL"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.output.find("Service deleted successfully"), std::string::npos) << o.output;
  o = run({"uninstall"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.output.find("OpenService failed (1060)"), std::string::npos) << o.output;
  size_t installed = 0, uninstalled = 0;
  // Each search resumes one character after the last hit. Rereading the log every time is
  // harmless, as no server is running to add to it.
  for (size_t at = 0; (at = server_log().find("Jolvo service installed", at)) != std::string::npos; ++at) ++installed;
  for (size_t at = 0; (at = server_log().find("Jolvo service uninstalled", at)) != std::string::npos; ++at)
    ++uninstalled;
  // Two, because the repeated install and the repeated uninstall also log their success line.
  EXPECT_EQ(installed, 2u);
  EXPECT_EQ(uninstalled, 2u);

  // Any other failure is one: no success line, a non-zero exit.
  add_faults(machine, {{{"fn", "OpenSCManagerW"}, {"error", 5}}});
  o = run({"install"});
  EXPECT_EQ(o.status, 1);
  o = run({"uninstall"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.output.find("OpenSCManager failed (5)"), std::string::npos) << o.output;
  std::string log = server_log();
  EXPECT_NE(log.find("OpenSCManager failed: 5"), std::string::npos);
  // The search starts at the failure, since the log already holds four success lines from the runs
  // above. The check just before makes sure that this starting point exists.
  EXPECT_EQ(log.find("Jolvo service installed", log.find("OpenSCManager failed: 5")), std::string::npos);
  EXPECT_EQ(log.find("Jolvo service uninstalled", log.find("OpenSCManager failed: 5")), std::string::npos);

  // The fault on OpenSCManagerW is still in place, so asking for the version must work without the
  // service manager.
  o = run({"-V"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.output.find("1.2.6-185.ged154bd7.da120\n"), std::string::npos);

  // Not started by the service manager: the service cannot start, which is logged, and the
  // process ends as a service process does.
  o = run({"-p"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(server_log().find("StartServiceCtrlDispatcher failed: 1063"), std::string::npos);
  EXPECT_EQ(server_log().find("Jolvo Server starting"), std::string::npos);
}

}  // namespace

// The resource-change stream of a real server: a DG created through the API reaches an open
// stream, and a stop with streams still open ends them and completes promptly.
TEST_F(ServerProcessTest, StreamsSeeAGroupMadeThroughTheApiAndAStopEndsThem) {
  auto server = start_console();
  ASSERT_TRUE(wait_for_log(listening())) << server->output();
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto async_api = jvapi::JolvoAsyncAPI::NewStub(channel);
  auto api = jvapi::JolvoAPIPublic::NewStub(channel);

  // A context must outlive its reader: members are destroyed in reverse order, so the reader goes
  // first. Each Stream sits behind a pointer because gRPC keeps the context's address, which must
  // not change as the vector grows.
  struct Stream {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<jvapi::ResourceChangeInfo>> reader;
  };
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 8; ++i) {
    auto s = std::make_unique<Stream>();
    // All streams are opened before anything is created, so that the new group is a change they
    // can be told about.
    s->reader = async_api->ListenResourceChange(&s->context, jvapi::Void());
    streams.push_back(std::move(s));
  }

  grpc::ClientContext list_context;
  jvapi::NVMeDriveListPathReply paths;
  ASSERT_TRUE(api->NVMeDriveListPath(&list_context, {}, &paths).ok());
  // The RAID 5 group below is built from three drives.
  ASSERT_GE(paths.nvme_paths_size(), 3);
  jvapi::PhysicalDriveCreateRequest create_pds;
  for (int i = 0; i < 3; ++i) create_pds.add_nvme_devs(paths.nvme_paths(i));
  grpc::ClientContext pd_context;
  jvapi::PhysicalDriveCreateReply pds;
  // This call and DriveGroupCreate are guarded methods, so the user running the test has to count
  // as an administrator, or they end with status 7.
  ASSERT_TRUE(api->PhysicalDriveCreate(&pd_context, create_pds, &pds).ok());
  jvapi::DriveGroupCreateRequest create_dg;
  create_dg.set_mode(jvapi::DGM_RAID5);
  for (const auto& pd : pds.pds()) {
    // The call as a whole can succeed while a single drive fails, so each drive's own code is
    // checked before its id is used.
    ASSERT_EQ(pd.code(), 0) << pd.error_message();
    create_dg.add_pd_ids(pd.pd_id());
  }
  grpc::ClientContext dg_context;
  jvapi::DriveGroupCreateReply dg;
  grpc::Status created = api->DriveGroupCreate(&dg_context, create_dg, &dg);
  ASSERT_TRUE(created.ok()) << created.error_message();

  // Every stream hears of the new group within the push interval.
  for (auto& s : streams) {
    jvapi::ResourceChangeInfo info;
    bool saw_dg = false;
    // Read blocks until a message comes or the stream ends. Messages about other resources are
    // passed over, and a stream that ends early leaves saw_dg false.
    while (!saw_dg && s->reader->Read(&info))
      for (int type : info.types()) saw_dg |= type == jvapi::JOLVO_DG;
    EXPECT_TRUE(saw_dg);
  }

  auto asked = std::chrono::steady_clock::now();
  server->signal(SIGTERM);
  expect_orderly_end(*server);
  // Tighter than the 60 seconds that expect_orderly_end allows: the open streams must not hold up
  // the stop until some time-out ends them.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  for (auto& s : streams) {
    jvapi::ResourceChangeInfo info;
    // Messages still under way are read off first, since Finish gives the final status only once
    // nothing is left to read.
    while (s->reader->Read(&info)) {
    }
    // A stream cut off by the stop must end with an error, so that a client can tell it from a
    // normal end.
    EXPECT_FALSE(s->reader->Finish().ok());
  }
}
