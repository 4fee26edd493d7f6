// A device printf record as the GPU leaves it in the ring: format offset, argument slots, format.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_machine.h"
#include "jolvoserver/gpu/kernel_launch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::use_machine();
  // Exactly one record: the reader never hands the formatter fewer bytes.
  std::array<uint8_t, kPrintfRecordSize> record{};
  std::copy_n(data, std::min(size, record.size()), record.begin());
  std::string out;
  format_printf_record(record.data(), out);
  return 0;
}
