// A second reader of the metadata header, written from its layout alone (byte offsets,
// little-endian fields, zlib's CRC-32), so that the header targets judge the product's reader
// against something that does not share its code.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "metadata/meta_header.h"

namespace fuzz {

inline uint64_t le(std::span<const uint8_t> bytes, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{bytes[at + i]} << (8 * i);
  return v;
}

inline uint32_t zlib_crc(std::span<const uint8_t> bytes) {
  return static_cast<uint32_t>(::crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

struct ReferenceHeader {
  MetaHeaderVerdict verdict;
  // the copy's length: bytes 16-23 of an old-format header, else bytes 56-59
  uint64_t copy_length = 0;
  uint32_t copy_crc = 0;
};

// The verdict of header bytes; with `uuid` (low, high) also whether it names that configuration.
inline ReferenceHeader reference_header(std::span<const uint8_t, kMetaHeaderSize> h,
                                        std::optional<std::pair<uint64_t, uint64_t>> uuid = std::nullopt) {
  static constexpr uint8_t magic[16] = {'V', 'e', 'l', 'l', 'm', 'a', 'r', 't', 'a', ' ', 'M', 'a', 'g', 'i', 'c', 0};
  ReferenceHeader r{MetaHeaderVerdict::valid, le(h, 56, 4), static_cast<uint32_t>(le(h, 60, 4))};
  if (std::memcmp(h.data(), magic, sizeof magic) != 0) {
    r.verdict = MetaHeaderVerdict::bad_magic;
  } else if (le(h, 16, 8) != 0) {
    r.verdict = MetaHeaderVerdict::old_format;
    r.copy_length = le(h, 16, 8);
  } else if (le(h, 24, 8) != 1) {
    r.verdict = MetaHeaderVerdict::bad_version;
  } else if (le(h, 64, 4) != zlib_crc(h.first(64))) {
    r.verdict = MetaHeaderVerdict::bad_header_crc;
  } else if (uuid && (le(h, 40, 8) != uuid->first || le(h, 48, 8) != uuid->second)) {
    r.verdict = MetaHeaderVerdict::foreign_uuid;
  }
  return r;
}

// Bytes 40-55 in order as 32 lower-case hexadecimal digits in groups of 8, 4, 4, 4 and 12.
inline std::string reference_uuid_text(std::span<const uint8_t, kMetaHeaderSize> h) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[h[40 + i] >> 4];
    text += digits[h[40 + i] & 15];
  }
  return text;
}

// A valid header's copy: exactly its stored length, with its stored CRC.
inline bool reference_copy_ok(const ReferenceHeader& h, std::span<const uint8_t> copy) {
  return h.verdict == MetaHeaderVerdict::valid && copy.size() == h.copy_length && zlib_crc(copy) == h.copy_crc;
}

}  // namespace fuzz
