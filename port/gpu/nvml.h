// The GPU management-library calls the server makes.
#pragma once

#include "port/gpu/types.h"

namespace gpu {

enum MlReturn : int {
  MlSuccess = 0,
  MlErrorUninitialized = 1,
  MlErrorInvalidArgument = 2,
  MlErrorNotFound = 3,
  MlErrorLibraryNotFound = 4,
  MlErrorUnknown = 5,
};

// Has no definition here, so callers can only pass the pointer around.
struct MlDeviceObject;
using MlDevice = MlDeviceObject*;

enum class MlClockType : int { Graphics = 0, SM = 1, Mem = 2 };

MlReturn ml_init();
// The handle comes back through device and the status as the return value;
// ml_device_get_clock_info needs that handle.
MlReturn ml_device_get_handle_by_uuid(const char* uuid, MlDevice* device);
MlReturn ml_device_get_clock_info(MlDevice device, MlClockType type, unsigned* mhz);
const char* ml_error_string(MlReturn result);

}  // namespace gpu
