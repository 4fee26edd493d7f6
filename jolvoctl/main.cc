#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "jolvoctl/internal/jvapi/client.h"
#include "jolvoctl/internal/jvlog/log.h"
#include "jolvoctl/internal/subcmd/root/root.h"
#include "port/sim/machine.h"

int main(int argc, char** argv) {
  using namespace jolvoctl;
  std::vector<std::string> args(argv, argv + argc);
  // The simulated machine is read before anything asks it, as the server reads it: a machine this
  // user may not read is said once, where a platform call deep inside would end the process.
  try {
    sim::Machine::get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jolvoctl: %s\n", e.what());
    return 1;
  }
  jvlog::New();
  auto root = root::NewRootCmd();
  int code;
  if (!root::CheckFirstArg(*root, args)) code = root::RefusedFirstArgExitCode(args);
  else code = root::Execute(*root, args);
  jolvoctl::jvapi::CloseAPIClient();
  jvlog::Free();
  // Exit statuses are 8 bits wide here: 1001 arrives as 233 (the JSON form carries the full code).
  return code;
}
