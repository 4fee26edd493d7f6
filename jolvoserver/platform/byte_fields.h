// Little-endian fields of device replies; callers check the bounds first.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

inline uint32_t get32(std::span<const uint8_t> b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

inline uint16_t get16(std::span<const uint8_t> b, size_t at) {
  uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}
