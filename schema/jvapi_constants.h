#pragma once
#include <cstdint>
namespace jvapi {
inline constexpr uint32_t kPingConstant = 0x4a6f6c76u;  // Ping reply = seed ^ this
// The NQN prefix of the product's virtual drives, as the server names them and the client shows them.
inline constexpr const char* kVdNqnPrefix = "nqn.2020-05.com.tessaradisk:";
}  // namespace jvapi
