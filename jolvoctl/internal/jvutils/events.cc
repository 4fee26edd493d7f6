#include "jolvoctl/internal/jvutils/events.h"

#include <nlohmann/json.hpp>

#include "port/os/file.h"

namespace jolvoctl::jvutils {
namespace {

// Unsigned decimal of at most 19 digits, without sign or blanks.
bool ParseVersion(const std::string& text, uint64_t* out) {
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

  // The server's catalog rules: an entry it would refuse refuses the table here too.
  EventMapResult r;
  try {
    auto doc = nlohmann::json::parse(text);
    if (!doc.is_object()) return {{}, Error::Plain("event table is not a JSON object")};
    for (auto& [name, entry] : doc.items()) {  // in name order: of two names with one code the first stays
      auto bad = [&name](const std::string& why) -> EventMapResult {
        return {{}, Error::Plain("event " + name + " " + why)};
      };
      if (!entry.is_object()) return bad("is not a JSON object");
      auto code = entry.find("code");
      if (code == entry.end() || !code->is_number_unsigned()) return bad("has no code that is an unsigned integer");
      auto severity = entry.find("severity");
      if (severity == entry.end() || !severity->is_string()) return bad("has no severity text");
      auto messages = entry.find("messages");
      if (messages == entry.end() || !messages->is_object()) return bad("has no messages object");
      JolvoEvent e;
      e.Code = code->get<uint64_t>();
      e.Severity = severity->get<std::string>();
      for (auto& [version, message] : messages->items()) {
        uint64_t number = 0;
        if (!ParseVersion(version, &number)) return bad("has a message version '" + version + "' that is not a number");
        if (!message.is_string()) return bad("has a message " + version + " that is not text");
        // Looked up by the decimal text of an event's version: "01" is version 1.
        e.Messages[std::to_string(number)] = message.get<std::string>();
      }
      r.events.try_emplace(std::to_string(e.Code), std::move(e));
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
