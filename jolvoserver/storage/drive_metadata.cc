// The drive's side of its metadata area: region reads and writes through the kind's internal I/O,
// the bring-in check of the configuration copy, and the wipe.
#include <cstring>
#include <vector>

#include "metadata/meta_header.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/words.h"
#include "jolvoserver/storage/physical_drive.h"
#include "jolvoserver/platform/errors.h"

namespace {
// Region numbers come straight from the callers and index metadata_regions, so both region calls
// run this test first and turn a number other than these two into kErrInvalid.
bool valid_region(int region) { return region == META_REGION_HEADER || region == META_REGION_CONFIG; }
// A wipe covers the first 32 KiB of the area, not the whole of it. With the copy's region starting
// 4096 bytes in, that is the header and the first 28672 bytes of the copy; later bytes keep their
// content.
constexpr uint64_t kWipeBytes = 32768;
}  // namespace

// A legacy drive fails the read with -1, while write_metadata reports 0 for it: a skipped write
// can be ignored, but a reader must not go on with a buffer that was never filled.
int JolvoPhysicalDrive::read_metadata(int region, void* buffer, uint32_t length) {
  if (flags & jvapi::PDF_NO_METADATA) {
    jolvo_log()->error("PD{}: can not internal read metadata in legacy PD", pd_id);
    return -1;
  }
  if (!valid_region(region)) return kErrInvalid;
  const auto& r = metadata_regions[region];
  if (length > r.size) {
    jolvo_log()->warn("PD{}: Internal read {} size = {} too large. Need <= {}", pd_id, r.name, length, r.size);
    return kErrTooLarge;
  }
  // The area begins right behind the usable sectors. With sects = 1000 and a region offset of
  // 4096, the transfer starts at byte 512000 + 4096 = 516096.
  return transfer(kInternalRead, buffer, sects * 512 + r.offset, length);
}

int JolvoPhysicalDrive::write_metadata(int region, const void* buffer, uint32_t length) {
  if (flags & jvapi::PDF_NO_METADATA) {
    jolvo_log()->debug("PD{}: skip internal write metadata in legacy PD", pd_id);
    return 0;
  }
  if (!valid_region(region)) return kErrInvalid;
  const auto& r = metadata_regions[region];
  if (length > r.size) {
    jolvo_log()->warn("PD{}: Internal write {} size = {} too large. Need <= {}", pd_id, r.name, length, r.size);
    return kErrTooLarge;
  }
  return internal_write(buffer, sects * 512 + r.offset, length);
}

// Takes a byte offset on the drive and checks neither region nor legacy flag; that is left to the
// caller. The const_cast is needed because transfer has one buffer parameter for both directions.
int JolvoPhysicalDrive::internal_write(const void* buffer, uint64_t offset, uint64_t length) {
  return transfer(kInternalWrite, const_cast<void*>(buffer), offset, length);
}

// The length alone is held against the usable capacity. The offset stays out of the comparison,
// since metadata offsets lie past that capacity by design.
int JolvoPhysicalDrive::transfer(uint32_t type, void* buffer, uint64_t offset, uint64_t length) {
  const char* word = type == kInternalRead ? "read" : "write";
  if (length == 0) {
    jolvo_log()->warn("PD{}: Internal {} size = 0", pd_id, word);
    return 0;
  }
  if (length > sects * 512) {
    jolvo_log()->error("PD{}: Internal {} size = {} exceeds PD size = {}", pd_id, word, length, sects * 512);
    return kErrTooLarge;
  }
  InternalIoRequest request;
  request.type = type;
  // The buffer travels as a plain integer address. Callers here pass local buffers that die when
  // they return, so internal_io must be done with the address by then.
  request.buffer = reinterpret_cast<uint64_t>(buffer);
  request.offset = offset;
  request.length = length;
  return internal_io(request);
}

// The early return makes a second call a no-op, so the rebuild position is reset and the state
// recomputed once. The flag is set before update_state so that the new state takes it into
// account.
void JolvoPhysicalDrive::mark_offline() {
  if (flags & jvapi::PDF_DISABLED) return;
  rebuild_pos = 0;
  flags |= jvapi::PDF_DISABLED;
  update_state(0);
}

