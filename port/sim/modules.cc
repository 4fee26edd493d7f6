#include "port/sim/machine.h"
#include "port/sim/opal_tper.h"

namespace sim {

std::vector<std::unique_ptr<Module>> make_modules() {
  std::vector<std::unique_ptr<Module>> modules;
  modules.push_back(std::make_unique<OpalModule>());
  return modules;
}

}  // namespace sim
