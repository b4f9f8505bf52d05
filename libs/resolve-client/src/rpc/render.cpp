#include "resolve_client/rpc/render.hpp"

#include <functional>
#include <limits>
#include <vector>

#include "resolve_client/rpc/client.hpp"

namespace resolve_client::rpc::api {
namespace {

std::string kind_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid(const Json& v, const char* expected) {
  return "invalid type: " + kind_text(v) + ", expected " + expected;
}

using Res = std::expected<void, std::string>;

Res read(const Json& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(invalid(v, "a string"));
  out = v.get<std::string>();
  return {};
}
Res read(const Json& v, bool& out) {
  if (!v.is_boolean()) return std::unexpected(invalid(v, "a boolean"));
  out = v.get<bool>();
  return {};
}
Res read(const Json& v, double& out) {
  if (!v.is_number()) return std::unexpected(invalid(v, "f64"));
  out = v.get<double>();
  return {};
}
template <typename I>
Res read_int(const Json& v, I& out, const char* name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
      return std::unexpected("invalid value: integer `" + v.dump() + "`, expected " + name);
    out = static_cast<I>(u);
    return {};
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      if (i < 0) return std::unexpected("invalid value: integer `" + v.dump() + "`, expected " + name);
    } else {
      if (i < std::numeric_limits<I>::min() || i > std::numeric_limits<I>::max())
        return std::unexpected("invalid value: integer `" + v.dump() + "`, expected " + name);
    }
    out = static_cast<I>(i);
    return {};
  }
  return std::unexpected(invalid(v, name));
}
Res read(const Json& v, int32_t& out) { return read_int(v, out, "i32"); }
Res read(const Json& v, int64_t& out) { return read_int(v, out, "i64"); }
Res read(const Json& v, uint64_t& out) { return read_int(v, out, "u64"); }
Res read(const Json& v, Json& out) {
  out = v;
  return {};
}
template <typename T>
Res read(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T t{};
  auto r = read(v, t);
  if (!r) return r;
  out = std::move(t);
  return {};
}

template <typename T>
Json write(const T& v) {
  return Json(v);
}
template <typename T>
Json write(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// One field of a record: its key, whether it must be present, and how to
// read and write it.
template <typename R>
struct Field {
  const char* key;
  bool required;
  std::function<Res(const Json&, R&)> read;
  std::function<Json(const R&)> write;
};

#define FIELD(R, key, member, required)                                              \
  Field<R> {                                                                          \
    key, required, [](const Json& v, R& r) { return read(v, r.member); },            \
        [](const R& r) { return write(r.member); }                                    \
  }

template <typename R>
std::expected<R, std::string> read_record(const Json& v, const std::vector<Field<R>>& fields, const char* name) {
  R r{};
  if (v.is_array()) {
    if (v.size() > fields.size())
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct " + name);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= v.size()) {
        if (fields[i].required) return std::unexpected(std::string("missing field `") + fields[i].key + "`");
        continue;
      }
      if (auto res = fields[i].read(v[i], r); !res) return std::unexpected(res.error());
    }
    return r;
  }
  if (!v.is_object()) return std::unexpected(invalid(v, (std::string("struct ") + name).c_str()));
  for (const auto& f : fields) {
    auto it = v.find(f.key);
    if (it == v.end()) {
      if (f.required) return std::unexpected(std::string("missing field `") + f.key + "`");
      continue;
    }
    if (auto res = f.read(*it, r); !res) return std::unexpected(res.error());
  }
  return r;
}

template <typename R>
Json write_record(const R& r, const std::vector<Field<R>>& fields) {
  Json out = Json::object();
  for (const auto& f : fields) out[f.key] = f.write(r);
  return out;
}

