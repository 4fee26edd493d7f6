#include "jolvoserver/persistence/event_keys.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// A scan of the flat form over the bytes as stored. Every rule the full parser applies to a text
// of this shape is applied here too (UTF-8, control characters, escapes, surrogate pairs), so a
// text it accepts reads the same either way; anything else is handed to the full parser.
class FlatScanner {
 public:
  explicit FlatScanner(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  template <class Map>
  bool object(Map& out) {
    skip_space();
    if (!take('{')) return false;
    skip_space();
    if (!take('}')) {
      std::string key;
      for (;;) {
        key.clear();
        if (!string(key)) return false;
        skip_space();
        if (!take(':')) return false;
        skip_space();
        std::string& value = out[key];  // a repeated name keeps its last value, as the full parse does
        value.clear();
        if (!string(value)) return false;
        skip_space();
        if (take('}')) break;
        if (!take(',')) return false;
        skip_space();
      }
    }
    skip_space();
    return p_ == end_;
  }

 private:
  const unsigned char* p_;
  const unsigned char* end_;

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool take(unsigned char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool hex4(uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = *p_++;
      uint32_t d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      v = v << 4 | d;
    }
    return true;
  }
  static void append_utf8(std::string& s, uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | cp >> 6);
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | cp >> 12);
      s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | cp >> 18);
      s += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // Length of the well-formed UTF-8 sequence of two to four bytes at p_, or 0.
  size_t utf8_length() const {
    const unsigned char c = p_[0];
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) n = 3;
    else if (c == 0xED) n = 3, hi = 0x9F;
    else if (c == 0xF0) n = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else if (c == 0xF4) n = 4, hi = 0x8F;
    else return 0;
    if (static_cast<size_t>(end_ - p_) < n || p_[1] < lo || p_[1] > hi) return 0;
    for (size_t i = 2; i < n; ++i)
      if (p_[i] < 0x80 || p_[i] > 0xBF) return 0;
    return n;
  }
  // A JSON string at p_, its decoded bytes appended to `s`.
  bool string(std::string& s) {
    if (!take('"')) return false;
    const unsigned char* run = p_;
    auto flush = [&] { s.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run)); };
    for (;;) {
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        flush();
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c < 0x80 && c != '\\') {
        ++p_;
        continue;
      }
      if (c >= 0x80) {
        const size_t n = utf8_length();
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      flush();
      ++p_;
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"': s += '"'; break;
        case '\\': s += '\\'; break;
        case '/': s += '/'; break;
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case 'n': s += '\n'; break;
        case 'r': s += '\r'; break;
        case 't': s += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(s, cp);
          break;
        }
        default: return false;
      }
      run = p_;
    }
  }
};

}  // namespace

bool parse_flat_event_keys(std::string_view text, std::map<std::string, std::string>& out) {
  return FlatScanner(text).object(out);
}

namespace {

// The deepest nesting of arrays and objects in `text`, strings skipped, stopping once past
// `limit`. The parser and the dump of a value recurse per level: stored bytes must not choose
// how deep.
int nesting_depth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) break;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

bool parse_event_keys_json(std::string_view text, std::map<std::string, std::string>& out, std::string* error) {
  try {
    if (nesting_depth(text, kEventKeysMaxDepth) > kEventKeysMaxDepth)
      throw std::runtime_error("event keys nest deeper than " + std::to_string(kEventKeysMaxDepth) + " levels");
    nlohmann::json keys = text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text.begin(), text.end());
    if (!keys.is_object()) throw std::runtime_error("event keys are not a JSON object");
    // Strings come back as stored; any other value as its compact JSON text.
    for (const auto& [k, v] : keys.items())
      out[k] = v.is_string() ? v.get<std::string>()
                             : v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
  return true;
}

namespace {

// The flat form first, else the full parse, into either kind of map.
template <class Map>
bool read_keys(std::string_view text, Map& out, std::string* error) {
  out.clear();
  if (FlatScanner(text).object(out)) return true;
  out.clear();
  std::map<std::string, std::string> keys;
  if (!parse_event_keys_json(text, keys, error)) return false;
  out.insert(keys.begin(), keys.end());
  return true;
}

}  // namespace

bool read_event_keys(std::string_view text, std::map<std::string, std::string>& out, std::string* error) {
  return read_keys(text, out, error);
}

bool read_event_keys(std::string_view text, ProtoKeyMap& out, std::string* error) {
  return read_keys(text, out, error);
}
