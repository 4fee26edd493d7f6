// The configuration file as the server loads it at start: parse, layout upgrade, running-version
// fixes and the save that follows an upgrade.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_machine.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/os_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::put_file(config_file_path(), data, size);
  JolvoConfig::set_devpath_lookup([](const std::string&, std::string&, bool) { return -2; });
  JolvoConfig::reset_instance();
  if (auto config = JolvoConfig::instance()) {
    std::string bytes;
    config->serialize(&bytes);
  }
  JolvoConfig::reset_instance();
  return 0;
}
