// The configuration manager's device-interface list: every interface path of a class, as one
// block of zero-terminated wide paths closed by an extra zero.
#pragma once

#include <cstdint>
#include <string_view>

#include "port/os/device.h"

namespace os {

// Configuration-manager return codes (not Windows error numbers).
enum : uint32_t { CR_SUCCESS = 0x0, CR_INVALID_POINTER = 0x3, CR_FAILURE = 0x13, CR_BUFFER_SMALL = 0x1A };

enum : uint32_t { CM_GET_DEVICE_INTERFACE_LIST_PRESENT = 0x0, CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES = 0x1 };

// `length` receives the list's length in wide characters, closing zero included (1 for an empty
// list). An empty `device_id` means interfaces of every device.
uint32_t CM_Get_Device_Interface_List_SizeW(uint32_t* length, const Guid* interface_class,
                                            std::u16string_view device_id, uint32_t flags);
// CR_BUFFER_SMALL when `length` (wide characters) cannot hold the list, which may have grown
// since the size call.
uint32_t CM_Get_Device_Interface_ListW(const Guid* interface_class, std::u16string_view device_id, char16_t* buffer,
                                       uint32_t length, uint32_t flags);

}  // namespace os
