// Data protection bound to this host: what one host protects, only that host can unprotect.
// Blobs are opaque bytes; they carry their own integrity check.
#pragma once

#include <string>
#include <string_view>

namespace os {

// False with the last error set (ERROR_INVALID_DATA for a blob that is damaged or was protected
// on another host).
bool CryptProtectData(std::string_view plain, std::string* blob);
bool CryptUnprotectData(std::string_view blob, std::string* plain);

}  // namespace os
