// Completion of overlapped requests by the objects of the simulated machine.
#pragma once

#include <cstdint>

#include "port/os/device.h"

namespace sim {

// Marks a request in flight (DeviceIoControl does this before it asks the object).
void begin_overlapped(os::Overlapped* overlapped);
// Stores the outcome (a Windows error, 0 for success) and the byte count, then signals the
// request's event. An object that answered ERROR_IO_PENDING calls this exactly once, later.
void complete_overlapped(os::Overlapped* overlapped, uint32_t error, uint32_t bytes);

}  // namespace sim
