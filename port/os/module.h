// The running program's own file.
#pragma once

#include <cstdint>

#include "port/os/types.h"

namespace os {

// The full path of `module`'s file (null: the program's own) into `buffer` of `size` wide
// characters, zero-terminated. Answers its length without the zero; `size` when cut short
// (ERROR_INSUFFICIENT_BUFFER, and the text is still terminated); 0 on failure.
uint32_t GetModuleFileNameW(Handle module, char16_t* buffer, uint32_t size);

}  // namespace os
