// Device notifications: registration for device-interface and handle events, and the broadcast
// records a recipient (a window procedure, or a service's control handler) is given. Our own
// declarations, shaped like the platform's.
#pragma once

#include <cstdint>

#include "port/os/device.h"
#include "port/os/types.h"

namespace os {

using HDevNotify = void*;

// RegisterDeviceNotificationW flags: what the recipient handle is, and whether an interface
// filter takes every class.
enum : uint32_t {
  DEVICE_NOTIFY_WINDOW_HANDLE = 0x0,
  DEVICE_NOTIFY_SERVICE_HANDLE = 0x1,
  DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 0x4,
};

// Device types of the broadcast records.
enum : uint32_t {
  DBT_DEVTYP_DEVICEINTERFACE = 5,
  DBT_DEVTYP_HANDLE = 6,
};

// Event types (the window message's wparam, the service control's event type).
enum : uint32_t {
  DBT_DEVNODES_CHANGED = 0x0007,
  DBT_DEVICEARRIVAL = 0x8000,
  DBT_DEVICEREMOVECOMPLETE = 0x8004,
  DBT_CUSTOMEVENT = 0x8006,
};

// How the recipients are called: a window's procedure with this message, a service's control
// handler with this control.
enum : uint32_t {
  WM_DEVICECHANGE = 0x0219,
  SERVICE_CONTROL_DEVICEEVENT = 11,
};

// Every record starts with this header.
struct DevBroadcastHdr {
  uint32_t dbch_size;
  uint32_t dbch_devicetype;
  uint32_t dbch_reserved;
};

// A device-interface filter, and the record of an interface's arrival or removal: the interface
// path as zero-terminated UTF-16 from dbcc_name on (dbcc_size covers it).
struct DevBroadcastDeviceInterfaceW {
  uint32_t dbcc_size;
  uint32_t dbcc_devicetype;
  uint32_t dbcc_reserved;
  Guid dbcc_classguid;
  char16_t dbcc_name[1];
};
inline constexpr uint32_t kDevBroadcastDeviceInterfaceWSize = 32;  // sizeof, with the padded name

// A handle filter (dbch_handle: an open handle on the device), and the record of a handle's
// custom event: the event's identifier and its data from dbch_data on (dbch_size covers it;
// dbch_nameoffset -1: the data carries no name).
struct DevBroadcastHandle {
  uint32_t dbch_size;
  uint32_t dbch_devicetype;
  uint32_t dbch_reserved;
  Handle dbch_handle;
  HDevNotify dbch_hdevnotify;
  Guid dbch_eventguid;
  int32_t dbch_nameoffset;
  uint8_t dbch_data[1];
};
inline constexpr uint32_t kDevBroadcastHandleDataOffset = 52;  // offsetof(DevBroadcastHandle, dbch_data)

// The product kernel driver's custom event on its handle. Data: a 32-bit event code, then the
// zero-terminated NQN of the drive concerned.
inline constexpr Guid GUID_JOLVO_DRIVER_EVENT{
    0x9D2104EF, 0x8E64, 0x4B61, {0xB1, 0xBE, 0x8A, 0x0A, 0x7E, 0xD8, 0x52, 0x39}};

// `recipient`: a window handle, or a service status handle with DEVICE_NOTIFY_SERVICE_HANDLE.
// `filter`: a DevBroadcastDeviceInterfaceW or DevBroadcastHandle. Null on failure (last error).
HDevNotify RegisterDeviceNotificationW(Handle recipient, const void* filter, uint32_t flags);
// After it returns, no delivery to that registration runs or starts (but one that is running on
// the calling thread itself).
bool UnregisterDeviceNotification(HDevNotify notification);

}  // namespace os
