// The configuration file as the server loads it at start: parse, layout upgrade, running-version
// fixes and the save that follows an upgrade. What a load holds, saved and loaded again, must be
// what it held, but for the epoch the save raised and the texts it made valid UTF-8; and both
// loads hold every record of the input that no rule of stored_records.h drops.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <google/protobuf/util/message_differencer.h>

#include "fuzz/fuzz_machine.h"
#include "fuzz/stored_records.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/os_files.h"
#include "jolvoserver/storage/config_rules.h"
#include "schema/jvapi_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::put_file(config_file_path(), data, size);
  // The server's rules over a machine without NVMe controllers.
  ConfigRules rules = product_config_rules();
  rules.devpath_lookup = [](const std::string&, std::string&, bool) { return -2; };
  auto config = JolvoConfig::load(config_file_path(), rules);
  if (!config) return 0;
  jvapi::JolvoConfig input;
  fuzz::StoredRecords want;
  if (jvapi::parse_lenient(input, std::string_view(reinterpret_cast<const char*>(data), size))) {
    want = fuzz::kept_by_load(input);
    fuzz::check_records("config: the load", want, config->message(), *config);
  }
  jvapi::JolvoConfig loaded = config->message();
  jvapi::make_utf8_valid(loaded);
  const int saved = config->save();
  config.reset();
  if (saved != 0) return 0;
  auto again = JolvoConfig::load(config_file_path(), rules);
  if (!again) {
    std::fprintf(stderr, "config: a saved configuration does not load\n");
    std::abort();
  }
  fuzz::check_records("config: a load of the saved file", want, again->message(), *again);
  jvapi::JolvoConfig reloaded = again->message();
  reloaded.set_config_epoch(loaded.config_epoch());
  std::string difference;
  google::protobuf::util::MessageDifferencer differ;
  differ.ReportDifferencesToString(&difference);
  if (!differ.Compare(loaded, reloaded)) {
    std::fprintf(stderr, "config: load(save(load(x))) differs from load(x):\n%s\n", difference.c_str());
    std::abort();
  }
  return 0;
}
