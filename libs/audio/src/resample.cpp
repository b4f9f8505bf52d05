#include "audio/resample.hpp"

#include <cmath>

namespace audio::resample {

std::vector<float> resample_linear(std::span<const float> input, std::uint32_t from_rate, std::uint32_t to_rate) {
  if (input.empty()) return {};
  if (from_rate == to_rate || from_rate == 0 || to_rate == 0) return {input.begin(), input.end()};
  const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
  const std::size_t len = input.size();
  const auto out_len = static_cast<std::size_t>(std::ceil(ratio * static_cast<double>(len)));
  std::vector<float> out(out_len);
  for (std::size_t i = 0; i < out_len; ++i) {
    const double pos = static_cast<double>(i) / ratio;
    const auto k = static_cast<std::size_t>(std::floor(pos));
    if (k + 1 < len) {
      const double frac = pos - static_cast<double>(k);
      out[i] = static_cast<float>((1.0 - frac) * input[k] + frac * input[k + 1]);
    } else {
      out[i] = input[std::min(k, len - 1)];
    }
  }
  return out;
}

}  // namespace audio::resample
