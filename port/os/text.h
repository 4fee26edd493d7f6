// UTF-8 <-> UTF-16 conversion: wide text is UTF-16 as Windows and the driver records carry it.
#pragma once

#include <string>
#include <string_view>

namespace os {

// Invalid input units become U+FFFD; neither direction fails.
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

}  // namespace os
