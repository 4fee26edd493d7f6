#include "port/sim/device_tree.h"
#include "port/sim/kernel_driver.h"
#include "port/sim/machine.h"
#include "port/sim/opal_tper.h"
#include "port/sim/pci_space.h"

namespace sim {

std::vector<std::unique_ptr<Module>> make_modules() {
  std::vector<std::unique_ptr<Module>> modules;
  // The device tree first: later modules add their devices to it.
  modules.push_back(std::make_unique<DeviceTree>());
  modules.push_back(std::make_unique<PciSpace>());
  modules.push_back(std::make_unique<KernelDriver>());
  // After the driver: each TPer registers with it.
  modules.push_back(std::make_unique<OpalModule>());
  return modules;
}

}  // namespace sim
