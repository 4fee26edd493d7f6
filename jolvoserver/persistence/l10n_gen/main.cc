// Writes the install folder's generated files: the event text table and the default settings.
#include <fstream>
#include <iostream>

#include "jolvoserver/persistence/event_catalog.h"
#include "jolvoserver/persistence/server_config.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: jolvo_install_files EN_US_JSON SETTINGS_FILE\n";
    return 2;
  }
  std::ofstream json(argv[1], std::ios::binary | std::ios::trunc);
  json << builtin_event_catalog_json();
  std::ofstream conf(argv[2], std::ios::binary | std::ios::trunc);
  conf << JolvoServerConfig::default_settings_text();
  return json && conf ? 0 : 1;
}
