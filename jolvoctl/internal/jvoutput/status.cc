/*
 * Builds the client's status errors from printf-style text and reduces an error to a code and a
 * message. Errors made here and errors converted from gRPC carry their code the same way, so
 * ExtractCodeMessage treats them alike.
 */
#include "jolvoctl/internal/jvoutput/status.h"

#include "jolvoctl/pkg/common/error.h"

#include <cstdarg>
#include <cstdio>

namespace jolvoctl::jvoutput {
namespace {

}  // namespace

// Formats the message before va_end, since `args` may not be read afterwards.
#define JOLVO_STATUS_MAKER(name, code)               \
  Error name(const char* format, ...) {              \
    va_list args;                                    \
    va_start(args, format);                          \
    std::string message = Vsprintf(format, args);     \
    va_end(args);                                    \
    return Error::Status(code, std::move(message));  \
  }

JOLVO_STATUS_MAKER(SyntaxError, kCodeSyntax)
JOLVO_STATUS_MAKER(GeneralError, kCodeGeneral)
JOLVO_STATUS_MAKER(CommandPartialError, kCodePartial)
JOLVO_STATUS_MAKER(NonExistError, kCodeNonExist)

std::pair<uint32_t, std::string> ExtractCodeMessage(const Error& error) {
  if (!error) return {0, ""};
  if (error.has_status()) return {error.code(), error.message()};
  return {kCodePlain, error.message()};
}

Error FromStatus(const grpc::Status& status) {
  if (status.ok()) return {};
  // gRPC's number is kept as it is, so NOT_FOUND arrives as 5, equal to kCodeNonExist.
  return Error::Status(static_cast<uint32_t>(status.error_code()), status.error_message());
}

}  // namespace jolvoctl::jvoutput
