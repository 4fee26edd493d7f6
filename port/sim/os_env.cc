// Last error, environment of the simulated host, sleeps and text conversion.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <mutex>
#include <thread>

#include "port/sim/text_case.h"
#include "port/os/env.h"
#include "port/os/text.h"
#include "port/os/types.h"
#include "port/sim/builder.h"
#include "port/sim/machine.h"
#include "port/sim/process.h"

namespace os {
namespace {

// Each thread has its own value, so a failure in one thread can't overwrite the error another is
// about to read.
thread_local uint32_t t_last_error = 0;

using sim::upper;

// The process's own changes to its environment; the machine's values underneath.
std::mutex& g_env_mutex = sim::process().environment.mutex;
// Keys are in upper case. An entry without a value marks a variable that the process deleted,
// which hides the machine's value of that name.
std::map<std::string, std::optional<std::string>>& g_env_overlay = sim::process().environment.values;

// The scale set by the C++ call (negative: none), else JOLVO_SLEEP_SCALE, else machine.json's.
std::atomic<double> g_sleep_scale{-1.0};
// A scale multiplies each sleep: 1 is real time and 0 doesn't sleep at all.
std::atomic<double> g_machine_sleep_scale{1.0};

// JOLVO_SLEEP_SCALE as a scale, or -1. A text that is no finite number of at least 0 is ignored
// and one above the cap is capped; either is said on stderr, once for each text.
double environment_sleep_scale() {
  const char* text = std::getenv("JOLVO_SLEEP_SCALE");
  if (!text || !*text) return -1;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  // The whole text must be a number: "0.5x" stops before the x and is ignored. The isfinite test
  // is needed because strtod also accepts "inf" and "nan".
  bool number = end && *end == 0 && std::isfinite(v) && v >= 0;
  if (number && v <= sim::kMaxSleepScale) return v;
  // Read at every sleep: said once for each text it is set to.
  // Never destroyed: a thread may still sleep while the process exits.
  static std::mutex& said_mutex = *new std::mutex;
  static std::string& said = *new std::string;
  std::lock_guard lock(said_mutex);
  if (said != text) {
    said = text;
    std::fprintf(stderr, "JOLVO_SLEEP_SCALE=%s %s: a scale is a number from 0 to %g\n", text,
                 number ? "is capped" : "is ignored", sim::kMaxSleepScale);
  }
  return number ? sim::kMaxSleepScale : -1;
}

// The first source that gives a scale of at least 0 wins. A 0 is a real setting and ends the
// search.
double sleep_scale() {
  if (double s = g_sleep_scale.load(); s >= 0) return s;
  if (double s = environment_sleep_scale(); s >= 0) return s;
  return g_machine_sleep_scale.load();
}
// Counts the milliseconds asked for, before scaling, so tests can check waits that took no real
// time.
std::atomic<uint64_t> g_slept{0};

// The machine's environment from machine.json while the machine is not loaded: a client that
// only wants its log folder need not build every module.
sim::json machine_environment() {
  bool loaded = false;
  std::string folder = sim::machine_folder(&loaded);
  sim::json host = loaded ? sim::Machine::get().section("host")
                          : sim::read_machine_section(folder, "host");
  return host.value("env", sim::json::object());
}

}  // namespace

uint32_t GetLastError() { return t_last_error; }
void SetLastError(uint32_t error) { t_last_error = error; }

// The process's own changes come first, then the machine's values. The lock covers only the
// overlay and is released before the machine's data is read. A found value leaves the last error
// as it was.
std::optional<std::string> GetEnvironmentVariableA(std::string_view name) {
  std::string key = upper(name);
  {
    std::lock_guard lock(g_env_mutex);
    if (auto it = g_env_overlay.find(key); it != g_env_overlay.end()) {
      if (!it->second) SetLastError(ERROR_ENVVAR_NOT_FOUND);
      return it->second;
    }
  }
  sim::json env = machine_environment();
  for (auto& [k, v] : env.items()) {
    // Names are compared without regard to case, and entries that are not strings are passed over.
    if (upper(k) == key && v.is_string()) return v.get<std::string>();
  }
  SetLastError(ERROR_ENVVAR_NOT_FOUND);
  return std::nullopt;
}

bool SetEnvironmentVariableA(std::string_view name, std::optional<std::string_view> value) {
  std::lock_guard lock(g_env_mutex);
  // Deleting stores an empty entry instead of erasing the key; with the key gone, the machine's
  // value would show through again.
  g_env_overlay[upper(name)] = value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
  return true;
}

// Percent signs are paired from left to right. An unknown name stays in the text with its signs,
// and an inserted value is not expanded again. In "50%_%A%" the first pair encloses "_", so "A%"
// is left over and copied as plain text.
std::string ExpandEnvironmentStringsA(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = text.find('%', i);
    if (start == std::string_view::npos) break;
    size_t end = text.find('%', start + 1);
    if (end == std::string_view::npos) break;
    out.append(text.substr(i, start - i));
    auto value = GetEnvironmentVariableA(text.substr(start + 1, end - start - 1));
    if (value) out += *value;
    else out.append(text.substr(start, end - start + 1));
    i = end + 1;
  }
  out.append(text.substr(i));
  return out;
}

void Sleep(uint32_t milliseconds) {
  g_slept += milliseconds;
  double scale = sleep_scale();
  // Still gives up the processor, so that a loop polling with Sleep lets other threads go on.
  if (scale <= 0) {
    std::this_thread::yield();
    return;
  }
  // The product is computed as a double, so a long sleep can't overflow 32 bits. 100 ms at a scale
  // of 0.01 become 1000 microseconds.
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(milliseconds * 1000.0 * scale)));
}

// Bad input never fails. A byte that starts no valid sequence becomes U+FFFD and the scan moves on
// by that one byte, so the cut-off sequence E2 82 gives two of them.
std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) cp = c;
    else {
      size_t need = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
      if (need && i + need <= s.size()) {
        // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for 2, 3 or 4
        // bytes.
        uint32_t v = c & (0x7F >> need);
        bool ok = true;
        for (size_t k = 1; k < need; ++k) {
          unsigned char d = s[i + k];
          if ((d & 0xC0) != 0x80) { ok = false; break; }
          v = (v << 6) | (d & 0x3F);
        }
        // The smallest value each length may encode. It rejects overlong forms such as C0 80,
        // which would decode to 0.
        static const uint32_t min_for[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && v >= min_for[need] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
          cp = v;
          len = need;
        }
      }
    }
    if (cp >= 0x10000) {
      // Splits the 20 bits left after the subtraction into two halves: U+1F600 leaves 0xF600 and
      // becomes D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    // A high surrogate counts only with a low one right after it; the pair is joined and the
    // second unit skipped. A surrogate on its own becomes U+FFFD below.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
    else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // Three bytes hold 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace os

namespace sim {

// A negative or NaN scale becomes 0 here, since a negative value in g_sleep_scale means that none
// is set. Use clear_sleep_scale to return to the other sources.
void set_sleep_scale(double scale) { os::g_sleep_scale = std::isnan(scale) || scale < 0 ? 0 : std::min(scale, kMaxSleepScale); }
void set_machine_sleep_scale(double scale) {
  // Here a bad value falls back to real time, because this is the last source and must always give
  // a usable scale.
  os::g_machine_sleep_scale = std::isnan(scale) || scale < 0 ? 1.0 : std::min(scale, kMaxSleepScale);
}
void clear_sleep_scale() { os::g_sleep_scale = -1.0; }
double sleep_scale() { return os::sleep_scale(); }
uint64_t slept_milliseconds() { return os::g_slept.load(); }

}  // namespace sim
