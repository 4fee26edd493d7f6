// The SED step of an NVMe drive's bring-up: is the drive locked, and unlocking it with its key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "jolvoserver/platform/driver_request.h"
#include "jolvoserver/platform/opal_device.h"

namespace jolvo {

// The transport over the kernel driver's security send and receive commands.
class COpalWinInvoker : public COpalInvoker {
 public:
  // A borrowed handle belongs to the caller and is never closed here.
  COpalWinInvoker(std::shared_ptr<JolvoHandle> handle, bool borrowed);
  ~COpalWinInvoker() override;
  int open() override;
  void close() override;
  int security_send(uint32_t drive_index, const uint8_t* data, uint32_t length, uint8_t protocol,
                    uint16_t comid) override;
  int security_recv(uint32_t drive_index, uint8_t* buffer, uint32_t length, uint8_t protocol,
                    uint16_t comid) override;

 private:
  bool valid() const;
  std::string path_;
  std::shared_ptr<JolvoHandle> handle_;
  bool borrowed_;
  bool open_ = false;
};

// 0 with `locked` set, or kErrAccess. `has_locking`, when given, gets whether the drive answered
// with a Locking feature (one without it is never locked).
int sed_query_locked(const std::shared_ptr<JolvoHandle>& handle, uint32_t drive_index, bool& locked,
                     bool* has_locking = nullptr);
// 0 (unlocked, or was not locked) or kErrAccess.
int sed_unlock_drive(const std::shared_ptr<JolvoHandle>& handle, uint32_t drive_index, const std::string& key);

}  // namespace jolvo
