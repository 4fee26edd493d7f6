// Environment of the simulated host (not of the process that runs it) and sleeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace os {

// Names compare case-insensitively, as on Windows. Empty optional: ERROR_ENVVAR_NOT_FOUND.
std::optional<std::string> GetEnvironmentVariableA(std::string_view name);
bool SetEnvironmentVariableA(std::string_view name, std::optional<std::string_view> value);
// "%ProgramFiles%\x" -> "C:\Program Files\x"; unknown names stay as written.
std::string ExpandEnvironmentStringsA(std::string_view text);

void Sleep(uint32_t milliseconds);

}  // namespace os
