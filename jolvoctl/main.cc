#include <string>
#include <vector>

#include "jolvoctl/internal/jvapi/client.h"
#include "jolvoctl/internal/jvlog/log.h"
#include "jolvoctl/internal/subcmd/root/root.h"

int main(int argc, char** argv) {
  using namespace jolvoctl;
  std::vector<std::string> args(argv, argv + argc);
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
