// The LED configuration folder of the default machine: its vendor and product are supported, so
// that locate and the state patterns show on its slots as on a supported server.
#include <cstdio>
#include <string>

#include "port/sim/builder.h"

namespace sim {

void add_default_led_files(MachineBuilder& b) {
  const std::string root = "C:\\Program Files\\Tessaradisk\\led_conf\\";
  const std::string vendor = b.state()["sysinfo"].value("manufacturer", "");
  const std::string product = b.state()["sysinfo"].value("model", "");
  b.add_file(root + "vendor.yaml", "vendors:\n  simulated: [\"" + vendor + "\"]\n");
  b.add_file(root + "simulated\\default.yaml",
             "vendor: \"" + vendor +
                 "\"\n"
                 "product: \"generic\"\n"
                 "enabled_cmd: \"null\"\n"
                 "init_all_led: false\n"
                 "slot_id_offset: 0\n"
                 "use_conf_addr: false\n"
                 "use_conf_pattern: false\n"
                 "led_bdf: []\n");
  std::string bdfs;
  for (auto& p : b.state()["pci"]["root_ports"]) {
    unsigned domain = 0, bus = 0, dev = 0, fn = 0;
    if (std::sscanf(p.value("bdf", "").c_str(), "%x:%x:%x.%x", &domain, &bus, &dev, &fn) != 4) continue;
    char value[24];
    std::snprintf(value, sizeof value, "0x%x", (domain << 24) | (bus << 16) | (dev << 8) | fn);
    bdfs += (bdfs.empty() ? "" : ", ") + std::string(value);
  }
  b.add_file(root + "simulated\\" + product + ".yaml",
             "vendor: \"" + vendor + "\"\nproduct: \"" + product +
                 "\"\n"
                 "enabled_cmd: \"null\"\n"
                 "init_all_led: true\n"
                 "slot_id_offset: 1\n"
                 "use_conf_addr: false\n"
                 "use_conf_pattern: false\n"
                 "led_bdf: [" + bdfs + "]\n"
                 "reset_pattern_before_set: \"\"\n");
  // The BMC knows the bays of the NVMe drives, for a machine switched to a backplane vendor.
  json bays = json::array();
  int slot = 0;
  for (auto& n : b.state()["nvme"]) bays.push_back({{"bdf", n.value("bdf", "")}, {"bay", 0}, {"slot", slot++}});
  b.state()["bmc"] = {{"server_type", 0x30}, {"bays", bays}};
}

}  // namespace sim
