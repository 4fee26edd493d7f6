#include "port/sim/control.h"
#include "port/sim/machine.h"

namespace sim {

std::unique_ptr<Module> make_gpu_module();

std::vector<std::unique_ptr<Module>> make_modules() {
  std::vector<std::unique_ptr<Module>> modules;
  modules.push_back(make_gpu_module());
  // Last: it calls the others and stops first.
  modules.push_back(make_control_module());
  return modules;
}

}  // namespace sim
