// Collects what the server logger writes during a test.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "jolvoserver/platform/log.h"

// One sink for every capture, put on the logger once: spdlog does not guard a logger's sink
// list, so captures that come and go attach to this sink instead, under its own mutex.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static std::shared_ptr<CaptureSink> installed() {
    static auto sink = [] {
      auto s = std::make_shared<CaptureSink>();
      s->set_pattern("%l %v");
      return s;
    }();
    // A logger without it is replaced by one with it; threads holding the old one log on there.
    std::lock_guard lock(jolvo_log_mutex());
    auto old = spdlog::get("jolvo_server");
    if (!old || std::find(old->sinks().begin(), old->sinks().end(), sink) == old->sinks().end()) {
      std::vector<spdlog::sink_ptr> sinks;
      if (old) sinks = old->sinks();
      else sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
      sinks.push_back(sink);
      auto logger = std::make_shared<spdlog::logger>("jolvo_server", sinks.begin(), sinks.end());
      logger->flush_on(spdlog::level::err);
      spdlog::drop("jolvo_server");
      spdlog::register_logger(logger);
    }
    return sink;
  }
  void attach(std::string* out) {
    std::lock_guard lock(mutex_);
    outs_.push_back(out);
  }
  void detach(std::string* out) {
    std::lock_guard lock(mutex_);
    std::erase(outs_, out);
  }
  std::string text(const std::string* out) {
    std::lock_guard lock(mutex_);
    return *out;
  }
  void clear(std::string* out) {
    std::lock_guard lock(mutex_);
    out->clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    for (auto* out : outs_) out->append(line.data(), line.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string*> outs_;
};

class LogCapture {
 public:
  LogCapture() : sink_(CaptureSink::installed()) {
    sink_->attach(&out_);
    jolvo_log()->set_level(spdlog::level::debug);
  }
  ~LogCapture() { sink_->detach(&out_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() { return sink_->text(&out_); }
  bool has(const std::string& s) { return text().find(s) != std::string::npos; }
  size_t count(const std::string& s) {
    std::string t = text();
    size_t n = 0;
    for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++n;
    return n;
  }
  void clear() { sink_->clear(&out_); }

 private:
  std::string out_;
  std::shared_ptr<CaptureSink> sink_;
};
