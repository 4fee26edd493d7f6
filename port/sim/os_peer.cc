// Peers of loopback connections on the simulated machine, answered from the Linux host: the
// connection's client end is found in /proc/net/tcp and tcp6 by its ports, and its owner counts as
// an administrator when it is root or the owner of the machine folder (whoever set the machine up).
// The owning process is looked for among /proc/<pid>/fd; 0 when it cannot be seen.
// Failures: sim::faults() with fn "GetLoopbackPeerOwner" (path: the peer text).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "port/sim/system_error.h"

namespace os {
namespace {

struct PeerAddress {
  bool ipv6 = false;
  uint16_t port = 0;
};

std::optional<uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

bool ipv4_loopback(std::string_view address) {
  // 127.0.0.0/8, written as four decimal parts.
  int parts = 0;
  size_t start = 0;
  while (start <= address.size()) {
    size_t dot = address.find('.', start);
    std::string_view part = address.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    unsigned v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || v > 255) return false;
    if (parts == 0 && v != 127) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

std::optional<PeerAddress> parse_peer(std::string_view peer) {
  PeerAddress out;
  if (peer.starts_with("ipv4:")) {
    std::string_view rest = peer.substr(5);
    size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || !ipv4_loopback(rest.substr(0, colon))) return std::nullopt;
    auto port = parse_port(rest.substr(colon + 1));
    if (!port) return std::nullopt;
    out.port = *port;
    return out;
  }
  if (peer.starts_with("ipv6:")) {
    std::string rest(peer.substr(5));
    // The library may write the brackets escaped.
    for (auto [from, to] : {std::pair{"%5B", "["}, std::pair{"%5D", "]"}, std::pair{"%5b", "["}, std::pair{"%5d", "]"}}) {
      for (size_t at; (at = rest.find(from)) != std::string::npos;) rest.replace(at, 3, to);
    }
    if (rest.empty() || rest[0] != '[') return std::nullopt;
    size_t close = rest.find("]:");
    if (close == std::string::npos) return std::nullopt;
    std::string address = rest.substr(1, close - 1);
    bool loopback = address == "::1" || (address.starts_with("::ffff:") && ipv4_loopback(address.substr(7)));
    auto port = parse_port(std::string_view(rest).substr(close + 2));
    if (!loopback || !port) return std::nullopt;
    out.ipv6 = true;
    out.port = *port;
    return out;
  }
  return std::nullopt;
}

// "0100007F" (IPv4) or 32 hex digits (IPv6), as /proc/net/tcp writes them: loopback?
bool proc_address_loopback(std::string_view hex) {
  if (hex.size() == 8) return hex.substr(6, 2) == "7F";  // first octet in the low byte
  if (hex.size() == 32) {
    if (hex == "00000000000000000000000001000000") return true;                             // ::1
    return hex.substr(0, 16) == "0000000000000000" && hex.substr(16, 8) == "FFFF0000" &&  // ::ffff:127.x
           hex.substr(30, 2) == "7F";
  }
  return false;
}

struct Socket {
  uint32_t uid;
  unsigned long inode;
};

// The client end of the connection from `port` to `local_port` (0: any).
std::optional<Socket> find_socket(const char* table, uint16_t port, uint16_t local_port) {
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
    if (state == "0A") continue;  // listening
    size_t lc = local.find(':'), rc = remote.find(':');
    if (lc == std::string::npos || rc == std::string::npos) continue;
    unsigned lport = std::stoul(local.substr(lc + 1), nullptr, 16);
    unsigned rport = std::stoul(remote.substr(rc + 1), nullptr, 16);
    if (lport != port || (local_port && rport != local_port)) continue;
    if (!proc_address_loopback(local.substr(0, lc)) || !proc_address_loopback(remote.substr(0, rc))) continue;
    return Socket{uid, inode};
  }
  return std::nullopt;
}

uint32_t process_of_socket(unsigned long inode) {
  std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  uint32_t found = 0;
  while (dirent* e = readdir(proc)) {
    uint32_t pid = 0;
    auto [end, ec] = std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), pid);
    if (ec != std::errc() || *end) continue;
    std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (!fds) continue;  // another user's process
    while (dirent* f = readdir(fds)) {
      char target[64];
      ssize_t n = readlink((fd_dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n > 0 && std::string_view(target, n) == want) {
        found = pid;
        break;
      }
    }
    closedir(fds);
    if (found) break;
  }
  closedir(proc);
  return found;
}

}  // namespace

bool GetLoopbackPeerOwner(std::string_view peer, uint16_t local_port, LoopbackPeerOwner* owner) {
  if (!owner) return sim::finish(ERROR_INVALID_PARAMETER);
  auto address = parse_peer(peer);
  if (!address) return sim::finish(ERROR_INVALID_PARAMETER);
  if (auto e = sim::injected("GetLoopbackPeerOwner", peer)) return sim::finish(*e);
  // An IPv4 client of a dual-stack listener shows in tcp6 too.
  auto socket = find_socket(address->ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp", address->port, local_port);
  if (!socket) socket = find_socket(address->ipv6 ? "/proc/net/tcp" : "/proc/net/tcp6", address->port, local_port);
  if (!socket) return sim::finish(ERROR_NOT_FOUND);
  struct stat folder {};
  bool folder_owner = ::stat(sim::Machine::get().folder().c_str(), &folder) == 0 && folder.st_uid == socket->uid;
  owner->administrator = socket->uid == 0 || folder_owner;
  owner->process_id = process_of_socket(socket->inode);
  return sim::finish(0);
}

}  // namespace os
