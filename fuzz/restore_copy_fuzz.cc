// Restore's reader of the configuration copy at the end of a drive: the input is what the
// metadata area holds from its header on (header, then the configuration bytes), put on a disk
// of the simulated machine and read back through the disk's device path. A copy restore takes must
// be one the server's checks take, decoding to the same configuration, and the other way round.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "fuzz/fuzz_machine.h"
#include "fuzz/meta_reference.h"
#include "jolvoctl/internal/jvutils/format.h"
#include "jolvoctl/internal/subcmd/restore/restore.h"
#include "jolvoctl/internal/subcmd/restore/windowslib.h"
#include "jolvoctl/pkg/common/streams.h"
#include "metadata/meta_header.h"

namespace {

namespace fs = std::filesystem;

struct Disk {
  int fd = -1;
  off_t area = 0;  // where the header sits: the size rounded down to 4096, less 64 MiB
};

std::vector<Disk> disks;
std::vector<std::string> paths;
size_t last_size = 0;

void set_up() {
  if (!paths.empty()) return;
  fuzz::use_machine();
  jolvoctl::restore::EnumPhysicalDrives(&paths);
  for (auto& e : fs::directory_iterator(fs::path(fuzz::machine_folder()) / "disks")) {
    Disk d;
    d.fd = ::open(e.path().c_str(), O_RDWR | O_CLOEXEC);
    d.area = static_cast<off_t>(fs::file_size(e.path()) / 4096 * 4096) - (off_t{64} << 20);
    if (d.fd >= 0 && d.area >= 0) disks.push_back(d);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_up();
  // The whole area of every disk, so whichever disk the first path names holds this input alone.
  std::vector<uint8_t> area(data, data + size);
  // Checksums a fuzzer does not find: reserved byte 68, which no reader looks at, asks for the
  // copy's CRC (bit 1, for a copy the input holds whole) and then the header's (bit 0) to be made.
  if (size > 68) {
    const uint32_t stored = static_cast<uint32_t>(area[56] | area[57] << 8 | area[58] << 16) |
                            static_cast<uint32_t>(area[59]) << 24;
    if ((area[68] & 2) && size >= kMetaHeaderSize && stored <= size - kMetaHeaderSize) {
      const uint32_t crc = meta_crc32(std::span<const uint8_t>(area.data() + kMetaHeaderSize, stored));
      std::memcpy(&area[60], &crc, 4);
    }
    if (area[68] & 1) {
      const uint32_t crc = meta_crc32(std::span<const uint8_t>(area.data(), 64));
      std::memcpy(&area[64], &crc, 4);
    }
  }
  if (area.size() < last_size) area.resize(last_size, 0);
  last_size = size;
  for (const Disk& d : disks)
    if (::pwrite(d.fd, area.data(), area.size(), d.area) != static_cast<ssize_t>(area.size())) return 0;
  jolvoctl::CapturedStreams quiet;  // the "Skip" lines
  // The verdict the layout gives the same bytes (zeros behind the input, as on the disks): header
  // check but the UUID, which restore cannot know, then the copy's CRC and decoding.
  area.resize(std::max<size_t>(area.size(), kMetaHeaderSize), 0);
  const std::span<const uint8_t, kMetaHeaderSize> header(area.data(), kMetaHeaderSize);
  const fuzz::ReferenceHeader check = fuzz::reference_header(header);
  std::vector<uint8_t> copy;
  jvapi::JolvoConfig server_config;
  bool server_accepts = false;
  if (check.verdict == MetaHeaderVerdict::valid && check.copy_length <= kMetaConfigMaxSize) {
    copy.assign(area.begin() + kMetaHeaderSize, area.end());
    copy.resize(check.copy_length, 0);
    server_accepts = fuzz::reference_copy_ok(check, copy) &&
                     server_config.ParseFromArray(copy.data(), static_cast<int>(copy.size()));
  }
  // Both disks hold the input: the second takes what the first checked and decoded.
  jolvoctl::restore::ScannedCopies scanned;
  for (size_t i = 0; i < paths.size() && i < 2; ++i) {
    jolvoctl::restore::JolvoConfigInfo info;
    const bool restored = jolvoctl::restore::ReadConfigCopy({0, paths[i]}, &info, scanned);
    if (restored != server_accepts) {
      std::fprintf(stderr, "restore %s a copy the server %s (verdict %d)\n", restored ? "takes" : "skips",
                   server_accepts ? "accepts" : "refuses", static_cast<int>(check.verdict));
      std::abort();
    }
    if (!restored) continue;
    jolvoctl::jvutils::LocalTimeText(info.Timestamp);
    if (!google::protobuf::util::MessageDifferencer::Equals(*info.Config, server_config) ||
        info.Timestamp != static_cast<int64_t>(fuzz::le(header, 32, 8)) || info.Uuid != fuzz::reference_uuid_text(header)) {
      std::fprintf(stderr, "restore's copy differs from the server's\n");
      std::abort();
    }
  }
  return 0;
}
