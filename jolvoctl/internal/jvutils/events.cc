#include "jolvoctl/internal/jvutils/events.h"

#include <vector>

#include "metadata/event_table.h"
#include "port/os/file.h"

namespace jolvoctl::jvutils {

EventMapResult GetEventL10nMap() {
  os::Handle h = os::CreateFileA(kEventL10nFile, os::GENERIC_READ, os::FILE_SHARE_READ, os::OPEN_EXISTING,
                                 os::FILE_ATTRIBUTE_NORMAL);
  if (h == os::INVALID_HANDLE_VALUE)
    return {{}, Error::Plain(Sprintf("open %s: error %u", kEventL10nFile, os::GetLastError()))};
  std::string text;
  char buf[8192];
  uint32_t n = 0;
  bool ok = true;
  while ((ok = os::ReadFile(h, buf, sizeof buf, &n)) && n > 0) text.append(buf, n);
  uint32_t read_error = ok ? 0 : os::GetLastError();
  os::CloseHandle(h);
  if (!ok) return {{}, Error::Plain(Sprintf("read %s: error %u", kEventL10nFile, read_error))};

  // The server's catalog reader: a table it would refuse is refused here too.
  std::vector<EventTableEntry> entries;
  std::string error;
  if (!read_event_table(text, &entries, &error)) return {{}, Error::Plain(error)};
  EventMapResult r;
  for (EventTableEntry& entry : entries) {
    JolvoEvent e;
    e.Code = entry.code;
    e.Severity = std::move(entry.severity);
    // Looked up by the decimal text of an event's version: "01" is version 1.
    for (auto& [version, message] : entry.messages) e.Messages[std::to_string(version)] = std::move(message);
    r.events.try_emplace(std::to_string(e.Code), std::move(e));  // of two names with one code the first stays
  }
  return r;
}

std::string ParseAndReplace(const std::string& message, const std::map<std::string, std::string>& keys) {
  std::string out;
  AppendReplaced(out, message, keys);
  return out;
}

std::string NumaNodeStr(int32_t node) { return node < 0 ? "N/A" : std::to_string(node); }

}  // namespace jolvoctl::jvutils
