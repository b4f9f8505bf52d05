// The records of direct timeline extraction, as the interface exchanges them.
#pragma once

#include <common/record_decl.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin_app_lib::asr::direct_commands {

// Equality covers the three fields together: two references with the same unique_id but different
// folder_paths compare unequal, so compare unique_id alone to ask whether the project is the same.
struct DirectProjectRef {
  std::string name;
  std::string unique_id;
  std::vector<std::string> folder_paths;
  bool operator==(const DirectProjectRef&) const = default;
};
TAVRIN_RECORD(DirectProjectRef, "tavrin_app_lib::asr::direct_commands", " 定位项目库里的一个项目",
              TAVRIN_FIELD(name), TAVRIN_FIELD(unique_id), TAVRIN_FIELD(folder_paths));

// The optionals are independent of each other and of available, so test each one before reading
// it, even when available is true.
struct DirectCurrentContext {
  bool available = false;
  std::optional<DirectProjectRef> project;
  std::optional<std::string> timeline_id;
  std::optional<std::string> timeline_name;
  std::optional<float> frame_rate;
  std::optional<std::string> reason;
  // Sets the reason and leaves the rest to the member initialisers: available stays false and the
  // optionals stay empty. Changing the default of available would break this function.
  static DirectCurrentContext unavailable(std::string reason) {
    DirectCurrentContext c;
    c.reason = std::move(reason);
    return c;
  }
};
TAVRIN_RECORD(DirectCurrentContext, "tavrin_app_lib::asr::direct_commands", " 达芬奇当前的项目与时间线",
              TAVRIN_FIELD(available), TAVRIN_FIELD(project), TAVRIN_FIELD(timeline_id), TAVRIN_FIELD(timeline_name),
              TAVRIN_FIELD(frame_rate), TAVRIN_FIELD(reason));

struct DirectTimelineSummary {
  std::string id;
  std::string name;
  float frame_rate = 0;
};
TAVRIN_RECORD(DirectTimelineSummary, "tavrin_app_lib::asr::direct_commands", " 项目库里的一条时间线", TAVRIN_FIELD(id),
              TAVRIN_FIELD(name), TAVRIN_FIELD(frame_rate));

// Used both for the precheck's findings and for what an extraction left out, so the interface can
// show the two lists the same way.
struct UndecodableSource {
  std::string name;
  std::string media_path;
  std::string reason;
  bool operator==(const UndecodableSource&) const = default;
};
TAVRIN_RECORD(UndecodableSource, "tavrin_app_lib::asr::direct_commands", " 解不出音频的素材", TAVRIN_FIELD(name),
              TAVRIN_FIELD(media_path), TAVRIN_FIELD(reason));

struct DirectPrecheckReport {
  std::string timeline_name;
  float frame_rate = 0;
  // The counts are in clips while undecodable lists sources, so do not compute one from the size
  // of the other.
  std::uint32_t total_clips = 0;
  std::uint32_t decodable_clips = 0;
  std::vector<UndecodableSource> undecodable;
};
TAVRIN_RECORD(DirectPrecheckReport, "tavrin_app_lib::asr::direct_commands", " 直接提取前的可解码检查",
              TAVRIN_FIELD(timeline_name), TAVRIN_FIELD(frame_rate), TAVRIN_FIELD(total_clips),
              TAVRIN_FIELD(decodable_clips), TAVRIN_FIELD(undecodable));

// The end is exclusive: 100 to 200 covers 100 frames, 4 seconds at 25 fps, and a following range
// can start at 200 without overlap. A defaulted range covers nothing, unlike an ExtractArgs that
// holds no range at all.
struct DirectExtractRange {
  std::int64_t start_frame = 0;
  std::int64_t end_frame = 0;
};
TAVRIN_RECORD(DirectExtractRange, "tavrin_app_lib::asr::direct_commands", " 时间线帧范围 [startFrame, endFrame)",
              TAVRIN_FIELD(start_frame), TAVRIN_FIELD(end_frame));

struct DirectExtractedAudio {
  std::string label;
  // Test for presence instead of comparing with 0; an empty value means that no track number is
  // given for this file.
  std::optional<std::int32_t> track_index;
  std::int64_t start_frame = 0;
  // In milliseconds, whereas start_frame counts frames; converting between them needs the
  // frame_rate of the DirectExtractResult that holds this record. Being unsigned, it cannot
  // express a position before its origin.
  std::uint64_t offset_ms = 0;
  std::string wav_path;
  std::uint64_t duration_ms = 0;
};
TAVRIN_RECORD(DirectExtractedAudio, "tavrin_app_lib::asr::direct_commands", " 写出的一个 WAV 文件", TAVRIN_FIELD(label),
              TAVRIN_FIELD(track_index), TAVRIN_FIELD(start_frame), TAVRIN_FIELD(offset_ms), TAVRIN_FIELD(wav_path),
              TAVRIN_FIELD(duration_ms));

struct DirectExtractResult {
  std::vector<DirectExtractedAudio> audios;
  // A successful result can still be partial: sources listed here are reported beside the audio
  // instead of through the Result's error, so callers should look at both lists.
  std::vector<UndecodableSource> skipped;
  // Meaningful only together with frame_rate: a start of 01:00:00:00 at 25 fps is 3600 × 25 =
  // 90000 frames.
  std::int64_t timeline_start_frame = 0;
  float frame_rate = 0;
};
TAVRIN_RECORD(DirectExtractResult, "tavrin_app_lib::asr::direct_commands", " 直接提取的结果", TAVRIN_FIELD(audios),
              TAVRIN_FIELD(skipped), TAVRIN_FIELD(timeline_start_frame), TAVRIN_FIELD(frame_rate));

}  // namespace tavrin_app_lib::asr::direct_commands
