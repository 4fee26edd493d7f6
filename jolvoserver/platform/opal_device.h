// A self-encrypting drive seen through its TPer: Level 0 Discovery, sessions with the Locking SP
// and the unlock of the global locking range.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "jolvoserver/platform/opal_command.h"
#include "jolvoserver/platform/opal_data.h"

namespace jolvo {

// The security protocol transport. Results are 0 or a Windows error.
class COpalInvoker {
 public:
  virtual ~COpalInvoker() = default;
  virtual int open() = 0;
  virtual void close() = 0;
  virtual int security_send(uint32_t drive_index, const uint8_t* data, uint32_t length, uint8_t protocol,
                            uint16_t comid) = 0;
  virtual int security_recv(uint32_t drive_index, uint8_t* buffer, uint32_t length, uint8_t protocol,
                            uint16_t comid) = 0;
};

class CJolvoOpalDevice {
 public:
  // The transport is opened here; `drive_index` is the drive's number in the kernel driver.
  CJolvoOpalDevice(std::unique_ptr<COpalInvoker> transport, uint32_t drive_index);
  virtual ~CJolvoOpalDevice();
  CJolvoOpalDevice(const CJolvoOpalDevice&) = delete;
  CJolvoOpalDevice& operator=(const CJolvoOpalDevice&) = delete;

  int Discovery0();
  uint16_t GetBaseComId() const;
  bool IsLocked() const;
  // Whether the last discovery listed the Locking feature at all.
  bool HasLockingFeature() const { return locking_found_; }
  // A password that is absent or empty sends no HostChallenge. The result is the transport's; the
  // method's status is last_status().
  int StartSession(uint32_t& tsn, uint32_t hsn, const opal::Uid& sp, bool write,
                   std::optional<std::string_view> password);
  void EndSession(uint32_t hsn, uint32_t tsn);
  // 0, a transport error, 1380 (no session) or 1359 (the Set was refused).
  int UnlockGlobalRange(std::string_view password);

  int last_status() const { return last_status_; }
  uint16_t ssc_code() const { return ssc_code_; }

  static constexpr uint32_t kHostSession = 257;
  static constexpr int kNoSession = 1380;
  static constexpr int kSetRefused = 1359;

 private:
  int exchange(opal::COpalCommand& command, std::array<uint8_t, 4096>& buffer);

  int last_status_ = opal::kStatusFail;
  std::array<uint8_t, 12> locking_{};
  bool locking_found_ = false;
  std::array<uint8_t, 16> enterprise_{};
  std::array<uint8_t, 4> opal1_{};
  std::array<uint8_t, 16> opal2_{};
  uint16_t ssc_code_ = 0;
  uint32_t drive_index_;
  std::unique_ptr<COpalInvoker> transport_;
};

}  // namespace jolvo
