// The simulated peer lookup as a server of a user of the caller's choosing answers it, so that the
// administrator rule can be seen for a server run by another user than the test's own.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "port/os/peer.h"

namespace sim {

// os::GetLoopbackPeerOwner of a server whose effective user is `server_user`.
bool loopback_peer_owner(std::string_view peer, std::string_view local, uid_t server_user,
                         os::LoopbackPeerOwner* owner);

}  // namespace sim
