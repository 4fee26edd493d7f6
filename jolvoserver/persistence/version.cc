/*
 * Turns a version text into one 64-bit number and back. Parsing splits the text, caps the build
 * number and leaves the range check of the other parts to pack_version, which ends the process on
 * a bad one. The major number sits highest, so packed values compare in version order.
 */
#include "jolvoserver/persistence/version.h"

#include <limits>
#include <regex>
#include <string>

#include "jolvoserver/platform/bugcheck.h"
#include "jolvoserver/platform/log.h"


namespace {

// Unsigned decimal; a value too large for 64 bits saturates (and then fails the packing).
uint64_t decimal(const std::string& digits) {
  uint64_t v = 0;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, since afterwards the value could already have wrapped
    // round to a small one.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::numeric_limits<uint64_t>::max();
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

int64_t parse_running_version(std::string_view text) {
  // The first free text takes as much as it can: "1.2.3-4-5" gives patch 3, free text "-4" and
  // build 5.
  static const std::regex pattern("^([0-9]+)\\.([0-9]+)\\.([0-9]+)(.*)-([0-9]+)(.*)$", std::regex::ECMAScript);
  const std::string s(text);
  std::smatch m;
  if (!std::regex_match(s, m, pattern)) {
    jolvo_log()->error("Faile to parse Jolvo version string: {}", s);
    return -1;
  }
  uint64_t major = decimal(m[1]), minor = decimal(m[2]), patch = decimal(m[3]), build = decimal(m[5]);
  jolvo_log()->debug("Jolvo running version: {}.{}.{}{}-{}", major, minor, patch, m[4].str(), build);
  // The build number alone is capped; a major number of 300 goes on unchanged and ends the process
  // in pack_version.
  if (build > 65535) {
    jolvo_log()->warn("Local build number {} detected; Build number set to {}", build, 65535);
    build = 65535;
  }
  return static_cast<int64_t>(pack_version(major, minor, patch, build));
}

uint64_t pack_version(uint64_t major, uint64_t minor, uint64_t patch, uint64_t build) {
  if (major > 255) bugcheck_failed("jolvo_version", 35);
  if (minor > 255) bugcheck_failed("jolvo_version", 36);
  if (patch > 65535) bugcheck_failed("jolvo_version", 37);
  if (build > 65535) bugcheck_failed("jolvo_version", 38);
  // The checks above keep each part within its own bits, so the fields cannot run into each other.
  return (major << 40) | (minor << 32) | (patch << 16) | build;
}

std::string format_version(uint64_t packed) {
  return std::to_string((packed >> 40) & 0xFF) + "." + std::to_string((packed >> 32) & 0xFF) + "." +
         std::to_string((packed >> 16) & 0xFFFF) + "-" + std::to_string(packed & 0xFFFF);
}
