// The event text table ("en-us.json", and the server's built-in catalog in the same form): a JSON
// object of event name to {"code", "severity", "messages"}. One reader for the server's catalog and
// the client's `list event`, so both take and refuse the same tables and read them alike.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct EventTableEntry {
  std::string name;
  uint64_t code = 0;
  std::string severity;  // the word as written
  // By version number; of two keys of one version ("01", "1") the later in name order stands.
  std::map<uint64_t, std::string> messages;
};

// Reads a whole table, all or nothing: its entries in name order, or false with the JSON parser's
// message or the entry and what is wrong with it in `error` (`entries` is then left alone).
// Refused: a member that is not an object; a `code` that is not an unsigned integer; a `severity`
// that is not text; `messages` that is not an object, or holds a key other than 1 to 19 decimal
// digits or a value other than text.
bool read_event_table(std::string_view text, std::vector<EventTableEntry>* entries, std::string* error);
