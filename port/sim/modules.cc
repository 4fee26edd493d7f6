#include "port/sim/bmc.h"
#include "port/sim/control.h"
#include "port/sim/device_tree.h"
#include "port/sim/faults.h"
#include "port/sim/kernel_driver.h"
#include "port/sim/machine.h"
#include "port/sim/notification_hub.h"
#include "port/sim/opal_tper.h"
#include "port/sim/pci_space.h"
#include "port/sim/service_manager.h"
#include "port/sim/storage_devices.h"

namespace sim {

std::unique_ptr<Module> make_gpu_module();

std::vector<std::unique_ptr<Module>> make_modules() {
  std::vector<std::unique_ptr<Module>> modules;
  // The device tree first: later modules add their devices to it.
  modules.push_back(std::make_unique<DeviceTree>());
  // Right after the tree: it takes the tree's events, and stops after every module that raises any.
  modules.push_back(std::make_unique<NotificationHub>());
  // Before the driver: the disks and controllers it serves are in the tree by then.
  modules.push_back(std::make_unique<StorageDevices>());
  modules.push_back(std::make_unique<PciSpace>());
  modules.push_back(std::make_unique<Bmc>());
  modules.push_back(std::make_unique<KernelDriver>());
  // After the driver: each TPer registers with it.
  modules.push_back(std::make_unique<OpalModule>());
  modules.push_back(make_gpu_module());
  modules.push_back(make_faults_module());
  modules.push_back(make_services_module());
  // Last: it calls the others and stops first.
  modules.push_back(make_control_module());
  return modules;
}

}  // namespace sim
