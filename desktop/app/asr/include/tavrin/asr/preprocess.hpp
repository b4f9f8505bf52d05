// Recognition audio: any decodable file as 16 kHz mono 16-bit samples.
#pragma once

#include <audio/error.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

namespace tavrin_app_lib::asr::preprocess {

struct ProcessedAudio {
  std::vector<std::int16_t> samples;
  double duration_secs = 0;
  // Each sample × 2^-15.
  std::vector<float> samples_f32() const;
};

audio::Result<ProcessedAudio> preprocess_audio(const std::filesystem::path& path);

// The same samples as preprocess_audio, handed to `sink` in order while the file is decoded, so that
// the whole file is never held. Decoding stops after the piece for which `sink` answers false. The
// number of samples handed over comes back.
audio::Result<std::uint64_t> stream_audio(const std::filesystem::path& path,
                                          const std::function<bool(std::span<const std::int16_t>)>& sink);

}  // namespace tavrin_app_lib::asr::preprocess
