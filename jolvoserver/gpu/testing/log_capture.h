// Collects what the server logger writes during a test.
#pragma once

#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "jolvoserver/platform/log.h"

class LogCapture {
 public:
  LogCapture() {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink_->set_pattern("%l %v");
    auto log = jolvo_log();
    log->sinks().push_back(sink_);
    log->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto& sinks = jolvo_log()->sinks();
    for (auto it = sinks.begin(); it != sinks.end(); ++it)
      if (*it == sink_) {
        sinks.erase(it);
        break;
      }
  }
  std::string text() {
    sink_->flush();
    return out_.str();
  }
  bool has(const std::string& s) { return text().find(s) != std::string::npos; }
  size_t count(const std::string& s) {
    std::string t = text();
    size_t n = 0;
    for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++n;
    return n;
  }
  void clear() { out_.str(""); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};
