// Restore's reader of the configuration copies the server keeps at the end of its drives.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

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

// The copies one scan has decoded. The server writes one configuration to every drive, so most
// copies repeat bytes decoded already: those share the message instead of decoding again.
class CopyDecoder {
 public:
  // The message these bytes encode (whose CRC-32 is `crc`), or nullptr when they do not decode.
  std::shared_ptr<const ::jvapi::JolvoConfig> decode(std::span<const uint8_t> bytes, uint32_t crc);

 private:
  struct Decoded {
    uint32_t crc;
    std::vector<uint8_t> bytes;
    std::shared_ptr<const ::jvapi::JolvoConfig> config;
  };
  std::vector<Decoded> decoded_;
};

// One disk's copy: false, after a "Skip" line on standard error, when the disk holds none that
// is whole (header magic and CRC, size within the region, configuration CRC and decoding). One
// decoder serves all disks of a scan.
bool ReadConfigCopy(const DevInfo& dev, JolvoConfigInfo* info, CopyDecoder& decoder);

}  // namespace jolvoctl::restore
