/*
 * Reads signed integers and byte sizes from text, and writes sizes, 128-bit counters and local
 * times as text. The parsers return a Result whose error carries the message, and check the range
 * before converting to the final type. The size writers share one rounding helper that differs
 * only by base and unit table. Repeated times go through LocalTimeTexts, which keeps the zone
 * offset of one hour and the date of one local day between calls, and falls back to strftime where
 * plain arithmetic would not give the same text.
 */
#include "jolvoctl/internal/jvutils/format.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace jolvoctl::jvutils {

Result<int64_t> ParseInt(const std::string& text, int bits) {
  auto fail = [&](const char* why) {
    return Result<int64_t>{0, Error::Plain("strconv.ParseInt: parsing \"" + text + "\": " + why)};
  };
  const char* b = text.data();
  const char* e = b + text.size();
  bool neg = false;
  // One sign at most is taken here, so "+-5" fails at the digit check below.
  if (b != e && (*b == '+' || *b == '-')) neg = *b++ == '-';
  if (b == e) return fail("invalid syntax");
  // from_chars stops quietly at the first foreign character and would accept "12x". Checking every
  // digit first also makes bad syntax win over a range error.
  for (const char* p = b; p != e; ++p)
    if (!std::isdigit(static_cast<unsigned char>(*p))) return fail("invalid syntax");
  unsigned long long magnitude = 0;
  auto [p, ec] = std::from_chars(b, e, magnitude);
  if (ec == std::errc::result_out_of_range) return fail("value out of range");
  unsigned long long limit = 1ULL << (bits - 1);  // |min|; max is limit - 1
  if (neg ? magnitude > limit : magnitude >= limit) return fail("value out of range");
  // The minimum has no positive counterpart, so negating it after the cast would not work for 64
  // bits. Shifting the 64-bit minimum right gives that of the narrower width: for 4 bits, "-8" has
  // magnitude 8, equal to the limit, and becomes min >> 60 = -8.
  int64_t v = neg ? (magnitude == limit ? std::numeric_limits<int64_t>::min() >> (64 - bits)
                                        : -static_cast<int64_t>(magnitude))
                  : static_cast<int64_t>(magnitude);
  return {v, {}};
}

namespace {

std::string scaled(uint64_t n, double base, const char* const* units, int count) {
  // Small counts are written exactly, which also keeps zero away from the logarithm.
  if (n < 10) return std::to_string(n) + " B";
  int e = static_cast<int>(std::floor(std::log(static_cast<double>(n)) / std::log(base)));
  if (e >= count) e = count - 1;
  // Rounds to one decimal before the format is chosen, so the choice sees the rounded value: 9960
  // in base 1000 is 9.96, becomes 10.0 and is written "10 kB", while 1500 gives "1.5 kB".
  double v = std::floor(static_cast<double>(n) / std::pow(base, e) * 10 + 0.5) / 10;
  char buf[64];
  std::snprintf(buf, sizeof buf, v < 10 ? "%.1f %s" : "%.0f %s", v, units[e]);
  return buf;
}

}  // namespace

std::string SizeText(uint64_t bytes) {
  static const char* const units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  return scaled(bytes, 1000, units, 7);
}

std::string BinarySizeText(uint64_t bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  return scaled(bytes, 1024, units, 7);
}

std::string ExactSizeText(uint64_t bytes) {
  std::string s = SizeText(bytes);
  if (bytes >= 1000) s += " (" + std::to_string(bytes) + " B)";
  return s;
}

