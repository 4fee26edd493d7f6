// A self-encrypting drive's side of its bring-up: the Level 0 Discovery walk (the feature
// descriptors, the SSC that decides the base ComID, the locking state), then, for a drive found
// locked, the unlock exchange the server runs (StartSession, Set of the global range,
// EndSession) over the same ComID. Input: the 2048-byte discovery reply, then one 4096-byte reply
// per later receive; what the input does not hold reads as zeros. The password is empty, so no
// PIN is derived (75000 rounds each).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_machine.h"
#include "jolvoserver/platform/opal_device.h"

namespace {

class ScriptedTper : public jolvo::COpalInvoker {
 public:
  ScriptedTper(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int open() override { return 0; }
  void close() override {}
  int security_send(uint32_t, const uint8_t*, uint32_t, uint8_t, uint16_t) override { return 0; }
  int security_recv(uint32_t, uint8_t* buffer, uint32_t length, uint8_t, uint16_t) override {
    std::memset(buffer, 0, length);
    const size_t n = std::min<size_t>(length, size_ - at_);
    std::memcpy(buffer, data_ + at_, n);
    at_ += n;
    return 0;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::use_machine();
  jolvo::CJolvoOpalDevice device(std::make_unique<ScriptedTper>(data, size), 0);
  if (device.Discovery0() != 0) return 0;
  (void)device.GetBaseComId();
  (void)device.ssc_code();
  if (device.IsLocked()) device.UnlockGlobalRange("");
  return 0;
}
