// The event text table (a JSON object of event name to entry) and the rendering of its templates.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/fuzz_machine.h"
#include "jolvoserver/persistence/event_catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::use_machine();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  EventTypeMap types;
  EventJsonMap json_map;
  std::string error;
  if (build_event_catalog(text, &types, &json_map, &error)) {
    const std::map<std::string, std::string> keys = {{"pd_id", "3"}, {"dg_id", "${pd_id}"}, {"", "x"}};
    for (const auto& [code, type] : types) render_event_message(type.message_template, keys);
  }
  // Templates straight from the input too: the renderer sees texts the catalog never checked.
  render_event_message(text, {{"a", "${a}"}, {"st_old", "PDS_ONLINE"}});
  return 0;
}