const std::vector<Field<RenderSettings>>& settings_fields() {
  using R = RenderSettings;
  static const std::vector<Field<R>> f = {
      FIELD(R, "SelectAllFrames", select_all_frames, false),
      FIELD(R, "MarkIn", mark_in, false),
      FIELD(R, "MarkOut", mark_out, false),
      FIELD(R, "TargetDir", target_dir, false),
      FIELD(R, "CustomName", custom_name, false),
      FIELD(R, "Format", format, false),
      FIELD(R, "VideoCodec", video_codec, false),
      FIELD(R, "VideoWidth", video_width, false),
      FIELD(R, "VideoHeight", video_height, false),
      FIELD(R, "Framerate", framerate, false),
      FIELD(R, "VideoBitrate", video_bitrate, false),
      FIELD(R, "VideoQuality", video_quality, false),
      FIELD(R, "EncodingProfile", encoding_profile, false),
      FIELD(R, "MultiPassEncode", multi_pass_encode, false),
      FIELD(R, "NetworkOptimization", network_optimization, false),
      FIELD(R, "AudioCodec", audio_codec, false),
      FIELD(R, "AudioBitrate", audio_bitrate, false),
      FIELD(R, "AudioSampleRate", audio_sample_rate, false),
      FIELD(R, "AudioBitDepth", audio_bit_depth, false),
      FIELD(R, "IsExportVideo", is_export_video, false),
      FIELD(R, "IsExportAudio", is_export_audio, false),
      FIELD(R, "ExportAlpha", export_alpha, false),
      FIELD(R, "ColorSpaceTag", color_space_tag, false),
      FIELD(R, "GammaTag", gamma_tag, false),
      FIELD(R, "RenderMode", render_mode, false),
      FIELD(R, "PostProcessingWorkflow", post_processing_workflow, false),
  };
  return f;
}

const std::vector<Field<ResolveRenderJob>>& job_fields() {
  using R = ResolveRenderJob;
  static const std::vector<Field<R>> f = {
      FIELD(R, "JobId", job_id, true),
      FIELD(R, "RenderJobName", render_job_name, false),
      FIELD(R, "TimelineName", timeline_name, false),
      FIELD(R, "PresetName", preset_name, false),
      FIELD(R, "TargetDir", target_dir, false),
      FIELD(R, "OutputFilename", output_filename, false),
      FIELD(R, "VideoFormat", video_format, false),
      FIELD(R, "VideoCodec", video_codec, false),
      FIELD(R, "FormatWidth", format_width, false),
      FIELD(R, "FormatHeight", format_height, false),
      FIELD(R, "FrameRate", frame_rate, false),
      FIELD(R, "PixelAspectRatio", pixel_aspect_ratio, false),
      FIELD(R, "EncodingProfile", encoding_profile, false),
      FIELD(R, "MultiPassEncode", multi_pass_encode, false),
      FIELD(R, "NetworkOptimization", network_optimization, false),
      FIELD(R, "ExportAlpha", export_alpha, false),
      FIELD(R, "AudioCodec", audio_codec, false),
      FIELD(R, "AudioBitDepth", audio_bit_depth, false),
      FIELD(R, "AudioSampleRate", audio_sample_rate, false),
      FIELD(R, "MarkIn", mark_in, false),
      FIELD(R, "MarkOut", mark_out, false),
      FIELD(R, "ClipStartFrame", clip_start_frame, false),
      FIELD(R, "TimelineStartTimecode", timeline_start_timecode, false),
      FIELD(R, "IsExportVideo", is_export_video, false),
      FIELD(R, "IsExportAudio", is_export_audio, false),
      FIELD(R, "RenderMode", render_mode, false),
  };
  return f;
}

const std::vector<Field<RenderJobStatus>>& status_fields() {
  using R = RenderJobStatus;
  static const std::vector<Field<R>> f = {
      FIELD(R, "CompletionPercentage", completion_percentage, false),
      FIELD(R, "JobStatus", job_status, false),
      FIELD(R, "EstimatedTimeRemainingInMs", estimated_time_remaining_in_ms, false),
      FIELD(R, "TimeTakenToRenderInMs", time_taken_to_render_in_ms, false),
      FIELD(R, "Error", error, false),
  };
  return f;
}

}  // namespace

Json to_json(const RenderSettings& r) {
  auto j = write_record(r, settings_fields());
  // Frame rates are floats on the wire even when whole.
  if (r.framerate) j["Framerate"] = Json(static_cast<double>(*r.framerate));
  return j;
}
Json to_json(const ResolveRenderJob& r) { return write_record(r, job_fields()); }
Json to_json(const RenderJobStatus& r) { return write_record(r, status_fields()); }

std::expected<RenderSettings, std::string> render_settings_from_json(const Json& v) {
  return read_record(v, settings_fields(), "RenderSettings");
}
std::expected<ResolveRenderJob, std::string> render_job_from_json(const Json& v) {
  return read_record(v, job_fields(), "ResolveRenderJob");
}
std::expected<RenderJobStatus, std::string> render_job_status_from_json(const Json& v) {
  return read_record(v, status_fields(), "RenderJobStatus");
}

Json render_settings_payload(const RenderSettings& s) { return strip_null_fields(to_json(s)); }

}  // namespace resolve_client::rpc::api
