// Restore's reader of the configuration copies the server keeps at the end of its drives.
#pragma once

#include <cstdint>
#include <string>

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
  ::jvapi::JolvoConfig Config;
};

// One disk's copy: false, after a "Skip" line on standard error, when the disk holds none that
// is whole (header magic and CRC, size within the region, configuration CRC and decoding).
bool ReadConfigCopy(const DevInfo& dev, JolvoConfigInfo* info);

}  // namespace jolvoctl::restore
