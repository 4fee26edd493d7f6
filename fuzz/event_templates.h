// What the targets over the two event renderers (the server's catalog, the client's table) check
// of a rendering, and of the message versions a table was read with.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fuzz {

// Keys whose values hold no '$', '{' or '}', so that whatever "${name}" a rendering holds came from
// the template. The empty name is left out: "${}" is no placeholder to either renderer.
inline const std::map<std::string, std::string>& plain_event_keys() {
  static const std::map<std::string, std::string> keys = {
      {"pd_id", "3"}, {"dg_id", "<dg>"}, {"a", "A"}, {"st_old", "PDS_ONLINE"}, {"x y", "_"}};
  return keys;
}

// A "${" that opens a name which runs over another "${" before its '}' (and, where `newline_ends`,
// before any line end): the client copies such an unknown placeholder whole, with what it spans.
inline bool has_nested_opening(std::string_view text, bool newline_ends) {
  for (size_t open = text.find("${"); open != std::string_view::npos; open = text.find("${", open + 1)) {
    const size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) return false;
    const std::string_view name = text.substr(open + 2, close - open - 2);
    if (newline_ends && name.find('\n') != std::string_view::npos) continue;
    if (name.find("${") != std::string_view::npos) return true;
  }
  return false;
}

// No "${name}" of a given key is left in what `renderer` made of `text` with plain_event_keys().
template <class Renderer>
void placeholders_filled(const char* target, std::string_view text, bool keeps_unknown, Renderer renderer) {
  if (keeps_unknown && has_nested_opening(text, true)) return;
  const std::string out = renderer(text);
  for (const auto& [name, value] : plain_event_keys())
    if (out.find("${" + name + "}") != std::string::npos) {
      std::fprintf(stderr, "%s: \"${%s}\" is left in the rendering of a template\n", target, name.c_str());
      std::abort();
    }
}

// The decimal text of a message version key as written: "007" is version 7.
inline std::string version_digits(const std::string& key) {
  const size_t first = key.find_first_not_of('0');
  return first == std::string::npos ? "0" : key.substr(first);
}

// For each entry of a table `text` that was read whole: the messages `versions` gives for the
// entry's name (nullptr where the reader keeps another entry under that name's code), keyed by the
// decimal text of each version, must be the entry's own, each under the digits it was written
// with; of two keys of one version, the later in name order stands.
template <class Versions>
void versions_printed_back(const char* target, std::string_view text, Versions versions) {
  const nlohmann::json table = nlohmann::json::parse(text, nullptr, false);
  if (!table.is_object()) return;
  for (const auto& [name, entry] : table.items()) {
    const std::map<std::string, std::string>* got = versions(name, entry);
    if (!got) continue;
    std::map<std::string, std::string> want;
    for (const auto& [key, message] : entry.at("messages").items()) want[version_digits(key)] = message.get<std::string>();
    if (*got != want) {
      std::fprintf(stderr, "%s: the messages of event %s read back under other versions or texts\n", target, name.c_str());
      std::abort();
    }
  }
}

}  // namespace fuzz
