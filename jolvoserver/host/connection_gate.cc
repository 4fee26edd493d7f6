#include "jolvoserver/host/connection_gate.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "jolvoserver/platform/log.h"
#include "port/os/socket_owner.h"

namespace {

size_t env_number(const char* name, size_t fallback, long least = 1) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return end && *end == '\0' && n >= least ? static_cast<size_t>(n) : fallback;
}

size_t open_descriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

size_t descriptor_limit() {
  rlimit r{};
  return ::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY ? static_cast<size_t>(r.rlim_cur)
                                                                            : 1u << 20;
}

// An end of a connection as the socket calls give it, IPv4 mapped into IPv6.
bool endpoint_of(const sockaddr_storage& address, os::TcpEndpoint* out) {
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    out->set_ipv4(&a.sin_addr);
    out->port = ntohs(a.sin_port);
    return true;
  }
  if (address.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(out->address.data(), &a.sin6_addr, 16);
    out->port = ntohs(a.sin6_port);
    return true;
  }
  return false;
}

// The user of the process at the other end of an accepted loopback connection, asked of the
// system for that one socket; -1 unless it is a live connection (a closed or orphaned end names
// no user).
long peer_uid(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  os::TcpEndpoint own, other;
  os::TcpSocketOwner owner;
  // The peer's own socket: its own end is the peer's, its other end ours. The kernel answers at
  // once; the bound only keeps a stuck answer from holding every connection behind it.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || !endpoint_of(peer, &own) ||
      !endpoint_of(local, &other) || !os::GetTcpSocketOwner(own, other, &owner, 100))
    return -1;
  return owner.user_id;
}

bool parse_address(const std::string& address, sockaddr_storage* out, socklen_t* len) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = address.substr(0, colon), port_text = address.substr(colon + 1);
  char* end = nullptr;
  long port = std::strtol(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) return false;
  *out = {};
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* a = reinterpret_cast<sockaddr_in6*>(out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    *len = sizeof *a;
    return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a->sin6_addr) == 1;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(out);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  *len = sizeof *a;
  return ::inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
}

}  // namespace

ConnectionLimits ConnectionLimits::from_environment() {
  ConnectionLimits l;
  l.total = env_number("JOLVO_MAX_CONNECTIONS", l.total);
  l.per_peer = env_number("JOLVO_MAX_PEER_CONNECTIONS", l.per_peer);
  l.reserve = env_number("JOLVO_FD_RESERVE", l.reserve, 0);
  l.idle_ms = static_cast<int>(std::min<size_t>(env_number("JOLVO_CONNECTION_IDLE_MS", l.idle_ms), 1u << 30));
  return l;
}

void raise_descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

bool ConnectionGate::listen(const std::string& address, const ConnectionLimits& limits) {
  limits_ = limits;
  // Why the address cannot be served, where the user who started the server looks: its terminal
  // and the log.
  auto fail = [&](const std::string& why) {
    jolvo_log()->error("Failed to listen on {}: {}", address, why);
    std::fprintf(stderr, "Failed to listen on %s: %s\n", address.c_str(), why.c_str());
    std::fflush(stderr);
    return false;
  };
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (!parse_address(address, &addr, &len)) return fail("not a numeric address and port");
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  int one = 1;
  // Never SO_REUSEPORT: a port another server listens on must stay refused.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Inherited by every accepted connection: small replies must not wait for a delayed ack.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // As deep a queue as the host allows (the kernel caps it at net.core.somaxconn): another user's
  // churn of connects must not leave a full queue that drops root's.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, kBacklog) != 0 ||
      ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return fail(why);
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                            : reinterpret_cast<sockaddr_in&>(bound).sin_port);
  listen_fd_ = fd;
  spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return true;
}

void ConnectionGate::start(std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor) {
  acceptor_ = std::move(acceptor);
  thread_ = std::thread([this] { run(); });
}

void ConnectionGate::stop() {
  if (thread_.joinable()) {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
  }
  for (int* fd : {&listen_fd_, &wake_[0], &wake_[1], &spare_fd_})
    if (*fd >= 0) ::close(std::exchange(*fd, -1));
}

