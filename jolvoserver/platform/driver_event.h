// The kernel driver's custom event on its handle, as the notification record carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "port/os/notifications.h"

struct DriverEvent {
  uint32_t code;
  std::string nqn;
};

// Reads the 32-bit code and the NQN that follows it from a DBT_DEVTYP_HANDLE record. The record
// ends at dbch_size: an NQN without its terminator stops there. None when the record is too short
// to hold the code. The NQN comes back made valid UTF-8, as the inventory names controllers.
std::optional<DriverEvent> decode_driver_event(const os::DevBroadcastHandle* hdr);
