// The event text table (a JSON object of event name to entry) and the rendering of its templates.
// A table read whole keeps every message under the digits of its version; a rendering leaves no
// placeholder of a key it was given.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/event_templates.h"
#include "fuzz/fuzz_machine.h"
#include "jolvoserver/persistence/event_catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::use_machine();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto render = [](std::string_view t) { return render_event_message(t, fuzz::plain_event_keys()); };
  EventTypeMap types;
  EventJsonMap json_map;
  std::string error;
  if (build_event_catalog(text, &types, &json_map, &error)) {
    const std::map<std::string, std::string> keys = {{"pd_id", "3"}, {"dg_id", "${pd_id}"}, {"", "x"}};
    for (const auto& [code, type] : types) {
      render_event_message(type.message_template, keys);
      fuzz::placeholders_filled("event catalog", type.message_template, false, render);
    }
    std::map<std::string, std::string> got;
    fuzz::versions_printed_back("event catalog", text, [&](const std::string& name, const auto&) {
      got.clear();
      for (const auto& [version, message] : json_map.at(name).messages()) got[version] = message;
      return &got;
    });
  }
  // Templates straight from the input too: the renderer sees texts the catalog never checked.
  render_event_message(text, {{"a", "${a}"}, {"st_old", "PDS_ONLINE"}});
  fuzz::placeholders_filled("event catalog", text, false, render);
  return 0;
}
