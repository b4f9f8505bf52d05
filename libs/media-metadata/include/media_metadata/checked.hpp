// Numbers read from a file on their way into the record: every duration, count and rate a reader stores
// goes through these, and a value the record's field cannot hold is none, never a wrapped or clamped one.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace media_metadata::checked {

// `v` as a `To` when it is one: integers by value, floating-point numbers when finite and in range after
// rounding half away from zero (for an integer `To`).
template <class To, class From>
  requires std::is_arithmetic_v<To> && std::is_arithmetic_v<From>
constexpr std::optional<To> number(From v) {
  if constexpr (std::is_integral_v<From> && std::is_integral_v<To>) {
    if (!std::in_range<To>(v)) return std::nullopt;
    return static_cast<To>(v);
  } else if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
    if (!std::isfinite(v)) return std::nullopt;
    long double r = std::round(static_cast<long double>(v));
    // The bounds as long double are exact for every integer type up to 64 bits.
    if (r < static_cast<long double>(std::numeric_limits<To>::min()) ||
        r >= static_cast<long double>(std::numeric_limits<To>::max()) + 1.0L)
      return std::nullopt;
    return static_cast<To>(r);
  } else {
    if constexpr (std::is_floating_point_v<From>) {
      if (!std::isfinite(v)) return std::nullopt;
      if constexpr (sizeof(To) < sizeof(From))
        if (v > std::numeric_limits<To>::max() || v < std::numeric_limits<To>::lowest()) return std::nullopt;
    }
    return static_cast<To>(v);
  }
}

// Milliseconds of `units` at `per_second` units a second; none for a scale of 0 or a result outside int64.
std::optional<std::int64_t> millis(std::uint64_t units, std::uint64_t per_second);
// Milliseconds of `frames` frames at `fps`; none unless both are finite, `fps` above 0 and the result in int64.
std::optional<std::int64_t> millis_of_frames(double frames, double fps);
// A frame rate: finite and at least 0.001, rounded to three decimals (30000/1001 gives 29.97).
std::optional<double> frame_rate(double fps);
// `count` samples over `units` at `per_second` units a second, as a frame rate.
std::optional<double> rate_of_count(std::uint64_t count, std::uint64_t units, std::uint64_t per_second);
// Bits per second of `bytes` over `units` at `per_second` units a second; none when no time passes.
std::optional<std::uint64_t> bits_per_second(std::uint64_t bytes, std::uint64_t units, std::uint64_t per_second);
// A frame or sample count for the record's 32-bit fields.
inline std::optional<std::uint32_t> count32(std::uint64_t n) { return number<std::uint32_t>(n); }
// a + b, or the largest value when the sum does not fit (a sum of a file's sizes or durations).
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::uint64_t>::max() : s;
}
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t p = 0;
  return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<std::uint64_t>::max() : p;
}

}  // namespace media_metadata::checked
