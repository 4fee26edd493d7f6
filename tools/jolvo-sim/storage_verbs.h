// jolvo-sim add / remove / set: NVMe controllers, disks and system information of a stopped
// machine.
#pragma once

#include <string>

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
// True (after saying why on stderr) when a running server serves the machine: `verb` changes
// only a stopped one.
bool refuse_if_served(const std::string& folder, const std::string& verb);

}  // namespace jolvo_sim
