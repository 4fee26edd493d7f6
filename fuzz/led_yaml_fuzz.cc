// The LED configuration files of the install folder: vendor.yaml and a platform's product file.
// What a product file reads as is what the server stores in its configuration: saved and loaded
// again it must be what was read, but for the texts the save makes valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_machine.h"
#include "fuzz/message_difference.h"
#include "jolvoapi_private.pb.h"
#include "jolvoserver/led/led_files.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/os_files.h"
#include "port/os/file.h"
#include "schema/jvapi_text.h"

namespace {

// The configuration store over no file, holding `led`, saved, and loaded again.
void stored_and_read_back(const jvapi::LedConfig& led) {
  std::filesystem::remove(os::native_path(config_file_path()));
  // A new file: no fix for the files of old servers applies.
  const ConfigRules rules{.devpath_lookup = [](const std::string&, std::string&, bool) { return -2; }};
  auto config = JolvoConfig::load(config_file_path(), rules);
  if (!config) return;
  config->set_led_config(led);
  const int saved = config->save();
  config.reset();
  if (saved != 0) return;
  auto again = JolvoConfig::load(config_file_path(), rules);
  if (!again) {
    std::fprintf(stderr, "led yaml: a configuration holding the LED record does not load\n");
    std::abort();
  }
  jvapi::LedConfig expected = led;
  jvapi::make_utf8_valid(expected);
  if (const std::string d = fuzz::difference(expected, again->message().led_conf()); !d.empty()) {
    std::fprintf(stderr, "led yaml: the stored LED record reads back otherwise:\n%s\n", d.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the file the rest becomes.
  const uint8_t* text = data + 1;
  const size_t length = size - 1;
  std::string out;
  if (data[0] & 1) {
    fuzz::put_file(led_vendor_file_path(), text, length);
    check_led_vendor(out, "Dell Inc.");
  } else {
    const std::string path = led_conf_dir_path() + "fuzz\\product.yaml";
    fuzz::put_file(path, text, length);
    jvapi::LedConfig config;
    if (parse_led_yaml(config, path, true) == 0) stored_and_read_back(config);
  }
  return 0;
}
