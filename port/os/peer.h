// Who is on the other end of a loopback connection: the process that owns the connection's local
// end, and whether its token is a member of the Administrators group.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "port/os/types.h"

namespace os {

struct LoopbackPeerOwner {
  // The owning process of a peer that is no administrator (it names a refused caller); 0 for an
  // administrator, or when the owner is known but not its process.
  uint32_t process_id = 0;
  bool administrator = false;  // the owning process's token is a member of Administrators
  // The user the owning process runs as, where the owner is known: refusals are counted per user.
  std::optional<uint32_t> user_id;
};

// `peer`: the peer as the RPC library names it ("ipv4:127.0.0.1:PORT", "ipv6:[::1]:PORT"), of a
// connection accepted by the listener at `local` (written the same way). The connection is the one
// whose own end is `peer` and whose other end is `local` (both addresses and ports; the listener's
// accepted socket, with the ends reversed, never counts), looked up by exactly those two ends
// (os::GetTcpSocketOwner), within a bound; the owner's token is checked for membership.
// ERROR_INVALID_PARAMETER for a `peer` or `local` that is not a loopback address with a port (or
// both the same), ERROR_NOT_FOUND when no such connection exists or its end is no live socket of a
// live process (closing, half-closed or orphaned: whoever held it is not known any more),
// ERROR_TIMEOUT when the system did not answer in time.
bool GetLoopbackPeerOwner(std::string_view peer, std::string_view local, LoopbackPeerOwner* owner);

}  // namespace os
