// Laying decoded clips out on a 16 kHz mono timeline: mixed down, per track or per clip.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>
#include "common/result.hpp"

#include "tavrin/asr/clip_source.hpp"

namespace tavrin_app_lib::asr::assemble {

struct AssembledAudio {
  std::string label;
  std::vector<std::int16_t> samples;
  std::optional<std::int32_t> track_index;
  std::int64_t start_frame = 0;
};

enum class AssembleMode { Mixdown = 0, PerTrack = 1, PerClip = 2 };

// Longest span laid out at once: 12 hours of 16 kHz samples. Longer spans (a corrupt library can
// place a clip at frame 2^40) fail instead of allocating.
inline constexpr std::uint64_t kMaxSamples = 12ull * 3600 * 16000;

common::Expected<std::vector<std::int16_t>, std::string> lay_out(const std::vector<clip_source::ClipPcm>& clips,
                                                                            std::int64_t origin, float fps);
common::Expected<std::vector<AssembledAudio>, std::string> assemble(std::vector<clip_source::ClipPcm> clips,
                                                                               AssembleMode mode, std::int64_t origin,
                                                                               float fps);

}  // namespace tavrin_app_lib::asr::assemble
