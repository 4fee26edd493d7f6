// Captures what the server logs through "jolvo_server" for the test's lifetime.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "jolvoserver/platform/log.h"

class LogCapture {
 public:
  LogCapture() {
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    sink_->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("jolvo_server", sink_);
    logger->set_level(spdlog::level::trace);
    // Under the logger's own lock: a server thread logging now must not make one in between.
    std::lock_guard lock(jolvo_log_mutex());
    // The last reference to the old logger goes here, in code ThreadSanitizer sees, not in
    // spdlog's registry, which it does not: a thread's earlier release is then seen ordered.
    auto old = spdlog::get("jolvo_server");
    spdlog::drop("jolvo_server");
    spdlog::register_logger(logger);
  }
  ~LogCapture() {
    auto mine = spdlog::get("jolvo_server");
    spdlog::drop("jolvo_server");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines as "<level> <message>", e.g. "error IOCTL_BLK_DESTROY with error 31".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& l : sink_->last_formatted()) out.push_back(trimmed(l));
    return out;
  }
  bool has(const std::string& line) const {
    auto l = lines();
    return std::any_of(l.begin(), l.end(), [&](const std::string& x) { return x == line; });
  }
  // A line of that level whose message contains `text`.
  bool has(const std::string& level, const std::string& text) const {
    for (auto& l : lines())
      if (l.rfind(level + " ", 0) == 0 && l.find(text) != std::string::npos) return true;
    return false;
  }
  // Lines that contain `text`.
  int count(const std::string& text) const {
    int n = 0;
    for (auto& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  static std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};
