// The SED key file reader of `edit config sed file`.
#pragma once

#include <string>

#include "jolvoapi_public.pb.h"
#include "jolvoctl/pkg/common/error.h"

namespace jolvoctl::edit {

// Lines "GUID,KEY" (blanks removed, empty lines skipped, the last of a GUID wins) into `config`.
// Errors name the file and line, never a line's content.
Error ReadSedKey(const std::string& file_name, ::jvapi::SedConfig* config);

}  // namespace jolvoctl::edit
