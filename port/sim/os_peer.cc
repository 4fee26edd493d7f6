// Peers of loopback connections on the simulated machine, answered from the Linux host: the
// connection's client end is found in /proc/net/tcp and tcp6 by both of its ends (addresses and
// ports; the server's own socket of it has them reversed), and its owner counts as
// an administrator when it is root or the owner of the machine folder (whoever set the machine up).
// Only an established row whose socket a live process holds (seen among /proc/<pid>/fd) names an
// owner: the kernel writes time-wait and orphaned rows with uid 0 and inode 0.
// Failures: sim::faults() with fn "GetLoopbackPeerOwner" (path: the peer text).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "port/os/peer.h"
#include "port/sim/faults.h"
#include "port/sim/machine.h"
#include "port/sim/peer_table.h"
#include "port/sim/proc_holders.h"
#include "port/sim/system_error.h"

namespace os {
namespace {

// One end of a TCP connection: the address as an IPv6 address (IPv4 mapped into ::ffff:0:0/96, so
// a dual-stack row compares with a plain IPv4 one) and the port.
struct Endpoint {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool loopback(const Endpoint& end) {
  static constexpr std::array<uint8_t, 16> kIpv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (end.address == kIpv6Loopback) return true;
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), end.address.begin()) && end.address[12] == 127;
}

std::optional<uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

bool parse_ipv4(const std::string& text, Endpoint& out) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;  // four decimal parts only
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), out.address.begin());
  std::memcpy(out.address.data() + 12, &a, 4);
  return true;
}

// A loopback end as the RPC library names it: "ipv4:127.0.0.1:PORT" or "ipv6:[::1]:PORT".
std::optional<Endpoint> parse_endpoint(std::string_view text) {
  Endpoint out;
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

// "0100007F:C350" (IPv4) or 32 hex digits and a port (IPv6), as /proc/net/tcp writes an end: the
// address in 32-bit words of host order (little-endian here), the port in hex.
std::optional<Endpoint> parse_proc_endpoint(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return std::nullopt;
  Endpoint out;
  size_t base = colon == 8 ? 12 : 0;
  if (colon == 8) std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), out.address.begin());
  for (size_t word = 0; word * 8 < colon; ++word) {
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data() + word * 8, text.data() + word * 8 + 8, value, 16);
    if (ec != std::errc() || end != text.data() + word * 8 + 8) return std::nullopt;
    for (size_t byte = 0; byte < 4; ++byte) out.address[base + word * 4 + byte] = (value >> (8 * byte)) & 0xFF;
  }
  unsigned port = 0;
  std::string_view port_text = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port, 16);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
  out.port = static_cast<uint16_t>(port);
  return out;
}

struct Socket {
  uint32_t uid;
  unsigned long inode;
};

constexpr std::string_view kEstablished = "01";

// The peer's own live socket of the connection between `peer` and `server`: the established row
// whose local end is the peer's and whose remote end is the server's. The server's accepted socket
// has the same ports with the ends reversed and must never be taken for it.
std::optional<Socket> find_socket(const std::string& table, const Endpoint& peer, const Endpoint& server) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    uint32_t uid = 0;
    unsigned long timeout = 0, inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (state != kEstablished || inode == 0) continue;
    auto local_end = parse_proc_endpoint(local), remote_end = parse_proc_endpoint(remote);
    if (!local_end || !remote_end || *local_end != peer || *remote_end != server) continue;
    return Socket{uid, inode};
  }
  return std::nullopt;
}

uint32_t process_of_socket(unsigned long inode) {
  return static_cast<uint32_t>(
      sim::process_holding([&](const struct stat& st) { return S_ISSOCK(st.st_mode) && st.st_ino == inode; }));
}

}  // namespace

bool GetLoopbackPeerOwner(std::string_view peer, std::string_view local, LoopbackPeerOwner* owner) {
  return sim::loopback_peer_owner(peer, local, {"/proc/net/tcp", "/proc/net/tcp6"}, owner);
}

}  // namespace os

namespace sim {

bool loopback_peer_owner(std::string_view peer, std::string_view local, const std::vector<std::string>& tables,
                         os::LoopbackPeerOwner* owner) {
  using namespace os;
  if (!owner) return sim::finish(ERROR_INVALID_PARAMETER);
  auto peer_end = parse_endpoint(peer);
  auto server_end = parse_endpoint(local);
  // A connection of an end with itself has no other side to tell apart.
  if (!peer_end || !server_end || *peer_end == *server_end) return sim::finish(ERROR_INVALID_PARAMETER);
  if (auto e = sim::injected("GetLoopbackPeerOwner", peer)) return sim::finish(*e);
  // An IPv4 client of a dual-stack listener shows in tcp6 too.
  std::optional<Socket> socket;
  for (const std::string& table : tables) {
    if ((socket = find_socket(table, *peer_end, *server_end))) break;
  }
  // A socket no process holds any more is nobody's, whatever uid its row shows.
  uint32_t process = socket ? process_of_socket(socket->inode) : 0;
  if (!process) return sim::finish(ERROR_NOT_FOUND);
  struct stat folder {};
  bool folder_owner = ::stat(sim::Machine::get().folder().c_str(), &folder) == 0 && folder.st_uid == socket->uid;
  owner->administrator = socket->uid == 0 || folder_owner;
  owner->process_id = process;
  return sim::finish(0);
}

}  // namespace sim
