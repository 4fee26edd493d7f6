// The kernel driver's custom event record: the input is the record's data after its header,
// exactly as long as dbch_size says, in a buffer of that size so that a read past it is seen.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_machine.h"
#include "jolvoserver/platform/driver_event.h"
#include "schema/jvapi_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::use_machine();
  if (size > 1u << 16) return 0;
  const size_t total = os::kDevBroadcastHandleDataOffset + size;
  // The header struct is larger than a record without data: build it apart, copy its prefix.
  os::DevBroadcastHandle hdr{};
  hdr.dbch_size = static_cast<uint32_t>(total);
  hdr.dbch_devicetype = os::DBT_DEVTYP_HANDLE;
  hdr.dbch_eventguid = os::GUID_JOLVO_DRIVER_EVENT;
  hdr.dbch_nameoffset = -1;
  auto record = std::make_unique<uint8_t[]>(total);
  std::memcpy(record.get(), &hdr, os::kDevBroadcastHandleDataOffset);
  if (size) std::memcpy(record.get() + os::kDevBroadcastHandleDataOffset, data, size);
  auto event = decode_driver_event(reinterpret_cast<const os::DevBroadcastHandle*>(record.get()));
  // What it gives back is the record's own text made valid UTF-8: no terminator in it, and no
  // longer than the data with each byte replaced (3 bytes each at most).
  if (event.has_value() != (size >= 4)) __builtin_trap();
  if (event && (event->nqn.size() > 3 * (size - 4) || event->nqn.find('\0') != std::string::npos ||
                !jvapi::is_valid_utf8(event->nqn)))
    __builtin_trap();
  return 0;
}
