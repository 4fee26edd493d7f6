// The server's own version and the packed form stored in the configuration's jolvo_ver.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// major "." minor "." patch, free text, "-", build number, free text.
inline constexpr std::string_view kJolvoBuildVersion = "1.2.6-185.ged154bd7.da120";

// Configurations written by servers below 1.2.3-0 get the running-version fixes.
inline constexpr uint64_t kRunningVersionFixLimit = 0x10200030000ull;

// Packed version of a build version text; -1 when the text does not have the expected form.
int64_t parse_running_version(std::string_view text = kJolvoBuildVersion);

// Bits 40-47 major, 32-39 minor, 16-31 patch, 0-15 build. A part out of range is a broken
// invariant of the build: the process ends (exit code 999).
uint64_t pack_version(uint64_t major, uint64_t minor, uint64_t patch, uint64_t build);

// "major.minor.patch-build".
std::string format_version(uint64_t packed);
