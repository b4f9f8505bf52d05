/*
 * Places decoded 16 kHz clips on a common time line and mixes them into one recording, one per
 * track, or leaves each clip by itself. assemble picks the grouping, and lay_out does the placing
 * and summing for the first two modes. An error in any group discards the whole result.
 */
#include "common/result.hpp"
#include "tavrin/asr/assemble.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <new>

namespace tavrin_app_lib::asr::assemble {

namespace {
// Frames from the origin to 16 kHz samples, rounded half away from zero; none past the limit.
std::optional<std::uint64_t> offset_of(std::int64_t start, std::int64_t origin, float fps) {
  // Also true for NaN; without a usable rate every clip starts at sample 0.
  if (!(fps > 0)) return 0;
  // A clip that starts before the origin is placed at the origin. At 30 fps, 45 frames after it
  // gives 1.5 s, or sample 24000.
  const double frames = static_cast<double>(std::max<std::int64_t>(start - origin, 0));
  const double s = std::round(frames / static_cast<double>(fps) * 16000.0);
  if (!(s <= static_cast<double>(kMaxSamples))) return std::nullopt;
  return static_cast<std::uint64_t>(s);
}
}  // namespace

common::Expected<std::vector<std::int16_t>, std::string> lay_out(const std::vector<clip_source::ClipPcm>& clips,
                                                              std::int64_t origin, float fps) {
  std::uint64_t length = 0;
  std::vector<std::uint64_t> offsets;
  offsets.reserve(clips.size());
  for (const auto& c : clips) {
    auto off = offset_of(c.start_frame, origin, fps);
    // The offset is already within kMaxSamples, so adding the clip's size cannot wrap in practice.
    if (!off || *off + c.samples.size() > kMaxSamples)
      return std::unexpected(fmt::format("片段位置超出可组装的范围（起始帧 {}，最长 {} 小时）", c.start_frame,
                                         kMaxSamples / 16000 / 3600));
    offsets.push_back(*off);
    length = std::max<std::uint64_t>(length, *off + c.samples.size());
  }
  // Sums are kept in 32 bits and clamped once at the end. 30000 + 10000 - 20000 gives 20000,
  // whereas clamping after each addition would give 12767.
  std::vector<std::int32_t> sums;
  std::vector<std::int16_t> out;
  try {
    sums.assign(length, 0);
    out.resize(length);
  } catch (const std::bad_alloc&) {
    return std::unexpected(fmt::format("内存不足，无法组装 {} 个样本", length));
  }
  for (std::size_t i = 0; i < clips.size(); ++i) {
    std::int32_t* dst = sums.data() + offsets[i];
    for (std::int16_t s : clips[i].samples) *dst++ += s;
  }
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::int16_t>(std::clamp(sums[i], -32768, 32767));
  return out;
}

common::Expected<std::vector<AssembledAudio>, std::string> assemble(std::vector<clip_source::ClipPcm> clips,
                                                                 AssembleMode mode, std::int64_t origin, float fps) {
  std::vector<AssembledAudio> out;
  if (clips.empty()) return out;
  switch (mode) {
    case AssembleMode::Mixdown: {
      auto s = TAVRIN_TRY(lay_out(clips, origin, fps));
      out.push_back({"混音", std::move(s), std::nullopt, origin});
      break;
    }
    case AssembleMode::PerTrack: {
      // The map puts the tracks in ascending order of index, and clips keep their order within a
      // track.
      std::map<std::int32_t, std::vector<clip_source::ClipPcm>> tracks;
      for (auto& c : clips) tracks[c.track_index].push_back(std::move(c));
      for (auto& [track, group] : tracks) {
        auto s = TAVRIN_TRY(lay_out(group, origin, fps));
        out.push_back({fmt::format("A{}", track), std::move(s), track, origin});
      }
      break;
    }
    case AssembleMode::PerClip:
      // No layout is needed: each recording begins with its clip, so its origin is the clip's own
      // start frame.
      for (auto& c : clips)
        out.push_back({fmt::format("A{} · {}", c.track_index, c.start_frame), std::move(c.samples), c.track_index,
                       c.start_frame});
      break;
  }
  return out;
}

}  // namespace tavrin_app_lib::asr::assemble
