#include "jolvoserver/platform/driver_event.h"

#include <cstring>

#include "schema/jvapi_text.h"

std::optional<DriverEvent> decode_driver_event(const os::DevBroadcastHandle* hdr) {
  if (hdr == nullptr || hdr->dbch_size < os::kDevBroadcastHandleDataOffset + sizeof(uint32_t)) return std::nullopt;
  const auto* data = reinterpret_cast<const uint8_t*>(hdr) + os::kDevBroadcastHandleDataOffset;
  size_t size = hdr->dbch_size - os::kDevBroadcastHandleDataOffset;
  DriverEvent event{};
  std::memcpy(&event.code, data, sizeof event.code);
  const auto* text = reinterpret_cast<const char*>(data + sizeof event.code);
  // The driver names a controller by its own bytes; the server knows it by their UTF-8 repair.
  event.nqn = jvapi::valid_utf8(std::string_view(text, strnlen(text, size - sizeof event.code)));
  return event;
}
