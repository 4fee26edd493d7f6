// The program's own file on the simulated machine: the server as installed, in the product's bin
// folder under the host's Program Files.
#include <algorithm>

#include "port/os/env.h"
#include "port/os/module.h"
#include "port/os/text.h"
#include "port/sim/system_error.h"

namespace os {

uint32_t GetModuleFileNameW(Handle module, char16_t* buffer, uint32_t size) {
  if (module) return sim::finish(ERROR_INVALID_HANDLE), 0;  // only the program itself is loaded here
  if (!buffer || size == 0) return sim::finish(ERROR_INSUFFICIENT_BUFFER), 0;
  std::u16string path = utf8_to_utf16(ExpandEnvironmentStringsA("%ProgramFiles%\\Tessaradisk\\bin\\jolvo_server.exe"));
  if (path.size() >= size) {
    std::copy_n(path.begin(), size - 1, buffer);
    buffer[size - 1] = 0;
    sim::finish(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::copy(path.begin(), path.end(), buffer);
  buffer[path.size()] = 0;
  sim::finish(0);
  return static_cast<uint32_t>(path.size());
}

}  // namespace os
