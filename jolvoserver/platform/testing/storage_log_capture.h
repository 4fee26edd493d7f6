// Collects what the server logger writes while a test runs.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "jolvoserver/platform/log.h"

// Attaches its own sink to the shared server logger for as long as the object lives, so that a
// test can ask which lines were written meanwhile. The constructor saves the logger's level and
// lowers it to trace; the destructor takes out its own sink and restores that level. The queries
// search a snapshot copied under the sink's mutex, so logging may go on while they run.
class StorageLogCapture {
 public:
  StorageLogCapture() : sink_(std::make_shared<Sink>()) {
    logger_ = jolvo_log();
    old_level_ = logger_->level();
    logger_->set_level(spdlog::level::trace);
    logger_->sinks().push_back(sink_);
  }
  ~StorageLogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(old_level_);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->m);
    return sink_->lines;
  }
  // "level: text" of every line, e.g. "error: Failed to ...".
  bool has(const std::string& level, const std::string& text) const {
    for (auto& l : lines())
      if (l == level + ": " + text) return true;
    return false;
  }
  bool contains(const std::string& part) const {
    for (auto& l : lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    // Separate from the mutex base_sink holds around sink_it_, because lines() reads from outside
    // the sink; without it a logging thread could grow the vector during the copy.
    mutable std::mutex m;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(m);
      lines.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + ": " +
                      std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum old_level_;
};
