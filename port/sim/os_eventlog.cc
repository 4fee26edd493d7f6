// Event log of the simulated machine: every report is journalled ("eventlog": "report <source>
// type <t> category <c> id 0x<id>: <string> | <string> ..."). Failures: sim::faults() with fn
// "RegisterEventSourceW" (path: the source) and "ReportEventW".
#include <cstdio>

#include "port/os/eventlog.h"
#include "port/os/text.h"
#include "port/sim/faults.h"
#include "port/sim/handles.h"
#include "port/sim/journal.h"
#include "port/sim/system_error.h"

namespace os {
namespace {

// Keeps the UTF-8 source name behind the handle, so that later calls, which get only the handle,
// can name the source in their journal lines.
class EventSource : public sim::Object {
 public:
  explicit EventSource(std::string source) : source(std::move(source)) {}
  std::string describe() const override { return "event source " + source; }
  std::string source;
};

}  // namespace

Handle RegisterEventSourceW(std::u16string_view server_name, std::u16string_view source_name) {
  std::string source = utf16_to_utf8(source_name);
  // The comma keeps finish() for its error number and drops its bool, since this function answers
  // with a handle.
  if (!server_name.empty()) return sim::finish(ERROR_NOT_SUPPORTED), nullptr;  // no remote computers here
  if (source.empty()) return sim::finish(ERROR_INVALID_PARAMETER), nullptr;
  if (auto e = sim::injected("RegisterEventSourceW", source)) return sim::finish(*e), nullptr;
  sim::journal("eventlog").add("register " + source);
  sim::finish(0);
  return sim::add_handle(std::make_shared<EventSource>(source));
}

bool ReportEventW(Handle event_log, uint16_t type, uint16_t category, uint32_t event_id, const void*,
                  const std::vector<std::u16string>& strings, const void* raw_data, uint32_t raw_size) {
  auto source = sim::find_handle_as<EventSource>(event_log);
  if (!source) return sim::finish(ERROR_INVALID_HANDLE);
  if (auto e = sim::injected("ReportEventW", source->source)) return sim::finish(*e);
  char head[96];
  // Type 1, category 0 and id 0xC0020001 give " type 1 category 0 id 0xC0020001:". The largest
  // values need about 40 characters, so 96 hold any head.
  std::snprintf(head, sizeof head, " type %u category %u id 0x%08X:", type, category, event_id);
  std::string line = "report " + source->source + head;
  // A space goes before the first string and " | " before each later one. With no strings the line
  // ends at the colon.
  for (size_t i = 0; i < strings.size(); ++i) line += (i ? " | " : " ") + utf16_to_utf8(strings[i]);
  std::vector<uint8_t> bytes;
  // Bytes are copied only if there is both a pointer and a size. Otherwise the entry gets an empty
  // vector.
  if (raw_data && raw_size) {
    auto* p = static_cast<const uint8_t*>(raw_data);
    bytes.assign(p, p + raw_size);
  }
  sim::journal("eventlog").add(line, std::move(bytes));
  return sim::finish(0);
}

bool DeregisterEventSource(Handle event_log) {
  auto source = sim::find_handle_as<EventSource>(event_log);
  if (!source) return sim::finish(ERROR_INVALID_HANDLE);
  // The line is written before the handle closes, and an unknown handle leaves no line at all.
  sim::journal("eventlog").add("deregister " + source->source);
  sim::close_handle(event_log);
  return sim::finish(0);
}

}  // namespace os
