// A drive's metadata area: the 4096-byte header and the configuration copy behind it.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz/fuzz_machine.h"
#include "metadata/meta_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::use_machine();
  MetaHeaderBytes header{};
  std::memcpy(header.data(), data, std::min<size_t>(size, header.size()));
  const std::span<const uint8_t> copy =
      size > header.size() ? std::span<const uint8_t>(data + header.size(), size - header.size())
                           : std::span<const uint8_t>();
  uint64_t uuid_low = 0, uuid_high = 0;
  if (size >= 56) {
    std::memcpy(&uuid_low, data + 40, 8);
    std::memcpy(&uuid_high, data + 48, 8);
  }
  const MetaHeaderCheck check = check_meta_header(header, uuid_low, uuid_high);
  if (check.verdict == MetaHeaderVerdict::valid) check_meta_config(check.header, copy);
  (void)decode_meta_header(header);
  return 0;
}