Result<uint64_t> ParseByteSize(const std::string& text) {
  size_t i = 0;
  std::string number;
  // Commas are dropped wherever they stand among the digits. A sign is not taken, so "-5" leaves
  // the number empty and is refused below.
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.' || text[i] == ',')) {
    if (text[i] != ',') number += text[i];
    ++i;
  }
  while (i < text.size() && text[i] == ' ') ++i;
  std::string unit;
  // The rest of the text is the unit in lower case, so "GiB" and "gib" are the same, and a
  // trailing blank makes the unit unknown.
  for (; i < text.size(); ++i) unit += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  if (number.empty() || number.front() == '.' || number.back() == '.' ||
      number.find('.') != number.rfind('.'))
    return {0, Error::Plain("not a size: \"" + text +
                            "\" (digits, with an optional fraction and unit, as in 100G, 1.5TiB or 4,096)")};
  struct Unit {
    const char* a;
    const char* b;
    double factor;
  };
  // Each row holds the short and the long spelling. A bare letter is decimal: "1k" is 1000 bytes,
  // "1ki" is 1024.
  static const Unit units[] = {
      {"", "b", 1},
      {"k", "kb", 1e3},
      {"m", "mb", 1e6},
      {"g", "gb", 1e9},
      {"t", "tb", 1e12},
      {"p", "pb", 1e15},
      {"e", "eb", 1e18},
      {"ki", "kib", 1024.0},
      {"mi", "mib", 1024.0 * 1024},
      {"gi", "gib", 1024.0 * 1024 * 1024},
      {"ti", "tib", 1024.0 * 1024 * 1024 * 1024},
      {"pi", "pib", 1024.0 * 1024 * 1024 * 1024 * 1024},
      {"ei", "eib", 1024.0 * 1024 * 1024 * 1024 * 1024 * 1024},
  };
  const Unit* found = nullptr;
  for (auto& u : units)
    if (unit == u.a || unit == u.b) found = &u;
  if (!found) return {0, Error::Plain("unhandled size name: " + unit)};
  // Whole and fraction apart, so that exact byte counts stay exact.
  size_t dot = number.find('.');
  std::string whole = number.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : number.substr(dot + 1);
  long double value = 0;
  for (char c : whole) value = value * 10 + (c - '0');
  long double scale = 0.1L;
  for (char c : frac) {
    value += (c - '0') * scale;
    scale /= 10;
  }
  long double bytes = value * static_cast<long double>(found->factor);
  // Tested against 2^64 before the cast, as converting a floating value outside the target's range
  // is undefined. The cast then cuts the fraction: "1.0005k" gives 1000.
  if (bytes >= 18446744073709551616.0L) return {0, Error::Plain("too large: " + text)};
  return {static_cast<uint64_t>(bytes), {}};
}

