#include "jolvoserver/platform/os_exec.h"

#include <cstring>
#include <mutex>

#include "jolvoserver/platform/log.h"
#include "port/os/file.h"
#include "port/os/process.h"
#include "jolvoserver/platform/errors.h"

namespace {

// Held from the pipe's creation until our copy of its write end is closed: a child started by
// another call in between would inherit that write end and keep our reads from ending.
std::mutex g_inheritable_pipe;

}  // namespace

int os_exec(const std::string& command_line, std::string& out) {
  auto log = jolvo_log();
  os::SecurityAttributes inherit{.inherit_handle = true};
  os::Handle read_end = nullptr, write_end = nullptr;
  os::ProcessInformation info;
  {
    std::lock_guard lock(g_inheritable_pipe);
    if (!os::CreatePipe(&read_end, &write_end, &inherit, 0)) {
      log->error("Create stdout pipe pair failed.({})\n", os::GetLastError());
      return kErrNoSys;
    }
    // The child needs only the write end; a child holding our read end would keep the pipe alive.
    if (!os::SetHandleInformation(read_end, os::HANDLE_FLAG_INHERIT, 0)) {
      log->error("Create stdout pipe pair failed.({})\n", os::GetLastError());
      os::CloseHandle(read_end);
      os::CloseHandle(write_end);
      return kErrNoSys;
    }
    os::StartupInfo startup;
    startup.flags = os::STARTF_USESTDHANDLES;
    startup.std_output = write_end;
    if (!os::CreateProcessA(std::nullopt, command_line, true, 0, &startup, &info)) {
      uint32_t error = os::GetLastError();
      log->debug("os_exec ({})\n", command_line);
      log->error("os_exec launch failed. ({})\n", error);
      os::CloseHandle(read_end);
      os::CloseHandle(write_end);
      return kErrNoSys;
    }
    // Our copy of the write end must go, or the reads below never see the end of the output.
    os::CloseHandle(write_end);
  }
  out.clear();
  for (;;) {
    char chunk[65] = {};
    uint32_t got = 0;
    if (!os::ReadFile(read_end, chunk, 64, &got) || got == 0) break;
    out.append(chunk, strnlen(chunk, got));
  }
  os::WaitForSingleObject(info.process, os::INFINITE);
  os::CloseHandle(info.process);
  os::CloseHandle(info.thread);
  os::CloseHandle(read_end);
  return 0;
}

int os_exec_shell(const std::string& line, std::string& out) {
  const std::string windows = os::GetWindowsDirectoryA();
  return os_exec("\"" + windows + "\\System32\\cmd.exe\" /c " + line, out);
}
