/*
 * Runs the server as a separate process on a machine folder of its own and talks to it over
 * loopback gRPC. The constructor writes the folder and picks the port, start() spawns the process
 * and follows its log until it listens, and populate() then builds storage through a stub. stop()
 * and kill() end the process but leave folder and port, so start() can run again over the state
 * left behind. start() sets the log offset and wait_for_log() moves it on.
 */
#include "bench/server_rig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/save_rig.h"
#include "port/sim/nvme_identity.h"

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

int run_quiet(const std::string& program, const std::vector<std::string>& args, const std::string& machine,
              const std::string& input_file) {
  // posix_spawnp takes mutable char pointers, so the arguments are copied; the copies must stay
  // unchanged until the spawn.
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  std::string prog = program;
  argv.push_back(prog.data());
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_words;
  // An inherited JOLVO_MACHINE is dropped only when a new value replaces it, so the child never
  // sees two.
  for (char** e = environ; *e; ++e)
    if (machine.empty() || std::string_view(*e).rfind("JOLVO_MACHINE=", 0) != 0) env_words.emplace_back(*e);
  if (!machine.empty()) env_words.push_back("JOLVO_MACHINE=" + machine);
  // Pointers are taken only once env_words is complete, because its growth would move the strings
  // and leave them dangling.
  std::vector<char*> envp;
  for (auto& w : env_words) envp.push_back(w.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input_file.empty() ? "/dev/null" : input_file.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int ServerRig::free_port() {
  const char* range = std::getenv("JOLVO_BENCH_PORTS");
  int first = 0, last = 0;
  // An unset, malformed or reversed range falls back to a port picked by the test support.
  if (!range || std::sscanf(range, "%d-%d", &first, &last) != 2 || first <= 0 || last < first)
    return test_support::unused_port();
  static std::mutex mutex;
  static int next = 0;
  // The cursor is shared by the whole process, so rigs made one after another get different ports
  // while the range lasts.
  std::lock_guard lock(mutex);
  if (next < first || next > last) next = first;
  for (int tries = 0; tries <= last - first; ++tries) {
    int port = next;
    // With "7000-7002" the ports tried are 7000, 7001, 7002, then 7000 again.
    next = next == last ? first : next + 1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // A successful bind is the test; the socket is closed again so that the server can bind the
    // port itself.
    bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    if (free) return port;
  }
  // Zero means that no port in the range could be bound.
  return 0;
}

std::string ServerRig::server_bin() { return JOLVO_SERVER_BIN; }
std::string ServerRig::client_bin() { return JOLVOCTL_BIN; }

ServerRig::ServerRig(int drives) : drives_(drives) {
  static int count = 0;
  // The process id separates concurrent processes and the counter separates rigs within one; a
  // leftover folder of the same name is removed before writing.
  folder_ = (fs::temp_directory_path() /
             ("jolvo-bench-" + std::to_string(::getpid()) + "-" + std::to_string(count++)))
                .string();
  fs::remove_all(folder_);
  sim::MachineBuilder machine = drive_machine(drives);
  sim::add_install_files(machine);
  machine.write(folder_);
  port_ = free_port();
}

ServerRig::~ServerRig() {
  // The server has to be gone before its folder is removed, since it logs there.
  if (server_) stop(10000);
  std::error_code ec;
  // JOLVO_BENCH_KEEP=1 keeps every rig's machine for profiling its server by hand.
  if (!keep_ && !std::getenv("JOLVO_BENCH_KEEP")) fs::remove_all(folder_, ec);
}

bool ServerRig::start() {
  if (server_) return true;
  {
    std::error_code ec;
    // Taken before the launch, so that the listening line of an earlier start in the same log is
    // not mistaken for this one's. A log that does not exist yet counts from 0.
    log_offset_ = fs::file_size(folder_ + "/drives/C/Program Files/Tessaradisk/logs/jolvo_server.log", ec);
    if (ec) log_offset_ = 0;
  }
  // Simulated waits cost nothing: the figures are the server's own work.
  server_ = std::make_unique<test_support::Background>(server_bin(), std::vector<std::string>{"debug", "-p", port_arg()},
                                                       folder_, std::vector<std::string>{"JOLVO_SLEEP_SCALE=0"});
  if (!wait_for_log("Server listening on 127.0.0.1:" + port_arg(), 60000)) {
    // The output is copied before stop(), which discards the process object.
    error_ = "jolvo_server did not start listening: " + server_->output();
    stop(5000);
    return false;
  }
  return true;
}

bool ServerRig::wait_for_log(const std::string& text, int deadline_ms) {
  // The line goes to the log file; it is read from where the last start left it, every
  // millisecond, so that a start-up is timed to within about that.
  const std::string path = folder_ + "/drives/C/Program Files/Tessaradisk/logs/jolvo_server.log";
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  // Text is gathered across reads, so a line caught half written still matches once its rest
  // arrives.
  std::string seen;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      in.seekg(static_cast<std::streamoff>(log_offset_));
      std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      seen += chunk;
      // What was read is consumed, including anything after the match: a later wait finds only
      // newer lines.
      log_offset_ += chunk.size();
      if (seen.find(text) != std::string::npos) return true;
    }
    // A server that has exited ends the wait early instead of using up the deadline.
    if (server_->wait(test_support::Deadline(0))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::optional<int> ServerRig::stop(int deadline_ms) {
  if (!server_) return 0;
  // The cached channel goes with the process, so the next stub() opens a new one to the next
  // server.
  channel_.reset();
  server_->signal(SIGTERM);
  std::optional<int> status = server_->wait(test_support::Deadline(deadline_ms));
  // After a missed deadline the process is killed and waited for, but the returned status stays
  // empty so that the caller can tell. With no server running the result is 0.
  if (!status) {
    server_->signal(SIGKILL);
    server_->wait(test_support::Deadline(5000));
  }
  server_.reset();
  return status;
}

void ServerRig::kill() {
  if (!server_) return;
  channel_.reset();
  server_->signal(SIGKILL);
  server_->wait(test_support::Deadline(10000));
  server_.reset();
}

std::string ServerRig::nqn(int index) const {
  std::ifstream in(folder_ + "/machine.json");
  // Parsing without exceptions turns a missing or broken file into a discarded value, and so into
  // an empty name. With two controllers, index 2 also gives an empty name, which populate()
  // reports as too few controllers.
  nlohmann::json machine = nlohmann::json::parse(in, nullptr, false);
  if (machine.is_discarded() || static_cast<int>(machine["nvme"].size()) <= index) return {};
  return sim::nvme_nqn(machine["nvme"][index]);
}

std::unique_ptr<jvapi::JolvoAPIPublic::Stub> ServerRig::stub(bool own_channel) {
  const std::string target = "127.0.0.1:" + port_arg();
  if (own_channel) {
    grpc::ChannelArguments args;
    // Separate connections, not one shared subchannel.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return jvapi::JolvoAPIPublic::NewStub(
        grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
  }
  // Stubs without a channel of their own share this one, created on first use and kept until
  // stop() or kill().
  if (!channel_) channel_ = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  return jvapi::JolvoAPIPublic::NewStub(channel_);
}

namespace {

// A ClientContext serves a single call, so each call makes a new one; the deadline turns a hung
// server into an error status.
std::unique_ptr<grpc::ClientContext> context() {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  return c;
}

}  // namespace

bool ServerRig::populate(int pds, int dgs, int vds) {
  auto api = stub();
  jvapi::PhysicalDriveCreateRequest pd_req;
  for (int i = 0; i < pds; ++i) {
    std::string nqn_text = nqn(i);
    if (nqn_text.empty()) {
      error_ = "the machine has fewer controllers than PDs asked for";
      return false;
    }
    pd_req.add_nvme_devs(nqn_text);
  }
  jvapi::PhysicalDriveCreateReply pd_reply;
  grpc::Status s = api->PhysicalDriveCreate(context().get(), pd_req, &pd_reply);
  if (!s.ok()) {
    error_ = "PD create: " + s.error_message();
    return false;
  }
  // The call can succeed while single drives fail, so each drive's own code is checked too.
  for (auto& r : pd_reply.pds())
    if (r.code() != 0) {
      error_ = "PD create of " + r.reqname() + ": " + r.error_message();
      return false;
    }
  for (int g = 0; g < dgs; ++g) {
    jvapi::DriveGroupCreateRequest req;
    // Integer division gives every PD to exactly one group: 5 PDs in 2 groups become 0-1 and 2-4.
    // The ids are taken to run from 0, as on a machine without earlier PDs.
    for (int p = g * pds / dgs; p < (g + 1) * pds / dgs; ++p) req.add_pd_ids(static_cast<uint32_t>(p));
    req.set_mode(jvapi::DGM_RAID0);
    req.set_init_type(jvapi::DGIT_FORCE_CLEAN);
    jvapi::DriveGroupCreateReply reply;
    s = api->DriveGroupCreate(context().get(), req, &reply);
    if (!s.ok()) {
      error_ = "DG create: " + s.error_message();
      return false;
    }
  }
  for (int v = 0; v < vds; ++v) {
    jvapi::VirtualDriveCreateRequest req;
    // VDs go round the groups in turn: with 2 groups, VDs 0 to 4 land on 0, 1, 0, 1, 0.
    req.set_dg_id(v % dgs);
    req.set_size(32ull << 20);
    jvapi::VirtualDriveCreateReply reply;
    s = api->VirtualDriveCreate(context().get(), req, &reply);
    if (!s.ok()) {
      error_ = "VD create " + std::to_string(v) + ": " + s.error_message();
      return false;
    }
  }
  return true;
}

test_support::Outcome ServerRig::sim(const std::vector<std::string>& args) const {
  return test_support::run(JOLVO_SIM_BIN, args, folder_);
}

// Reads the whole log, earlier starts included, regardless of the offset that wait_for_log()
// keeps.
std::string ServerRig::server_log() const {
  std::ifstream in(folder_ + "/drives/C/Program Files/Tessaradisk/logs/jolvo_server.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace bench
