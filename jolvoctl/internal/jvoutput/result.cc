/*
 * Reduces a command's outcome to one sentence on standard error and, when the "format" setting is
 * "json", an envelope on standard output. The sentence is put together in one place from the
 * command's position in its tree, an optional item name and the pair that ExtractCodeMessage
 * gives. The Print functions return the error they reported, so a caller can print and return in
 * one statement.
 */
#include "jolvoctl/internal/jvoutput/result.h"

#include "jolvoctl/pkg/common/error.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>

#include "jolvoctl/pkg/common/execute.h"
#include "jolvoctl/pkg/common/streams.h"

namespace jolvoctl::jvoutput {
namespace {

void result_line(Command& cmd, const Error& error, const std::string& name) {
  auto [code, message] = ExtractCodeMessage(error);
  std::string line = VerbWord(cmd) + " " + ObjectWords(cmd);
  if (!name.empty()) line += " " + name;
  // Success needs both tests: a status error that carries code 0 is still an error and prints as
  // failed.
  line += code == 0 && !error ? " successfully." : " failed: " + message;
  Err() << line << "\n";
  Err().flush();
}

// Uses up `args`; the caller keeps the duty of va_start and va_end.
Error print_status(Command& cmd, uint32_t code, const char* format, va_list args) {
  Error e = Error::Status(code, Vsprintf(format, args));
  result_line(cmd, e, "");
  return e;
}

}  // namespace

std::string VerbWord(const Command& cmd) {
  std::string word = cmd.parent() ? cmd.parent()->name() : cmd.name();
  // toupper is undefined for negative values, hence the cast through unsigned char.
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

std::string ObjectWords(const Command& cmd) {
  std::string words = cmd.name();
  for (char& c : words)
    if (c == '_') c = ' ';
  return words;
}

std::string EncodeJson(const ordered_json& value) {
  // The replace handler matters because error messages may hold any bytes; dump's default handler
  // throws on invalid UTF-8.
  std::string text = value.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
  // The three characters occur only inside strings in JSON text, so replacing them is safe.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

ordered_json CommandResultJson(const Error& error, ordered_json result) {
  auto [code, message] = ExtractCodeMessage(error);
  ordered_json j = ordered_json::object();
  j["ErrorCode"] = code;
  j["ErrorMessage"] = message;
  j["Result"] = std::move(result);
  return j;
}

Error PrintCommandResult(Command& cmd, const Error& error) {
  result_line(cmd, error, "");
  return error;
}

Error PrintCommandResult(Command& cmd, const Error& error, const char* name_format, ...) {
  va_list args;
  va_start(args, name_format);
  std::string name = Vsprintf(name_format, args);
  va_end(args);
  result_line(cmd, error, name);
  return error;
}

// A macro, since C++ cannot pass "..." on to another function: each generated function has to open
// its own va_list.
#define JOLVO_PRINT_STATUS(name, code)                   \
  Error name(Command& cmd, const char* format, ...) {    \
    va_list args;                                        \
    va_start(args, format);                              \
    Error e = print_status(cmd, code, format, args);     \
    va_end(args);                                        \
    return e;                                            \
  }

JOLVO_PRINT_STATUS(PrintSyntaxError, kCodeSyntax)
JOLVO_PRINT_STATUS(PrintOperationCanceled, kCodeCanceled)
JOLVO_PRINT_STATUS(PrintGeneralError, kCodeGeneral)
JOLVO_PRINT_STATUS(PrintMachineRefused, kCodeCanceled)

void OutputCommandResultJson(Command& cmd, const Error& error, const std::function<ordered_json()>& result,
                             const std::function<void()>& printer) {
  // Written and flushed before any record output, in both formats.
  result_line(cmd, error, "");
  if (GetSetting("format") == "json") {
    Out() << EncodeJson(CommandResultJson(error, result ? result() : ordered_json(nullptr))) << "\n";
    Out().flush();
    return;
  }
  // The printer also runs for a failed command, provided a record was given.
  if (result && printer) printer();
  Out().flush();
}

}  // namespace jolvoctl::jvoutput
