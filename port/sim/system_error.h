// errno of the host -> the Windows error number the platform would give.
#pragma once

#include <cstdint>

namespace sim {

uint32_t errno_to_windows(int error);

}  // namespace sim
