#include "fuzz/fuzz_machine.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <unistd.h>

#include <spdlog/spdlog.h>

#include "port/sim/builder.h"

namespace fuzz {

namespace {
sim::TestMachine* machine = nullptr;
}

void use_machine() {
  if (machine) return;
  spdlog::set_level(spdlog::level::off);
  sim::set_sleep_scale(0);
  // Kept until exit: libFuzzer ends the process from its own loop, with exit(0) once the run is
  // done (a crash ends it through its own handler first). Static destruction is skipped then:
  // nothing of it is under test here, and the machine's folder is a temporary one.
  machine = new sim::TestMachine();
  std::atexit([] { _exit(0); });
}

void put_file(const std::string& windows_path, const uint8_t* data, size_t size) {
  use_machine();
  const std::filesystem::path host = machine->host_path(windows_path);
  std::filesystem::create_directories(host.parent_path());
  std::ofstream out(host, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace fuzz
