// The event catalog: every event type's code, severity and message template, and rendering.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "jolvoapi_public.pb.h"
#include "jolvoserver/persistence/event_codes.h"

// The event text table; when it can be read it replaces the built-in catalog whole.
inline constexpr std::string_view kL10nFilePath = "C:/Program Files/Tessaradisk/l10n/en-us.json";

struct BuiltinEvent {
  uint64_t code;
  const char* name;
  const char* severity;
  const char* message;  // version "0"
};
// The built-in event types, by code.
const BuiltinEvent* builtin_events(size_t* count);
// The built-in catalog as catalog text: name -> {"code", "severity", "messages": {"0": text}}.
std::string builtin_event_catalog_json();

struct EventType {
  int severity = 10;
  uint64_t message_version = 0;  // the highest version of the entry
  std::string message_template;  // the text of that version
};
using EventTypeMap = std::map<uint64_t, EventType>;
using EventJsonMap = std::map<std::string, jvapi::EventJsonEntity>;

// "info" 10, "warning" 20, "error" 30, "critical" 40, "fatal" 50; anything else 10.
int event_severity_from_string(std::string_view word);

// Builds both tables from catalog text, all or nothing; false with the parser's message.
bool build_event_catalog(std::string_view text, EventTypeMap* types, EventJsonMap* json_map, std::string* error);

// ${key} -> its value, or "???" without one; inserted values are never scanned again.
std::string render_event_message(std::string_view message_template, const std::map<std::string, std::string>& keys);
