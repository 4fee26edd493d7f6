// The simulated peer lookup over connection tables of its own choosing, so that rows the host
// seldom shows on demand (time-wait, orphaned, half-closed) can be put before it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "port/os/peer.h"

namespace sim {

// os::GetLoopbackPeerOwner over `tables` (files written as /proc/net/tcp and tcp6 are), in order.
bool loopback_peer_owner(std::string_view peer, std::string_view local, const std::vector<std::string>& tables,
                         os::LoopbackPeerOwner* owner);

}  // namespace sim
