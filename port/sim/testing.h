// Small helpers of the simulated machine's own tests: the kernel driver's request envelope and
// notification recipients.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "port/os/device.h"
#include "port/os/file.h"
#include "port/os/notifications.h"
#include "port/os/text.h"
#include "port/sim/device_tree.h"
#include "port/sim/handles.h"
#include "port/sim/kernel_driver.h"

namespace sim::testing {

inline constexpr uint32_t kDgCreate = 0x42430, kVdCreate = 0x42438;

// A driver request: {total size, command, payload size, payload, 0}. Windows error or 0.
inline uint32_t send(os::Handle h, uint32_t command, const std::vector<uint8_t>& payload) {
  // The header's u32 sizes bound the request.
  if (payload.size() > UINT32_MAX - 16) return os::ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> envelope(16 + payload.size(), 0);
  uint32_t head[3] = {static_cast<uint32_t>(envelope.size()), command, static_cast<uint32_t>(payload.size())};
  std::memcpy(envelope.data(), head, 12);
  std::memcpy(envelope.data() + 12, payload.data(), payload.size());
  std::vector<uint8_t> out(payload.size() + 16, 0);
  uint32_t returned = 0;
  if (os::DeviceIoControl(h, os::IOCTL_MINIPORT_PROCESS_SERVICE_IRP, envelope.data(),
                          static_cast<uint32_t>(envelope.size()), out.data(), static_cast<uint32_t>(out.size()),
                          &returned, nullptr))
    return 0;
  return os::GetLastError();
}

inline os::Handle open_driver() {
  return os::CreateFileW(os::utf8_to_utf16(KernelDriver::kInterfacePath), os::GENERIC_READ | os::GENERIC_WRITE, 0,
                         os::OPEN_EXISTING, 0);
}

// What a window handle names until the window module exists.
class Window : public Object {
 public:
  std::string describe() const override { return "window"; }
};

inline os::Handle make_window() { return add_handle(std::make_shared<Window>()); }

inline os::HDevNotify register_interface(os::Handle recipient, const os::Guid& interface_class, uint32_t flags) {
  os::DevBroadcastDeviceInterfaceW filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = os::DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = interface_class;
  return os::RegisterDeviceNotificationW(recipient, &filter, flags);
}

// The interface path of a present machine disk by its id ("blk0"); empty when there is none.
inline std::string disk_interface_path(const std::string& id) {
  for (auto& n : device_tree().nodes())
    if (n.present && n.extra.contains("disk") && n.extra["disk"].value("id", "") == id)
      if (auto* i = n.interface_of(os::GUID_DEVINTERFACE_DISK)) return i->path;
  return {};
}

}  // namespace sim::testing
