#pragma once
// Integers read from outside JSON (settings files, request bodies, game
// posts, service answers). A JSON number may be 1e308, -1e308 or 2^64:
// converting such a value with a cast or with nlohmann's get<int>() is
// undefined behaviour or silently wraps. Every integer taken from outside
// JSON goes through one of these two.
#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <utility>

namespace brivo {

template <typename T>
concept JsonInt = std::integral<T> && !std::same_as<T, bool>;

// The number `v` as a T: an integer value within T's range, or a finite
// fractional one whose value truncated toward zero lies within it. Anything
// else (out of range, a string, a boolean, null): nothing.
template <JsonInt T, typename Json>
std::optional<T> jsonInteger(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.template get<std::uint64_t>();
    if (!std::in_range<T>(u)) return std::nullopt;
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.template get<std::int64_t>();
    if (!std::in_range<T>(i)) return std::nullopt;
    return static_cast<T>(i);
  }
  if (!v.is_number_float()) return std::nullopt;
  const double d = std::trunc(v.template get<double>());
  // T's bounds as doubles: 2^digits is exact, and so is -2^digits for a
  // signed T; the cast is defined only strictly inside them.
  const double above = std::ldexp(1.0, std::numeric_limits<T>::digits);
  const double lowest = std::is_signed_v<T> ? -above : 0.0;
  if (!(d >= lowest && d < above)) return std::nullopt;  // NaN fails too
  return static_cast<T>(d);
}

// The number `v` truncated toward zero and clamped into [lo, hi] (lo <= hi);
// nothing when `v` is not a number (nor for a NaN built in code).
template <JsonInt T, typename Json>
std::optional<T> jsonIntegerClamped(const Json& v, T lo, T hi) {
  if (!v.is_number()) return std::nullopt;
  if (auto n = jsonInteger<T>(v)) return std::clamp(*n, lo, hi);
  if (v.is_number_float() && std::isnan(v.template get<double>())) return std::nullopt;
  // Outside T altogether: the sign says which bound.
  const bool negative = v.is_number_float()      ? v.template get<double>() < 0
                        : v.is_number_unsigned() ? false
                                                 : v.template get<std::int64_t>() < 0;
  return negative ? lo : hi;
}

}  // namespace brivo
