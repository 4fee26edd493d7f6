// A drive's metadata area as the server checks it when it brings the drive in (check_metadata):
// the header, the stored length of the copy, the copy's read from the drive and its parse. The
// area is written through the drive's own internal I/O on an NVMe drive of a running service.
// Input: one byte of choices, the 4096-byte header, then the copy. Unless the choices say the
// bytes stand as stored, the header gets the running configuration's UUID and the checksums of
// what it holds (a fuzzer does not find CRCs), so that the walk gets past them. The verdict is
// checked against what the area holds, read by a reader written from the layout.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include "fuzz/fuzz_service.h"
#include "fuzz/meta_reference.h"
#include "jolvoserver/platform/errors.h"
#include "jolvoserver/platform/words.h"
#include "jolvoserver/storage/physical_drive.h"
#include "metadata/meta_header.h"

namespace {

constexpr uint8_t kHeaderAsStored = 1;  // UUID and header checksum as given
constexpr uint8_t kCopyAsStored = 2;    // the copy's length and checksum as given
constexpr uint8_t kCopyEpoch = 4;       // checked against the copy's own epoch, so it is current

void put32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }
void put64(uint8_t* at, uint64_t v) { std::memcpy(at, &v, 8); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return -1;
  bench::ServiceRig& rig = fuzz::service_rig(1, 256ull << 20);
  if (rig.service().physical_drives().empty() && !rig.create_pds({0}).ok()) {
    std::fprintf(stderr, "drive metadata: no PD on the machine\n");
    std::abort();
  }
  JolvoService& service = rig.service();
  std::lock_guard lock(service.mutex());
  const PhysicalDrivePtr pd = service.physical_drives().begin()->second;
  const jvapi::JolvoConfig& running = rig.config().message();

  const uint8_t choices = data[0];
  MetaHeaderBytes header{};
  std::memcpy(header.data(), data + 1, std::min<size_t>(size - 1, header.size()));
  const size_t at = 1 + header.size();
  const std::span<const uint8_t> copy(data + std::min(at, size), size > at ? std::min<size_t>(size - at, kMetaConfigMaxSize) : 0);
  if (!(choices & kCopyAsStored)) {
    put32(&header[56], static_cast<uint32_t>(copy.size()));
    put32(&header[60], meta_crc32(copy));
  }
  if (!(choices & kHeaderAsStored)) {
    put64(&header[40], running.uuid_low());
    put64(&header[48], running.uuid_high());
    put32(&header[64], meta_crc32(std::span<const uint8_t>(header.data(), 64)));
  }
  uint64_t epoch = running.config_epoch();
  if (choices & kCopyEpoch) {
    jvapi::JolvoConfig parsed;
    if (parsed.ParseFromArray(copy.data(), static_cast<int>(copy.size()))) epoch = parsed.config_epoch();
  }

  if (pd->write_metadata(META_REGION_HEADER, header.data(), kMetaHeaderSize) != 0) std::abort();
  if (!copy.empty() && pd->write_metadata(META_REGION_CONFIG, copy.data(), static_cast<uint32_t>(copy.size())) != 0)
    std::abort();
  // The verdict the drive's bytes call for: taken offline when the area names no configuration
  // or a foreign one, or its copy cannot be read; 0 only for a copy that checks, parses and is
  // of the epoch.
  const bool usable = is_pd_state_usable(pd->state);
  const fuzz::ReferenceHeader check =
      fuzz::reference_header(header, std::pair{running.uuid_low(), running.uuid_high()});
  const uint64_t length = check.copy_length;
  bool offline = check.verdict == MetaHeaderVerdict::bad_magic || check.verdict == MetaHeaderVerdict::foreign_uuid;
  bool current = false;
  if (check.verdict == MetaHeaderVerdict::valid || check.verdict == MetaHeaderVerdict::old_format) {
    std::vector<uint8_t> stored(length <= kMetaConfigMaxSize ? length : 0);
    offline = length > kMetaConfigMaxSize ||
              pd->read_metadata(META_REGION_CONFIG, stored.data(), static_cast<uint32_t>(stored.size())) != 0;
    jvapi::JolvoConfig parsed;
    current = !offline &&
              (check.verdict == MetaHeaderVerdict::old_format || fuzz::reference_copy_ok(check, stored)) &&
              parsed.ParseFromArray(stored.data(), static_cast<int>(stored.size())) && parsed.config_epoch() == epoch;
  }
  const int rc = pd->check_metadata(epoch, running.uuid_high(), running.uuid_low());
  const bool went_offline = (pd->flags & jvapi::PDF_DISABLED) != 0;
  if (usable && ((rc == 0) != current || (rc != 0 && rc != kErrInvalid) || went_offline != offline)) {
    std::fprintf(stderr, "drive metadata: verdict %d (offline %d) where the area calls for %s (offline %d), header %d\n",
                 rc, went_offline, current ? "0" : "invalid", offline, static_cast<int>(check.verdict));
    std::abort();
  }
  // A drive taken offline is brought back for the next input.
  if (pd->flags & jvapi::PDF_DISABLED) {
    pd->flags &= ~uint32_t{jvapi::PDF_DISABLED};
    pd->update_state(0);
  }
  return 0;
}
