#pragma once
#include <cstdint>
namespace jvapi { inline constexpr uint32_t kPingConstant = 0x4a6f6c76u; }  // Ping reply = seed ^ this
