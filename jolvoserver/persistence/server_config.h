// The server's switches: section "global" of the settings file over built-in defaults.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class JolvoServerConfig {
 public:
  // A new object for each use: the settings file is read again every time.
  static std::unique_ptr<JolvoServerConfig> instance();

  bool get_bool(const std::string& name);
  // "true" or "1" in any letter case; a missing key is false.
  bool settings_get_bool(const std::string& section, const std::string& name);
  bool load_file(const std::string& path);
  // Flattened keys ("section-name") of the file, first occurrence kept; false when unreadable.
  static bool parse_settings_file(const std::string& path, std::map<std::string, std::string>& entries);

  // The defaults of section "global", in their order.
  static const std::vector<std::pair<std::string, std::string>>& global_defaults();
  // A settings file that states every default.
  static std::string default_settings_text();

  JolvoServerConfig();

 private:
  std::map<std::string, std::map<std::string, std::string>> defaults_;
  std::mutex mutex_;
  std::map<std::string, std::string> store_;
};
