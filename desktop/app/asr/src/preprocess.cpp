#include "tavrin/asr/preprocess.hpp"

#include <audio/decode.hpp>
#include <audio/resample.hpp>
#include <common/log.hpp>

namespace tavrin_app_lib::asr::preprocess {

namespace {
constexpr const char* kTarget = "tavrin_app_lib::asr::preprocess";
}

std::vector<float> ProcessedAudio::samples_f32() const {
  std::vector<float> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) * (1.0f / 32768.0f);
  return out;
}

[[nodiscard]] audio::Result<ProcessedAudio> preprocess_audio(const std::filesystem::path& path) {
  common::log::debug(kTarget, "Preprocessing audio: {}", path.string());
  auto decoded = audio::decode::decode_audio(path);
  if (!decoded) return std::unexpected(decoded.error());
  std::size_t total = 0;
  for (const auto& p : decoded->planes) total += p.size();
  common::log::debug(kTarget, "Decoded: {} samples, {}Hz, {} channels", total, decoded->sample_rate, decoded->channels);
  auto mono = audio::decode::mix_to_mono(std::move(decoded->planes));
  common::log::debug(kTarget, "Mixed to mono: {} samples", mono.size());
  if (decoded->sample_rate != 16000) {
    common::log::debug(kTarget, "Resampling from {}Hz to {}Hz", decoded->sample_rate, 16000);
    mono = audio::resample::resample_linear(mono, decoded->sample_rate, 16000);
  }
  common::log::debug(kTarget, "Resampled: {} samples", mono.size());
  ProcessedAudio out;
  out.samples = audio::decode::convert_to_i16(mono);
  out.duration_secs = static_cast<double>(out.samples.size()) / 16000.0;
  common::log::debug(kTarget, "Preprocessing complete: {:.2f}s, {} samples", out.duration_secs, out.samples.size());
  return out;
}

}  // namespace tavrin_app_lib::asr::preprocess
