// Windows paths on the simulated machine.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

class Object;

enum class PathKind { file, device, host };

struct ResolvedPath {
  PathKind kind;
  std::string path;  // file: host path in the machine folder; device: the device name; host: as given
  // A file path's entry as the lookup found it, so that callers need not look again: `exists`
  // is 1 with `st` filled, 0 when no entry of that name is there in any case, -1 unknown.
  int exists = -1;
  struct stat st {};
};

// "C:\x", "C:/x", "\\?\C:\x" -> the machine's drives/C/x, matching existing components
// case-insensitively; "\\.\x" and "\\?\x" (no drive) -> device x; anything else (a Linux path) is
// the host's own.
ResolvedPath resolve_path(std::string_view path);
// resolve_path on the machine in `folder`, for a tool that reads a machine another process serves
// without loading it.
ResolvedPath resolve_path_in(const std::string& folder, std::string_view path);

// Modules that present devices open them by name ("PHYSICALDRIVE3", "scsi#disk&...").
// An opener answers nullptr with error 0 when the name is not its own.
using DeviceOpener = std::function<std::shared_ptr<Object>(std::string_view name, uint32_t access, uint32_t* error)>;
int add_device_opener(DeviceOpener opener);
void remove_device_opener(int id);
std::shared_ptr<Object> open_device(std::string_view name, uint32_t access, uint32_t* error);

}  // namespace sim
