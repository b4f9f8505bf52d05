/*
 * Decodes an audio file into 16 kHz mono 16-bit samples, either block by block or into one vector.
 * stream_audio gives the decoder two callbacks: one prepares the channel planes and the resampler
 * when the track opens, the other mixes, resamples and hands over each buffer. Both work on the
 * locals declared at its top, which are reused between buffers. preprocess_audio takes the same
 * path with a sink that collects the blocks.
 */
#include "common/result.hpp"
#include "tavrin/asr/preprocess.hpp"

#include <audio/decode.hpp>
#include <audio/resample.hpp>
#include <common/log.hpp>

#include <optional>

namespace tavrin_app_lib::asr::preprocess {

namespace {
constexpr const char* kPreprocessTarget = "tavrin_app_lib::asr::preprocess";
constexpr std::uint32_t kRate = 16000;
}  // namespace

std::vector<float> ProcessedAudio::samples_f32() const {
  std::vector<float> out(samples.size());
  // The factor maps -32768 to -1.0 and 32767 to just under 1.0.
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) * (1.0f / 32768.0f);
  return out;
}

// Each decoded buffer goes through the steps the whole-file preparation takes, in the same
// arithmetic: channel planes as the library converts them, the mean of the planes (one plane as it
// is), linear resampling to 16 kHz, 16-bit conversion.
audio::Result<std::uint64_t> stream_audio(const std::filesystem::path& path,
                                          const std::function<bool(std::span<const std::int16_t>)>& sink) {
  common::log::debug(kPreprocessTarget, "Preprocessing audio: {}", path.string());
  std::vector<audio::decode::Plane> planes;
  std::vector<float> mono, resampled;
  std::vector<std::int16_t> out;
  std::optional<audio::resample::LinearResampler> resampler;
  std::uint64_t decoded = 0, handed = 0;
  bool go_on = true;
  // The span given to the sink points into out, which the next block overwrites, so a sink that
  // keeps samples must copy them.
  auto hand_over = [&] {
    out.resize(resampled.size());
    for (std::size_t i = 0; i < resampled.size(); ++i) out[i] = audio::decode::to_i16(resampled[i]);
    resampled.clear();
    if (out.empty()) return;
    // Raised before the sink answers, so a block on which it returns false is still in the
    // returned count.
    handed += out.size();
    go_on = sink(out);
  };
  auto on_open = [&](const audio::decode::TrackFormat& f) {
    planes.assign(f.channels, audio::decode::Plane{});
    resampler.emplace(f.sample_rate, kRate);
    if (f.sample_rate != kRate) common::log::debug(kPreprocessTarget, "Resampling from {}Hz to {}Hz", f.sample_rate, kRate);
  };
  auto on_buffer = [&](const audio::decode::Buffer& b) {
    for (auto& p : planes) p.clear();
    audio::decode::append_samples(b, planes);
    if (planes.empty() || planes[0].empty()) return true;
    const std::size_t n = planes[0].size();
    decoded += n * planes.size();
    if (planes.size() == 1) {
      resampler->push(planes[0], resampled);
    } else {
      const float count = static_cast<float>(planes.size());
      mono.assign(n, 0.0f);
      for (const auto& p : planes) {
        // A plane shorter than the first adds nothing past its end, while the divisor stays the
        // full channel count.
        const std::size_t m = std::min(n, p.size());
        for (std::size_t i = 0; i < m; ++i) mono[i] += p[i];
      }
      for (auto& v : mono) v /= count;
      resampler->push(mono, resampled);
    }
    hand_over();
    return go_on;
  };
  auto fmt = TAVRIN_TRY(audio::decode::stream_default_track_while(path, on_open, on_buffer));
  // After a sink has stopped the stream, the resampler's tail is not flushed; the early stop still
  // returns the count as a success.
  if (go_on) {
    resampler->finish(resampled);
    hand_over();
  }
  common::log::debug(kPreprocessTarget, "Decoded: {} samples, {}Hz, {} channels", decoded, fmt.sample_rate, fmt.channels);
  common::log::debug(kPreprocessTarget, "Preprocessing complete: {:.2f}s, {} samples", static_cast<double>(handed) / kRate, handed);
  return handed;
}

audio::Result<ProcessedAudio> preprocess_audio(const std::filesystem::path& path) {
  ProcessedAudio out;
  TAVRIN_TRY_VOID(stream_audio(path, [&](std::span<const std::int16_t> s) {
    out.samples.insert(out.samples.end(), s.begin(), s.end());
    return true;
  }));
  // 48000 samples give 3.0 seconds.
  out.duration_secs = static_cast<double>(out.samples.size()) / 16000.0;
  return out;
}

}  // namespace tavrin_app_lib::asr::preprocess
