// The rules the server loads the product's configuration store with: the machine's NVMe inventory
// and the level table's redundancy. The server's entry and every rig that stands in for it load
// through here, so that a test's store is upgraded as the server's is.
#pragma once

#include <memory>

#include "jolvoserver/persistence/jolvo_config.h"

ConfigRules product_config_rules();

// The store of the product's configuration file (jolvo.conf: the PDs, DGs and VDs), loaded under
// the server's rules; empty when it cannot be loaded. The server's settings are JolvoServerConfig's.
std::shared_ptr<JolvoConfig> load_product_config();
