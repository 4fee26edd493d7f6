/*
 * Keeps a single simulated machine behind a file-level pointer and builds it on demand; every
 * other function calls use_machine() first, so a target may start with whichever it needs.
 */
#include "fuzz/fuzz_machine.h"

#include <filesystem>
#include <fstream>
#include <memory>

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
  // Kept until exit: libFuzzer ends the process from its own loop.
  machine = new sim::TestMachine();
}

void put_file(const std::string& windows_path, const uint8_t* data, size_t size) {
  use_machine();
  const std::filesystem::path host = machine->host_path(windows_path);
  std::filesystem::create_directories(host.parent_path());
  // Truncating drops the tail a longer earlier input left at this path.
  std::ofstream out(host, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::string host_path(const std::string& windows_path) {
  use_machine();
  // Translates the path without creating anything there.
  return machine->host_path(windows_path);
}

const std::string& machine_folder() {
  use_machine();
  return machine->folder();
}

}  // namespace fuzz
