// Recognition audio: any decodable file as 16 kHz mono 16-bit samples.
#pragma once

#include <audio/error.hpp>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tavrin_app_lib::asr::preprocess {

struct ProcessedAudio {
  std::vector<std::int16_t> samples;
  double duration_secs = 0;
  // Each sample × 2^-15.
  std::vector<float> samples_f32() const;
};

[[nodiscard]] audio::Result<ProcessedAudio> preprocess_audio(const std::filesystem::path& path);

}  // namespace tavrin_app_lib::asr::preprocess
