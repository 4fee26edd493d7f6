// Object identifiers that are never reused, and the configuration UUID.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

enum : uint32_t { UID_KIND_PD = 0, UID_KIND_DG = 1, UID_KIND_VD = 2 };

// Bits 63-22: milliseconds since the base time; 21-14: 0; 13-6: random; 5-0: kind & 0x3F.
// Strictly increasing within the process, also when the clock steps back.
uint64_t generate_unique_id(uint32_t kind);

// Uniform in [2^61, 2^62], from a freshly seeded 64-bit Mersenne Twister.
uint64_t random_uuid_half();

// The 16 bytes of low then high (each least significant first) as 8-4-4-4-12 lower-case hex.
std::string uuid_string(uint64_t uuid_low, uint64_t uuid_high);

// 2021-01-01 00:00:00 local standard time, in seconds since 1970-01-01 00:00 UTC.
int64_t config_id_base_time();

// Tests: the wall clock in 100-ns units since 1970 (empty: the system clock); also forgets the
// last handed-out millisecond.
void set_unique_id_clock(std::function<uint64_t()> now_100ns);
