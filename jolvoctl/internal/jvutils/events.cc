#include "jolvoctl/internal/jvutils/events.h"

#include <nlohmann/json.hpp>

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

  EventMapResult r;
  try {
    auto doc = nlohmann::json::parse(text);
    if (!doc.is_object()) return {{}, Error::Plain("event table is not a JSON object")};
    for (auto& [name, entry] : doc.items()) {
      if (!entry.is_object()) return {{}, Error::Plain("event " + name + " is not a JSON object")};
      JolvoEvent e;
      if (entry.contains("code")) {
        const auto& code = entry.at("code");
        // A number beyond 64 bits has no integer value to take.
        if (code.is_number_float() && !(code.get<double>() >= -0x1p63 && code.get<double>() < 0x1p63))
          return {{}, Error::Plain("event " + name + " has a code out of range")};
        e.Code = code.get<int64_t>();
      }
      if (entry.contains("severity")) e.Severity = entry.at("severity").get<std::string>();
      if (entry.contains("messages")) e.Messages = entry.at("messages").get<std::map<std::string, std::string>>();
      r.events[std::to_string(e.Code)] = std::move(e);
    }
  } catch (const nlohmann::json::exception& ex) {
    return {{}, Error::Plain(ex.what())};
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
