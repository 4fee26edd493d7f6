// The record of held event rows ("event.db.held" beside the event log) as a start reads it: the
// input is the record's file, beside an empty log, and the event log is opened over them. Where
// the input starts with a record as the writer lays it out (a 64-byte line "held H dropped D
// after A", blanks up to its line end), the rows it counts as held or dropped are the ones the
// start reports lost: one "events dropped" event of D + H (none for 0), the log holding no rows
// that came after A. A record cut short, one whose numbers the log cannot hold (more held rows
// than kEventHeldLimit, a count or row id past SQLite's largest row id), or one the empty log
// beside it belies (a row A or held rows it never had) counts nothing; the reader itself,
// parse_held_record, takes exactly the records in bounds, with their numbers.
// Entry: parse_held_record, then JolvoEventDB::open() (made again for each input) and list_events.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // An empty file is an empty database: no row, so none came after any count.
  fuzz::put_file(event_db_path(), nullptr, 0);
  fuzz::put_file(event_db_path() + ".held", data, size);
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
  // Any other record counts nothing; the count the log carries on stops at the largest row id.
  const bool fits_the_log = in_bounds && record->after == 0 && record->held == 0;
  const uint64_t lost = fits_the_log ? std::min(kMaxRowId, record->held + record->dropped) : 0;
  const std::vector<std::string> want = lost == 0 ? std::vector<std::string>{} : std::vector<std::string>{std::to_string(lost)};
  if (counts != want) {
    std::fprintf(stderr, "event held: the start reports %zu dropped-rows events (first %s) where the record counts %llu\n",
                 counts.size(), counts.empty() ? "-" : counts[0].c_str(), static_cast<unsigned long long>(lost));
    std::abort();
  }
  return 0;
}