// Returns 0 when the copy is current or the check is skipped, else kErrInvalid. An unreadable
// area, a bad magic or a foreign UUID also takes the drive offline; a bad version, checksum, parse
// or epoch leaves its state alone, so the return code does not tell the two apart.
int JolvoPhysicalDrive::check_metadata(uint64_t epoch, uint64_t uuid_high, uint64_t uuid_low, bool zero_uuid_is_ours) {
  auto log = jolvo_log();
  if (flags & jvapi::PDF_NO_METADATA) {
    log->debug("PD{}: skip checking metadata in legacy PD", pd_id);
    return 0;
  }
  // A simulated drive carries no area (the configuration save skips it too); reading one would
  // take it offline at every start.
  if (pd_type == jvapi::PDT_FAKE) {
    log->debug("PD{}: skip checking metadata of a fake PD", pd_id);
    return 0;
  }
  if (!is_pd_state_usable(state)) {
    log->debug("PD{}: skip checking metadata in {} state", pd_id, pd_state_to_string(state));
    return 0;
  }
  MetaHeaderBytes header{};
  if (read_metadata(META_REGION_HEADER, header.data(), kMetaHeaderSize) != 0) {
    log->error("PD{}: failed to read metadata header; mark offline", pd_id);
    mark_offline();
    return kErrInvalid;
  }
  // Mind the order: this call takes the low half of the UUID first, while check_metadata receives
  // the high half first.
  MetaHeaderCheck check = check_meta_header(header, uuid_low, uuid_high);
  // Both halves must be zero. The verdict is then raised to valid, so such a copy still has to
  // pass the checksum, parse and epoch checks below.
  if (check.verdict == MetaHeaderVerdict::foreign_uuid && zero_uuid_is_ours && check.header.UuidLow == 0 &&
      check.header.UuidHigh == 0) {
    log->info("PD{}: metadata written before the config had a UUID", pd_id);
    check.verdict = MetaHeaderVerdict::valid;
  }
  uint64_t length = check.header.JolvoConfSize;
  switch (check.verdict) {
    case MetaHeaderVerdict::bad_magic:
      log->error("PD{}: invalid metadata header; mark offline", pd_id);
      mark_offline();
      return kErrInvalid;
    case MetaHeaderVerdict::old_format:
      log->debug("PD{}: detected old metadata format", pd_id);
      // The verdict stays old_format, which later skips the copy's checksum but not the parse and
      // epoch checks.
      length = check.old_format_length;
      break;
    case MetaHeaderVerdict::bad_version:
      log->warn("PD{}: invalid metadata version", pd_id);
      return kErrInvalid;
    case MetaHeaderVerdict::bad_header_crc:
      log->warn("PD{}: invalid metadata checksum", pd_id);
      return kErrInvalid;
    case MetaHeaderVerdict::foreign_uuid:
      log->error("PD{}: config UUID mismatch; mark offline", pd_id);
      mark_offline();
      return kErrInvalid;
    case MetaHeaderVerdict::valid: break;
  }
  // The length comes from the drive: refuse it before taking a buffer for it.
  std::vector<uint8_t> copy;
  // This start value is what an oversized length leaves with, so it shares the offline path of a
  // failed read.
  int rc = kErrTooLarge;
  if (length <= kMetaConfigMaxSize) {
    copy.resize(length);
    rc = read_metadata(META_REGION_CONFIG, copy.data(), static_cast<uint32_t>(length));
  }
  if (rc != 0) {
    log->error("PD{}: failed to read config in metadata; mark offline", pd_id);
    mark_offline();
    return kErrInvalid;
  }
  if (check.verdict == MetaHeaderVerdict::valid && !check_meta_config(check.header, copy)) {
    log->warn("PD{}: invalid config checksum in metadata", pd_id);
    return kErrInvalid;
  }
  jvapi::JolvoConfig config;
  if (!config.ParseFromArray(copy.data(), static_cast<int>(copy.size()))) {
    log->warn("PD{}: failed to parse config in metadata", pd_id);
    return kErrInvalid;
  }
  if (config.config_epoch() < epoch) {
    log->warn("PD{}: config in metadata valid but outdated ({} < {})", pd_id, config.config_epoch(), epoch);
    return kErrInvalid;
  }
  // The epoch must match exactly. With 40 expected, copies of 39 and 41 are both refused and
  // differ only in the log line.
  if (config.config_epoch() > epoch) {
    log->warn("PD{}: config in metadata valid but epoch invalid ({} > {})", pd_id, config.config_epoch(), epoch);
    return kErrInvalid;
  }
  log->debug("PD{}: config in metadata valid and up-to-date", pd_id);
  return 0;
}

// Reads the UUID without an expected one to compare it with. The outputs are written only on
// success, and unlike check_metadata a failure here does not take the drive offline.
bool JolvoPhysicalDrive::header_uuid(uint64_t& uuid_low, uint64_t& uuid_high) {
  if ((flags & jvapi::PDF_NO_METADATA) || pd_type == jvapi::PDT_FAKE || !is_pd_state_usable(state)) return false;
  MetaHeaderBytes header{};
  if (read_metadata(META_REGION_HEADER, header.data(), kMetaHeaderSize) != 0) return false;
  const MetaHeaderCheck check = check_meta_header(header);
  if (check.verdict != MetaHeaderVerdict::valid) return false;
  uuid_low = check.header.UuidLow;
  uuid_high = check.header.UuidHigh;
  return true;
}

// A skipped drive also returns 0, so success does not prove that the area was zeroed.
int JolvoPhysicalDrive::wipe_metadata() {
  if (pd_type == jvapi::PDT_FAKE) return 0;
  if (!is_pd_state_usable(state)) {
    jolvo_log()->info("PD{}: Skip wiping PD metadata in {} state", pd_id, pd_state_to_string(state));
    return 0;
  }
  std::vector<uint8_t> zeros(kWipeBytes, 0);
  // Goes past write_metadata because this single transfer runs across the end of the header
  // region, which its size check would refuse.
  return internal_write(zeros.data(), sects * 512, kWipeBytes);
}
