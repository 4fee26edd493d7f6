#include "jolvoserver/storage/config_rules.h"

#include "jolvoserver/platform/nvme_inventory.h"
#include "jolvoserver/platform/os_files.h"
#include "jolvoserver/storage/raid_levels.h"

ConfigRules server_config_rules() {
  return {.devpath_lookup = get_devpath_by_nqn, .level_redundant = dg_mode_redundant};
}

std::shared_ptr<JolvoConfig> load_server_config() {
  return JolvoConfig::load(config_file_path(), server_config_rules());
}
