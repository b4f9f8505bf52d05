// Linear-interpolation resampling of one plane (no low-pass filter).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace audio::resample {

// Output length ceil(to/from × n); a zero rate on either side gives a copy.
std::vector<float> resample_linear(std::span<const float> input, std::uint32_t from_rate, std::uint32_t to_rate);

}  // namespace audio::resample
