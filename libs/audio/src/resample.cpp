/*
 * Changes the sample rate by linear interpolation, either over a whole buffer or in pieces through
 * LinearResampler. Both use the same position formula and the same rounded-up output length, so
 * pushing pieces and then finishing gives the samples of the one-shot call. Equal or zero rates
 * copy the input unchanged.
 */
#include "audio/resample.hpp"

#include <algorithm>
#include <cmath>

namespace audio::resample {

std::vector<float> resample_linear(std::span<const float> input, std::uint32_t from_rate, std::uint32_t to_rate) {
  if (input.empty()) return {};
  if (from_rate == to_rate || from_rate == 0 || to_rate == 0) return {input.begin(), input.end()};
  const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
  const std::size_t len = input.size();
  // Three samples from 8000 to 16000 Hz give six outputs at positions 0, 0.5, 1, 1.5, 2 and 2.5.
  // The last two have no right-hand neighbour and repeat the final sample.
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

LinearResampler::LinearResampler(std::uint32_t from_rate, std::uint32_t to_rate)
    : copy_(from_rate == to_rate || from_rate == 0 || to_rate == 0),
      ratio_(copy_ ? 1.0 : static_cast<double>(to_rate) / static_cast<double>(from_rate)) {}

// Appends to out each sample whose two neighbours have arrived. next_, received_ and base_ count
// from the start of the stream, and kept_[0] is input sample base_, hence the subtraction in each
// index.
void LinearResampler::push(std::span<const float> input, std::vector<float>& out) {
  if (copy_) {
    out.insert(out.end(), input.begin(), input.end());
    return;
  }
  kept_.insert(kept_.end(), input.begin(), input.end());
  received_ += input.size();
  std::uint64_t k = 0;
  for (;; ++next_) {
    const double pos = static_cast<double>(next_) / ratio_;
    k = static_cast<std::uint64_t>(std::floor(pos));
    // With three samples at ratio 2, outputs 0 to 3 are written; output 4 sits at position 2 and
    // waits for sample 3.
    if (k + 1 >= received_) break;  // decided only by input still to come (or by the end)
    const double frac = pos - static_cast<double>(k);
    out.push_back(static_cast<float>((1.0 - frac) * kept_[k - base_] + frac * kept_[k + 1 - base_]));
  }
  // The next output reads from index k on (or the last sample, at the end).
  const std::uint64_t keep_from = std::min(k, received_ - 1);
  // If nothing has arrived yet, received_ - 1 wraps to the largest value, the minimum is still k =
  // 0, and nothing is erased.
  if (keep_from > base_) {
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(keep_from - base_));
    base_ = keep_from;
  }
}

// Call after the last push. It writes the outputs push held back, repeating the final sample where
// no neighbour exists.
void LinearResampler::finish(std::vector<float>& out) {
  if (copy_ || received_ == 0) return;
  const auto total = static_cast<std::uint64_t>(std::ceil(ratio_ * static_cast<double>(received_)));
  for (; next_ < total; ++next_) {
    const double pos = static_cast<double>(next_) / ratio_;
    const auto k = static_cast<std::uint64_t>(std::floor(pos));
    if (k + 1 < received_) {
      const double frac = pos - static_cast<double>(k);
      out.push_back(static_cast<float>((1.0 - frac) * kept_[k - base_] + frac * kept_[k + 1 - base_]));
    } else {
      out.push_back(kept_[std::min(k, received_ - 1) - base_]);
    }
  }
  // base_ and received_ are not reset, so the object cannot start another stream.
  kept_.clear();
}

}  // namespace audio::resample
