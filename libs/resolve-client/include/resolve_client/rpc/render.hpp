#pragma once
// Render settings, queued render jobs and job status, with Resolve's own
// PascalCase keys (towards Resolve and the interface alike).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "resolve_client/rpc/json.hpp"

namespace resolve_client::rpc::api {

struct RenderSettings {
  std::optional<bool> select_all_frames;
  std::optional<int64_t> mark_in;
  std::optional<int64_t> mark_out;
  std::optional<std::string> target_dir;
  std::optional<std::string> custom_name;
  std::optional<std::string> format;
  std::optional<std::string> video_codec;
  std::optional<int32_t> video_width;
  std::optional<int32_t> video_height;
  std::optional<double> framerate;
  std::optional<int64_t> video_bitrate;
  std::optional<int32_t> video_quality;
  std::optional<std::string> encoding_profile;
  std::optional<bool> multi_pass_encode;
  std::optional<bool> network_optimization;
  std::optional<std::string> audio_codec;
  std::optional<int64_t> audio_bitrate;
  std::optional<int32_t> audio_sample_rate;
  std::optional<int32_t> audio_bit_depth;
  std::optional<bool> is_export_video;
  std::optional<bool> is_export_audio;
  std::optional<bool> export_alpha;
  std::optional<std::string> color_space_tag;
  std::optional<std::string> gamma_tag;
  std::optional<std::string> render_mode;
  std::optional<Json> post_processing_workflow;
  bool operator==(const RenderSettings&) const = default;
};

struct ResolveRenderJob {
  std::string job_id;
  std::string render_job_name;
  std::string timeline_name;
  std::string preset_name;
  std::string target_dir;
  std::string output_filename;
  std::string video_format;
  std::string video_codec;
  int32_t format_width = 0;
  int32_t format_height = 0;
  std::string frame_rate;
  double pixel_aspect_ratio = 0;
  std::string encoding_profile;
  bool multi_pass_encode = false;
  bool network_optimization = false;
  bool export_alpha = false;
  std::string audio_codec;
  int32_t audio_bit_depth = 0;
  int32_t audio_sample_rate = 0;
  int64_t mark_in = 0;
  int64_t mark_out = 0;
  int32_t clip_start_frame = 0;
  std::string timeline_start_timecode;
  bool is_export_video = false;
  bool is_export_audio = false;
  std::string render_mode;
  bool operator==(const ResolveRenderJob&) const = default;
};

struct RenderJobStatus {
  double completion_percentage = 0;
  std::string job_status;
  std::optional<uint64_t> estimated_time_remaining_in_ms;
  std::optional<uint64_t> time_taken_to_render_in_ms;
  std::optional<std::string> error;
  bool operator==(const RenderJobStatus&) const = default;
};

Json to_json(const RenderSettings&);
Json to_json(const ResolveRenderJob&);
Json to_json(const RenderJobStatus&);
std::expected<RenderSettings, std::string> render_settings_from_json(const Json&);
std::expected<ResolveRenderJob, std::string> render_job_from_json(const Json&);
std::expected<RenderJobStatus, std::string> render_job_status_from_json(const Json&);

// What SetRenderSettings receives: the settings with every null removed.
Json render_settings_payload(const RenderSettings&);

}  // namespace resolve_client::rpc::api
