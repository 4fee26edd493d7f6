// errno of the host -> the Windows error number the platform would give.
#pragma once

#include <cstdint>

namespace sim {

uint32_t errno_to_windows(int error);

// Sets the thread's last error and answers as a platform call does: true only for success.
bool finish(uint32_t error);

}  // namespace sim
