// The result line, per-item lines and the JSON form of a command's outcome.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "jolvoctl/pkg/common/record.h"

#include "jolvoctl/internal/jvoutput/status.h"
#include "jolvoctl/pkg/common/command.h"

namespace jolvoctl::jvoutput {

using ordered_json = nlohmann::ordered_json;

// One failed ID of a multi-ID command, in the commands' result records.
struct FailedIdStatus {
  uint32_t Id = 0;
  uint32_t ErrorCode = 0;
  std::string ErrorMessage;
};
JOLVO_JSON_RECORD(FailedIdStatus, Id, ErrorCode, ErrorMessage)

// "Create" for create's objects, "Jolvoctl" for the root's own commands.
std::string VerbWord(const Command& cmd);
// "physical drive" for physical_drive.
std::string ObjectWords(const Command& cmd);

// The indented JSON text (four blanks a level) with "<", ">" and "&" escaped; invalid UTF-8 in
// strings becomes U+FFFD.
std::string EncodeJson(const ordered_json& value);
// The envelope of a command's outcome: "ErrorCode", "ErrorMessage", "Result" (null when none).
ordered_json CommandResultJson(const Error& error, ordered_json result);

// The item's name is `name_format` formatted with the arguments; without it the line has no name.
Error PrintCommandResult(Command& cmd, const Error& error);
Error PrintCommandResult(Command& cmd, const Error& error, const char* name_format, ...)
    __attribute__((format(printf, 3, 4)));
Error PrintSyntaxError(Command& cmd, const char* format, ...) __attribute__((format(printf, 2, 3)));
Error PrintOperationCanceled(Command& cmd, const char* format, ...) __attribute__((format(printf, 2, 3)));
Error PrintGeneralError(Command& cmd, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A command that must change a machine this user may not change (status 1, as no machine).
Error PrintMachineRefused(Command& cmd, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The final output of a command: the result line on standard error, then either the JSON form
// (format "json") or the printer's output on standard output. `result` makes the JSON form of the
// command's record (none: no record); it runs only for format "json", since a list of a thousand
// records costs more to convert than to print.
void OutputCommandResultJson(Command& cmd, const Error& error, const std::function<ordered_json()>& result,
                             const std::function<void()>& printer);

inline void OutputCommandResult(Command& cmd, const Error& error) {
  OutputCommandResultJson(cmd, error, nullptr, nullptr);
}

// `R` converts to JSON (to_json) with its field names as keys, in declaration order.
template <class R>
void OutputCommandResult(Command& cmd, const Error& error, const R& result,
                         const std::function<void(Command&, const R&)>& printer) {
  std::function<void()> print;
  if (printer) print = [&] { printer(cmd, result); };
  OutputCommandResultJson(cmd, error, [&] { return ordered_json(result); }, print);
}

}  // namespace jolvoctl::jvoutput
