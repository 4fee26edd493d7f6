// Storage property replies as a disk returns them: NVMe protocol data, SCSI device descriptor and
// identification designators, and the identify data's feature bits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_machine.h"
#include "jolvoserver/platform/disks.h"
#include "jolvoserver/platform/nvme_passthrough.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::use_machine();
  if (size == 0) return 0;
  // The first byte picks the reader, the rest is the reply exactly as received.
  const std::span<const uint8_t> reply(data + 1, size - 1);
  std::string text;
  switch (data[0] % 7) {
    case 0:
    case 1:
    case 2:
    case 3: {
      std::vector<uint8_t> out(kNvmeIdentifySize);
      uint32_t dw0 = 0;
      check_protocol_reply(static_cast<ProtocolCommand>(data[0] % 4), reply, out.data(), &dw0);
      break;
    }
    case 4:
      parse_product_id(reply, text);
      break;
    case 5:
      parse_device_wwid(reply, text);
      break;
    default: {
      // Called only on the 4096 bytes that a checked Identify Controller reply was copied into.
      std::vector<uint8_t> identify(kNvmeIdentifySize);
      std::copy_n(reply.begin(), std::min(reply.size(), identify.size()), identify.begin());
      nvme_controller_features(identify);
      break;
    }
  }
  return 0;
}
