// The client's event text table (the l10n file, read through the machine's path translation)
// and its renderer of "${name}" placeholders, as `list event` uses them. A table read whole keeps
// every message under the digits of its version; a rendering leaves no placeholder of a key it
// was given.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/event_templates.h"
#include "fuzz/fuzz_machine.h"
#include "jolvoctl/internal/jvutils/events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ju = jolvoctl::jvutils;
  fuzz::put_file(ju::kEventL10nFile, data, size);
  const std::map<std::string, std::string> keys = {{"pd_id", "3"}, {"dg_id", "${pd_id}"}, {"", "x"}, {"a}", "y"}};
  const auto render = [](std::string_view t) { return ju::ParseAndReplace(std::string(t), fuzz::plain_event_keys()); };
  const std::string text(reinterpret_cast<const char*>(data), size);
  ju::EventMapResult table = ju::GetEventL10nMap();
  if (!table.error) {
    for (const auto& [code, event] : table.events)
      for (const auto& [version, message] : event.Messages) {
        ju::ParseAndReplace(message, keys);
        fuzz::placeholders_filled("client event table", message, true, render);
      }
    // Of two names with one code the first in name order stands.
    std::set<uint64_t> codes;
    fuzz::versions_printed_back("client event table", text,
                                [&](const std::string&, const auto& entry) -> const std::map<std::string, std::string>* {
                                  const uint64_t code = entry.at("code").template get<uint64_t>();
                                  if (!codes.insert(code).second) return nullptr;
                                  return &table.events.at(std::to_string(code)).Messages;
                                });
  }
  // Templates straight from the input too: events carry keys the table never saw.
  ju::ParseAndReplace(text, keys);
  fuzz::placeholders_filled("client event table", text, true, render);
  return 0;
}
