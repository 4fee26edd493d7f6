/*
 * Asks a self-encrypting drive whether it is locked and unlocks it with a key, using the kernel
 * driver's security send and receive requests. The two free functions build a short-lived Opal
 * device on a borrowed transport and run Discovery0 before they look at the lock state. The
 * transport reports Windows error codes; the free functions log the details and fold failures into
 * kErrAccess.
 */
#include "jolvoserver/platform/sed.h"

#include <cstring>
#include <vector>

#include "jolvoserver/platform/driver_commands.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/opal_data.h"
#include "port/os/types.h"
#include "jolvoserver/platform/errors.h"

namespace jolvo {

COpalWinInvoker::COpalWinInvoker(std::shared_ptr<JolvoHandle> handle, bool borrowed)
    : handle_(std::move(handle)), borrowed_(borrowed) {}

// The reset gives up this object's share only; the caller of a borrowed handle keeps its own.
COpalWinInvoker::~COpalWinInvoker() {
  close();
  handle_.reset();
}

// Windows calls report failure with either null or INVALID_HANDLE_VALUE, so both count as no
// handle.
bool COpalWinInvoker::valid() const {
  return handle_ && handle_->native_handle() != nullptr && handle_->native_handle() != os::INVALID_HANDLE_VALUE;
}

// Returns 0 in either case. Without a valid borrowed handle open_ stays false, and the trouble
// shows at the first transfer as ERROR_DEVICE_NOT_CONNECTED.
int COpalWinInvoker::open() {
  if (borrowed_ && valid()) {
    open_ = true;
    return 0;
  }
  // The transport is always made on the driver's handle; there is no path of its own to open.
  return 0;
}

void COpalWinInvoker::close() {
  if (valid() && !borrowed_) {
    handle_.reset();
    open_ = false;
  }
}

int COpalWinInvoker::security_send(uint32_t drive_index, const uint8_t* data, uint32_t length, uint8_t protocol,
                                   uint16_t comid) {
  if (!open_ || !valid()) return os::ERROR_DEVICE_NOT_CONNECTED;
  // The drive index goes to 0, the protocol to 4, the ComID to 6, the length to 8 and the data to
  // 12, with 4 zero bytes behind it: 512 data bytes make a record of 528. Adding in size_t keeps a
  // huge length from wrapping around.
  std::vector<uint8_t> record(size_t{length} + 16, 0);
  std::memcpy(record.data(), &drive_index, 4);
  record[4] = protocol;
  std::memcpy(record.data() + 6, &comid, 2);
  std::memcpy(record.data() + 8, &length, 4);
  if (length) std::memcpy(record.data() + 12, data, length);
  int error = 0;
  bool ok = driver_ioctl(handle_->native_handle(), IOCTL_SECURITY_SEND, record.data(),
                         static_cast<uint32_t>(record.size()), nullptr, 0, &error);
  opal::wipe(record.data(), record.size());  // the staging copy held the challenge
  // A failed request with no error code still has to come back nonzero, since 0 means success.
  return ok ? 0 : (error ? error : static_cast<int>(os::ERROR_GEN_FAILURE));
}

int COpalWinInvoker::security_recv(uint32_t drive_index, uint8_t* buffer, uint32_t length, uint8_t protocol,
                                   uint16_t comid) {
  if (!open_ || !valid()) return os::ERROR_DEVICE_NOT_CONNECTED;
  // Only the drive index, protocol and ComID are filled in; the length reaches the driver as the
  // size of the output buffer.
  uint8_t record[16] = {};
  std::memcpy(record, &drive_index, 4);
  record[4] = protocol;
  std::memcpy(record + 6, &comid, 2);
  int error = 0;
  bool ok = driver_ioctl(handle_->native_handle(), IOCTL_SECURITY_RECV, record, sizeof record, buffer, length, &error);
  return ok ? 0 : (error ? error : static_cast<int>(os::ERROR_GEN_FAILURE));
}

int sed_query_locked(const std::shared_ptr<JolvoHandle>& handle, uint32_t drive_index, bool& locked,
                     bool* has_locking) {
  CJolvoOpalDevice device(std::make_unique<COpalWinInvoker>(handle, true), drive_index);
  int r = device.Discovery0();
  if (r != 0) {
    jolvo_log()->error("Try SED Discovery0 failed({})", r);
    return kErrAccess;
  }
  locked = device.IsLocked();
  if (has_locking) *has_locking = device.HasLockingFeature();
  return 0;
}

int sed_unlock_drive(const std::shared_ptr<JolvoHandle>& handle, uint32_t drive_index, const std::string& key) {
  CJolvoOpalDevice device(std::make_unique<COpalWinInvoker>(handle, true), drive_index);
  int r = device.Discovery0();
  if (r != 0) {
    jolvo_log()->error("Try SED Discovery0 failed({})", r);
    return kErrAccess;
  }
  // A drive that is not locked is done here, before the key is used and without opening a session.
  if (!device.IsLocked()) return 0;
  r = device.UnlockGlobalRange(key);
  // The call's result and the drive's last status are separate, and either one being nonzero
  // counts as a failed unlock.
  if (r != 0 || device.last_status() != 0) {
    // Result and status only: never the key or its hash.
    jolvo_log()->error("UnlockGlobalRange failed({}) ({})", r, device.last_status());
    return kErrAccess;
  }
  return 0;
}

}  // namespace jolvo
