#pragma once
// The timelines of one project, the audio tracks of a timeline and the audio clips on them, read
// straight from the project library.

#include <common/record_decl.hpp>
#include "common/result.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "resolve_client/database/records.hpp"
#include "resolve_client/database/sql.hpp"
#include "resolve_client/error.hpp"

namespace resolve_client::database {

// The open library of one project: its own read-only file, or the library's server and the id.
struct ProjectDb {
  struct Disk {
    std::shared_ptr<SqlitePool> pool;
  };
  struct PostgreSql {
    std::shared_ptr<PgPool> pool;
    Uuid project_id;
  };
  std::variant<Disk, PostgreSql> form;
};

namespace timeline {

struct TimelineSummary {
  std::string id;
  std::string name;
  float frame_rate = 24.0f;
  bool operator==(const TimelineSummary&) const = default;
};

struct TimelineAudioTrack {
  std::string id;
  std::int32_t index = 0;
  std::string name;
  bool operator==(const TimelineAudioTrack&) const = default;
};
TAVRIN_RECORD(TimelineAudioTrack, "resolve_client::database::timeline", "时间线上的一条音频轨道",
              TAVRIN_FIELD_DOC(id, "Sm2TiTrack_id"),
              TAVRIN_FIELD_DOC(index, "1-based 轨道号（DbIndex + 1），对应界面上的 A1 / A2…"),
              TAVRIN_FIELD_DOC(name, "用户命名，为空时回落 \"A{index}\""));

struct TimelineAudioClip {
  std::int32_t track_index = 0;
  std::int64_t start_frame = 0;
  std::int64_t duration_frames = 0;
  std::int64_t source_in_frames = 0;
  std::string media_path;
  std::int32_t media_track_idx = 0;
  std::vector<std::uint16_t> source_channels;
  std::string name;
  bool operator==(const TimelineAudioClip&) const = default;
};

common::Expected<std::vector<TimelineSummary>, error::Error> list_timelines(const ProjectDb& db);
common::Expected<std::vector<TimelineAudioTrack>, error::Error> list_audio_tracks(const ProjectDb& db,
                                                                                            const std::string& timeline_id);
common::Expected<std::vector<TimelineAudioClip>, error::Error> list_audio_clips(const ProjectDb& db,
                                                                                          const std::string& timeline_id);
// Trims white space, then braces, then parses; the error shows the text as given.
common::Expected<Uuid, error::Error> timeline_uuid(std::string_view text);

}  // namespace timeline

namespace virtual_audio_track {
// The channel list inside a clip's `VirtualAudioTrackBA` blob; all or nothing.
std::optional<std::vector<std::uint16_t>> parse_source_channels(std::string_view blob);
}  // namespace virtual_audio_track

}  // namespace resolve_client::database
