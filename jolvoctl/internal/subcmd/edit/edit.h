// The SED key file reader of `edit config sed file`.
#pragma once

#include <string>

#include "jolvoapi_public.pb.h"
#include "jolvoctl/pkg/common/error.h"

namespace jolvoctl::edit {

// Lines "GUID,KEY" (blanks removed, empty lines skipped, a leading UTF-8 byte-order mark skipped,
// the last of a GUID wins, which adds a line to `warnings`) into `config`. Errors name the file
// and line, never a key.
Error ReadSedKey(const std::string& file_name, ::jvapi::SedConfig* config,
                 std::vector<std::string>* warnings = nullptr);

}  // namespace jolvoctl::edit
