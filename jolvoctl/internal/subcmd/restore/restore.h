// The restore's scan of one disk: the configuration copy at the end of a drive, checked and
// decoded. The bench times it in process.
#pragma once

#include <cstdint>
#include <string>

#include "jolvoapi_private.pb.h"

namespace jolvoctl::subcmd {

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

// One disk's copy, or a "Skip" line on standard error.
bool ReadConfigCopy(const DevInfo& dev, JolvoConfigInfo* info);

}  // namespace jolvoctl::subcmd
