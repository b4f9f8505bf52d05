// Speech pieces of 16 kHz mono samples by voice-activity detection, and slicing them out.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tavrin_app_lib::asr::vad {

struct VadConfig {
  std::uint64_t min_speech_ms = 250;
  std::uint64_t min_silence_ms = 300;
  std::uint64_t max_segment_ms = 30000;
  std::uint64_t pad_ms = 100;
  std::uint8_t mode = 2;
};

struct VadSegment {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  bool operator==(const VadSegment&) const = default;
};

std::vector<VadSegment> segment(std::span<const std::int16_t> samples, const VadConfig& config);
std::vector<std::int16_t> slice_samples(std::span<const std::int16_t> samples, const VadSegment& piece);

}  // namespace tavrin_app_lib::asr::vad