std::string BigIntToString(uint64_t low, uint64_t high) {
  unsigned __int128 v = (static_cast<unsigned __int128>(high) << 64) | low;
  // The loop below writes no digit for zero.
  if (v == 0) return "0";
  std::string out;
  while (v) {
    // Digits come out lowest first, so each goes to the front.
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

namespace {

std::string StrftimeLocal(int64_t epoch) {
  time_t t = static_cast<time_t>(epoch);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[128];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return buf;
}

// Two decimal digits of 0 to 99.
void TwoDigits(char* p, int64_t v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// "YYYY-MM-DD HH:MM:SS" of seconds since 1970 read as a civil time (proleptic Gregorian).
void AppendCivil(std::string& out, int64_t seconds) {
  int64_t days = seconds / 86400, secs = seconds % 86400;
  // Division truncates toward zero, so times before 1970 are moved to the day below: -1 becomes
  // day -1, second 86399, which is 23:59:59.
  if (secs < 0) secs += 86400, days -= 1;
  // Days to year, month, day (the era algorithm, valid for any day number).
  const int64_t z = days + 719468;
  // An era is 400 years or 146097 days, counted from 1 March of year 0. Subtracting 146096 from a
  // negative day number makes the truncating division round down.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days to get the year within the era. Day 0 has z = 719468, era 4 and doe =
  // 135080, so yoe = (135080 - 92 + 3 - 0) / 365 = 369.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, so the leap day falls at the end of the year. For day 0, doy is 306
  // and mp is 10, giving day 1 of month 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year: 369 + 1600 + 1 = 1970.
  const int64_t y = yoe + era * 400 + (m <= 2);
  char b[19];
  TwoDigits(b, y / 100 % 100);
  TwoDigits(b + 2, y % 100);
  b[4] = '-';
  TwoDigits(b + 5, m);
  b[7] = '-';
  TwoDigits(b + 8, d);
  b[10] = ' ';
  TwoDigits(b + 11, secs / 3600);
  b[13] = ':';
  TwoDigits(b + 14, secs / 60 % 60);
  b[16] = ':';
  TwoDigits(b + 17, secs % 60);
  out.append(b, sizeof b);
}

}  // namespace

std::string LocalTimeText(int64_t epoch) {
  if (epoch == 0) return "";
  return StrftimeLocal(epoch);
}

// Decides whether the hour can be computed from one offset, by comparing its first and last second
// with strftime's text. The hour is recorded and uniform_ cleared first, so an early return leaves
// it on the strftime path without testing it again on the next call.
void LocalTimeTexts::Load(int64_t hour) {
  hour_ = hour;
  uniform_ = false;
  const int64_t first = hour * 3600, last = first + 3599;
  const time_t tf = static_cast<time_t>(first), tl = static_cast<time_t>(last);
  struct tm a {}, b {};
  if (!localtime_r(&tf, &a) || !localtime_r(&tl, &b) || a.tm_gmtoff != b.tm_gmtoff) return;
  // Both ends must read as the zone itself writes them, with the same offset and abbreviation.
  const std::string at_first = StrftimeLocal(first), at_last = StrftimeLocal(last);
  // The length is checked first because compare throws when its start lies past the end.
  if (at_first.size() < 19 || at_last.size() < 19 || at_first.compare(19, std::string::npos, at_last, 19) != 0) return;
  std::string computed;
  AppendCivil(computed, first + a.tm_gmtoff);
  AppendCivil(computed, last + a.tm_gmtoff);
  if (computed.compare(0, 19, at_first, 0, 19) != 0 || computed.compare(19, 19, at_last, 0, 19) != 0) return;
  offset_ = a.tm_gmtoff;
  suffix_ = at_first.substr(19);
  uniform_ = true;
}

void LocalTimeTexts::Append(std::string& out, int64_t epoch) {
  // Up to the last hours of year 9999: four-digit years whatever the zone's offset.
  constexpr int64_t kLast = 253402300800 - 2 * 86400;
  if (epoch == 0) return;
  // Keeping negative times out means that epoch / 3600 below rounds down and cannot equal the
  // initial hour_ of -1.
  if (epoch < 0 || epoch >= kLast) {
    out += StrftimeLocal(epoch);
    return;
  }
  if (epoch / 3600 != hour_) Load(epoch / 3600);
  if (!uniform_) {
    out += StrftimeLocal(epoch);
    return;
  }
  // The date part changes once a day: kept from the last call.
  const int64_t local = epoch + offset_;
  int64_t day = local / 86400, secs = local % 86400;
  // A zone west of UTC can put the local time before 1970: epoch 1 at offset -18000 is -17999,
  // which becomes day -1, second 68401, or 19:00:01.
  if (secs < 0) secs += 86400, day -= 1;
  // The date depends on the local day number alone, so it stays valid when Load changes the
  // offset.
  if (day != day_) {
    std::string text;
    AppendCivil(text, day * 86400);
    date_ = text.substr(0, 11);
    day_ = day;
  }
  char b[8];
  TwoDigits(b, secs / 3600);
  b[2] = ':';
  TwoDigits(b + 3, secs / 60 % 60);
  b[5] = ':';
  TwoDigits(b + 6, secs % 60);
  out += date_;
  out.append(b, sizeof b);
  out += suffix_;
}

// Takes off spaces only; tabs and line ends stay.
std::string TrimRight(const std::string& s) {
  size_t e = s.find_last_not_of(' ');
  return e == std::string::npos ? "" : s.substr(0, e + 1);
}

std::string TrimSpace(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  // The second search cannot fail, as a character that is not white space was found above.
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

}  // namespace jolvoctl::jvutils
