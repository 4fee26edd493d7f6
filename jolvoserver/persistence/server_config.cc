/*
 * Loads the built-in defaults into a flat key and value store and lays the settings file over
 * them, so a default that the file does not mention stays in force. The constructor does both
 * steps in that order; the lookups then read the store under the same mutex that load_file takes
 * to write it. The parser and the lookups must join section and name in the same way, or a value
 * from the file would not be found.
 */
#include "jolvoserver/persistence/server_config.h"

#include <algorithm>
#include <cctype>

#include "jolvoserver/platform/bugcheck.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/os_files.h"

namespace {

std::string flat_key(const std::string& section, const std::string& name) { return section + "-" + name; }

}  // namespace

const std::vector<std::pair<std::string, std::string>>& JolvoServerConfig::global_defaults() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const std::vector<std::pair<std::string, std::string>> defaults = {
      {"enable_ssl", "false"},
      {"root_ca", "/etc/jolvo/ssl/ca.crt"},
      {"server_crt", "/etc/jolvo/ssl/server.crt"},
      {"server_key", "/etc/jolvo/ssl/server.key"},
      {"enable_ctlr_breaker", "false"},
      {"target_ctlr_id", "0"},
      {"intel_auto_dblfwd", "false"},
      {"all_auto_dblfwd", "false"},
      {"tcc", "true"},
      {"hags", "true"},
      {"adaptive_gpu_kernel", "true"},
      {"hold_pd_handle", "true"},
  };
  return defaults;
}

std::string JolvoServerConfig::default_settings_text() {
  std::string text = "# jolvo_server settings; every line states a built-in default.\n[global]\n";
  for (const auto& [k, v] : global_defaults()) text += k + " = " + v + "\n";
  return text;
}

JolvoServerConfig::JolvoServerConfig() {
  for (const auto& [k, v] : global_defaults()) defaults_["global"][k] = v;
  for (const auto& [section, keys] : defaults_)
    for (const auto& [k, v] : keys) store_[flat_key(section, k)] = v;
  // An unreadable file is not fatal: the store already holds the defaults and the object stays
  // usable.
  if (!load_file(server_conf_path())) jolvo_log()->debug("[JolvoServerConfig] fail to load config");
}

std::unique_ptr<JolvoServerConfig> JolvoServerConfig::instance() { return std::make_unique<JolvoServerConfig>(); }

bool JolvoServerConfig::get_bool(const std::string& name) { return settings_get_bool("global", name); }

bool JolvoServerConfig::settings_get_bool(const std::string& section, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = store_.find(flat_key(section, name));
  // A missing key becomes an empty text, which equals neither accepted word and so reads as false.
  std::string value = it == store_.end() ? std::string() : it->second;
  for (char& c : value)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return value == "true" || value == "1";
}

bool JolvoServerConfig::load_file(const std::string& path) {
  std::map<std::string, std::string> entries;
  // Parsing goes into a local map before the lock is taken, so file access does not hold up
  // lookups and a failed read leaves the store as it was.
  if (!parse_settings_file(path, entries)) return false;
  std::lock_guard lock(mutex_);
  for (auto& [k, v] : entries) store_[k] = v;
  return true;
}

bool JolvoServerConfig::parse_settings_file(const std::string& path, std::map<std::string, std::string>& entries) {
  std::string text;
  if (read_file_content(path, text, true) != 0) return false;
  std::string section;
  size_t i = 0;
  // The limit is inclusive, so a text without a final line break still ends cleanly; the empty
  // piece after a last break, or between "\r" and "\n", is skipped below.
  while (i <= text.size()) {
    size_t j = text.find_first_of("\r\n", i);
    if (j == std::string::npos) j = text.size();
    std::string line = text.substr(i, j - i);
    i = j + 1;
    // Blanks go from inside the line too: "h a g s = f a l s e" becomes "hags=false", so a value
    // cannot contain a space.
    line.erase(std::remove_if(line.begin(), line.end(), [](unsigned char c) { return std::isspace(c) != 0; }),
               line.end());
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    // The split is at the first '=', so "key=a=b" gives the value "a=b".
    entries.emplace(flat_key(section, line.substr(0, eq)), line.substr(eq + 1));  // the first one wins
  }
  return true;
}
