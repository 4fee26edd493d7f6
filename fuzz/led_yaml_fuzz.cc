// The LED configuration files of the install folder: vendor.yaml and a platform's product file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_machine.h"
#include "jolvoapi_private.pb.h"
#include "jolvoserver/led/led_files.h"
#include "jolvoserver/platform/os_files.h"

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
    parse_led_yaml(config, path, true);
  }
  return 0;
}
