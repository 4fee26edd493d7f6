// Console control: the process's control handlers and standard handles.
#pragma once

#include <cstdint>

#include "port/os/types.h"

namespace os {

enum : uint32_t {
  CTRL_C_EVENT = 0,
  CTRL_BREAK_EVENT = 1,
  CTRL_CLOSE_EVENT = 2,
  CTRL_LOGOFF_EVENT = 5,
  CTRL_SHUTDOWN_EVENT = 6,
};

// Standard handle numbers (the platform's -10, -11, -12).
enum : uint32_t {
  STD_INPUT_HANDLE = 0xFFFFFFF6u,
  STD_OUTPUT_HANDLE = 0xFFFFFFF5u,
  STD_ERROR_HANDLE = 0xFFFFFFF4u,
};

// Console mode bits of an output handle.
enum : uint32_t { ENABLE_PROCESSED_OUTPUT = 0x1, ENABLE_VIRTUAL_TERMINAL_PROCESSING = 0x4 };

// Called on a thread of its own for each control event; TRUE (non-zero) when handled. Handlers
// are asked newest first until one handles the event; when none does, the process ends.
using HandlerRoutine = int (*)(uint32_t control_type);
bool SetConsoleCtrlHandler(HandlerRoutine handler, bool add);

// The process's standard handles; SetStdHandle changes what later GetStdHandle calls answer (and
// where writes to the standard output handle go), not the C library's own streams.
Handle GetStdHandle(uint32_t std_handle);
bool SetStdHandle(uint32_t std_handle, Handle handle);
// Fails (ERROR_INVALID_HANDLE) when the handle is no console.
bool GetConsoleMode(Handle console, uint32_t* mode);

// The process entry calls this first, before any thread exists: the platform's control events
// (console control, and a service's stop) can then reach the process whatever thread it runs. No
// effect where the platform delivers them itself.
void PrepareProcessControl();

}  // namespace os
