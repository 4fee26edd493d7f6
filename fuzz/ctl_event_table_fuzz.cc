// The client's event text table (the l10n file, read through the machine's path translation)
// and its renderer of "${name}" placeholders, as `list event` uses them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz/fuzz_machine.h"
#include "jolvoctl/internal/jvutils/events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ju = jolvoctl::jvutils;
  fuzz::put_file(ju::kEventL10nFile, data, size);
  const std::map<std::string, std::string> keys = {{"pd_id", "3"}, {"dg_id", "${pd_id}"}, {"", "x"}, {"a}", "y"}};
  ju::EventMapResult table = ju::GetEventL10nMap();
  if (!table.error)
    for (const auto& [code, event] : table.events)
      for (const auto& [version, text] : event.Messages) ju::ParseAndReplace(text, keys);
  // Templates straight from the input too: events carry keys the table never saw.
  ju::ParseAndReplace(std::string(reinterpret_cast<const char*>(data), size), keys);
  return 0;
}
