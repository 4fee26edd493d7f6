// The record of held event rows ("event.db.held" beside the event log) as a start reads it: the
// input is the record's file, beside a log of 0 to 7 rows (ids 1..R; R is the input's byte after
// the record, modulo 8, and 0 when there is none), and the event log is opened over them. Where
// the input starts with a record as the writer lays it out (a 64-byte line "held H dropped D
// after A", blanks up to its line end), the rows it counts are the ones the start reports lost:
// one "events dropped" event of D, plus the H held rows less those that reached the log (its rows
// past A, as the file itself holds them), none for 0. A record cut short, or one whose numbers
// the log cannot hold (more held rows than kEventHeldLimit, a count or row id past SQLite's
// largest row id), or one the log beside it belies (a row A past its last row id, or more held
// rows than it ever held), counts nothing; the reader itself, parse_held_record, takes exactly the
// records in bounds, with their numbers.
// Entry: parse_held_record, then JolvoEventDB::open() (made again for each input) and list_events.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "fuzz/fuzz_machine.h"
#include "jolvoserver/persistence/event_codes.h"
#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/os_files.h"

namespace {


// A decimal number of 1 to 20 digits that fits 64 bits, at the start of `text`, which it leaves.
std::optional<uint64_t> number(std::string_view& text) {
  size_t n = 0;
  uint64_t v = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(text[n] - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
    ++n;
  }
  if (n == 0) return std::nullopt;
  text.remove_prefix(n);
  return v;
}

bool word(std::string_view& text, std::string_view w) {
  if (!text.starts_with(w)) return false;
  text.remove_prefix(w.size());
  return true;
}

struct Record {
  uint64_t held = 0, dropped = 0, after = 0;
};

constexpr uint64_t kMaxRowId = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// The record as the writer lays it out, or nothing.
std::optional<Record> written_record(std::string_view file) {
  if (file.size() < kHeldRecordSize || file[kHeldRecordSize - 1] != '\n') return std::nullopt;
  std::string_view text = file.substr(0, kHeldRecordSize - 1);
  std::optional<uint64_t> held, dropped, after;
  if (!word(text, "held ") || !(held = number(text)) || !word(text, " dropped ") || !(dropped = number(text)) ||
      !word(text, " after ") || !(after = number(text)))
    return std::nullopt;
  if (text.find_first_not_of(' ') != std::string_view::npos) return std::nullopt;
  return Record{*held, *dropped, *after};
}

// The bytes of a log of `rows` rows, written by the event log itself over an empty file; made once.
const std::string& log_of(size_t rows) {
  static std::array<std::string, 8> logs;
  static std::array<bool, 8> made{};
  if (!made[rows]) {
    fuzz::put_file(event_db_path(), nullptr, 0);
    fuzz::put_file(event_db_path() + ".held", nullptr, 0);
    {
      auto events = JolvoEventDB::open();
      for (size_t i = 0; events && i < rows; ++i)
        if (events->add_event(kEventPdCreated, {{"pd_id", std::to_string(i)}}) != 0) events.reset();
      if (!events) {
        std::fprintf(stderr, "event held: a log of %zu rows cannot be written\n", rows);
        std::abort();
      }
    }
    std::string bytes;
    (void)read_file_content(event_db_path(), bytes, false);
    logs[rows] = std::move(bytes);
    made[rows] = true;
  }
  return logs[rows];
}

// The ids of the rows the log file holds, read by SQLite itself.
std::vector<int64_t> row_ids() {
  std::vector<int64_t> ids;
  sqlite3* db = nullptr;
  bool read = sqlite3_open_v2(fuzz::host_path(event_db_path()).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
  sqlite3_stmt* s = nullptr;
  read = read && sqlite3_prepare_v2(db, ("SELECT id FROM " + std::string(event_table_name) + ";").c_str(), -1, &s,
                                    nullptr) == SQLITE_OK;
  int rc = SQLITE_DONE;
  while (read && (rc = sqlite3_step(s)) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(s, 0));
  sqlite3_finalize(s);
  sqlite3_close(db);
  if (!read || rc != SQLITE_DONE) {
    std::fprintf(stderr, "event held: the log's rows cannot be read\n");
    std::abort();
  }
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  static const bool ready = [] {
    // The log's writes sync; a memory file system keeps an input from costing a disk's syncs.
    if (!std::getenv("TMPDIR") && ::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 0);
    fuzz::use_machine();
    jolvo_log()->set_level(spdlog::level::off);
    return true;
  }();
  (void)ready;
  const std::string& log = log_of(size > kHeldRecordSize ? data[kHeldRecordSize] % 8 : 0);
  fuzz::put_file(event_db_path(), reinterpret_cast<const uint8_t*>(log.data()), log.size());
  fuzz::put_file(event_db_path() + ".held", data, size);
  const std::vector<int64_t> ids = row_ids();
  const std::optional<Record> record = written_record(file);
  const bool in_bounds = record && record->held <= kEventHeldLimit && record->dropped <= kMaxRowId &&
                         record->after <= kMaxRowId;
  HeldRecord parsed;
  const bool taken = size >= kHeldRecordSize && parse_held_record(file.substr(0, kHeldRecordSize), &parsed);
  if (taken != in_bounds ||
      (taken && (parsed.held != record->held || parsed.dropped != record->dropped || parsed.after != record->after))) {
    std::fprintf(stderr, "event held: the reader %s a record the writer's layout %s\n", taken ? "takes" : "refuses",
                 in_bounds ? "holds" : "does not hold within bounds");
    std::abort();
  }
  auto events = JolvoEventDB::open();
  if (!events) {
    std::fprintf(stderr, "event held: the event log does not open\n");
    std::abort();
  }
  std::vector<EventRecord> rows;
  if (events->list_events(0, std::numeric_limits<uint64_t>::max(), 0, rows) != 0) {
    std::fprintf(stderr, "event held: the event log does not list\n");
    std::abort();
  }
  std::vector<std::string> counts;
  for (const auto& row : rows)
    if (static_cast<uint64_t>(row.event_type) == static_cast<uint64_t>(kEventsDropped)) counts.push_back(row.keys.count("count") ? row.keys.at("count") : "");
  // Held rows stored later than the record's count came after its row id. Any other record counts
  // nothing; the count the log carries on stops at the largest row id.
  uint64_t reached = 0, last_id = 0;
  for (int64_t id : ids) {
    reached += in_bounds && static_cast<uint64_t>(id) > record->after;
    last_id = std::max(last_id, static_cast<uint64_t>(id));
  }
  const bool fits_the_log = in_bounds && record->after <= last_id && record->held <= last_id;
  const uint64_t lost =
      fits_the_log ? std::min(kMaxRowId, record->dropped + (record->held - std::min(record->held, reached))) : 0;
  const std::vector<std::string> want = lost == 0 ? std::vector<std::string>{} : std::vector<std::string>{std::to_string(lost)};
  if (counts != want) {
    std::fprintf(stderr, "event held: the start reports %zu dropped-rows events (first %s) where the record counts %llu\n",
                 counts.size(), counts.empty() ? "-" : counts[0].c_str(), static_cast<unsigned long long>(lost));
    std::abort();
  }
  return 0;
}
