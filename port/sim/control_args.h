// Numbers of control requests (jolvo-sim live ... key=value): each one an integer within the
// range of the value it sets, or the request is refused with that range in the text. A value
// that wraps (1e30 into a 32-bit code, -5 into a count) would otherwise act as another one.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace sim {

// a[key] as a T from `min` to `max`; nullopt when absent. Throws std::invalid_argument
// "KEY must be an integer from MIN to MAX" for anything else (a fraction, a text, out of range).
template <class T>
std::optional<T> integer_arg(const nlohmann::json& a, const std::string& key, T min = std::numeric_limits<T>::min(),
                             T max = std::numeric_limits<T>::max()) {
  auto it = a.find(key);
  if (it == a.end()) return std::nullopt;
  bool ok = false;
  if (it->is_number_integer()) {
    // Compared as 64-bit values: no narrowing before the range is known to hold.
    bool negative = !it->is_number_unsigned() && it->template get<int64_t>() < 0;
    if (negative) {
      if constexpr (std::is_signed_v<T>) ok = it->template get<int64_t>() >= static_cast<int64_t>(min);
    } else {
      uint64_t v = it->template get<uint64_t>();
      ok = v <= static_cast<uint64_t>(max);
      if constexpr (std::is_signed_v<T>) ok = ok && (min <= 0 || v >= static_cast<uint64_t>(min));
      else ok = ok && v >= min;
    }
  }
  if (!ok)
    throw std::invalid_argument(key + " must be an integer from " + std::to_string(min) + " to " + std::to_string(max));
  return it->template get<T>();
}

// a[key] as a text, `fallback` when absent; throws std::invalid_argument "KEY must be a text".
inline std::string text_arg_or(const nlohmann::json& a, const std::string& key, const std::string& fallback) {
  auto it = a.find(key);
  if (it == a.end()) return fallback;
  if (!it->is_string()) throw std::invalid_argument(key + " must be a text");
  return it->get<std::string>();
}

// integer_arg, or `fallback` when absent.
template <class T>
T integer_arg_or(const nlohmann::json& a, const std::string& key, T fallback, T min = std::numeric_limits<T>::min(),
                 T max = std::numeric_limits<T>::max()) {
  return integer_arg<T>(a, key, min, max).value_or(fallback);
}

}  // namespace sim
