// One simulated machine for a fuzz process: made in a temporary folder on first use and kept
// for the whole run, so that parsers that read files do so through the real path translation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// The machine (made on the first call), with sleeps scaled to nothing and logging off.
void use_machine();
// Writes `data` to a Windows path of that machine (folders made as needed).
void put_file(const std::string& windows_path, const uint8_t* data, size_t size);
// The machine's folder (made on the first call).
const std::string& machine_folder();

// Where the file of this Windows path lies on the host.
std::string host_path(const std::string& windows_path);

}  // namespace fuzz
