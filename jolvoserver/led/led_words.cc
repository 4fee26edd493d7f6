/*
 * Converts LED patterns, states and types to and from text, and derives the pattern for a drive
 * from its state. The functions keep no changing state and report no errors: an unknown word or
 * value gets a fallback.
 */
#include <strings.h>

#include "jolvoserver/led/led_manager.h"

namespace {

bool same_text_any_case(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

}  // namespace

std::string led_pattern_to_string(LedPattern pattern) {
  switch (pattern) {
    case jvapi::LP_NORMAL: return "normal";
    case jvapi::LP_FAILURE: return "failure";
    case jvapi::LP_REBUILD: return "rebuild";
    case jvapi::LP_LOCATE: return "locate";
    case jvapi::LP_HOTSPARE: return "hotspare";
    case jvapi::LP_MISSING: return "missing";
    default: return "unknown";
  }
}

// An empty or unknown word gives LP_NORMAL, so the result is never LP_NONE, and a caller that must
// tell these apart has to check the text first.
LedPattern led_pattern_from_string(const std::string& text) {
  static const std::pair<const char*, LedPattern> kWords[] = {
      {"NORMAL", jvapi::LP_NORMAL}, {"FAILURE", jvapi::LP_FAILURE},   {"REBUILD", jvapi::LP_REBUILD},
      {"LOCATE", jvapi::LP_LOCATE}, {"HOTSPARE", jvapi::LP_HOTSPARE}, {"MISSING", jvapi::LP_MISSING}};
  for (auto& [word, pattern] : kWords)
    if (same_text_any_case(text, word)) return pattern;
  return jvapi::LP_NORMAL;
}

std::string led_state_to_string(LedState state) {
  switch (state) {
    case jvapi::LS_OFF: return "OFF";
    case jvapi::LS_ON: return "ON";
    case jvapi::LS_BLINK: return "BLINK";
    default: return "UNKNOWN";
  }
}

// Unlike patterns and types, states match only these exact spellings; the rest, such as "oN", is
// off.
LedState led_state_from_string(const std::string& text) {
  if (text == "on" || text == "ON" || text == "On") return jvapi::LS_ON;
  if (text == "blink" || text == "BLINK" || text == "Blink") return jvapi::LS_BLINK;
  return jvapi::LS_OFF;
}

std::string led_type_to_string(LedType type) {
  switch (type) {
    case jvapi::LT_PWR: return "PWR";
    case jvapi::LT_ATTN: return "ATTN";
    default: return "UNKNOWN";
  }
}

LedType led_type_from_string(const std::string& text) {
  if (same_text_any_case(text, "PWR")) return jvapi::LT_PWR;
  if (same_text_any_case(text, "ATTN")) return jvapi::LT_ATTN;
  return jvapi::LT_UNKNOWN;
}

// The hotspare flag counts only for an unconfigured good drive, so a failed spare still shows
// failure. States without a case of their own, such as offline or foreign, show normal.
LedPattern led_pattern_of(const PdLedInfo& info) {
  switch (info.state) {
    case jvapi::PDS_FAILED:
    case jvapi::PDS_UNCONFIGURED_BAD: return jvapi::LP_FAILURE;
    case jvapi::PDS_REBUILD: return jvapi::LP_REBUILD;
    case jvapi::PDS_MISSING: return jvapi::LP_MISSING;
    case jvapi::PDS_UNCONFIGURED_GOOD: return info.hotspare ? jvapi::LP_HOTSPARE : jvapi::LP_NORMAL;
    default: return jvapi::LP_NORMAL;
  }
}
