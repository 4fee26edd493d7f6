// The server's settings file (INI-like, section "global") read from the install folder.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz/fuzz_machine.h"
#include "jolvoserver/persistence/server_config.h"
#include "jolvoserver/platform/os_files.h"

// Stores the input as the settings file, parses it from there into a map that is then dropped, and
// queries the settings object; results are not compared, so only a crash or hang shows.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::put_file(server_conf_path(), data, size);
  std::map<std::string, std::string> entries;
  JolvoServerConfig::parse_settings_file(server_conf_path(), entries);
  auto settings = JolvoServerConfig::instance();
  // Names come from the defaults, not the input, and each is read as a boolean whatever its
  // default value.
  for (const auto& [name, value] : JolvoServerConfig::global_defaults()) settings->get_bool(name);
  return 0;
}
