#include "fuzz/fuzz_service.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <unistd.h>

#include <google/protobuf/stubs/logging.h>
#include <spdlog/spdlog.h>

#include "jolvoserver/platform/log.h"

namespace fuzz {

namespace {
bench::ServiceRig* rig = nullptr;
}

bench::ServiceRig& service_rig(int drives, uint64_t bytes) {
  if (rig) return *rig;
  spdlog::set_level(spdlog::level::off);
  jolvo_log()->set_level(spdlog::level::off);
  google::protobuf::SetLogHandler(nullptr);  // a line for every input text that is not UTF-8
  // The machine's drives and event database in memory where the host has a memory file system:
  // every input writes metadata copies and events, and a disk's syncs would take most of the time.
  if (!std::getenv("TMPDIR") && ::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 0);
  rig = new bench::ServiceRig(drives, bytes);
  // A first start makes the singletons that a start makes (their statics included) before the
  // exit handler is registered, so that they are destroyed after it has stopped the service.
  if (!rig->start()) {
    std::fprintf(stderr, "fuzz: the machine does not start\n");
    std::abort();
  }
  // libFuzzer ends the process with exit().
  std::atexit([] {
    delete rig;
    rig = nullptr;
  });
  return *rig;
}

}  // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args(*argv, *argv + *argc);
  static char no_leak_check[] = "-detect_leaks=0";
  args.insert(args.begin() + 1, no_leak_check);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}
