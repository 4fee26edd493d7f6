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
  auto root = root::NewRootCmd();
  // The client uses the machine a server or "jolvo-sim init" made: a mistyped folder is said, not
  // made into a fresh machine. The machine is read before anything asks it, as the server reads
  // it: a machine this user may not read is said once, where a platform call deep inside would
  // end the process.
  sim::Machine::never_make_default();
  bool machine = true;
  try {
    sim::Machine::get();
  } catch (const sim::MachineMissing& e) {
    if (root::NeedsMachine(*root, args)) {
      std::fprintf(stderr, "jolvoctl: %s\n", e.what());
      return 1;
    }
    machine = false;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jolvoctl: %s\n", e.what());
    return 1;
  }
  if (machine) jvlog::New();
  else jvlog::New(jvlog::Options{});
  int code;
  try {
    if (!root::CheckFirstArg(*root, args)) code = root::RefusedFirstArgExitCode(args);
    else code = root::Execute(*root, args);
  } catch (const sim::MachineMissing& e) {
    // A command that needs the machine only on one of its paths (version without a server).
    std::fprintf(stderr, "jolvoctl: %s\n", e.what());
    code = 1;
  } catch (const std::exception& e) {
    // A platform call that could not be answered (a machine this user may not use, say) ends the
    // command with its line, never the process with an abort.
    std::fprintf(stderr, "jolvoctl: %s\n", e.what());
    code = 1;
  }
  jolvoctl::jvapi::CloseAPIClient();
  jvlog::Free();
  // Exit statuses are 8 bits wide here: 1001 arrives as 233 (the JSON form carries the full code).
  return code;
}
