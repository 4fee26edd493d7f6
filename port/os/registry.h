// Registry values. Keys are named by a predefined root and a subkey path, compared without regard
// to case as on Windows.
#pragma once

#include <cstdint>
#include <string_view>

#include "port/os/types.h"

namespace os {

using HKey = Handle;
using LSTATUS = int32_t;  // a Windows error number

inline HKey const HKEY_LOCAL_MACHINE = reinterpret_cast<HKey>(std::uintptr_t{0x80000002u});

enum : uint32_t {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_OPTION_NON_VOLATILE = 0,
  KEY_QUERY_VALUE = 0x1,
  KEY_SET_VALUE = 0x2,
  REG_CREATED_NEW_KEY = 1,
  REG_OPENED_EXISTING_KEY = 2,
  // RegGetValue type restrictions.
  RRF_RT_REG_SZ = 0x2,
  RRF_RT_REG_BINARY = 0x8,
  RRF_RT_REG_DWORD = 0x10,
  RRF_RT_ANY = 0xFFFF,
};

// `data` null: only the size is asked. A buffer that is too small gives ERROR_MORE_DATA.
LSTATUS RegGetValueA(HKey key, std::string_view sub_key, std::string_view value, uint32_t flags, uint32_t* type,
                     void* data, uint32_t* size);
LSTATUS RegCreateKeyExA(HKey key, std::string_view sub_key, uint32_t options, uint32_t sam, HKey* result,
                        uint32_t* disposition);
LSTATUS RegSetValueExA(HKey key, std::string_view name, uint32_t type, const void* data, uint32_t size);
LSTATUS RegCloseKey(HKey key);

}  // namespace os
