// Restore's reader of the configuration copies the server keeps at the end of its drives.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <utility>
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
  // Why the copy is not to be restored: it could not be read or the server's start would refuse
  // it. Empty for a copy fit to be restored.
  std::string Unfit;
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
// `scanned` serves all disks of a scan. A copy refused behind a sound header still leaves the
// header's time stamp and UUID in `info`, and the reason in `Unfit`; else `Uuid` stays empty.
bool ReadConfigCopy(const DevInfo& dev, JolvoConfigInfo* info, ScannedCopies& scanned);

// Why the server's start would refuse this configuration, or why it holds nothing to restore (no
// drive); empty when neither. The start's own checks of the records (config_unfit_for_start,
// metadata/config_checks.h): what depends on the drives found at the start (their sizes) is not
// checked.
std::string UnfitForStart(const ::jvapi::JolvoConfig& config);

// What `restore config --auto` takes, of the copies read (`found`, their `Unfit` filled) and the
// copies refused behind a sound header (`unread`): of the fit copies, those of the UUID that the
// most disks' headers carry, then the highest epoch, then the newest time stamp, then the first.
// When another UUID with a fit copy is carried by as many disks, nothing is taken: `tie` names
// each such UUID and its disks.
struct AutoChoice {
  int pick = -1;  // index into `found`; -1 when no copy is fit, or on a tie
  // Copies whose time stamp is newer than the one taken: (the copy, why it was not taken).
  std::vector<std::pair<const JolvoConfigInfo*, std::string>> newer_not_taken;
  // (UUID, the disks whose headers carry it) of the configurations that tie, the best ranked first.
  std::vector<std::pair<std::string, std::vector<std::string>>> tie;
};
AutoChoice ChooseCopy(const std::vector<JolvoConfigInfo>& found, const std::vector<JolvoConfigInfo>& unread);

}  // namespace jolvoctl::restore
