// jolvo-sim add / remove / set: NVMe controllers, disks and system information of a stopped
// machine.
#pragma once

#include <CLI/CLI.hpp>

namespace jolvo_sim {

struct StorageVerbs {
  CLI::App* add = nullptr;
  CLI::App* add_nvme = nullptr;
  CLI::App* add_disk = nullptr;
  CLI::App* remove = nullptr;
  CLI::App* set = nullptr;
};

StorageVerbs add_storage_verbs(CLI::App& app);
// Runs the verb that was parsed; -1 when none of them was.
int run_storage_verbs(const StorageVerbs& verbs, const std::string& folder);

}  // namespace jolvo_sim
