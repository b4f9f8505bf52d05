// Linear-interpolation resampling of one plane (no low-pass filter).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace audio::resample {

// Output length ceil(to/from × n); a zero rate on either side gives a copy.
std::vector<float> resample_linear(std::span<const float> input, std::uint32_t from_rate, std::uint32_t to_rate);

// The same resampling over a plane that arrives in pieces: the samples handed out, joined, are
// exactly resample_linear's over the whole plane. Only the input not yet passed over is kept.
class LinearResampler {
 public:
  LinearResampler(std::uint32_t from_rate, std::uint32_t to_rate);
  // Appends to `out` every output sample that the input so far decides.
  void push(std::span<const float> input, std::vector<float>& out);
  // The input has ended: appends the rest.
  void finish(std::vector<float>& out);

 private:
  bool copy_ = false;
  double ratio_ = 1.0;
  std::vector<float> kept_;      // input samples from index base_ on
  std::uint64_t base_ = 0;       // index of kept_[0] in the whole input
  std::uint64_t received_ = 0;   // input samples so far
  std::uint64_t next_ = 0;       // index of the next output sample
};

}  // namespace audio::resample
