// Event texts: the product's table of event messages and the filling of their placeholders.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "jolvoctl/pkg/common/error.h"

namespace jolvoctl::jvutils {

inline constexpr const char* kEventL10nFile = "C:/Program Files/Tessaradisk/l10n/en-us.json";

struct JolvoEvent {
  int64_t Code = 0;
  std::string Severity;
  std::map<std::string, std::string> Messages;  // message version -> text
};

using JolvoEventMap = std::map<std::string, JolvoEvent>;

struct EventMapResult {
  JolvoEventMap events;  // keyed by the decimal text of each entry's code
  Error error;
};

EventMapResult GetEventL10nMap();
// Replaces every "${name}" whose name is a key; other text and unknown placeholders stay.
std::string ParseAndReplace(const std::string& message, const std::map<std::string, std::string>& keys);
std::string NumaNodeStr(int32_t node);

}  // namespace jolvoctl::jvutils
