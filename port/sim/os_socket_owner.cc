// The owner of one TCP socket, answered from the Linux host: one sock_diag request for exactly that
// socket's two ends, which the kernel answers from its own lookup of the connection (the
// descriptors of the host's processes and the rest of its table are never read). A socket no
// descriptor holds any more has no inode in the answer, and names no owner.
#include "port/os/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "port/os/types.h"
#include "port/sim/system_error.h"

namespace os {
namespace {

// Closes the netlink socket on every way out.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::atomic<uint32_t> g_sequence{1};

}  // namespace

bool GetTcpSocketOwner(const TcpEndpoint& own, const TcpEndpoint& other, TcpSocketOwner* owner, uint32_t timeout_ms) {
  if (!owner) return sim::finish(ERROR_INVALID_PARAMETER);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // no dump: the one socket of these two ends
  message.header.nlmsg_seq = g_sequence.fetch_add(1);
  inet_diag_req_v2& r = message.request;
  // An IPv4 connection is found by its IPv4 ends, whether its socket is IPv4 or dual-stack.
  const bool ipv4 = own.is_ipv4() && other.is_ipv4();
  r.sdiag_family = ipv4 ? AF_INET : AF_INET6;
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = ~0u;
  r.id.idiag_cookie[0] = r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  r.id.idiag_sport = htons(own.port);
  r.id.idiag_dport = htons(other.port);
  const size_t from = ipv4 ? 12 : 0;
  std::memcpy(r.id.idiag_src, own.address.data() + from, 16 - from);
  std::memcpy(r.id.idiag_dst, other.address.data() + from, 16 - from);

  Descriptor nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0)
    return sim::finish(errno == EMFILE || errno == ENFILE ? ERROR_TOO_MANY_OPEN_FILES : ERROR_NOT_SUPPORTED);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message))
    return sim::finish(ERROR_NOT_SUPPORTED);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  alignas(nlmsghdr) char reply[8192];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return sim::finish(ERROR_TIMEOUT);
    timeval wait{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    ::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_nl from_addr{};
    socklen_t from_len = sizeof from_addr;
    ssize_t n = ::recvfrom(nl.fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from_addr), &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sim::finish(errno == EAGAIN || errno == EWOULDBLOCK ? ERROR_TIMEOUT : ERROR_NOT_SUPPORTED);
    }
    if (from_addr.nl_pid != 0) continue;  // only the kernel answers
    auto remaining = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
      if (h->nlmsg_seq != message.header.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) return sim::finish(ERROR_NOT_FOUND);  // no such socket
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (d->id.idiag_sport != r.id.idiag_sport || d->id.idiag_dport != r.id.idiag_dport) continue;
      // Time-wait, closing and listening sockets are found too; an orphaned one has no inode.
      if (d->idiag_state != TCP_ESTABLISHED || d->idiag_inode == 0) return sim::finish(ERROR_NOT_FOUND);
      owner->user_id = d->idiag_uid;
      owner->inode = d->idiag_inode;
      return sim::finish(0);
    }
  }
}

}  // namespace os
