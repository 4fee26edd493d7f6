// One event text table read by both its readers: the client's (through the machine's path
// translation) and the server's catalog. They must take and refuse the same files, and read the
// same code, severity, texts and current template of every entry.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/fuzz_machine.h"
#include "jolvoctl/internal/jvutils/events.h"
#include "jolvoserver/persistence/event_catalog.h"

namespace {

[[noreturn]] void differ(const char* what, const std::string& detail) {
  std::fprintf(stderr, "event table readers differ: %s %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ju = jolvoctl::jvutils;
  fuzz::put_file(ju::kEventL10nFile, data, size);
  const ju::EventMapResult client = ju::GetEventL10nMap();
  EventTypeMap types;
  EventJsonMap json_map;
  std::string error;
  const bool server = build_event_catalog(std::string_view(reinterpret_cast<const char*>(data), size), &types,
                                          &json_map, &error);
  if (server == static_cast<bool>(client.error))
    differ(server ? "the server takes a table the client refuses:" : "the client takes a table the server refuses:",
           server ? client.error.message() : error);
  if (!server) return 0;
  if (client.events.size() != types.size()) differ("in the number of codes", "");
  // The server's JSON map is by name: the entry that stands for a code is the first name with it.
  std::map<uint64_t, const jvapi::EventJsonEntity*> by_code;
  for (const auto& [name, entity] : json_map) by_code.try_emplace(entity.code(), &entity);
  for (const auto& [code, type] : types) {
    const std::string key = std::to_string(code);
    auto it = client.events.find(key);
    if (it == client.events.end()) differ("on code", key);
    const ju::JolvoEvent& event = it->second;
    const jvapi::EventJsonEntity& entity = *by_code.at(code);
    if (event.Code != code || event.Severity != entity.severity()) differ("on the severity of", key);
    if (event.Messages != std::map<std::string, std::string>(entity.messages().begin(), entity.messages().end()))
      differ("on the texts of", key);
    // An entry without texts renders nothing in either.
    auto text = event.Messages.find(std::to_string(type.message_version));
    const std::string shown = text == event.Messages.end() ? std::string() : text->second;
    if ((text == event.Messages.end() && !event.Messages.empty()) || shown != type.message_template)
      differ("on the template of", key);
  }
  return 0;
}
