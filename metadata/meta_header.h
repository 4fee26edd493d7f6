// The on-drive metadata area: a 4096-byte header and the configuration copy behind it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

inline constexpr uint32_t kMetaHeaderSize = 4096;
inline constexpr uint32_t kMetaConfigMaxSize = 2097152;  // 2 MiB
inline constexpr char kMetaMagic[16] = "Vellmarta Magic";  // 15 characters and the zero byte
inline constexpr uint64_t kMetaHeaderVersion = 1;

enum MetadataRegion : int { META_REGION_HEADER = 0, META_REGION_CONFIG = 1 };

struct MetadataRegionInfo {
  const char* name;
  uint64_t offset;  // within the area, which starts at the drive's usable sectors x 512
  uint64_t size;
};
inline constexpr MetadataRegionInfo metadata_regions[2] = {
    {"JOLVO_META_HEADER", 0, kMetaHeaderSize},
    {"JOLVO_META_CONFIG", kMetaHeaderSize, kMetaConfigMaxSize},
};

// Header fields; on the drive every integer is little-endian at the offsets given.
struct JolvoMetaHeader {
  char Magic[16];          // 0
  uint32_t Reserved_1;     // 16
  uint32_t Reserved_2;     // 20
  uint64_t Version;        // 24
  uint64_t Timestamp;      // 32, seconds since 1970
  uint64_t UuidLow;        // 40
  uint64_t UuidHigh;       // 48
  uint32_t JolvoConfSize;  // 56
  uint32_t JolvoConfCrc;   // 60, crc32(0, copy)
  uint32_t HeaderCrc;      // 64, crc32(0, bytes 0-63)
};

using MetaHeaderBytes = std::array<uint8_t, kMetaHeaderSize>;

// The header for a configuration copy. The copy must fit its region (callers check first).
MetaHeaderBytes build_meta_header(uint64_t uuid_low, uint64_t uuid_high, uint64_t timestamp,
                                  std::span<const uint8_t> config);
JolvoMetaHeader decode_meta_header(std::span<const uint8_t, kMetaHeaderSize> bytes);

// The UUID of header bytes 40-55 in file order: 36 characters of lower-case hexadecimal, 8-4-4-4-12.
std::string meta_uuid_text(uint64_t uuid_low, uint64_t uuid_high);
inline std::string meta_uuid_text(const JolvoMetaHeader& h) { return meta_uuid_text(h.UuidLow, h.UuidHigh); }

uint32_t meta_crc32(std::span<const uint8_t> bytes);

enum class MetaHeaderVerdict { valid, bad_magic, old_format, bad_version, bad_header_crc, foreign_uuid };

struct MetaHeaderCheck {
  MetaHeaderVerdict verdict;
  JolvoMetaHeader header;
  uint64_t old_format_length = 0;  // the copy's length in an old-format header
};

// Steps of the server's check up to the copy: magic, old format, version, header CRC, UUID.
MetaHeaderCheck check_meta_header(std::span<const uint8_t, kMetaHeaderSize> bytes, uint64_t uuid_low,
                                  uint64_t uuid_high);
// The same steps but the UUID, for a reader that knows no running configuration (restore): never
// foreign_uuid.
MetaHeaderCheck check_meta_header(std::span<const uint8_t, kMetaHeaderSize> bytes);
// The copy's checksum against a valid header.
bool check_meta_config(const JolvoMetaHeader& header, std::span<const uint8_t> config);
