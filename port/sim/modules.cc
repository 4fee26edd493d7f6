#include "port/sim/machine.h"

namespace sim {

std::vector<std::unique_ptr<Module>> make_modules() {
  std::vector<std::unique_ptr<Module>> modules;
  return modules;
}

}  // namespace sim
