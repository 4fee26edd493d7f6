// Event texts: the product's table of event messages and the filling of their placeholders.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "jolvoctl/pkg/common/error.h"

namespace jolvoctl::jvutils {

inline constexpr const char* kEventL10nFile = "C:/Program Files/Tessaradisk/l10n/en-us.json";

struct JolvoEvent {
  uint64_t Code = 0;
  std::string Severity;
  std::map<std::string, std::string> Messages;  // decimal message version -> text
};

using JolvoEventMap = std::map<std::string, JolvoEvent>;

struct EventMapResult {
  JolvoEventMap events;  // keyed by the decimal text of each entry's code
  Error error;
};

EventMapResult GetEventL10nMap();
// Replaces every "${name}" whose name is a key; other text and unknown placeholders stay.
std::string ParseAndReplace(const std::string& message, const std::map<std::string, std::string>& keys);

// ParseAndReplace appended to `out`, over any map from text to text with find(std::string).
template <class Keys>
void AppendReplaced(std::string& out, const std::string& message, const Keys& keys) {
  std::string name;
  size_t i = 0;
  while (i < message.size()) {
    size_t open = message.find("${", i);
    if (open == std::string::npos) break;
    size_t close = message.find('}', open + 2);
    size_t newline = message.find('\n', open + 2);
    if (close == std::string::npos || (newline != std::string::npos && newline < close)) {
      // Not a placeholder: copy its "${" and look on behind it.
      out.append(message, i, open + 2 - i);
      i = open + 2;
      continue;
    }
    out.append(message, i, open - i);
    name.assign(message, open + 2, close - open - 2);
    auto it = keys.find(name);
    if (it != keys.end()) out += it->second;
    else out.append(message, open, close + 1 - open);
    i = close + 1;
  }
  out.append(message, i, std::string::npos);
}
std::string NumaNodeStr(int32_t node);

}  // namespace jolvoctl::jvutils
