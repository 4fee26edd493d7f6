// Peers of loopback connections on the simulated machine, answered from the Linux host: the
// connection's client end is the socket whose own end is the peer's and whose other end the
// server's (the server's accepted socket has them reversed), asked of the kernel for that one
// socket (os::GetTcpSocketOwner). Its owner counts as an administrator when it is root, or the
// server's own user where that user owns the machine folder: never another user because the folder
// is theirs. Only a live, established socket names an owner.
// Failures: sim::faults() with fn "GetLoopbackPeerOwner" (path: the peer text).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "port/os/peer.h"
#include "port/os/socket_owner.h"
#include "port/sim/faults.h"
#include "port/sim/machine.h"
#include "port/sim/peer_owner.h"
#include "port/sim/proc_holders.h"
#include "port/sim/system_error.h"

namespace os {
namespace {

bool loopback(const TcpEndpoint& end) {
  static constexpr std::array<uint8_t, 16> kIpv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (end.address == kIpv6Loopback) return true;
  return end.is_ipv4() && end.address[12] == 127;
}

std::optional<uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

bool parse_ipv4(const std::string& text, TcpEndpoint& out) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;  // four decimal parts only
  out.set_ipv4(&a);
  return true;
}

// A loopback end as the RPC library names it: "ipv4:127.0.0.1:PORT" or "ipv6:[::1]:PORT".
std::optional<TcpEndpoint> parse_endpoint(std::string_view text) {
  TcpEndpoint out;
  if (text.starts_with("ipv4:")) {
    std::string_view rest = text.substr(5);
    size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || !parse_ipv4(std::string(rest.substr(0, colon)), out)) return std::nullopt;
    auto port = parse_port(rest.substr(colon + 1));
    if (!port || !loopback(out)) return std::nullopt;
    out.port = *port;
    return out;
  }
  if (text.starts_with("ipv6:")) {
    std::string rest(text.substr(5));
    // The library may write the brackets escaped.
    for (auto [from, to] : {std::pair{"%5B", "["}, std::pair{"%5D", "]"}, std::pair{"%5b", "["}, std::pair{"%5d", "]"}}) {
      for (size_t at; (at = rest.find(from)) != std::string::npos;) rest.replace(at, 3, to);
    }
    if (rest.empty() || rest[0] != '[') return std::nullopt;
    size_t close = rest.find("]:");
    if (close == std::string::npos) return std::nullopt;
    std::string address = rest.substr(1, close - 1);
    in6_addr a{};
    if (address.find('%') != std::string::npos || ::inet_pton(AF_INET6, address.c_str(), &a) != 1)
      return std::nullopt;
    std::memcpy(out.address.data(), &a, 16);
    auto port = parse_port(std::string_view(rest).substr(close + 2));
    if (!port || !loopback(out)) return std::nullopt;
    out.port = *port;
    return out;
  }
  return std::nullopt;
}

// A refused caller's process, for the log line that names it: looked for among its user's
// processes only, one caller at a time, each walk bounded, and all of them together to a tenth of
// the time, so that another user's refused calls cannot keep the server walking its processes.
uint32_t process_of_refused(uid_t user, uint64_t inode) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::microseconds kWalk{10000}, kSaved{100000};
  static std::mutex walking;
  static std::chrono::microseconds credit = kSaved;  // walk time at hand; both guarded by `walking`
  static Clock::time_point last = Clock::now();
  std::unique_lock lock(walking, std::try_to_lock);
  if (!lock.owns_lock()) return 0;
  auto begin = Clock::now();
  credit = std::min(kSaved, credit + std::chrono::duration_cast<std::chrono::microseconds>(begin - last) / 10);
  last = begin;
  if (credit.count() <= 0) return 0;
  pid_t pid = sim::process_holding_socket(user, inode, std::min(kWalk, credit));
  credit -= std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin);
  return static_cast<uint32_t>(pid);
}

}  // namespace

bool GetLoopbackPeerOwner(std::string_view peer, std::string_view local, LoopbackPeerOwner* owner) {
  return sim::loopback_peer_owner(peer, local, ::geteuid(), owner);
}

}  // namespace os

namespace sim {

bool loopback_peer_owner(std::string_view peer, std::string_view local, uid_t server_user,
                         os::LoopbackPeerOwner* owner) {
  using namespace os;
  if (!owner) return sim::finish(ERROR_INVALID_PARAMETER);
  auto peer_end = parse_endpoint(peer);
  auto server_end = parse_endpoint(local);
  // A connection of an end with itself has no other side to tell apart.
  if (!peer_end || !server_end || *peer_end == *server_end) return sim::finish(ERROR_INVALID_PARAMETER);
  if (auto e = sim::injected("GetLoopbackPeerOwner", peer)) return sim::finish(*e);
  TcpSocketOwner socket;
  if (!GetTcpSocketOwner(*peer_end, *server_end, &socket)) return false;
  bool own_machine = false;
  if (socket.user_id == server_user) {
    struct stat folder {};
    own_machine = ::stat(sim::Machine::get().folder().c_str(), &folder) == 0 && folder.st_uid == server_user;
  }
  owner->administrator = socket.user_id == 0 || own_machine;
  owner->user_id = socket.user_id;
  // The process only names a refused caller in the log.
  owner->process_id = owner->administrator ? 0 : process_of_refused(socket.user_id, socket.inode);
  return sim::finish(0);
}

}  // namespace sim
