// Restore's reader of the configuration copies the server keeps at the end of its drives.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <google/protobuf/arena.h>

#include "jolvoapi_private.pb.h"

namespace jolvoctl::restore {

struct DevInfo {
  int fd = 0;
  std::string name;
};

struct JolvoConfigInfo {
  std::string Devpath;
  int64_t Timestamp = 0;
  std::string Uuid;
  // Records of one scan whose copies hold the same bytes share one message.
  std::shared_ptr<const ::jvapi::JolvoConfig> Config;
};

// The copies one scan has checked. The server writes one configuration to every drive, so most
// copies repeat bytes met before: those take that copy's CRC and message instead of computing and
// decoding them again.
class ScannedCopies {
 public:
  struct Copy {
    std::vector<uint8_t> bytes;
    uint32_t crc;
    std::shared_ptr<const ::jvapi::JolvoConfig> config;  // nullptr: the bytes do not decode
  };
  // The copy met before that holds exactly these bytes, or nullptr.
  const Copy* find(std::span<const uint8_t> bytes) const;
  // Decodes bytes whose CRC-32 is `crc`, kept for the rest of the scan.
  const Copy& decode(std::span<const uint8_t> bytes, uint32_t crc);
  // Room for `size` bytes of one disk's copy as it is read; the disks of a scan take turns.
  uint8_t* room(size_t size);
  // The arena of one decoded copy of `size` bytes.
  static google::protobuf::ArenaOptions arena_options(size_t size);

 private:
  std::deque<Copy> copies_;
  std::unique_ptr<uint8_t[]> room_;
  size_t room_size_ = 0;
};

// One disk's copy: false, after a "Skip" line on standard error, when the disk holds none that
// is whole (header magic and CRC, size within the region, configuration CRC and decoding). One
// `scanned` serves all disks of a scan.
bool ReadConfigCopy(const DevInfo& dev, JolvoConfigInfo* info, ScannedCopies& scanned);

}  // namespace jolvoctl::restore
