/*
 * Builds the metadata header from a configuration copy and reads one back to judge it. Integers
 * are written and read byte by byte in little-endian order at the same offsets, so the host's byte
 * order plays no part. The configuration's checksum sits inside the 64 bytes that the header's own
 * checksum covers, so a reader needs a valid header verdict before it relies on check_meta_config.
 */
#include "metadata/meta_header.h"

#include <cstring>

#include <zlib.h>

namespace {

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::string meta_uuid_text(uint64_t uuid_low, uint64_t uuid_high) {
  static const char* hex = "0123456789abcdef";
  char out[36];
  size_t at = 0;
  // Counts bytes across both halves, so the dashes fall before bytes 4, 6, 8 and 10. The 32 digits
  // and 4 dashes fill the array exactly, without a zero byte. A low half of 1 gives 01000000
  // first.
  int n = 0;
  for (uint64_t half : {uuid_low, uuid_high}) {
    for (int i = 0; i < 8; ++i, ++n) {
      if (n == 4 || n == 6 || n == 8 || n == 10) out[at++] = '-';
      unsigned byte = static_cast<unsigned>((half >> (8 * i)) & 0xFF);
      out[at++] = hex[byte >> 4];
      out[at++] = hex[byte & 0xF];
    }
  }
  return std::string(out, at);
}

uint32_t meta_crc32(std::span<const uint8_t> bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    // zlib takes the length as a uInt, which can be narrower than size_t, so long input goes in
    // pieces of at most 1 GiB that continue the running value.
    uInt chunk = static_cast<uInt>(n > (1u << 30) ? (1u << 30) : n);
    crc = crc32(crc, p, chunk);
    p += chunk;
    n -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

MetaHeaderBytes build_meta_header(uint64_t uuid_low, uint64_t uuid_high, uint64_t timestamp,
                                  std::span<const uint8_t> config) {
  // The zero fill matters: if bytes 16-23 were not zero, check_meta_header would report the old
  // format.
  MetaHeaderBytes h{};
  std::memcpy(h.data(), kMetaMagic, sizeof kMetaMagic);
  put64(&h[24], kMetaHeaderVersion);
  put64(&h[32], timestamp);
  put64(&h[40], uuid_low);
  put64(&h[48], uuid_high);
  put32(&h[56], static_cast<uint32_t>(config.size()));
  put32(&h[60], meta_crc32(config));
  // Must come last, since bytes 0-63 include the size and checksum just written.
  put32(&h[64], meta_crc32(std::span<const uint8_t>(h.data(), 64)));
  return h;
}

JolvoMetaHeader decode_meta_header(std::span<const uint8_t, kMetaHeaderSize> b) {
  JolvoMetaHeader h{};
  std::memcpy(h.Magic, b.data(), sizeof h.Magic);
  h.Reserved_1 = get32(&b[16]);
  h.Reserved_2 = get32(&b[20]);
  h.Version = get64(&b[24]);
  h.Timestamp = get64(&b[32]);
  h.UuidLow = get64(&b[40]);
  h.UuidHigh = get64(&b[48]);
  h.JolvoConfSize = get32(&b[56]);
  h.JolvoConfCrc = get32(&b[60]);
  h.HeaderCrc = get32(&b[64]);
  return h;
}

MetaHeaderCheck check_meta_header(std::span<const uint8_t, kMetaHeaderSize> bytes, uint64_t uuid_low,
                                  uint64_t uuid_high) {
  MetaHeaderCheck c = check_meta_header(bytes);
  // A damaged header keeps its own verdict; the UUID is compared only once the rest has passed.
  if (c.verdict == MetaHeaderVerdict::valid && (c.header.UuidLow != uuid_low || c.header.UuidHigh != uuid_high))
    c.verdict = MetaHeaderVerdict::foreign_uuid;
  return c;
}

MetaHeaderCheck check_meta_header(std::span<const uint8_t, kMetaHeaderSize> bytes) {
  MetaHeaderCheck c{MetaHeaderVerdict::valid, decode_meta_header(bytes)};
  if (std::memcmp(bytes.data(), kMetaMagic, sizeof kMetaMagic) != 0) {
    c.verdict = MetaHeaderVerdict::bad_magic;
  } else if (uint64_t old = get64(&bytes[16]); old != 0) {
    c.verdict = MetaHeaderVerdict::old_format;
    c.old_format_length = old;
  } else if (c.header.Version != kMetaHeaderVersion) {
    c.verdict = MetaHeaderVerdict::bad_version;
  } else if (c.header.HeaderCrc != meta_crc32(bytes.first(64))) {
    c.verdict = MetaHeaderVerdict::bad_header_crc;
  }
  return c;
}

bool check_meta_config(const JolvoMetaHeader& header, std::span<const uint8_t> config) {
  return config.size() == header.JolvoConfSize && meta_crc32(config) == header.JolvoConfCrc;
}
