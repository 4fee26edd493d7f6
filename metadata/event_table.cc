/*
 * Parses the event table and checks it member by member, gathering entries in a local vector that
 * replaces the caller's only once all have passed. The first failure writes its message to `error`
 * and ends the read. Version keys go through `parse_version`, so messages are keyed by number
 * rather than by spelling.
 */
#include "metadata/event_table.h"

#include <nlohmann/json.hpp>

namespace {

// Unsigned decimal of at most 19 digits, without sign or blanks: it always fits 64 bits.
bool parse_version(const std::string& text, uint64_t* out) {
  // Nineteen nines stay below 18446744073709551615, so the sum below cannot wrap; leading zeros
  // count towards the 19.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

bool read_event_table(std::string_view text, std::vector<EventTableEntry>* entries, std::string* error) {
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    *error = e.what();
    return false;
  }
  if (!root.is_object()) {
    *error = "event table is not a JSON object";
    return false;
  }
  std::vector<EventTableEntry> read;
  read.reserve(root.size());
  for (const auto& [name, entry] : root.items()) {  // an object's members come in name order
    // The init-capture is there because C++17 lambdas cannot capture a structured binding
    // directly. Returning false lets each check report and leave in one statement.
    auto bad = [&, &name = name](const std::string& why) {
      *error = "event " + name + " " + why;
      return false;
    };
    if (!entry.is_object()) return bad("is not a JSON object");
    auto code = entry.find("code");
    // The parser stores -3 as signed, and 101.0 or an integer past 64 bits as floating point, so
    // this test keeps the conversion below from altering a value.
    if (code == entry.end() || !code->is_number_unsigned()) return bad("has no code that is an unsigned integer");
    auto severity = entry.find("severity");
    if (severity == entry.end() || !severity->is_string()) return bad("has no severity text");
    auto messages = entry.find("messages");
    if (messages == entry.end() || !messages->is_object()) return bad("has no messages object");
    EventTableEntry e;
    e.name = name;
    e.code = code->get<uint64_t>();
    e.severity = severity->get<std::string>();
    for (const auto& [key, value] : messages->items()) {
      uint64_t version = 0;
      if (!parse_version(key, &version)) return bad("has a message version '" + key + "' that is not a number");
      if (!value.is_string()) return bad("has a message " + key + " that is not text");
      // Assignment overwrites, which lets the later of "01" and "1" stand; `emplace` would keep
      // the earlier.
      e.messages[version] = value.get<std::string>();
    }
    read.push_back(std::move(e));
  }
  *entries = std::move(read);
  return true;
}
