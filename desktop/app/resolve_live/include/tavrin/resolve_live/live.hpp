/*
 * Declares the records that carry live Resolve data to the interface, the shared state behind them
 * and the functions that fill them. Most records are followed by a macro that describes their
 * fields for JSON, so a struct and its macro have to change together. The connection status is
 * shared through the app and read as a copy under a lock, while its changes go out as events.
 * Functions that can fail return error::Result, and an absent value inside a result is a
 * std::optional, so "nothing there" stays apart from "the call failed".
 */
#pragma once
// The live side of the Resolve features, answered through the Bridge while Resolve runs: the
// connection state and Resolve's callbacks, project and timeline summaries, the clip under the
// playhead, render jobs, timeline audio export and grades applied from DRX files.

#include <common/record_decl.hpp>
#include "common/result.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tavrin/error.hpp"
#include "tavrin/events.hpp"
#include "tavrin/shell/app.hpp"

namespace tavrin_app_lib::shell {
// Declared only, which is enough for the references used below and spares includers the full shell
// headers.
class CommandTable;
class Builder;
}  // namespace tavrin_app_lib::shell

namespace resolve_client::rpc::connection_manager {
// A pointer and a reference are all this header needs, so the client's header stays out of it.
class RpcConnectionManager;
}

namespace tavrin_app_lib::resolve {

// ---- Bridge connection

struct BridgeConnectionStatus {
  // Starts as not connected with a zero time, which is what readers see until a first status is
  // stored.
  bool connected = false;
  std::int64_t last_checked = 0;
  bool operator==(const BridgeConnectionStatus&) const = default;
};
TAVRIN_RECORD(BridgeConnectionStatus, "tavrin_app_lib::resolve", " Bridge 连接状态（共享状态，保存在应用托管状态中）",
              TAVRIN_FIELD(connected), TAVRIN_FIELD(last_checked));

// The managed status: one record behind a reader-writer lock.
struct BridgeStatusState {
  // Mutable so that the const read() can take it. Code that writes status has to hold it
  // exclusively, or a reader could see one field new and the other old.
  mutable std::shared_mutex lock;
  BridgeConnectionStatus status;
  // Returns a copy made under the shared lock, so both fields belong to the same update. A
  // reference would let the caller read on after the lock is gone.
  BridgeConnectionStatus read() const {
    std::shared_lock l(lock);
    return status;
  }
};

// Carries the same two facts as the status record, but its time is named timestamp, so the two are
// not interchangeable in JSON.
struct BridgeConnectionChanged {
  bool connected = false;
  std::int64_t timestamp = 0;
  bool operator==(const BridgeConnectionChanged&) const = default;
};
TAVRIN_RECORD(BridgeConnectionChanged, "tavrin_app_lib::resolve", " Bridge连接状态变化事件（用于事件推送）",
              TAVRIN_FIELD(connected), TAVRIN_FIELD(timestamp));

using events::kBridgeConnectionChangedEvent;
using events::kResolveCallbackEvent;

// The connection manager the live commands drive: the process-wide one unless a test put its own
// under management.
struct ConnectionManagerRef {
  // Not owned: nothing here deletes it, so a test that sets it must keep the manager alive as long
  // as commands may use it.
  resolve_client::rpc::connection_manager::RpcConnectionManager* manager = nullptr;
};
// Gives a reference, so callers have no null case to handle.
resolve_client::rpc::connection_manager::RpcConnectionManager& connection_manager(shell::App& app);

// Registers the default callbacks and the connection callback, then starts the heartbeat (once).
error::Result<void> start_bridge_heartbeat(shell::App& app);
void stop_bridge_heartbeat(shell::App& app);
error::Result<void> register_default_callbacks(shell::App& app);
void handle_bridge_connection_change(shell::App& app, bool connected);
void emit_resolve_callback(shell::App& app, const std::string& event);
std::int64_t now_millis();

// ---- project and timeline records

struct TimelineSummary {
  std::string name;
  // The same length appears twice, as a number and as text: 3723000 ms reads 01:02:03. Whoever
  // sets one has to set the other.
  std::uint64_t duration_ms = 0;
  std::string duration_formatted;
  // The rate and the 1920x1080 size below are plausible defaults, not signs of a missing value; a
  // reader cannot tell them from real settings.
  double frame_rate = 24.0;
  std::int32_t resolution_width = 1920;
  std::int32_t resolution_height = 1080;
  std::int32_t video_track_count = 0;
  std::int32_t audio_track_count = 0;
  std::int32_t subtitle_track_count = 0;
  bool operator==(const TimelineSummary&) const = default;
};
TAVRIN_RECORD(TimelineSummary, "tavrin_app_lib::resolve", " 时间线摘要信息",
              TAVRIN_FIELD_DOC(name, " 时间线名称"), TAVRIN_FIELD_DOC(duration_ms, " 时长（毫秒）"),
              TAVRIN_FIELD_DOC(duration_formatted, " 格式化时长（HH:MM:SS）"),
              TAVRIN_FIELD_DOC(frame_rate, " 帧率"),
              TAVRIN_FIELD_DOC(resolution_width, " 分辨率宽度"),
              TAVRIN_FIELD_DOC(resolution_height, " 分辨率高度"),
              TAVRIN_FIELD_DOC(video_track_count, " 视频轨道数"),
              TAVRIN_FIELD_DOC(audio_track_count, " 音频轨道数"),
              TAVRIN_FIELD_DOC(subtitle_track_count, " 字幕轨道数"));

struct ColorManagementInfo {
  bool rcm_enabled = false;
  std::string color_science_mode;
  // Optional from here on, so a setting that has no value is distinct from an empty text.
  std::optional<std::string> rcm_preset_mode;
  std::optional<std::string> input_color_space;
  std::optional<std::string> timeline_color_space;
  std::optional<std::string> output_color_space;
  bool operator==(const ColorManagementInfo&) const = default;
};
TAVRIN_RECORD(ColorManagementInfo, "tavrin_app_lib::resolve", " 色彩管理信息",
              TAVRIN_FIELD_DOC(rcm_enabled, " 是否启用 RCM"),
              TAVRIN_FIELD_DOC(color_science_mode, " 色彩科学模式 (如 davinciYRGBColorManagedv2)"),
              TAVRIN_FIELD_DOC(rcm_preset_mode, " 色彩处理模式/预设 (如 HDR, Custom 等)"),
              TAVRIN_FIELD_DOC(input_color_space, " 输入色彩空间"),
              TAVRIN_FIELD_DOC(timeline_color_space, " 时间线/工作色彩空间"),
              TAVRIN_FIELD_DOC(output_color_space, " 输出色彩空间"));

struct ProjectSummary {
  std::string project_name;
  std::int32_t timeline_count = 0;
  // Empty when a project is open without a current timeline; timeline_count can still be above
  // zero then.
  std::optional<TimelineSummary> current_timeline;
  std::optional<ColorManagementInfo> color_management;
  bool operator==(const ProjectSummary&) const = default;
};
TAVRIN_RECORD(ProjectSummary, "tavrin_app_lib::resolve", " 项目信息摘要",
              TAVRIN_FIELD_DOC(project_name, " 项目名称"),
              TAVRIN_FIELD_DOC(timeline_count, " 时间线总数"),
              TAVRIN_FIELD_DOC(current_timeline, " 当前时间线信息（如果有打开的时间线）"),
              TAVRIN_FIELD_DOC(color_management, " 色彩管理信息（如果启用 RCM）"));

struct AudioTrack {
  // Counts from 1, as track_indices in AudioExportSettings does, so a value can be passed on
  // unchanged.
  std::int32_t index = 0;
  std::string name;
  bool enabled = true;
  bool operator==(const AudioTrack&) const = default;
};
TAVRIN_RECORD(AudioTrack, "tavrin_app_lib::resolve", " Audio track information",
              TAVRIN_FIELD_DOC(index, " Track index (1-based)"), TAVRIN_FIELD_DOC(name, " Track name"),
              TAVRIN_FIELD_DOC(enabled, " Whether the track is enabled"));

struct TimelineInfo {
  std::string name;
  std::int64_t start_frame = 0;
  std::int64_t end_frame = 0;
  double frame_rate = 24.0;
  std::uint64_t duration_ms = 0;
  std::vector<AudioTrack> audio_tracks;
  // Each mark is optional on its own. Zero cannot stand for "not set", because it is a possible
  // frame number.
  std::optional<std::int32_t> mark_in;
  std::optional<std::int32_t> mark_out;
  bool operator==(const TimelineInfo&) const = default;
};
TAVRIN_RECORD(TimelineInfo, "tavrin_app_lib::resolve", " Timeline information",
              TAVRIN_FIELD_DOC(name, " Timeline name"), TAVRIN_FIELD_DOC(start_frame, " Start frame"),
              TAVRIN_FIELD_DOC(end_frame, " End frame"), TAVRIN_FIELD_DOC(frame_rate, " Frame rate"),
              TAVRIN_FIELD_DOC(duration_ms, " Duration in milliseconds"),
              TAVRIN_FIELD_DOC(audio_tracks, " Audio tracks"),
              TAVRIN_FIELD_DOC(mark_in, " Mark in point (frame number, None if not set)"),
              TAVRIN_FIELD_DOC(mark_out, " Mark out point (frame number, None if not set)"));

namespace camera_hud {
// Unsigned, unlike the signed sizes in TimelineSummary, so copying between the two needs a
// conversion.
struct TimelineResolution {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  bool operator==(const TimelineResolution&) const = default;
};
TAVRIN_RECORD(TimelineResolution, "tavrin_app_lib::resolve::camera_hud", "", TAVRIN_FIELD(width),
              TAVRIN_FIELD(height));
}  // namespace camera_hud

struct CurrentTimelineItemInfo {
  std::string file_name;
  // Counted in the source clip, not on the timeline, so it cannot be compared with TimelineInfo's
  // start and end frames.
  std::int64_t current_source_frame = 0;
  // Filled for video clips only; check it before looking up file metadata.
  std::optional<std::string> file_path;
  bool is_video = false;
  std::int32_t track_index = 0;
  // Kept as Resolve's own text, such as 4608x3164, so a user of it has to parse the two numbers.
  std::optional<std::string> source_resolution;
  bool operator==(const CurrentTimelineItemInfo&) const = default;
};
TAVRIN_RECORD(CurrentTimelineItemInfo, "tavrin_app_lib::resolve", " 当前时间线项目信息（精简版）",
              TAVRIN_FIELD_DOC(file_name, " 源文件名（从 File Path 提取）"),
              TAVRIN_FIELD_DOC(current_source_frame, " 播放头在源素材中的帧位置"),
              TAVRIN_FIELD_DOC(file_path, " 素材文件路径（仅视频素材有值，用于查询元数据）"),
              TAVRIN_FIELD_DOC(is_video, " 是否为视频素材"),
              TAVRIN_FIELD_DOC(track_index, " 项目所在的视频轨道索引"),
              TAVRIN_FIELD_DOC(source_resolution,
                               " 源素材自身像素尺寸：Resolve「Resolution」属性原文（形如 4608x3164）。\n"
                               " 用于媒体库时间线封面把截图裁回素材比例；取自已做过的全部属性读取，不额外调用 Resolve；\n"
                               " 没有媒体池项目时为 null。"));

// ---- timeline audio export

struct ExportEntireTimeline {
  // Marked as skipped in the macro below, so it stays out of the JSON and this choice consists of
  // its type tag alone.
  bool unused = false;
  bool operator==(const ExportEntireTimeline&) const = default;
};
TAVRIN_RECORD(ExportEntireTimeline, "tavrin_app_lib::resolve", " Export entire timeline (ignore in/out marks)",
              TAVRIN_FIELD_EX(unused, "", common::kSkip));
// Has the same shape as ExportEntireTimeline but must stay a type of its own, since the
// alternative held is what tells the two ranges apart.
struct ExportInOutMarks {
  bool unused = false;
  bool operator==(const ExportInOutMarks&) const = default;
};
TAVRIN_RECORD(ExportInOutMarks, "tavrin_app_lib::resolve", " Use timeline's in/out marks set in DaVinci Resolve",
              TAVRIN_FIELD_EX(unused, "", common::kSkip));
// Neither mark is flagged with a default, in contrast to the fields of AudioExportSettings: a
// custom range needs both.
struct ExportCustomRange {
  std::int32_t mark_in = 0;
  std::int32_t mark_out = 0;
  bool operator==(const ExportCustomRange&) const = default;
};
TAVRIN_RECORD(ExportCustomRange, "tavrin_app_lib::resolve", " Custom frame range (markIn and markOut must be provided)",
              TAVRIN_FIELD_DOC(mark_in, "mark_in", " Start frame (0-based)"),
              TAVRIN_FIELD_DOC(mark_out, "mark_out", " End frame (0-based)"));

// Inherits the variant's constructors, so any of the three structs converts to a range. A
// default-made variant holds its first alternative, which is why a missing range means the entire
// timeline. Reordering the list would change that default and break the indices 0, 1 and 2 used
// below.
struct ExportRange : std::variant<ExportEntireTimeline, ExportInOutMarks, ExportCustomRange> {
  using variant::variant;
};
// The tag sits inside the object beside the fields, so the whole timeline is
// {"type":"entireTimeline"}.
TAVRIN_UNION(ExportRange, "tavrin_app_lib::resolve", " Export range type for audio export",
             common::internally_tagged("type"), TAVRIN_ALT(0, EntireTimeline, "entireTimeline"),
             TAVRIN_ALT(1, InOutMarks, "inOutMarks"), TAVRIN_ALT(2, Custom, "custom"));

// Each field has a default, so an empty object is a complete request: temporary directory, no
// chosen name, all tracks, entire timeline.
struct AudioExportSettings {
  std::optional<std::string> output_dir;
  std::optional<std::string> filename;
  // Absent and empty mean the same, all tracks, so an empty list cannot be used to ask for none.
  std::optional<std::vector<std::int32_t>> track_indices;
  ExportRange export_range;
};
TAVRIN_RECORD(AudioExportSettings, "tavrin_app_lib::resolve", " Audio export settings",
              TAVRIN_FIELD_EX(output_dir, " Output directory (defaults to temp dir if not specified)",
                              common::kDefault | common::kPath),
              TAVRIN_FIELD_EX(filename, " Output filename (without extension)", common::kDefault),
              TAVRIN_FIELD_EX(track_indices,
                              " Track indices to export (1-based). If empty or None, exports all tracks.",
                              common::kDefault),
              TAVRIN_FIELD_EX(export_range, " Export range (defaults to entire timeline)",
                              common::kDefault));

struct AudioExportResult {
  std::string audio_path;
  std::string job_id;
  bool operator==(const AudioExportResult&) const = default;
};
TAVRIN_RECORD(AudioExportResult, "tavrin_app_lib::resolve", " Audio export result",
              TAVRIN_FIELD_DOC(audio_path, " Path to the exported WAV file"),
              TAVRIN_FIELD_DOC(job_id, " Render job ID (for progress tracking)"));

struct AudioExportProgress {
  std::string phase;
  float progress = 0;
  std::string message;
  bool cancellable = false;
};
TAVRIN_RECORD(AudioExportProgress, "tavrin_app_lib::resolve", "", TAVRIN_FIELD(phase), TAVRIN_FIELD(progress),
              TAVRIN_FIELD(message), TAVRIN_FIELD(cancellable));
using events::kAudioExportProgressEvent;
// The argument order differs from the record, where progress comes before the message. A bool and
// a float convert into each other silently, so swapping the last two arguments would still
// compile.
void emit_audio_export_progress(shell::App& app, std::string_view phase, std::string_view message, bool cancellable,
                                float progress);

// ---- functions other subsystems call

// The video clip under the playhead (topmost video file when no track is given); none when there is
// nothing to report.
error::Result<std::optional<CurrentTimelineItemInfo>> get_current_timeline_item_info(
    std::optional<std::int32_t> track_index);

// ---- command bodies

error::Result<ProjectSummary> get_project_summary();
// The result has two layers: testing it only says that the call gave an answer, and the bool
// inside still has to be read. apply_grade_from_drx works the same way.
error::Result<bool> reload_project();
error::Result<TimelineInfo> get_timeline_info();
error::Result<std::int32_t> get_video_track_count();
error::Result<camera_hud::TimelineResolution> get_timeline_resolution();
error::Result<void> open_timeline_item_metadata_window(shell::App& app);
error::Result<bool> apply_grade_from_drx(const std::string& drx_path, std::int32_t grade_mode);
// The finished path and job id come back in the result; progress on the way is reported through
// the app's events, which is why the app is passed in.
error::Result<AudioExportResult> export_timeline_audio(shell::App& app, const AudioExportSettings& settings);

// A stand-in for the primary monitor until a desktop front end reports one: physical size and scale.
struct PrimaryMonitor {
  // Zero width and height mean that no monitor was reported. The scale starts at 1 so that
  // dividing by it is valid: 3840 physical pixels at scale 2 are 1920 logical ones.
  double width = 0, height = 0, scale = 1;
};

// Adds the commands only; the state they look up in the app comes from manage_live_states, so
// start-up needs both.
void register_live_commands(shell::CommandTable& table);
// Start-up: the connection status with its default, the render-event state.
void manage_live_states(shell::App& app);
// Takes the Builder rather than the command table, because it hands over type descriptions and no
// commands.
void export_live_types(shell::Builder& b);

}  // namespace tavrin_app_lib::resolve
