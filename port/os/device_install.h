// Compatible-driver lists and driver installation on one device, and the device-information
// calls around them.
#pragma once

#include <cstdint>
#include <string_view>

#include "port/os/device.h"

namespace os {

enum : uint32_t { SPDIT_CLASSDRIVER = 1, SPDIT_COMPATDRIVER = 2 };

struct SpDrvInfoDataW {
  uint32_t cbSize = sizeof(SpDrvInfoDataW);
  uint32_t DriverType = 0;
  uintptr_t Reserved = 0;
  char16_t Description[256] = {};
  char16_t MfgName[256] = {};
  char16_t ProviderName[256] = {};
};

struct SpDrvInfoDetailDataW {
  uint32_t cbSize = sizeof(SpDrvInfoDetailDataW);
  char16_t SectionName[256] = {};
  char16_t InfFileName[260] = {};
  char16_t DrvDescription[256] = {};
};

// Adds the device with this instance id to the set.
bool SetupDiOpenDeviceInfoW(HDevInfo set, std::u16string_view instance_id, uint32_t flags, SpDevInfoData* device);
bool SetupDiDeleteDeviceInterfaceData(HDevInfo set, SpDeviceInterfaceData* interface_data);
bool SetupDiBuildDriverInfoList(HDevInfo set, SpDevInfoData* device, uint32_t driver_type);
bool SetupDiEnumDriverInfoW(HDevInfo set, SpDevInfoData* device, uint32_t driver_type, uint32_t index,
                            SpDrvInfoDataW* driver);
// `detail` null with size 0: a size query that fails with ERROR_INSUFFICIENT_BUFFER.
bool SetupDiGetDriverInfoDetailW(HDevInfo set, SpDevInfoData* device, SpDrvInfoDataW* driver,
                                 SpDrvInfoDetailDataW* detail, uint32_t detail_size, uint32_t* required_size);
bool SetupDiDestroyDriverInfoList(HDevInfo set, SpDevInfoData* device, uint32_t driver_type);
// Installs the driver on the device; `reboot_needed` tells whether the change completes only after
// a restart (it still counts as done).
bool DiInstallDevice(Handle parent_window, HDevInfo set, SpDevInfoData* device, SpDrvInfoDataW* driver,
                     uint32_t flags, bool* reboot_needed);

}  // namespace os
