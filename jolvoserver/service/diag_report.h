// The diagnostic report written after a GPU assertion: an 8-byte little-endian time stamp, then
// the GPU's diagnostic pools as one gzip stream scrambled with a key stream of that time stamp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// One gzip-wrapped deflate stream of the whole buffer. Throws std::length_error above
// 2000000000 bytes and std::runtime_error when the stream cannot be set up or fails.
std::string compress_buffer(const uint8_t* buffer, size_t length, int level);
// XORs the buffer with a key stream seeded by `seed`; applying it twice restores the bytes.
void scramble_report(uint8_t* buffer, size_t length, uint64_t seed);
// "diagReport-YYYYMMDD-HHMMSS" of `stamp` in local time.
std::string diag_report_name(uint64_t stamp);

// Where the report's pool copy comes from: a zeroed buffer of `size` bytes. Tests replace it to
// see an allocation fail; an empty factory restores the default.
using DiagBufferFactory = std::function<std::unique_ptr<uint8_t[]>(size_t size)>;
void set_diag_buffer_factory(DiagBufferFactory factory);
