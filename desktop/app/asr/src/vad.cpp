#include "tavrin/asr/vad.hpp"

#include <audio/fvad.hpp>

#include <algorithm>
#include <new>

namespace tavrin_app_lib::asr::vad {

namespace {
constexpr std::size_t kFrame = 480;  // 30 ms at 16 kHz
constexpr std::uint64_t kFrameMs = 30;

struct Detector {
  Fvad* v = nullptr;
  ~Detector() { fvad_free(v); }
};
}  // namespace

std::vector<VadSegment> segment(std::span<const std::int16_t> samples, const VadConfig& config) {
  if (samples.empty()) return {};
  Detector det;
  det.v = fvad_new();
  if (!det.v) throw std::bad_alloc();
  fvad_set_sample_rate(det.v, 16000);
  fvad_set_mode(det.v, config.mode);
  const std::uint64_t total_ms = samples.size() / 16;

  std::vector<VadSegment> pieces;
  bool in_speech = false;
  std::uint64_t piece_start = 0, silence = 0, silence_start = 0;
  for (std::size_t k = 0; k + kFrame <= samples.size(); k += kFrame) {
    const std::uint64_t t = k / kFrame * kFrameMs;
    const bool speech = fvad_process(det.v, samples.data() + k, kFrame) == 1;
    if (!in_speech) {
      if (speech) {
        in_speech = true;
        piece_start = t;
        silence = 0;
      }
      continue;
    }
    if (speech) {
      silence = 0;
      continue;
    }
    if (silence == 0) silence_start = t;
    silence += kFrameMs;
    if (silence >= config.min_silence_ms) {
      pieces.push_back({piece_start, silence_start});
      in_speech = false;
      silence = 0;
    }
  }
  if (in_speech) pieces.push_back({piece_start, total_ms});

  std::vector<VadSegment> out;
  for (const auto& p : pieces) {
    if (p.end_ms - p.start_ms < config.min_speech_ms) continue;
    std::uint64_t s = p.start_ms;
    if (config.max_segment_ms > 0)
      while (p.end_ms - s > config.max_segment_ms) {
        out.push_back({s, s + config.max_segment_ms});
        s += config.max_segment_ms;
      }
    out.push_back({s, p.end_ms});
  }
  for (auto& p : out) {
    p.start_ms = p.start_ms > config.pad_ms ? p.start_ms - config.pad_ms : 0;
    p.end_ms = std::min(p.end_ms + config.pad_ms, total_ms);
  }
  return out;
}

std::vector<std::int16_t> slice_samples(std::span<const std::int16_t> samples, const VadSegment& piece) {
  const std::uint64_t n = samples.size();
  const std::uint64_t first = std::min<std::uint64_t>(piece.start_ms * 16, n);
  const std::uint64_t last = std::min<std::uint64_t>(piece.end_ms * 16, n);
  if (piece.start_ms * 16 >= last) return {};
  return {samples.begin() + static_cast<std::ptrdiff_t>(first), samples.begin() + static_cast<std::ptrdiff_t>(last)};
}

}  // namespace tavrin_app_lib::asr::vad
