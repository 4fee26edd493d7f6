// Which process of the host holds an open file: a walk of /proc/<pid>/fd for the machine's lock
// files (who holds a lock), and a bounded one among a single user's processes for the peer
// lookup (who holds a socket).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace sim {

// The first process but `except` with a descriptor whose target (its stat) `match` takes; 0
// when no process this one may look into holds one.
pid_t process_holding(const std::function<bool(const struct stat&)>& match, pid_t except = 0);

// A process of `user` with a descriptor of the socket `inode`, looked for only among that user's
// processes and by the names of their descriptors (no file they hold is touched, so none can
// keep the walk waiting), for at most `budget`; 0 when none was found within it.
pid_t process_holding_socket(uid_t user, uint64_t inode, std::chrono::microseconds budget);

}  // namespace sim
