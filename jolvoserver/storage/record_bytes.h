// Little-endian fields of the records and descriptors the storage model writes.
#pragma once

#include <cstdint>
#include <cstring>

inline void put16(uint8_t* at, uint16_t v) { std::memcpy(at, &v, 2); }
inline void put32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }
inline void put64(uint8_t* at, uint64_t v) { std::memcpy(at, &v, 8); }
