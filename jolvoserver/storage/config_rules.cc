/*
 * Binds the configuration store to the machine's device lookup and the RAID level table, and loads
 * it from the product's file.
 */
#include "jolvoserver/storage/config_rules.h"

#include "jolvoserver/platform/nvme_inventory.h"
#include "jolvoserver/platform/os_files.h"
#include "jolvoserver/storage/physical_drive.h"
#include "jolvoserver/storage/raid_levels.h"
#include "metadata/config_checks.h"

// The records' checks count the slots the shared tables have.
static_assert(kStoredPdSlots == kPdSlots && kStoredDgSlots == kDgSlots);

ConfigRules product_config_rules() {
  // Designated initialisers must keep the order in which ConfigRules declares its fields.
  return {.devpath_lookup = get_devpath_by_nqn, .level_redundant = dg_mode_redundant};
}

std::shared_ptr<JolvoConfig> load_product_config() {
  return JolvoConfig::load(config_file_path(), product_config_rules());
}
