// The event log: an event source and its reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "port/os/types.h"

namespace os {

enum : uint16_t {
  EVENTLOG_SUCCESS = 0,
  EVENTLOG_ERROR_TYPE = 1,
  EVENTLOG_WARNING_TYPE = 2,
  EVENTLOG_INFORMATION_TYPE = 4,
};

// Empty server name: the local computer. Null on failure (last error).
Handle RegisterEventSourceW(std::u16string_view server_name, std::u16string_view source_name);
bool ReportEventW(Handle event_log, uint16_t type, uint16_t category, uint32_t event_id, const void* user_sid,
                  const std::vector<std::u16string>& strings, const void* raw_data, uint32_t raw_size);
bool DeregisterEventSource(Handle event_log);

}  // namespace os
