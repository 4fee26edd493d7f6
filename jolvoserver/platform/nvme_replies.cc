// Checks of the protocol data replies, bounded by the bytes the device returned.
#include <cstring>

#include "jolvoserver/platform/nvme_passthrough.h"
#include "jolvoserver/platform/byte_fields.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/errors.h"

namespace {

constexpr size_t kHeader = 8;  // version and size before the protocol-specific block

// Must pass before other fields are read: 48 received bytes cover the fields at 24, 28 and 32 used
// below. Both header words must equal 48, which is 8 + 40.
bool header_ok(std::span<const uint8_t> reply) {
  return reply.size() >= kHeader + 40 && get32(reply, 0) == 48 && get32(reply, 4) == 48;
}

// The data area of the reply when `length` bytes at its offset were received.
const uint8_t* data_at(std::span<const uint8_t> reply, size_t length) {
  // The offset counts from the protocol-specific block at byte 8, not from the start of the reply,
  // so 40 means byte 48.
  uint64_t offset = get32(reply, kHeader + 16);
  // The sum is 64 bits wide, so an offset of 0xFFFFFFFF cannot wrap to a small number. With offset
  // 40, 4096 data bytes need a reply of 4144.
  if (kHeader + offset + length > reply.size()) return nullptr;
  return reply.data() + kHeader + offset;
}

}  // namespace

// `id` must hold at least 526 bytes, since byte 525 is read without a check. DEALLOC_ZEROES is not
// set here.
uint64_t nvme_controller_features(std::span<const uint8_t> id) {
  uint64_t f = 0;
  uint16_t oacs = get16(id, 256), oncs = get16(id, 520);
  if (oacs & 0x8) f |= NVME_FEAT_NS_MGMT;
  if (oacs & 0x1) f |= NVME_FEAT_SECURITY;
  if (oncs & 0x4) f |= NVME_FEAT_DEALLOC;
  if (oncs & 0x8) f |= NVME_FEAT_WRITE_ZEROES;
  if (oncs & 0x1) f |= NVME_FEAT_COMPARE;
  if (id[525] & 0x1) f |= NVME_FEAT_VWC;
  return f;
}

// `out` must have room for 4096 bytes for the identify commands and 512 for the SMART log;
// get_feature ignores it and writes `dw0` instead. Neither is written on failure.
int check_protocol_reply(ProtocolCommand command, std::span<const uint8_t> reply, uint8_t* out, uint32_t* dw0) {
  auto log = jolvo_log();
  switch (command) {
    case ProtocolCommand::identify_controller: {
      if (!header_ok(reply)) {
        log->error("Get Identify Controller Data - data descriptor header not valid.");
        return kErrInvalid;
      }
      const uint8_t* data = data_at(reply, kNvmeIdentifySize);
      if (!data) {
        log->error("Get Identify Controller Data - ProtocolData Offset/Length not valid.");
        return kErrInvalid;
      }
      std::span<const uint8_t> id(data, kNvmeIdentifySize);
      // A zero vendor ID (bytes 0-1) or namespace count (bytes 516-519) rejects the data, so a
      // buffer of zeros does not pass as a controller.
      if (get16(id, 0) == 0 || get32(id, 516) == 0) {
        log->error("Get Identify Controller Data not valid.");
        return kErrInvalid;
      }
      std::memcpy(out, data, kNvmeIdentifySize);
      return 0;
    }
    case ProtocolCommand::identify_namespace: {
      if (!header_ok(reply)) {
        log->error("Get Identify Namespace Data - data descriptor header not valid.");
        return kErrInvalid;
      }
      uint32_t offset = get32(reply, kHeader + 16), length = get32(reply, kHeader + 20);
      const uint8_t* data = data_at(reply, kNvmeIdentifySize);
      // Here the length the reply reports must also reach 4096, and an offset above 40 is refused
      // even when the data would lie inside the reply.
      if (offset > 40 || length < kNvmeIdentifySize || !data) {
        log->error("Get Identify Namespace Data - ProtocolData Offset/Length not valid.");
        return kErrInvalid;
      }
      std::memcpy(out, data, kNvmeIdentifySize);
      return 0;
    }
    case ProtocolCommand::smart_log: {
      if (!header_ok(reply)) {
        log->error("Get SMART Data - data descriptor header not valid.");
        return kErrInvalid;
      }
      // With offset 40 this needs 8 + 40 + 512 = 560 received bytes.
      const uint8_t* data = data_at(reply, kNvmeSmartLogSize);
      if (!data) {
        log->error("Get SMART Data - ProtocolData Offset/Length not valid.");
        return kErrInvalid;
      }
      std::memcpy(out, data, kNvmeSmartLogSize);
      return 0;
    }
    case ProtocolCommand::get_feature: {
      if (!header_ok(reply)) {
        log->error("nvme_get_featulre: Data descriptor header not valid.");
        return kErrInvalid;
      }
      // The result is the word at byte 32, inside the 48 bytes header_ok has guaranteed, so
      // data_at is not needed.
      uint32_t offset = get32(reply, kHeader + 16), length = get32(reply, kHeader + 20);
      if (offset < 40 || length < 4) {
        log->error("nvme_get_featulre: ProtocolSpecificData got invalid NVME_CDW11_FEATURES data size and offset.");
        return kErrInvalid;
      }
      *dw0 = get32(reply, kHeader + 24);
      return 0;
    }
  }
  // Reached when `command` holds a value outside the enumerators.
  return kErrInvalid;
}
