/*
 * Answers the version command with the client's own version, the server's and the kernel driver's.
 * When CheckJolvoServer reports a server, the last two come from two calls to it; otherwise the
 * server program is run with -v and its printed text becomes the server version, while the driver
 * version stays empty. In both cases a failure is written with OutputCommandResult and also
 * returned, so the caller gets the error after the user has been told.
 */
#include "jolvoctl/internal/subcmd/version/version.h"

#include <cstdio>

#include "jolvoctl/internal/jvapi/client.h"
#include "jolvoctl/internal/jvoutput/result.h"
#include "jolvoctl/internal/subcmd/root/root.h"
#include "jolvoctl/internal/subcmd/subcmd.h"
#include "jolvoctl/pkg/common/streams.h"
#include "port/os/env.h"
#include "port/os/file.h"
#include "port/os/process.h"

namespace jolvoctl::version {
namespace {

struct Captured {
  std::string output;
  Error error;
};

// Runs `program -v` with standard output and standard error on one pipe.
Captured run_server_program(const std::string& program) {
  os::Handle read_end = nullptr, write_end = nullptr;
  // The child can write to the pipe only through an inherited handle, so the pipe is made
  // inheritable here and CreateProcessA is told to pass handles on.
  os::SecurityAttributes sa{.inherit_handle = true};
  if (!os::CreatePipe(&read_end, &write_end, &sa, 0))
    return {"", Error::Plain(Sprintf("cannot create a pipe for %s: error %u", program.c_str(), os::GetLastError()))};
  os::StartupInfo si{.flags = os::STARTF_USESTDHANDLES, .std_output = write_end, .std_error = write_end};
  os::ProcessInformation pi;
  // The quotes keep a path with blanks, such as one below "Program Files", together as one word of
  // the command line.
  bool started = os::CreateProcessA(std::nullopt, "\"" + program + "\" -v", true, os::CREATE_NO_WINDOW, &si, &pi);
  // Taken before the CloseHandle calls, which could replace the last error.
  uint32_t start_error = started ? 0 : os::GetLastError();
  // The parent's copy must go before the read loop: ReadFile sees the end of the pipe only when no
  // write handle is left open.
  os::CloseHandle(write_end);
  if (!started) {
    os::CloseHandle(read_end);
    return {"", Error::Plain(Sprintf("cannot run %s: error %u", program.c_str(), start_error))};
  }
  Captured c;
  char buf[4096];
  uint32_t n = 0;
  while (os::ReadFile(read_end, buf, sizeof buf, &n) && n > 0) c.output.append(buf, n);
  os::CloseHandle(read_end);
  // The wait comes after the pipe is drained; a child blocked on a full pipe would never exit if
  // it were waited for first.
  os::WaitForSingleObject(pi.process, os::INFINITE);
  uint32_t exit_code = 0;
  bool have_code = os::GetExitCodeProcess(pi.process, &exit_code);
  os::CloseHandle(pi.thread);
  os::CloseHandle(pi.process);
  if (!have_code) c.error = Error::Plain(Sprintf("cannot read the exit status of %s", program.c_str()));
  else if (exit_code != 0) c.error = Error::Plain(Sprintf("%s -v: exit status %u", program.c_str(), exit_code));
  return c;
}

Error run_version(Command& cmd, const Args&) {
  VersionResult r;
  r.JolvoCtlVersion = std::string(root::kProductLine) + " " + root::kBuildVersion;
  if (jvapi::CheckJolvoServer()) {
    jvapi::JolvoAPIClient* client = jvapi::GetAPIClient();
    if (!client) {
      Error e = jvoutput::GeneralError("JOLVO service is not running");
      jvoutput::OutputCommandResult(cmd, e);
      return e;
    }
    auto deadline = std::chrono::system_clock::now() + jvapi::kCallTimeout;
    // A gRPC client context serves one call only, so each call has its own, but both share one
    // deadline: the second gets just the time the first left over.
    grpc::ClientContext version_ctx, extended_ctx;
    version_ctx.set_deadline(deadline);
    extended_ctx.set_deadline(deadline);
    ::jvapi::VersionReply version;
    if (Error e = jvoutput::FromStatus(client->Public().Version(&version_ctx, {}, &version))) {
      jvoutput::OutputCommandResult(cmd, e);
      return e;
    }
    ::jvapi::ExtendedVersionReply extended;
    if (Error e = jvoutput::FromStatus(client->Private().ExtendedVersion(&extended_ctx, {}, &extended))) {
      jvoutput::OutputCommandResult(cmd, e);
      return e;
    }
    r.JolvoServerVersion = Sprintf("%s %s", version.product_line().c_str(), version.server_version().c_str());
    r.JolvoKernelDriverVersion = extended.kmod_version();
  } else {
    Captured c = run_server_program(JolvoServerBin());
    if (c.error) {
      jvoutput::OutputCommandResult(cmd, c.error);
      return c.error;
    }
    // The installed program prints its bare build version and a line end; said as the running
    // server says it.
    std::string v = c.output;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    r.JolvoServerVersion = std::string(root::kProductLine) + " " + v;
  }
  jvoutput::OutputCommandResult<VersionResult>(cmd, {}, r, PrintVersionResult);
  return {};
}

}  // namespace

std::string JolvoServerBin() {
  // Without ProgramFiles the path has no drive and starts at "\Tessaradisk".
  return os::GetEnvironmentVariableA("ProgramFiles").value_or("") + "\\Tessaradisk\\bin\\jolvo_server.exe";
}

void PrintVersionResult(Command&, const VersionResult& r) {
  // Labels are padded to 30 columns: "jolvoctl version:" has 17 characters and gets 13 blanks.
  Out() << Sprintf("%-30s%s\n", "jolvoctl version:", r.JolvoCtlVersion.c_str())
        << Sprintf("%-30s%s\n", "jolvo_server version:", r.JolvoServerVersion.c_str())
        << Sprintf("%-30s%s\n", "jolvo kernel driver version:", r.JolvoKernelDriverVersion.c_str());
}

}  // namespace jolvoctl::version

namespace jolvoctl::subcmd {

std::unique_ptr<Command> NewVersionCmd() {
  auto c = MakeCommand("version", {}, "Display the version information of the Tessaradisk™",
                       "Display the version information of the Tessaradisk™");
  // With 0, ExecuteC refuses any positional word before run_version starts.
  c->max_args = 0;
  c->run = version::run_version;
  return c;
}

}  // namespace jolvoctl::subcmd
