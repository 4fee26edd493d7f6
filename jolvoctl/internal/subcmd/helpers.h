// Small pieces every command object shares: ending with a printed failure, the server client
// and the call deadline.
#pragma once

#include <memory>
#include <string>

#include "jolvoctl/internal/jvapi/client.h"
#include "jolvoctl/internal/jvoutput/result.h"
#include "jolvoctl/internal/jvoutput/status.h"
#include "jolvoctl/pkg/common/command.h"

namespace jolvoctl::subcmd {

// Prints `e` as the command's outcome (result line, JSON with a null result) and returns it.
inline Error Fail(Command& cmd, Error e) {
  jvoutput::OutputCommandResult(cmd, e);
  return e;
}

// The server's client, or nullptr after printing that the service is not running.
inline jvapi::JolvoAPIClient* ClientOrFail(Command& cmd, Error* error) {
  jvapi::JolvoAPIClient* client = jvapi::GetAPIClient();
  if (!client) *error = Fail(cmd, jvoutput::GeneralError("JOLVO service is not running"));
  return client;
}

}  // namespace jolvoctl::subcmd
