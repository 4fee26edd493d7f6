// Collects the server logger's lines for the life of the object.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "jolvoserver/persistence/log.h"

// Attaches a sink to the shared logger and sets its level to debug; the destructor takes back
// both. No other thread may log while an object is created or destroyed, as spdlog does not lock a
// logger's sink list.
class LogCapture {
 public:
  // Holds the newest 4096 lines; older ones drop out and are no longer counted.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    logger_ = persistence_detail::server_log();
    old_level_ = logger_->level();
    logger_->set_level(spdlog::level::debug);
    // Level word, space, message: has() relies on the level standing at the very start.
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(old_level_);
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  // Lines that contain `text`, with their level word in front ("error ...").
  int count(const std::string& text) const {
    int n = 0;
    for (auto& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  bool has(const std::string& level, const std::string& text) const {
    for (auto& l : lines())
      if (l.rfind(level + " ", 0) == 0 && l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum old_level_;
};
