// Status errors of the client and the code/message pair every outcome reduces to.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <grpcpp/support/status.h>

#include "jolvoctl/pkg/common/error.h"

namespace jolvoctl::jvoutput {

// No error: (0, ""); a status error: its code and message; any other error: (2, its text).
std::pair<uint32_t, std::string> ExtractCodeMessage(const Error& error);

Error SyntaxError(const char* format, ...) __attribute__((format(printf, 1, 2)));
Error GeneralError(const char* format, ...) __attribute__((format(printf, 1, 2)));
Error CommandPartialError(const char* format, ...) __attribute__((format(printf, 1, 2)));
Error NonExistError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A failed call's status as the client's error (OK gives no error).
Error FromStatus(const grpc::Status& status);

inline constexpr uint32_t kCodeCanceled = 1;
inline constexpr uint32_t kCodePlain = 2;
inline constexpr uint32_t kCodeSyntax = 3;
inline constexpr uint32_t kCodeNonExist = 5;
inline constexpr uint32_t kCodeGeneral = 9;
inline constexpr uint32_t kCodePartial = 1001;

}  // namespace jolvoctl::jvoutput
