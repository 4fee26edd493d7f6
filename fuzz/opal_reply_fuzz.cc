// A TPer's replies: the SyncSession reply to StartSession and a method's reply inside a session.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_machine.h"
#include "jolvoserver/platform/opal_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::use_machine();
  if (size == 0) return 0;
  // An exactly sized copy, so that a read past the reply is seen by the address checker.
  std::vector<uint8_t> received(data + 1, data + size);
  if (data[0] & 1) {
    jolvo::opal::COpalSessionResp reply(received.data(), received.size());
    (void)reply.status();
  } else {
    jolvo::opal::COpalMethodResp reply(received.data(), received.size());
    (void)reply.status();
  }
  return 0;
}
