// Processes and anonymous pipes: start a program with its standard output on a pipe, wait for it
// and read its exit code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "port/os/types.h"

namespace os {

struct SecurityAttributes {
  bool inherit_handle = false;
};

enum : uint32_t { ERROR_NO_DATA = 232 };

// Both ends are byte streams holding at most `size` bytes (0: 4096); a write to a full pipe waits
// for the reader. ReadFile on the read end fails with ERROR_BROKEN_PIPE once every write end is
// closed and the pipe is drained; WriteFile fails with ERROR_NO_DATA once every read end is closed.
// With inheritance in `attributes` both ends are inheritable.
bool CreatePipe(Handle* read_end, Handle* write_end, const SecurityAttributes* attributes, uint32_t size);

// Whether a process started with handle inheritance gets a copy of the handle.
enum : uint32_t { HANDLE_FLAG_INHERIT = 0x1 };
bool SetHandleInformation(Handle h, uint32_t mask, uint32_t flags);
bool GetHandleInformation(Handle h, uint32_t* flags);

enum : uint32_t {
  STARTF_USESTDHANDLES = 0x100,
  CREATE_NO_WINDOW = 0x08000000u,
  STILL_ACTIVE = 259,
};

struct StartupInfo {
  uint32_t flags = 0;
  Handle std_input = nullptr;
  Handle std_output = nullptr;
  Handle std_error = nullptr;
};

struct ProcessInformation {
  Handle process = nullptr;
  Handle thread = nullptr;
  uint32_t process_id = 0;
  uint32_t thread_id = 0;
};

// `application` empty: the program is the first (possibly quoted) word of `command_line`. With
// `inherit_handles` the process gets every inheritable handle; the standard handles of `startup`
// reach it only when they are among those. The process runs on while the caller goes on.
bool CreateProcessA(std::optional<std::string_view> application, std::string_view command_line,
                    bool inherit_handles, uint32_t creation_flags, const StartupInfo* startup,
                    ProcessInformation* info);
bool GetExitCodeProcess(Handle process, uint32_t* exit_code);
uint32_t GetCurrentProcessId();

// Whether a management server runs on this host, on whatever port it listens: the one-server
// lock that a starting server takes first is held.
bool ManagementServerRunning();

// Why this process may not change the host's installed product, its files and settings, in one
// line that names the installation and its owner, or "" when it may. On a host another user
// owns (or may change) every such change is refused by the platform itself; a command that must
// change the host asks first, so that it stops before it has changed anything.
std::string HostChangeRefusal();
// Why the host folder `folder` (a native path) is no place for this process's own files, or "":
// another user owns it or a folder above it, or may write to one.
std::string FolderRefusal(const std::string& folder);

}  // namespace os
