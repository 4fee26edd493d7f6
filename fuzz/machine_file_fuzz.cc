// machine.json from the input: whatever passes the machine check loads into every module and
// answers the platform calls that read each device's fields lazily (inventories, the driver's
// query of every controller, the system information) without an exception.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "jolvoserver/platform/driver_commands.h"
#include "jolvoserver/platform/driver_request.h"
#include "jolvoserver/platform/disks.h"
#include "jolvoserver/platform/nvme_inventory.h"
#include "jolvoserver/platform/sysinfo.h"
#include "jolvoserver/platform/volumes.h"
#include "port/sim/builder.h"
#include "port/sim/machine.h"
#include "port/sim/nvme_identity.h"

namespace {

const std::string& folder() {
  static const std::string f = [] {
    spdlog::set_level(spdlog::level::off);
    sim::set_sleep_scale(0);
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp then replaces the six X's inside this string, so
    // the pattern itself becomes the folder's name.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/jolvo-fuzz-machine-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
  }();
  return f;
}

// Every platform read of the machine that a server's start makes of its devices.
void read_everything(const sim::json& state) {
  // The process goes on from input to input, each with another machine, so both calls come before
  // the first read.
  nvme_inventory_changed();
  reset_rootfs_disk_ids();
  for (bool bound : {false, true}) {
    std::set<std::string> paths;
    jolvo_os_nvme_list(paths, bound);
    for (auto& p : paths) {
      int32_t node = 0;
      get_device_numa_node(p, node);
    }
  }
  std::set<std::string> disks;
  list_disk_paths(disks, false, false);
  // Adds to the same set, so a path that both listings give is read once.
  list_disk_paths(disks, false, true);
  for (auto& p : disks) {
    std::string wwid, model;
    uint64_t size = 0;
    bool flag = false;
    scsi_get_dev_info(p, wwid, model, size, flag);
  }
  get_rootfs_disk_ids();
  if (auto driver = open_kernel_interface())
    for (auto& n : state.value("nvme", sim::json::array())) {
      // The zero fill ends a shorter name, as copy() writes no terminator: 68 characters take
      // bytes 76 to 143 and byte 144 stays 0. A name of 300 is cut to 222, ending at byte 297.
      std::vector<uint8_t> record(kPciNvmeQueryRecordSize, 0);
      std::string nqn = sim::nvme_nqn(n);
      nqn.copy(reinterpret_cast<char*>(record.data()) + 76, std::min<size_t>(nqn.size(), 222));
      ioctl_pci_nvme_query(driver, record.data());
    }
  std::string out;
  for (const char* key : {"sys_vendor", "product_name", "product_version", "bios_version"}) get_sysinfo(out, key);
  cpu_brand_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // With exceptions turned off here, malformed text gives a discarded value instead of a throw.
  sim::json state = sim::json::parse(data, data + size, nullptr, false);
  if (state.is_discarded()) return 0;
  try {
    // Just a runtime_error counts as a refusal; another exception type, such as the JSON library's
    // own type errors, leaves the target and ends the run.
    sim::check_machine_state(folder(), state);
  } catch (const std::runtime_error&) {
    return 0;
  }
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // machine loads it.
  std::ofstream(folder() + "/machine.json", std::ios::trunc) << state.dump();
  try {
    sim::Machine::use(folder());
    read_everything(state);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "a machine that passed the check failed: %s\n", e.what());
    std::abort();
  }
  // The early returns come before use(), so this path alone has a machine to let go before the
  // next input.
  sim::Machine::release();
  return 0;
}
