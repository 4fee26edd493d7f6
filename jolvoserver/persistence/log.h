// The server logger as persistence uses it, and the broken-invariant report.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace persistence_detail {

// The one logger "jolvo_server", created when the process entry has not set it up yet.
std::shared_ptr<spdlog::logger> server_log();

// Logs "BUGCHECK FAILED: {} : {}" and ends the process with exit code 999.
[[noreturn]] void bugcheck(std::string_view place, int number);

}  // namespace persistence_detail
