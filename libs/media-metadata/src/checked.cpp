/*
 * Converts unit counts into milliseconds, frame rates and bit rates, giving nullopt for a zero
 * divisor, an unusable input or a result that does not fit. The wider arithmetic is done in long
 * double, and number makes the final conversion to an integer.
 */
#include "media_metadata/checked.hpp"

namespace media_metadata::checked {

std::optional<std::int64_t> millis(std::uint64_t units, std::uint64_t per_second) {
  if (per_second == 0) return std::nullopt;
  // Whole seconds and the rest apart, so no product overflows.
  std::uint64_t whole = units / per_second, rest = units % per_second;
  if (whole > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000)) return std::nullopt;
  // The rest is below per_second, so this part stays under a second: 135000 units at 90000 per
  // second give 1 whole second and a rest of 45000, hence 1000 + 500 = 1500 ms.
  long double part = static_cast<long double>(rest) * 1000.0L / static_cast<long double>(per_second);
  auto frac = number<std::int64_t>(part);
  if (!frac) return std::nullopt;
  std::int64_t ms = static_cast<std::int64_t>(whole) * 1000;
  if (*frac > std::numeric_limits<std::int64_t>::max() - ms) return std::nullopt;
  return ms + *frac;
}

std::optional<std::int64_t> millis_of_frames(double frames, double fps) {
  if (!std::isfinite(frames) || !std::isfinite(fps) || !(fps > 0) || frames < 0) return std::nullopt;
  return number<std::int64_t>(static_cast<long double>(frames) / fps * 1000.0L);
}

std::optional<double> frame_rate(double fps) {
  if (!std::isfinite(fps) || !(fps >= 0.001)) return std::nullopt;
  // Rounds to three decimals, so 30000/1001 becomes 29.97.
  double r = std::round(fps * 1000.0) / 1000.0;
  if (!std::isfinite(r)) return std::nullopt;
  return r;
}

std::optional<double> rate_of_count(std::uint64_t count, std::uint64_t units, std::uint64_t per_second) {
  if (units == 0 || per_second == 0 || count == 0) return std::nullopt;
  return frame_rate(static_cast<double>(static_cast<long double>(count) * per_second / units));
}

std::optional<std::uint64_t> bits_per_second(std::uint64_t bytes, std::uint64_t units, std::uint64_t per_second) {
  if (units == 0 || per_second == 0) return std::nullopt;
  return number<std::uint64_t>(static_cast<long double>(bytes) * 8.0L * per_second / units);
}

}  // namespace media_metadata::checked
