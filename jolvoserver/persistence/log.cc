/*
 * Hands out one shared logger by name and reports broken invariants through it before ending the
 * process.
 */
#include "jolvoserver/persistence/log.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace persistence_detail {

std::shared_ptr<spdlog::logger> server_log() {
  // Serialises callers here, so two first calls cannot both find no logger and both create it.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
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

void bugcheck(std::string_view place, int number) {
  auto logger = server_log();
  logger->error("BUGCHECK FAILED: {} : {}", std::string(place), number);
  logger->flush();
  std::exit(999);
}

}  // namespace persistence_detail
