#include "tests/support/background.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

extern char** environ;

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Background::Background(const std::string& program, const std::vector<std::string>& args, const std::string& machine,
                       const std::vector<std::string>& env) {
  // Everything the child needs is made before fork: only async-signal-safe calls after it.
  std::vector<std::string> strings;
  auto replaced = [&](const std::string& entry) {
    std::string name = entry.substr(0, entry.find('=') + 1);
    if (!machine.empty() && name == "JOLVO_MACHINE=") return true;
    for (const std::string& e : env)
      if (e.rfind(name, 0) == 0) return true;
    return false;
  };
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!replaced(entry)) strings.push_back(entry);
  }
  if (!machine.empty()) strings.push_back("JOLVO_MACHINE=" + machine);
  strings.insert(strings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  reader_ = std::thread([this, fd = out[0]] { read_output(fd); });
}

Background::~Background() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(Deadline(10000));
  }
  if (input_ >= 0) ::close(input_);
  if (reader_.joinable()) reader_.join();
}

void Background::read_output(int fd) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    output_.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

bool Background::wait_for_line(const std::string& text, Deadline deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return output_.find(text) != std::string::npos || closed_; }) &&
         output_.find(text) != std::string::npos;
}

bool Background::send_line(const std::string& line) {
  std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(input_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Background::close_input() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void Background::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> Background::wait(Deadline deadline) {
  if (status_) return status_;
  auto end = Clock::now() + deadline;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The output is complete once the pipe has closed (children of the program may keep it open).
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, end + std::chrono::seconds(1), [&] { return closed_; });
  return status_;
}

std::string Background::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

bool wait_for_port(int port, Deadline deadline) {
  auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

pid_t hold_in_child(const std::function<bool()>& take) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    char c = take() ? 1 : 0;
    (void)!::write(ready[1], &c, 1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  bool held = pid > 0 && ::read(ready[0], &c, 1) == 1 && c == 1;
  ::close(ready[0]);
  if (pid > 0 && !held) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return held ? pid : -1;
}

namespace {

// Why `folder` may not hold the picks (empty when it may), with `fd` then open on it: it must be
// this user's own folder, not a link, that others cannot write to, or they could hold or withhold
// every port.
std::string open_private_folder(const std::string& folder, int* fd) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::string("cannot make it: ") + std::strerror(errno);
  *fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (*fd < 0) return errno == ELOOP || errno == ENOTDIR ? "not a folder" : std::string("cannot open it: ") + std::strerror(errno);
  struct stat st {};
  std::string why;
  if (::fstat(*fd, &st) != 0) why = std::string("cannot see it: ") + std::strerror(errno);
  else if (st.st_uid != ::geteuid()) why = "owned by uid " + std::to_string(st.st_uid);
  else if ((st.st_mode & 022) != 0) why = "others may write to it";
  if (!why.empty()) {
    ::close(*fd);
    *fd = -1;
  }
  return why;
}

struct PortsFolder {
  std::string path, error;
  int fd = -1;  // open on the folder when there is no error; the caller closes it
};

PortsFolder choose_ports_folder() {
  PortsFolder f;
  // A folder named by hand is taken or refused as it is.
  if (const char* named = std::getenv("JOLVO_TEST_PORTS"); named && *named) {
    f.path = named;
    std::string why = open_private_folder(f.path, &f.fd);
    if (!why.empty()) f.error = "the test ports' folder " + f.path + " is in the way: " + why;
    return f;
  }
  // Shared by every checkout's tests of this user; when another user has made that name first,
  // the build's own folder keeps this build's picks apart.
  f.path = "/tmp/jolvo-test-ports." + std::to_string(::geteuid());
  std::string why = open_private_folder(f.path, &f.fd);
  if (why.empty()) return f;
  std::string first = f.path + " (" + why + ")";
  f.path = JOLVO_TEST_PORTS_FALLBACK;
  std::string again = open_private_folder(f.path, &f.fd);
  if (!again.empty()) {
    f.error = "the test ports' folders are in the way: " + first + ", " + f.path + " (" + again + ")";
  } else {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) std::fprintf(stderr, "test ports: %s is in the way, picking in %s\n", first.c_str(), f.path.c_str());
  }
  return f;
}

}  // namespace

std::string ports_folder() {
  PortsFolder f = choose_ports_folder();
  if (!f.error.empty()) throw std::runtime_error(f.error);
  ::close(f.fd);
  return f.path;
}

int unused_port_between(int low, int high) {
  // A port's lock file is locked for as long as the process that took it lives, so no other
  // test's pick takes it while its server is still to bind it.
  PortsFolder folder = choose_ports_folder();
  if (!folder.error.empty()) throw std::runtime_error(folder.error);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{folder.fd};
  if (low < 1 || high > 65536 || low >= high) return 0;
  std::random_device seed;
  const int count = high - low;
  const int first = static_cast<int>(seed() % static_cast<unsigned>(count));
  for (int i = 0; i < count; ++i) {
    const int port = low + (first + i) % count;
    const std::string name = std::to_string(port);
    int lock = ::openat(folder.fd, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) continue;
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock);
      continue;
    }
    // Bound as the server binds it, so a port left in TIME_WAIT by an earlier server still counts.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    if (!free) {
      ::close(lock);
      continue;
    }
    return port;  // the lock's descriptor stays open until the process ends
  }
  return 0;
}

int unused_port() {
  // Below the range the kernel hands out for a bind to port 0 and for a connection's own end: a
  // test's server on port 0, a client's connection or a connect to a free port of that range that
  // is given that very port cannot take it.
  int ephemeral_low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> ephemeral_low;
  const int low = std::max(1024, ephemeral_low - 12000);
  return unused_port_between(low, ephemeral_low);
}

Outcome run(const std::string& program, const std::vector<std::string>& args, const std::string& machine,
            const std::vector<std::string>& env, Deadline deadline) {
  Background p(program, args, machine, env);
  p.close_input();
  Outcome o;
  auto st = p.wait(deadline);
  o.status = st ? *st : -1;
  o.output = p.output();
  return o;
}

}  // namespace test_support
