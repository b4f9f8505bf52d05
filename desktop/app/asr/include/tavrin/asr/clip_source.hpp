// A timeline clip's audio from its source file (MXF through the MXF sound reader, everything else
// through the audio library), as 16 kHz mono samples.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>
#include "common/result.hpp"

#include "resolve_client/database/timeline.hpp"
#include "tavrin/asr/direct_types.hpp"

namespace tavrin_app_lib::asr::clip_source {

using resolve_client::database::timeline::TimelineAudioClip;

struct ClipPcm {
  std::vector<std::int16_t> samples;
  std::int64_t start_frame = 0;
  std::int32_t track_index = 0;
};

struct ClipPrecheck {
  std::string media_path;
  std::vector<std::uint16_t> source_channels;
  std::string name;
  std::optional<std::string> error;
  bool decodable = false;
};

struct SourcePlanes {
  std::vector<std::vector<float>> planes;
  std::uint32_t sample_rate = 0;
  std::size_t plane_count = 0;
};

// An absent channel list means every channel.
common::Expected<SourcePlanes, std::string> decode_clip_source(
    const std::string& media_path, const std::optional<std::vector<std::uint16_t>>& channels, double start,
    double duration);
common::Expected<ClipPcm, std::string> decode_clip(const TimelineAudioClip& clip,
                                                              bool use_all_source_channels, float fps);
std::vector<ClipPrecheck> precheck_clips(const std::vector<TimelineAudioClip>& clips, bool use_all_source_channels);
struct DecodedClips {
  std::vector<ClipPcm> clips;
  std::vector<direct_commands::UndecodableSource> failures;
};
DecodedClips decode_all_clips(const std::vector<TimelineAudioClip>& clips, bool use_all_source_channels, float fps);

}  // namespace tavrin_app_lib::asr::clip_source
