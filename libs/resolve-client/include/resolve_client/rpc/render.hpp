#pragma once
// Render settings, queued render jobs and job status, with Resolve's own
// PascalCase keys (towards Resolve and the interface alike).

#include <common/json.hpp>
#include <common/record_decl.hpp>
#include "common/result.hpp"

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
  std::optional<common::json::Value> post_processing_workflow;
  bool operator==(const RenderSettings&) const = default;
};
TAVRIN_RECORD(RenderSettings, "resolve_client",
              " RenderSettings 渲染设置\n 用于配置渲染输出的详细参数\n 所有字段都是可选的，只设置需要修改的字段",
              TAVRIN_FIELD(select_all_frames, "SelectAllFrames"), TAVRIN_FIELD(mark_in, "MarkIn"),
              TAVRIN_FIELD(mark_out, "MarkOut"), TAVRIN_PATH_FIELD(target_dir, "TargetDir"),
              TAVRIN_FIELD(custom_name, "CustomName"), TAVRIN_FIELD(format, "Format"),
              TAVRIN_FIELD(video_codec, "VideoCodec"), TAVRIN_FIELD(video_width, "VideoWidth"),
              TAVRIN_FIELD(video_height, "VideoHeight"), TAVRIN_FIELD(framerate, "Framerate"),
              TAVRIN_FIELD(video_bitrate, "VideoBitrate"), TAVRIN_FIELD(video_quality, "VideoQuality"),
              TAVRIN_FIELD(encoding_profile, "EncodingProfile"), TAVRIN_FIELD(multi_pass_encode, "MultiPassEncode"),
              TAVRIN_FIELD(network_optimization, "NetworkOptimization"), TAVRIN_FIELD(audio_codec, "AudioCodec"),
              TAVRIN_FIELD(audio_bitrate, "AudioBitrate"), TAVRIN_FIELD(audio_sample_rate, "AudioSampleRate"),
              TAVRIN_FIELD(audio_bit_depth, "AudioBitDepth"), TAVRIN_FIELD(is_export_video, "IsExportVideo"),
              TAVRIN_FIELD(is_export_audio, "IsExportAudio"), TAVRIN_FIELD(export_alpha, "ExportAlpha"),
              TAVRIN_FIELD(color_space_tag, "ColorSpaceTag"), TAVRIN_FIELD(gamma_tag, "GammaTag"),
              TAVRIN_FIELD(render_mode, "RenderMode"),
              TAVRIN_FIELD(post_processing_workflow, "PostProcessingWorkflow"));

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
#define RC_OPT(m, w) TAVRIN_FIELD_EX(m, w, "", ::common::kDefault)
TAVRIN_RECORD(ResolveRenderJob, "resolve_client", " RenderJob 渲染任务信息",
              TAVRIN_FIELD(job_id, "JobId"), RC_OPT(render_job_name, "RenderJobName"),
              RC_OPT(timeline_name, "TimelineName"), RC_OPT(preset_name, "PresetName"),
              RC_OPT(target_dir, "TargetDir"), RC_OPT(output_filename, "OutputFilename"),
              RC_OPT(video_format, "VideoFormat"), RC_OPT(video_codec, "VideoCodec"),
              RC_OPT(format_width, "FormatWidth"), RC_OPT(format_height, "FormatHeight"),
              RC_OPT(frame_rate, "FrameRate"), RC_OPT(pixel_aspect_ratio, "PixelAspectRatio"),
              RC_OPT(encoding_profile, "EncodingProfile"), RC_OPT(multi_pass_encode, "MultiPassEncode"),
              RC_OPT(network_optimization, "NetworkOptimization"), RC_OPT(export_alpha, "ExportAlpha"),
              RC_OPT(audio_codec, "AudioCodec"), RC_OPT(audio_bit_depth, "AudioBitDepth"),
              RC_OPT(audio_sample_rate, "AudioSampleRate"), RC_OPT(mark_in, "MarkIn"), RC_OPT(mark_out, "MarkOut"),
              RC_OPT(clip_start_frame, "ClipStartFrame"), RC_OPT(timeline_start_timecode, "TimelineStartTimecode"),
              RC_OPT(is_export_video, "IsExportVideo"), RC_OPT(is_export_audio, "IsExportAudio"),
              RC_OPT(render_mode, "RenderMode"));

struct RenderJobStatus {
  double completion_percentage = 0;
  std::string job_status;
  std::optional<uint64_t> estimated_time_remaining_in_ms;
  std::optional<uint64_t> time_taken_to_render_in_ms;
  std::optional<std::string> error;
  bool operator==(const RenderJobStatus&) const = default;
};
TAVRIN_RECORD(RenderJobStatus, "resolve_client",
              " RenderJobStatus 渲染任务状态\n 注意：不包含 JobId 字段，因为调用者已经知道是哪个 job\n"
              " 注意：字段在不同状态下可能不完整",
              RC_OPT(completion_percentage, "CompletionPercentage"), RC_OPT(job_status, "JobStatus"),
              TAVRIN_FIELD(estimated_time_remaining_in_ms, "EstimatedTimeRemainingInMs"),
              TAVRIN_FIELD(time_taken_to_render_in_ms, "TimeTakenToRenderInMs"), TAVRIN_FIELD(error, "Error"));
#undef RC_OPT

Json to_json(const RenderSettings&);
Json to_json(const ResolveRenderJob&);
Json to_json(const RenderJobStatus&);
common::Expected<RenderSettings, std::string> render_settings_from_json(const Json&);
common::Expected<ResolveRenderJob, std::string> render_job_from_json(const Json&);
common::Expected<RenderJobStatus, std::string> render_job_status_from_json(const Json&);

// What SetRenderSettings receives: the settings with every null removed.
Json render_settings_payload(const RenderSettings&);

}  // namespace resolve_client::rpc::api
