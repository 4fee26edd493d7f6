// The server's one logger, "jolvo_server"; made on first use when the host has not set it up.
#pragma once

#include <memory>
#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

// Held while "jolvo_server" is made or replaced, so a thread logging meanwhile never makes a second one.
inline std::mutex& jolvo_log_mutex() {
  static std::mutex mutex;
  return mutex;
}

inline std::shared_ptr<spdlog::logger> jolvo_log() {
  if (auto logger = spdlog::get("jolvo_server")) return logger;
  std::lock_guard lock(jolvo_log_mutex());
  if (auto logger = spdlog::get("jolvo_server")) return logger;
  auto logger = spdlog::stderr_color_mt("jolvo_server");
  logger->flush_on(spdlog::level::err);
  return logger;
}
