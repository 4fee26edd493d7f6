// Devices: device information sets with their properties and interfaces, device controls with
// overlapped completion, and events. Our own declarations, shaped like the platform's calls.
#pragma once

#include <cstdint>
#include <string_view>

#include "port/os/types.h"

namespace os {

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
  friend bool operator==(const Guid&, const Guid&) = default;
};

// Device interface classes.
inline constexpr Guid GUID_DEVINTERFACE_STORAGEPORT{
    0x2ACCFE60, 0xC130, 0x11D2, {0xB0, 0x82, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
inline constexpr Guid GUID_DEVINTERFACE_DISK{
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

struct DevPropKey {
  Guid fmtid;
  uint32_t pid;
  friend bool operator==(const DevPropKey&, const DevPropKey&) = default;
};

inline constexpr Guid kDevPropDeviceGuid{0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}};
inline constexpr Guid kDevPropDriverGuid{0xA8B865DD, 0x2E3D, 0x4094, {0xAD, 0x97, 0xE5, 0x93, 0xA7, 0x0C, 0x75, 0xD6}};
inline constexpr Guid kDevPropRelationsGuid{0x4340A6C5, 0x93FA, 0x4706, {0x97, 0x2C, 0x7B, 0x64, 0x80, 0x08, 0xA5, 0xA7}};
inline constexpr Guid kDevPropInstanceGuid{0x78C34FC8, 0x104A, 0x4ACA, {0x9E, 0xA4, 0x52, 0x4D, 0x52, 0x99, 0x6E, 0x57}};

inline constexpr DevPropKey DEVPKEY_Device_DeviceDesc{kDevPropDeviceGuid, 2};
inline constexpr DevPropKey DEVPKEY_Device_FriendlyName{kDevPropDeviceGuid, 14};
inline constexpr DevPropKey DEVPKEY_Device_LocationInfo{kDevPropDeviceGuid, 15};
inline constexpr DevPropKey DEVPKEY_Device_PDOName{kDevPropDeviceGuid, 16};
inline constexpr DevPropKey DEVPKEY_Device_DriverDesc{kDevPropDriverGuid, 4};
inline constexpr DevPropKey DEVPKEY_Device_DriverInfPath{kDevPropDriverGuid, 5};
inline constexpr DevPropKey DEVPKEY_Device_Parent{kDevPropRelationsGuid, 8};
inline constexpr DevPropKey DEVPKEY_Device_InstanceId{kDevPropInstanceGuid, 256};

enum : uint32_t {
  DEVPROP_TYPE_EMPTY = 0,
  DEVPROP_TYPE_UINT32 = 7,
  DEVPROP_TYPE_STRING = 18,
};

// SetupDiGetClassDevs flags.
enum : uint32_t {
  DIGCF_DEFAULT = 0x1,
  DIGCF_PRESENT = 0x2,
  DIGCF_ALLCLASSES = 0x4,
  DIGCF_PROFILE = 0x8,
  DIGCF_DEVICEINTERFACE = 0x10,
};

// Interface flags.
enum : uint32_t {
  SPINT_ACTIVE = 0x1,
  SPINT_DEFAULT = 0x2,
  SPINT_REMOVED = 0x4,
};

using HDevInfo = Handle;

struct SpDevInfoData {
  uint32_t cbSize = sizeof(SpDevInfoData);
  Guid ClassGuid{};
  uint32_t DevInst = 0;
  uintptr_t Reserved = 0;
};

struct SpDeviceInterfaceData {
  uint32_t cbSize = sizeof(SpDeviceInterfaceData);
  Guid InterfaceClassGuid{};
  uint32_t Flags = 0;
  uintptr_t Reserved = 0;
};

// The detail record: cbSize (set by the caller to the size of the fixed part) then the
// zero-terminated wide device path.
struct SpDeviceInterfaceDetailDataW {
  uint32_t cbSize;
  char16_t DevicePath[1];
};
inline constexpr uint32_t kSpDeviceInterfaceDetailDataWSize = 8;

HDevInfo SetupDiGetClassDevsW(const Guid* class_guid, std::u16string_view enumerator, uint32_t flags);
HDevInfo SetupDiCreateDeviceInfoList(const Guid* class_guid);
bool SetupDiDestroyDeviceInfoList(HDevInfo set);
bool SetupDiEnumDeviceInfo(HDevInfo set, uint32_t index, SpDevInfoData* device);
bool SetupDiGetDevicePropertyW(HDevInfo set, const SpDevInfoData* device, const DevPropKey* key,
                               uint32_t* property_type, void* buffer, uint32_t buffer_size, uint32_t* required_size,
                               uint32_t flags);
// `device` may be null: the set's interfaces of that class, counted over all its devices.
bool SetupDiEnumDeviceInterfaces(HDevInfo set, const SpDevInfoData* device, const Guid* interface_class,
                                 uint32_t member_index, SpDeviceInterfaceData* interface_data);
// `detail` may be null with size 0: a size query that fails with ERROR_INSUFFICIENT_BUFFER and
// still fills `required_size` and `device`.
bool SetupDiGetDeviceInterfaceDetailW(HDevInfo set, const SpDeviceInterfaceData* interface_data,
                                      SpDeviceInterfaceDetailDataW* detail, uint32_t detail_size,
                                      uint32_t* required_size, SpDevInfoData* device);
// Adds the device of an interface path to the set.
bool SetupDiOpenDeviceInterfaceW(HDevInfo set, std::u16string_view path, uint32_t flags,
                                 SpDeviceInterfaceData* interface_data);

// Overlapped I/O.
struct Overlapped {
  uintptr_t Internal = 0;      // completion status; STATUS_PENDING while in flight
  uintptr_t InternalHigh = 0;  // bytes transferred
  uint32_t Offset = 0;
  uint32_t OffsetHigh = 0;
  Handle hEvent = nullptr;
};
inline constexpr uintptr_t STATUS_PENDING = 0x103;

bool DeviceIoControl(Handle device, uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size,
                     uint32_t* returned, Overlapped* overlapped);
bool GetOverlappedResult(Handle device, Overlapped* overlapped, uint32_t* transferred, bool wait);

// Events (unnamed only).
Handle CreateEventW(bool manual_reset, bool initial_state);
bool SetEvent(Handle event);
bool ResetEvent(Handle event);


// The storage-port service request that carries the product driver's envelopes.
inline constexpr uint32_t IOCTL_MINIPORT_PROCESS_SERVICE_IRP = 0x4D038;

}  // namespace os
