/*
 * Finds the PDO name of a disk through SetupAPI and stores it in the caller's record. The
 * interface path is opened in an empty device set, the detail call yields the device behind it,
 * and the property call reads the name. Once the set exists, every outcome runs through its
 * destruction at the end.
 */
#include "jolvoserver/platform/pdo_name.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "jolvoserver/platform/log.h"
#include "port/os/device.h"
#include "port/os/text.h"
#include "jolvoserver/platform/errors.h"

int get_pdo_name(void* record) {
  auto* r = static_cast<uint8_t*>(record);
  auto log = jolvo_log();
  size_t n = 0;
  while (n < 256 && r[8 + n] != 0) ++n;
  std::string path(reinterpret_cast<const char*>(r + 8), n);

  os::HDevInfo set = os::SetupDiCreateDeviceInfoList(nullptr);
  if (set == os::INVALID_HANDLE_VALUE) {
    log->error("SetupDiCreateDeviceInfoList failed: {}", os::GetLastError());
    return kErrNotFound;
  }
  int result = 0;
  os::SpDeviceInterfaceData interface_data;
  os::SpDevInfoData device;
  uint32_t required = 0;
  uint32_t type = 0;
  if (!os::SetupDiOpenDeviceInterfaceW(set, os::utf8_to_utf16(path), 0, &interface_data)) {
    log->error("SetupDiOpenDeviceInterface failed: {}", os::GetLastError());
    result = kErrNotFound;
  } else if (!os::SetupDiGetDeviceInterfaceDetailW(set, &interface_data, nullptr, 0, &required, &device) &&
             os::GetLastError() != os::ERROR_INSUFFICIENT_BUFFER) {
    // The detail call passes no buffer and is made only to fill `device`, so a complaint about the
    // buffer size is expected and does not land here.
    log->error("SetupDiGetDeviceInterfaceDetail failed: {}", os::GetLastError());
    result = kErrInvalid;
  } else {
    // Clearing the field first keeps the tail of an older, longer name from showing behind a
    // shorter one.
    std::memset(r + 264, 0, 512);
    if (!os::SetupDiGetDevicePropertyW(set, &device, &os::DEVPKEY_Device_PDOName, &type, r + 264, 512, nullptr, 0) ||
        type != os::DEVPROP_TYPE_STRING) {
      log->error("SetupDiGetDeviceProperty failed: {}", os::GetLastError());
      result = kErrInvalid;
    }
  }
  os::SetupDiDestroyDeviceInfoList(set);
  return result;
}
