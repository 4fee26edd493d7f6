// Which process of the host holds an open file: a walk of /proc/<pid>/fd, shared by the peer
// lookup (who holds a socket) and the machine's lock files (who holds a lock).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>

namespace sim {

// The first process but `except` with a descriptor whose target (its stat) `match` takes; 0
// when no process this one may look into holds one.
pid_t process_holding(const std::function<bool(const struct stat&)>& match, pid_t except = 0);

}  // namespace sim