ConnectionGate::~ConnectionGate() { stop(); }

// A connection the library has closed left its descriptor, or another file now has its number.
// Looked up by name, not through the descriptor: the number is the library's now, and another
// thread may be closing or reusing it.
void ConnectionGate::prune() {
  pruned_ = std::chrono::steady_clock::now();
  std::erase_if(handed_, [](const Handed& h) {
    char link[64];
    const std::string path = "/proc/self/fd/" + std::to_string(h.fd);
    ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n < 0) return true;
    link[n] = '\0';
    return std::string_view(link) != "socket:[" + std::to_string(h.inode) + "]";
  });
}

size_t ConnectionGate::handed_to(long uid) const {
  return std::count_if(handed_.begin(), handed_.end(), [&](const Handed& h) { return h.uid == uid; });
}

void ConnectionGate::run() {
  auto last_warning = std::chrono::steady_clock::time_point{};
  std::vector<int> taken;
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    // Counted once a batch; the gate's own connections are counted as it hands them on.
    used_ = open_descriptors();
    limit_ = descriptor_limit();
    // The queue is emptied before any connection is looked at, so that it has room for the next
    // ones, but never into the descriptors kept for the server's files. At most a batch per wake,
    // so that a stop is never kept waiting by a flood.
    size_t room = limit_ > used_ + limits_.reserve ? (limit_ - used_ - limits_.reserve) / 2 : 0;
    taken.clear();
    while (taken.size() < std::clamp<size_t>(room, 1, kBatch)) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        taken.push_back(fd);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: the waiting connection is taken with the spare one and dropped, so
        // the listener does not spin on it, and serves again once descriptors are free.
        if (spare_fd_ >= 0) ::close(std::exchange(spare_fd_, -1));
        int dropped = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (dropped >= 0) ::close(dropped);
        spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        auto now = std::chrono::steady_clock::now();
        if (now - last_warning > std::chrono::seconds(10)) {
          last_warning = now;
          jolvo_log()->warn("Out of descriptors: a connection to the API was dropped");
        }
        if (spare_fd_ < 0) ::poll(nullptr, 0, 50);
      }
      break;  // EAGAIN: nothing more waits
    }
    for (int fd : taken) {
      // A failure with one connection drops that one; the gate goes on serving the others.
      try {
        accept_one(fd);
      } catch (const std::exception& e) {
        jolvo_log()->error("A connection to the API was dropped: {}", e.what());
        if (handed_.empty() || handed_.back().fd != fd) ::close(fd);
      }
    }
  }
}

void ConnectionGate::accept_one(int fd) {
  long uid = peer_uid(fd);
  // Root and the server's own user are the administrators; everyone else shares the bounds.
  bool trusted = uid == 0 || (uid >= 0 && static_cast<uid_t>(uid) == ::geteuid());
  // The cheapest refusal first: another user beyond its share is closed before anything else is
  // looked at. Its count is made exact again now and then, not for each of its connections.
  auto now = std::chrono::steady_clock::now();
  size_t mine = trusted ? 0 : handed_to(uid);
  if (!trusted && mine >= limits_.per_peer) {
    if (now - pruned_ < kPruneInterval) {
      ::close(fd);
      return;
    }
    prune();
    mine = handed_to(uid);
  }
  // Free descriptors once this one is handed on; those of the batch still waiting are not
  // counted, as most of them are closed here.
  size_t free = limit_ > used_ + 1 ? limit_ - used_ - 1 : 0;
  bool admit = free > limits_.reserve * (trusted ? 1 : 2);
  if (admit && (handed_.size() >= limits_.total || (!trusted && mine >= limits_.per_peer))) {
    if (now - pruned_ >= kPruneInterval || trusted) prune();
    admit = handed_.size() < limits_.total && (trusted || handed_to(uid) < limits_.per_peer);
  }
  struct stat st {};
  if (!admit || ::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  ++used_;
  handed_.push_back({fd, static_cast<unsigned long>(st.st_ino), uid});
  grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
  p.listener_fd = listen_fd_;
  p.fd = fd;
  acceptor_->HandleNewConnection(&p);
}
