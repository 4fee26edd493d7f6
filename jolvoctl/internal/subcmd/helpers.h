// Small pieces every command object shares: ending with a printed failure, the server client
// and the call deadline.
#pragma once

#include <memory>
#include <string>

#include "jolvoctl/internal/jvapi/client.h"
#include "jolvoctl/internal/jvutils/args.h"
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

// One call through the server's client (`fn(client, context)` returns its status). A failure is
// printed as the command's outcome and returned; on success the caller prints the result.
template <class Fn>
Error Call(Command& cmd, Fn&& fn) {
  Error e;
  jvapi::JolvoAPIClient* client = ClientOrFail(cmd, &e);
  if (!client) return e;
  if (Error s = jvoutput::FromStatus(fn(*client, jvapi::NewContext().get()))) return Fail(cmd, s);
  return {};
}

// One call whose outcome is the whole output: the result line (JSON with a null result).
template <class Fn>
Error CallAndReport(Command& cmd, Fn&& fn) {
  Error e;
  jvapi::JolvoAPIClient* client = ClientOrFail(cmd, &e);
  if (!client) return e;
  Error s = jvoutput::FromStatus(fn(*client, jvapi::NewContext().get()));
  jvoutput::OutputCommandResult(cmd, s);
  return s;
}

// Completion from existing IDs (or paths) not yet given and beginning with the typed text; no
// blank behind the candidate when fewer than two remain, else no file completion.
inline CompletionAnswer RemainingCandidates(std::vector<std::string> existing, const Args& given,
                                            const std::string& typed) {
  auto left = jvutils::GetAllMatchedPrefix(jvutils::RemoveExistArgs(std::move(existing), given), typed);
  CompletionAnswer::Mode mode = left.size() < 2 ? CompletionAnswer::NoSpace : CompletionAnswer::NoFileComp;
  return {std::move(left), mode};
}

}  // namespace jolvoctl::subcmd
