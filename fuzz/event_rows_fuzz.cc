// Rows of the event database as a stored event.db may hold them (a copy from an older server, a
// damaged or hand-edited file): the carry-over of the legacy table, the listing with its JSON
// keys, the messages rendered from the catalog and the reply the listing builds, then a purge.
// Input: one row per line, its fields split by tabs, the last field taking the rest of the line:
//   epoch, severity, message_version, event_type, event_keys   a row of events_v2
//   "legacy", epoch, severity, component_type, component_id, detail   a row of the legacy table
//   "purge", epoch, entries   the purge after the listing
// Values go in as texts (SQLite's column affinity decides what they become); "\N" is NULL.
// Beside the rows, the key reader gets "\u" escapes of the code points on either side of each
// UTF-8 length's edge and of the surrogates, and of one code point the input's first bytes pick,
// and must give each as its shortest UTF-8 form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "fuzz/fuzz_machine.h"
#include "jolvoapi_public.pb.h"
#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/persistence/event_keys.h"
#include "jvapi_text.h"

namespace {

std::vector<std::string_view> fields(std::string_view line, size_t count) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) break;
    out.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  out.push_back(line);
  return out;
}

bool insert(sqlite3* db, const std::string& sql, const std::vector<std::string_view>& values) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return false;
  for (size_t i = 0; i < values.size(); ++i) {
    const int at = static_cast<int>(i) + 1;
    if (values[i] == "\\N") sqlite3_bind_null(s, at);
    else sqlite3_bind_text(s, at, values[i].data(), static_cast<int>(values[i].size()), SQLITE_TRANSIENT);
  }
  const bool done = sqlite3_step(s) == SQLITE_DONE;
  sqlite3_finalize(s);
  return done;
}

const EventTypeMap& catalog() {
  static const EventTypeMap* types = [] {
    auto* t = new EventTypeMap;
    EventJsonMap json;
    std::string error;
    if (!build_event_catalog(builtin_event_catalog_json(), t, &json, &error)) std::abort();
    return t;
  }();
  return *types;
}

// The shortest UTF-8 form of `cp`.
std::string utf8(uint32_t cp) {
  std::string out;
  const int n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  static constexpr uint8_t lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  for (int i = n - 1; i >= 0; --i) {
    const uint32_t bits = cp >> (6 * i);
    out += static_cast<char>(i == n - 1 && n > 1 ? lead[n] | bits : n == 1 ? bits : 0x80 | (bits & 0x3F));
  }
  return out;
}

// `cp` as a JSON escape (a surrogate pair above U+FFFF).
std::string escape(uint32_t cp) {
  char text[16];
  if (cp < 0x10000) {
    std::snprintf(text, sizeof text, "\\u%04x", cp);
  } else {
    const uint32_t v = cp - 0x10000;
    std::snprintf(text, sizeof text, "\\u%04X\\u%04X", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
  }
  return text;
}

void escapes_decode(const uint8_t* data, size_t size) {
  static constexpr uint32_t edges[] = {0x80, 0x800, 0xD800, 0xE000, 0x10000, 0x110000};
  std::vector<uint32_t> points;
  for (uint32_t edge : edges)
    for (uint32_t cp : {edge - 1, edge})
      if (cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) points.push_back(cp);
  if (size >= 3) {
    const uint32_t cp = (uint32_t{data[0]} << 16 | uint32_t{data[1]} << 8 | data[2]) % 0x110000;
    if (cp < 0xD800 || cp > 0xDFFF) points.push_back(cp);
  }
  for (uint32_t cp : points) {
    const std::string text = "{\"k\":\"" + escape(cp) + "\"}";
    std::map<std::string, std::string> flat, read;
    if (!parse_flat_event_keys(text, flat) || !read_event_keys(text, read, nullptr) || read != flat ||
        flat != std::map<std::string, std::string>{{"k", utf8(cp)}}) {
      std::fprintf(stderr, "event rows: %s is not read as U+%04X in UTF-8\n", text.c_str(), cp);
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::use_machine();
  escapes_decode(data, size);
  std::vector<std::vector<std::string_view>> rows, legacy;
  std::vector<std::string_view> purge;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.starts_with("legacy\t")) legacy.push_back(fields(line.substr(7), 5));
    else if (line.starts_with("purge\t")) purge = fields(line.substr(6), 2);
    else rows.push_back(fields(line, 5));
  }

  // One database for the run (a new one per input costs more than the input): emptied first.
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    if (sqlite3_open(":memory:", &d) != SQLITE_OK) std::abort();
    return d;
  }();
  static JolvoEventDB& events = *new JolvoEventDB(db);
  sqlite3_exec(db, (std::string("DROP TABLE IF EXISTS events; DROP TABLE IF EXISTS ") + event_table_name + ";").c_str(),
               nullptr, nullptr, nullptr);
  if (!legacy.empty()) {
    sqlite3_exec(db,
                 "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, epoch INTEGER, severity INTEGER, "
                 "component_type TEXT, component_id TEXT, detail TEXT);",
                 nullptr, nullptr, nullptr);
    for (const auto& r : legacy)
      insert(db, "INSERT INTO events (epoch, severity, component_type, component_id, detail) VALUES (?1, ?2, ?3, ?4, ?5);",
             r);
  }
  if (JolvoEventDB::create_table(db) != 0) return 0;
  for (const auto& r : rows)
    insert(db, std::string("INSERT INTO ") + event_table_name +
                   " (epoch, severity, message_version, event_type, event_keys) VALUES (?1, ?2, ?3, ?4, ?5);",
           r);

  // The listing's flat scan of the stored keys reads whatever it takes as the full parse does.
  for (const auto& r : rows) {
    if (r.size() < 5 || r[4] == "\\N") continue;
    std::map<std::string, std::string> flat, full;
    if (parse_flat_event_keys(r[4], flat) && (!parse_event_keys_json(r[4], full, nullptr) || flat != full)) std::abort();
  }

  std::vector<EventRecord> listed;
  if (events.list_events(0, std::numeric_limits<uint64_t>::max(), 0, listed) == 0) {
    jvapi::EventListReply reply;
    for (const auto& row : listed) {
      auto type = catalog().find(static_cast<uint64_t>(row.event_type));
      if (type != catalog().end()) (void)render_event_message(type->second.message_template, row.keys);
      auto* info = reply.add_event_list();
      info->set_event_type(static_cast<uint64_t>(row.event_type));
      info->mutable_event_keys()->insert(row.keys.begin(), row.keys.end());
    }
    // The client parses the reply strictly: a key or value that is not UTF-8 would lose it all.
    if (!jvapi::wire_texts_valid(reply.GetDescriptor(), reply.SerializeAsString())) std::abort();
  }
  (void)events.count_events();
  if (purge.size() == 2)
    events.purge_events(std::strtoll(std::string(purge[0]).c_str(), nullptr, 10),
                        static_cast<int32_t>(std::strtol(std::string(purge[1]).c_str(), nullptr, 10)));
  return 0;
}
