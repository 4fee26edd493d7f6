// The server logger for the disk and system helpers; made here when the process entry has not
// set it up yet.
#pragma once

#include <memory>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

inline std::shared_ptr<spdlog::logger> storage_log() {
  auto logger = spdlog::get("jolvo_server");
  if (!logger) {
    try {
      logger = spdlog::stdout_color_mt("jolvo_server");
    } catch (const spdlog::spdlog_ex&) {
      logger = spdlog::get("jolvo_server");
    }
  }
  return logger;
}
