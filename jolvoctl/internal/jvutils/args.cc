/*
 * Turns ID arguments into numbers or device names, and checks and completes attribute words
 * against an AttrTable. The range functions build on each other, from one number or range to a
 * comma list to many arguments, and pass the first error up with an empty value. Expansions count
 * IDs against kMaxExpandedIds before adding them to the result. The attribute checks reuse them
 * for "lo...hi" values, and checks that return a string give "" for success. No state is kept
 * between calls.
 */
#include "jolvoctl/internal/jvutils/args.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <regex>
#include <set>
#include <string_view>

#include "jolvoctl/internal/jvoutput/status.h"
#include "jvapi_text.h"

namespace jolvoctl::jvutils {
namespace {

// Hand-written matchers: std::regex recurses once per character and overflows the stack on
// arguments of some ten thousand characters, which a command line can carry.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Empty text fails, so a missing side of a range or an empty list part is refused.
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// "<digits><sep><digits>", the whole text.
bool split_pair(std::string_view s, std::string_view sep, std::string* first, std::string* second) {
  // Cuts at the first separator: "1-2-3" leaves "2-3" on the right and fails, and "-1" fails for
  // its empty left side, so callers go on to read it as a single number.
  size_t at = s.find(sep);
  if (at == std::string_view::npos) return false;
  std::string_view a = s.substr(0, at), b = s.substr(at + sep.size());
  if (!all_digits(a) || !all_digits(b)) return false;
  *first = std::string(a);
  *second = std::string(b);
  return true;
}

// Numbers and ranges joined by ",": "0-2,5".
bool is_id_list(std::string_view s) {
  std::string a, b;
  while (true) {
    size_t comma = s.find(',');
    std::string_view part = s.substr(0, comma);
    if (!all_digits(part) && !split_pair(part, "-", &a, &b)) return false;
    if (comma == std::string_view::npos) return true;
    s.remove_prefix(comma + 1);
  }
}

// Digits, "-", digits anywhere in the text.
bool contains_range(std::string_view s) {
  for (size_t i = 1; i + 1 < s.size(); ++i)
    if (s[i] == '-' && is_digit(s[i - 1]) && is_digit(s[i + 1])) return true;
  return false;
}

// Takes every run whatever lies between: "1-3x" gives "1" and "3", "1-2-3" gives three runs.
std::vector<std::string> digit_runs(std::string_view s) {
  std::vector<std::string> runs;
  for (size_t i = 0; i < s.size();) {
    if (!is_digit(s[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && is_digit(s[j])) ++j;
    runs.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return runs;
}

Error too_many(const std::string& text) {
  return jvoutput::SyntaxError("ID range too large: %s (at most %llu IDs)", text.c_str(),
                               static_cast<unsigned long long>(kMaxExpandedIds));
}

// Reads the whole text as a decimal integer of T; the reader's own message on failure.
template <class T>
Result<T> read_int(const std::string& text, bool allow_sign) {
  const char* b = text.data();
  const char* e = b + text.size();
  bool neg = false;
  if (allow_sign && b != e && (*b == '+' || *b == '-')) {
    neg = *b == '-';
    ++b;
  }
  // Without the test for empty text, from_chars would stop at b, which is then also e, and the
  // text would read as 0.
  if (b == e || !std::isdigit(static_cast<unsigned char>(*b)))
    return {{}, Error::Plain("parsing \"" + text + "\": invalid syntax")};
  using U = std::make_unsigned_t<T>;
  unsigned long long magnitude = 0;
  auto [p, ec] = std::from_chars(b, e, magnitude);
  // On overflow from_chars still moves past all the digits, so an overlong number gets the range
  // message below, while "12x" stops at the x.
  if (p != e) return {{}, Error::Plain("parsing \"" + text + "\": invalid syntax")};
  // A minus allows one more: for int32_t the limit is 2147483648 with it and 2147483647 without.
  unsigned long long limit = neg ? static_cast<unsigned long long>(std::numeric_limits<T>::max()) + 1
                                 : static_cast<unsigned long long>(std::numeric_limits<T>::max());
  if (ec == std::errc::result_out_of_range || magnitude > limit)
    return {{}, Error::Plain("parsing \"" + text + "\": value out of range")};
  T v;
  // The minimum is set directly, since the magnitude of the int64_t minimum does not fit a long
  // long to negate.
  if (!neg) v = static_cast<T>(static_cast<U>(magnitude));
  else if (magnitude == limit) v = std::numeric_limits<T>::min();
  else v = static_cast<T>(-static_cast<long long>(magnitude));
  return {v, {}};
}

template <class T>
void add_unique(std::vector<T>& out, std::set<T>& seen, T v) {
  if (seen.insert(v).second) out.push_back(v);
}

// Gives the distinct values in order of first appearance. An error drops what was gathered, and
// apart from the cap its message is just the offending text.
template <class T>
Result<std::vector<T>> parse_ranged(const std::vector<std::string>& texts, bool is_signed) {
  Result<std::vector<T>> r;
  std::set<T> seen;
  uint64_t total = 0;
  for (const std::string& text : texts) {
    std::string first, second;
    // A signed text must be a range as a whole, which keeps "-1" a number. An unsigned one need
    // only contain a range, so "1-3x" gives 1, 2, 3 there but is an error when signed.
    bool range = is_signed ? split_pair(text, "-", &first, &second) : contains_range(text);
    if (range) {
      std::vector<std::string> runs = digit_runs(text);
      if (runs.size() != 2) return {{}, Error::Plain(text)};
      auto start = read_int<T>(runs[0], false);
      auto stop = read_int<T>(runs[1], false);
      if (start.error || stop.error) return {{}, Error::Plain(text)};
      // A reversed range such as "3-1" adds nothing and is no error, unlike in ExpandRangeId.
      if (start.value > stop.value) continue;
      uint64_t count = static_cast<uint64_t>(static_cast<int64_t>(stop.value) - static_cast<int64_t>(start.value)) + 1;
      total += count;
      // Checked before the loop, so a huge range is refused before its values are stored.
      // Duplicates count too.
      if (total > kMaxExpandedIds) return {{}, too_many(text)};
      // The 64-bit counter can step past the top of T; one of type T could not exceed a stop of
      // 4294967295.
      for (int64_t v = start.value; v <= static_cast<int64_t>(stop.value); ++v) add_unique(r.value, seen, static_cast<T>(v));
      continue;
    }
    if (std::none_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
      return {{}, Error::Plain(text)};
    auto v = read_int<T>(text, is_signed);
    if (v.error) return {{}, Error::Plain(text)};
    if (++total > kMaxExpandedIds) return {{}, too_many(text)};
    add_unique(r.value, seen, v.value);
  }
  return r;
}

}  // namespace

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

// Reads 64 signed bits first, so "-1" and "4294967296" reach the bounds check and get its message.
// Text that is no number returns the reader's error.
Result<uint32_t> RangedAtoi(const std::string& text, uint32_t min, uint32_t max) {
  auto v = read_int<int64_t>(text, true);
  if (v.error) return {0, v.error};
  if (v.value < static_cast<int64_t>(min) || v.value > static_cast<int64_t>(max))
    return {0, Error::Plain(Sprintf("Out of range: Min=%u, Max=%u, Input=%lld", min, max,
                                    static_cast<long long>(v.value)))};
  return {static_cast<uint32_t>(v.value), {}};
}

Result<std::vector<uint32_t>> ExpandRangeId(const std::string& text, uint32_t min, uint32_t max) {
  std::string first, second;
  if (split_pair(text, "-", &first, &second)) {
    // Wider than the bounds, so that a bound beyond 32 bits is a range error like any other.
    auto start = read_int<uint64_t>(first, false);
    auto end = read_int<uint64_t>(second, false);
    if (start.error) return {{}, start.error};
    if (end.error) return {{}, end.error};
    // Past this check both bounds lie within min and max and so fit 32 bits, which keeps the casts
    // below lossless and the count from wrapping.
    if (start.value > end.value || start.value < min || end.value > max)
      return {{}, Error::Plain(Sprintf("Invalid ID range: Min=%u, Max=%u, Input=%s", min, max, text.c_str()))};
    if (static_cast<uint64_t>(end.value) - start.value + 1 > kMaxExpandedIds) return {{}, too_many(text)};
    std::vector<uint32_t> out;
    for (uint64_t v = start.value; v <= end.value; ++v) out.push_back(static_cast<uint32_t>(v));
    return {out, {}};
  }
  auto v = RangedAtoi(text, min, max);
  if (v.error) return {{}, v.error};
  return {{v.value}, {}};
}

// Parts keep their written order and duplicates stay: "2,0-1" gives 2, 0, 1. An empty part reaches
// the number reader and fails the whole list.
Result<std::vector<uint32_t>> ExpandRangeIdList(const std::string& text, uint32_t min, uint32_t max) {
  std::vector<uint32_t> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto r = ExpandRangeId(part, min, max);
    if (r.error) return {{}, r.error};
    if (out.size() + r.value.size() > kMaxExpandedIds) return {{}, too_many(text)};
    out.insert(out.end(), r.value.begin(), r.value.end());
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return {out, {}};
}

// Unlike the single list, drops repeated IDs: "0-2", "1", "5" gives 0, 1, 2, 5. The total still
// counts them towards the cap.
Result<std::vector<uint32_t>> ExpandRangeIdListArgs(const std::vector<std::string>& args, uint32_t min,
                                                    uint32_t max) {
  std::vector<uint32_t> out;
  std::set<uint32_t> seen;
  uint64_t total = 0;
  for (const std::string& a : args) {
    auto r = ExpandRangeIdList(a, min, max);
    if (r.error) return {{}, r.error};
    total += r.value.size();
    if (total > kMaxExpandedIds) return {{}, too_many(a)};
    for (uint32_t v : r.value) add_unique(out, seen, v);
  }
  return {out, {}};
}

// Gives one name per ID when the text is a prefix and an ID list; the first prefix that fits
// decides. Text that fits none, such as "/dev/nvme0n1", comes back unchanged as the only item.
Result<std::vector<std::string>> ExpandRangeArg(const std::vector<std::string>& prefixes, const std::string& text,
                                                uint32_t min, uint32_t max) {
  for (const std::string& prefix : prefixes) {
    // The prefix is a pattern of its own length (plain words and paths); the ID list behind it
    // is checked by hand.
    if (text.size() <= prefix.size()) continue;
    try {
      // The pattern is tried on as many characters as it has itself, so the "." of "nqn." matches
      // any one character. A prefix that is no valid pattern is skipped.
      if (!std::regex_match(text.substr(0, prefix.size()), std::regex(prefix))) continue;
    } catch (const std::regex_error&) {
      continue;
    }
    if (!is_id_list(std::string_view(text).substr(prefix.size()))) continue;
    // is_id_list has made sure there is a digit. "/dev/nvme0-2,5" splits into "/dev/nvme" and
    // "0-2,5".
    size_t first_digit = text.find_first_of("0123456789");
    std::string name = text.substr(0, first_digit);
    auto r = ExpandRangeIdList(text.substr(first_digit), min, max);
    if (r.error) return {{}, r.error};
    std::vector<std::string> out;
    for (uint32_t v : r.value) out.push_back(name + std::to_string(v));
    return {out, {}};
  }
  return {{text}, {}};
}

Result<std::vector<int32_t>> ParseRangedStr2Int32(const std::vector<std::string>& texts) {
  return parse_ranged<int32_t>(texts, true);
}

Result<std::vector<uint32_t>> ParseRangedStr2Uint32(const std::vector<std::string>& texts) {
  return parse_ranged<uint32_t>(texts, false);
}

bool IsValidVal(const std::string& value, const std::string& valid) {
  std::string first, second;
  if (split_pair(valid, "...", &first, &second)) {
    // Refuses what the expansion alone would accept, such as the sign in "+3".
    if (!is_id_list(value)) return false;
    auto lo = read_int<uint32_t>(first, false);
    auto hi = read_int<uint32_t>(second, false);
    if (lo.error || hi.error) return false;
    return !ExpandRangeIdList(value, lo.value, hi.value).error;
  }
  return value == valid;
}

// Missing arguments count as "", and those after the second are not looked at.
std::string CheckValidAttr(const AttrTable& table, const std::vector<std::string>& args) {
  const std::string attr = args.size() > 0 ? args[0] : "";
  const std::string value = args.size() > 1 ? args[1] : "";
  auto it = table.find(attr);
  if (it != table.end()) {
    for (const std::string& valid : it->second)
      if (IsValidVal(value, valid)) return "";
    return Sprintf("Invalid %s value: %s (Expects: %s)", attr.c_str(), value.c_str(), ListText(it->second).c_str());
  }
  std::vector<std::string> names;
  for (auto& [name, values] : table) names.push_back(name);
  return Sprintf("Unknown attribute: %s (Expects: %s)", attr.c_str(), ListText(names).c_str());
}

std::string GenerateValidAttrStr(const AttrTable& table) {
  std::string out = "\n<Attribute> <Value>:";
  for (auto& [attr, values] : table) {
    out += "\n";
    for (size_t i = 0; i < values.size(); ++i) {
      // Later values align under the first: 4 covers the two leading blanks and ": ", so under
      // "locate" they are indented by 10.
      if (i == 0) out += "  " + attr + ": " + values[i] + "\n";
      else out += std::string(attr.size() + 4, ' ') + values[i] + "\n";
    }
  }
  return out;
}

// Reports the first argument that fits no prefix. Prefixes are compared literally here, not as
// patterns.
std::string CheckValidPrefix(const std::vector<std::string>& prefixes, const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    bool ok = std::any_of(prefixes.begin(), prefixes.end(),
                          [&](const std::string& p) { return a.compare(0, p.size(), p) == 0; });
    if (!ok) return Sprintf("Invalid prefix: %s (Expects: %s)", a.c_str(), ListText(prefixes).c_str());
  }
  return "";
}

std::string MinArgs(const std::vector<std::string>& args, int n) {
  return static_cast<int>(args.size()) < n ? Sprintf("Requires at least %d argument(s)", n) : "";
}

std::string ExactArgs(const std::vector<std::string>& args, int n) {
  return static_cast<int>(args.size()) != n ? Sprintf("Requires exactly %d argument(s)", n) : "";
}

bool IsValidGUID(const std::string& text) {
  if (!::jvapi::is_valid_utf8(text)) return false;
  for (const char* p : {"nqn.", "t10.", "naa."})
    if (text.rfind(p, 0) == 0) return true;
  return false;
}

std::vector<std::string> GetAllMatchedPrefix(const std::vector<std::string>& candidates, const std::string& typed) {
  std::vector<std::string> out;
  for (const std::string& c : candidates)
    if (c.compare(0, typed.size(), typed) == 0) out.push_back(c);
  return out;
}

// `args` holds the finished words and `typed` the one being completed, so the size of `args`
// decides: names at 0, values at 1. An unknown attribute or further words give no candidates.
CompletionAnswer CompleteValidAttr(const AttrTable& table, const std::vector<std::string>& args,
                                   const std::string& typed) {
  CompletionAnswer a;
  if (args.empty()) {
    std::vector<std::string> names;
    for (auto& [name, values] : table) names.push_back(name);
    a.candidates = GetAllMatchedPrefix(names, typed);
    return a;
  }
  if (args.size() == 1) {
    auto it = table.find(args[0]);
    if (it != table.end()) {
      if (typed.empty()) return {it->second, CompletionAnswer::NoFileComp};
      return {GetAllMatchedPrefix(it->second, typed), CompletionAnswer::NoSpace};
    }
  }
  return a;
}

// The IDs are appended once, however often the placeholder stood there; with no IDs it just
// disappears. {"<DG_ID>", "global", "none"} with 0 and 2 becomes {"none", "global", "0", "2"}.
void ReplaceExistIDs(AttrTable& table, const std::vector<std::string>& dg_ids, const std::vector<std::string>& pd_ids) {
  auto replace = [](std::vector<std::string>& values, const char* placeholder, const std::vector<std::string>& ids) {
    bool found = false;
    for (size_t i = 0; i < values.size();) {
      if (values[i] == placeholder) {
        // The last value fills the gap, so i stays put to test it next.
        values[i] = values.back();
        values.pop_back();
        found = true;
      } else {
        ++i;
      }
    }
    if (found) values.insert(values.end(), ids.begin(), ids.end());
  };
  for (auto& [attr, values] : table) {
    replace(values, "<DG_ID>", dg_ids);
    replace(values, "<PD_ID>", pd_ids);
  }
}

// Removes one candidate per argument from its own copy and fills the gap with the last: 0, 1, 2, 3
// without 1 becomes 0, 3, 2. Arguments that are no candidate are ignored.
std::vector<std::string> RemoveExistArgs(std::vector<std::string> candidates, const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    auto it = std::find(candidates.begin(), candidates.end(), a);
    if (it == candidates.end()) continue;
    *it = candidates.back();
    candidates.pop_back();
  }
  return candidates;
}

}  // namespace jolvoctl::jvutils
