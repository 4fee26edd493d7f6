// Number and size texts of the commands: reading signed IDs and byte sizes, writing sizes,
// 128-bit counters and local times.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "jolvoctl/internal/jvutils/args.h"

namespace jolvoctl::jvutils {

// A decimal integer within the signed range of `bits` bits (4, 32, 33, 64). Errors read
// `strconv.ParseInt: parsing "x": invalid syntax` or `... value out of range`.
Result<int64_t> ParseInt(const std::string& text, int bits);

// Decimal units: "7 B", "1.0 kB", "10 kB", "3.8 TB".
std::string SizeText(uint64_t bytes);
// Binary units: "512 B", "1.0 KiB", "3.5 TiB".
std::string BinarySizeText(uint64_t bytes);
// SizeText plus " (N B)" from 1000 bytes on.
std::string ExactSizeText(uint64_t bytes);
// "10G", "1.5 TiB", "4,096": bytes (cut to whole bytes). Errors: "not a size: \"%s\" (...)" with
// the whole text for a number that is missing or malformed (a sign among them),
// "unhandled size name: %s", "too large: %s".
Result<uint64_t> ParseByteSize(const std::string& text);

// The decimal text of high * 2^64 + low.
std::string BigIntToString(uint64_t low, uint64_t high);

// Local "YYYY-MM-DD HH:MM:SS +ZZZZ ABBR"; 0 gives "".
std::string LocalTimeText(int64_t epoch);

// LocalTimeText of many times in a row. The zone is asked once for each hour (of UTC time) and
// the fields are computed from its offset; an hour in which the offset or the abbreviation
// changes, or whose computed text would differ from the zone's own, goes through LocalTimeText.
class LocalTimeTexts {
 public:
  void Append(std::string& out, int64_t epoch);

 private:
  void Load(int64_t hour);
  int64_t hour_ = -1;
  bool uniform_ = false;
  int64_t offset_ = 0;
  std::string suffix_;  // " +ZZZZ ABBR"
  int64_t day_ = INT64_MIN;  // local day number of date_
  std::string date_;         // "YYYY-MM-DD "
};

// Trailing blanks off; white space off both ends.
std::string TrimRight(const std::string& s);
std::string TrimSpace(const std::string& s);

}  // namespace jolvoctl::jvutils
