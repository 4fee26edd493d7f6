/*
 * Lets other processes send requests to a running machine through a Unix socket in its folder, and
 * holds the client side as well. start() binds the socket and launches a thread in serve(), which
 * takes one connection at a time and answers each JSON line with one JSON line; answer() hands the
 * request to the named module. stop() wakes that thread through a pipe, joins it and removes the
 * socket. control_request() is the client and checks who is answering before it sends. load() must
 * run before start(), which takes the socket's path from machine_.
 */
#include "port/sim/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "port/sim/machine.h"

namespace sim {
namespace {

bool make_address(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // The path must fit with its terminating NUL: with the 108 bytes Linux has here, 107 characters
  // are the longest accepted.
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

int connect_to(const std::string& path) {
  sockaddr_un addr;
  if (!make_address(path, &addr)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // A peer that has closed gives an error here; without MSG_NOSIGNAL it would raise SIGPIPE,
    // which ends the process by default. A stream socket may also take only part of the text,
    // hence the loop.
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads up to a newline; false at end of stream or after 1 MiB without one.
bool read_line(int fd, std::string* line) {
  line->clear();
  char c;
  while (true) {
    // One byte at a time, so nothing after the newline is consumed and the next call begins at the
    // next request. A receive timeout set on the socket also ends here, as false.
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line->push_back(c);
    if (line->size() > (1u << 20)) return false;
  }
}

class ControlModule : public Module {
 public:
  const char* name() const override { return "control"; }
  void load(Machine& machine, const json&) override { machine_ = &machine; }
  ~ControlModule() override { stop(); }
  void shutdown() override { stop(); }

  bool start() {
    std::lock_guard lock(mutex_);
    if (running_) return true;
    path_ = machine_->path("control.sock");
    sockaddr_un addr;
    if (!make_address(path_, &addr)) return false;
    ::unlink(path_.c_str());  // stale socket of a process that ended: we hold the server lock
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The owner's alone before anyone can connect (listen), whatever the umask made of it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path_.c_str(), 0600) != 0 ||
        ::listen(fd, 8) != 0) {
      ::close(fd);
      return false;
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      ::close(fd);
      ::unlink(path_.c_str());
      return false;
    }
    // Descriptors are stored before the thread starts, because serve() reads them without the
    // mutex.
    listen_fd_ = fd;
    running_ = true;
    thread_ = std::thread([this] { serve(); });
    return true;
  }

  bool running() {
    std::lock_guard lock(mutex_);
    return running_;
  }

 private:
  // The mutex is held during the join, so code on the serving thread must not take it. A client
  // being served delays the join; one that goes silent is dropped by its 5-second receive timeout.
  // A second call, such as the destructor's after shutdown(), finds running_ false and does
  // nothing.
  void stop() {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::unlink(path_.c_str());
    running_ = false;
  }

  void serve() {
    while (true) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the listener, so a stop wins over clients still waiting to be accepted.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // One client at a time: requests are short and jolvo-sim sends one per connection.
      timeval tv{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string line;
      // A connection may carry several requests. It ends when the client closes, stays silent too
      // long, sends an overlong line or cannot be written to.
      while (read_line(client, &line)) {
        if (!send_all(client, answer(line).dump() + "\n")) break;
      }
      ::close(client);
    }
  }

  // Exceptions derived from std::exception, bad JSON included, become an "ok": false reply, so a
  // bad request does not end the serving thread.
  json answer(const std::string& line) {
    try {
      json request = json::parse(line);
      if (!request.is_object() || !request.contains("module") || !request.contains("verb"))
        throw std::invalid_argument("a request names a module and a verb");
      std::string module = request["module"].get<std::string>();
      std::string verb = request["verb"].get<std::string>();
      Module* m = machine_->find_module(module);
      if (!m || m == this) throw std::invalid_argument("no module " + module);
      // Modules see the request without its routing keys: {"module": "x", "verb": "state", "bay":
      // 2} arrives as {"bay": 2}.
      json args = request;
      args.erase("module");
      args.erase("verb");
      if (verb == "help") {
        try {
          return {{"ok", true}, {"result", m->control(verb, args)}};
        } catch (const std::invalid_argument&) {
          return {{"ok", true}, {"result", json::array({std::string("module ") + module + " lists no verbs here"})}};
        }
      }
      return {{"ok", true}, {"result", m->control(verb, args)}};
    } catch (const std::exception& e) {
      return {{"ok", false}, {"error", e.what()}};
    }
  }

  Machine* machine_ = nullptr;
  std::mutex mutex_;
  bool running_ = false;
  std::string path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Module> make_control_module() { return std::make_unique<ControlModule>(); }

bool start_control_channel(Machine& machine) { return machine.module<ControlModule>().start(); }

bool control_serving() { return Machine::get().module<ControlModule>().running(); }

json control_request(const std::string& folder, const json& request) {
  // Only the folder owner's own server answers for the machine: a link or another socket there
  // (another user's, pointing at a machine root serves) would send this process's change elsewhere.
  const std::string path = folder + "/control.sock";
  struct stat at {};
  // lstat looks at the link itself rather than its target. A path that does not exist passes here
  // and fails in connect_to().
  if (::lstat(path.c_str(), &at) == 0 && !S_ISSOCK(at.st_mode))
    throw std::runtime_error("refusing the control channel " + path + ": it is not a socket" +
                             (S_ISLNK(at.st_mode) ? " (a link)" : ""));
  const uid_t owner = judge_folder_trust(folder).owner;
  int fd = connect_to(path);
  if (fd < 0) throw std::runtime_error("no running process serves the machine in " + folder);
  ucred peer{};
  socklen_t size = sizeof peer;
  // Asks the kernel which user is behind the connected socket, whatever the path showed earlier.
  // It has to precede send_all(), so that the request does not reach another user's process.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != owner) {
    const std::string who = size == sizeof peer ? "uid " + std::to_string(peer.uid) : "an unknown process";
    ::close(fd);
    throw std::runtime_error("refusing the control channel " + path + ": it is answered by " + who +
                             ", not by the machine's owner (uid " + std::to_string(owner) + ")");
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string line;
  bool ok = send_all(fd, request.dump() + "\n") && read_line(fd, &line);
  ::close(fd);
  if (!ok) throw std::runtime_error("the machine's control channel did not answer");
  // A refusal by the module comes back as a normal reply with "ok": false, so callers must look at
  // "ok"; only channel failures and an unparsable reply throw.
  return json::parse(line);
}

}  // namespace sim
