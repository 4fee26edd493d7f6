#include "jolvoserver/host/connection_gate.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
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
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "jolvoserver/platform/log.h"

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

// The user of the process at the other end of an accepted loopback connection, asked of the
// kernel for that one socket; -1 unless it is a live connection (a closed or orphaned end names
// no user).
long peer_uid(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || local.ss_family != peer.ss_family)
    return -1;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  inet_diag_req_v2& r = message.request;
  r.sdiag_family = static_cast<uint8_t>(local.ss_family);
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = ~0u;
  r.id.idiag_cookie[0] = r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The peer's own socket: its source is the peer's end, its destination ours.
  if (local.ss_family == AF_INET) {
    auto& p = reinterpret_cast<sockaddr_in&>(peer);
    auto& l = reinterpret_cast<sockaddr_in&>(local);
    r.id.idiag_sport = p.sin_port;
    r.id.idiag_dport = l.sin_port;
    std::memcpy(r.id.idiag_src, &p.sin_addr, 4);
    std::memcpy(r.id.idiag_dst, &l.sin_addr, 4);
  } else if (local.ss_family == AF_INET6) {
    auto& p = reinterpret_cast<sockaddr_in6&>(peer);
    auto& l = reinterpret_cast<sockaddr_in6&>(local);
    r.id.idiag_sport = p.sin6_port;
    r.id.idiag_dport = l.sin6_port;
    std::memcpy(r.id.idiag_src, &p.sin6_addr, 16);
    std::memcpy(r.id.idiag_dst, &l.sin6_addr, 16);
  } else {
    return -1;
  }
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return -1;
  timeval wait{1, 0};
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  long uid = -1;
  alignas(nlmsghdr) char reply[8192];
  if (::send(nl, &message, sizeof message, 0) == static_cast<ssize_t>(sizeof message)) {
    ssize_t n = ::recv(nl, reply, sizeof reply, 0);
    auto* h = reinterpret_cast<nlmsghdr*>(reply);
    if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      if (d->idiag_state == TCP_ESTABLISHED && d->idiag_inode != 0) uid = d->idiag_uid;
    }
  }
  ::close(nl);
  return uid;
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
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (!parse_address(address, &addr, &len)) return false;
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  // Never SO_REUSEPORT: a port another server listens on must stay refused.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Inherited by every accepted connection: small replies must not wait for a delayed ack.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 128) != 0 ||
      ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(fd);
    return false;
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
  std::erase_if(handed_, [](const Handed& h) {
    char link[64];
    const std::string path = "/proc/self/fd/" + std::to_string(h.fd);
    ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n < 0) return true;
    link[n] = '\0';
    return std::string_view(link) != "socket:[" + std::to_string(h.inode) + "]";
  });
}

void ConnectionGate::run() {
  auto last_warning = std::chrono::steady_clock::time_point{};
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    // At most a batch per wake, so that a stop is never kept waiting by a flood.
    for (int i = 0; i < 64; ++i) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        accept_one(fd);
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
  }
}

void ConnectionGate::accept_one(int fd) {
  struct stat st {};
  long uid = peer_uid(fd);
  // Root and the server's own user are the administrators; everyone else shares the bounds.
  bool trusted = uid == 0 || (uid >= 0 && static_cast<uid_t>(uid) == ::geteuid());
  size_t limit = descriptor_limit(), used = open_descriptors();
  size_t free = limit > used ? limit - used : 0;
  bool admit = ::fstat(fd, &st) == 0 && free > limits_.reserve * (trusted ? 1 : 2);
  if (admit) {
    prune();
    size_t same = std::count_if(handed_.begin(), handed_.end(), [&](const Handed& h) { return h.uid == uid; });
    admit = handed_.size() < limits_.total && (trusted || same < limits_.per_peer);
  }
  if (!admit) {
    ::close(fd);
    return;
  }
  handed_.push_back({fd, static_cast<unsigned long>(st.st_ino), uid});
  grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
  p.listener_fd = listen_fd_;
  p.fd = fd;
  acceptor_->HandleNewConnection(&p);
}
