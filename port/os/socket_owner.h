// Who owns one end of a TCP connection on this host, asked of the system for exactly that socket
// by both of its ends: no walk of the host's processes or of its whole connection table, and an
// answer (or a failure) within a bound, whatever the host's other users hold.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace os {

// One end of a TCP connection: an IPv6 address (an IPv4 one mapped into ::ffff:0:0/96) and a port.
struct TcpEndpoint {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
  bool operator==(const TcpEndpoint&) const = default;
  // The address as an IPv4 one mapped into IPv6, from its four bytes in network order.
  void set_ipv4(const void* four) {
    address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    std::memcpy(address.data() + 12, four, 4);
  }
  bool is_ipv4() const {
    static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::equal(kMapped.begin(), kMapped.end(), address.begin());
  }
};

struct TcpSocketOwner {
  uint32_t user_id = 0;  // the user that made the socket
  uint64_t inode = 0;    // the socket's own number, which the descriptors that hold it name
};

// Waits of GetTcpSocketOwner for the system's answer, at most.
inline constexpr uint32_t kTcpSocketOwnerTimeoutMs = 1000;

// The owner of the socket whose own end is `own` and whose other end is `other` (the other side's
// socket of the same connection, with the ends reversed, is never taken for it). Only a live,
// established socket has one: ERROR_NOT_FOUND when there is no such socket, when it is closing,
// half-closed or waiting out its time, or when no descriptor holds it any more (orphaned: its
// owner is not known); ERROR_TIMEOUT when no answer came within `timeout_ms`; ERROR_NOT_SUPPORTED
// when the system cannot be asked.
bool GetTcpSocketOwner(const TcpEndpoint& own, const TcpEndpoint& other, TcpSocketOwner* owner,
                       uint32_t timeout_ms = kTcpSocketOwnerTimeoutMs);

}  // namespace os
