// The GPU driver-API calls the server makes: the primary context and the BAR1 probe.
#pragma once

#include <cstddef>

#include "port/gpu/types.h"

namespace gpu {

enum DrvResult : int {
  DrvSuccess = 0,
  DrvErrorInvalidValue = 1,
  DrvErrorOutOfMemory = 2,
  DrvErrorNotInitialized = 3,
  DrvErrorInvalidDevice = 4,
  DrvErrorInvalidContext = 5,
  DrvErrorNotSupported = 6,
  DrvErrorUnknown = 7,
};

using DrvDevice = int;
struct DrvContextObject;
using DrvContext = DrvContextObject*;

enum class PointerAttribute : int { P2PTokens = 5 };

// Peer-to-peer tokens of an allocation.
struct P2PTokens {
  uint64_t p2p_token = 0;
  uint32_t va_space_token = 0;
};

DrvResult drv_device_get(DrvDevice* device, int ordinal);
DrvResult drv_primary_ctx_retain(DrvContext* context, DrvDevice device);
DrvResult drv_primary_ctx_release(DrvDevice device);
DrvResult drv_mem_alloc(DevPtr* address, size_t size);
DrvResult drv_mem_free(DevPtr address);
DrvResult drv_pointer_get_attribute(void* data, PointerAttribute attr, DevPtr address);

}  // namespace gpu
