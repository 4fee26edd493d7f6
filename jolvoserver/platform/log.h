// The server's one logger, "jolvo_server"; made on first use when the host has not set it up.
#pragma once

#include <memory>
#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

inline std::shared_ptr<spdlog::logger> jolvo_log() {
  if (auto logger = spdlog::get("jolvo_server")) return logger;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto logger = spdlog::get("jolvo_server")) return logger;
  auto logger = spdlog::stderr_color_mt("jolvo_server");
  logger->flush_on(spdlog::level::err);
  return logger;
}
