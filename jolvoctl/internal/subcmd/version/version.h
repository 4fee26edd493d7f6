/*
 * Carries the version strings from run_version to PrintVersionResult and the JSON output, and
 * declares the helper that locates the server program.
 */
#pragma once

#include <string>

#include "jolvoctl/pkg/common/record.h"

#include "jolvoctl/pkg/common/command.h"

namespace jolvoctl::version {

struct VersionResult {
  std::string JolvoCtlVersion;
  std::string JolvoServerVersion;
  // Empty when the version came from running the server program.
  std::string JolvoKernelDriverVersion;
};
JOLVO_JSON_RECORD(VersionResult, JolvoCtlVersion, JolvoServerVersion, JolvoKernelDriverVersion)

// "<ProgramFiles>\Tessaradisk\bin\jolvo_server.exe"
std::string JolvoServerBin();
void PrintVersionResult(Command& cmd, const VersionResult& result);

}  // namespace jolvoctl::version
