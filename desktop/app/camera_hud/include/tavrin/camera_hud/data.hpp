// The camera HUD's records: the element keys the interface and the back end share, the view choice,
// the probe and result records, the progress event, and the per-frame data the generators read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "common/record.hpp"
#include "media_metadata/present/model.hpp"

namespace tavrin_app_lib::resolve::camera_hud::data {

// 22 fields, 3 header texts and the timecode, in this order (the index is the numbering).
enum class HudElementKey : std::uint8_t {
  Shutter, Aperture, Iso, ExposureIndex, WhiteBalance, ExposureMode, MasterGain, ShutterAngle, ExposureCompensation,
  NdFilter, FocalLength, FocalLength35mm, FocusPosition, FocusMode, ZoomPosition, AutoWbMode, ImageStabilizer,
  LightingPreset, RecordingTime, FocusArea, WbPreset, Gamma, Model, Format, ColorSpace, Timecode,
};
inline constexpr std::size_t kFieldCount = 22;
inline constexpr std::size_t kElementCount = 26;

// The 22 keyframed fields, numbered as their element keys.
enum class HudFieldKey : std::uint8_t {
  Shutter, Aperture, Iso, ExposureIndex, WhiteBalance, ExposureMode, MasterGain, ShutterAngle, ExposureCompensation,
  NdFilter, FocalLength, FocalLength35mm, FocusPosition, FocusMode, ZoomPosition, AutoWbMode, ImageStabilizer,
  LightingPreset, RecordingTime, FocusArea, WbPreset, Gamma,
};
inline HudElementKey element_of(HudFieldKey k) { return static_cast<HudElementKey>(k); }
inline std::size_t index_of(HudElementKey k) { return static_cast<std::size_t>(k); }
inline std::size_t index_of(HudFieldKey k) { return static_cast<std::size_t>(k); }

enum class HudPreset : std::uint8_t { IconOsd };

struct HudViewPreset {
  HudPreset preset = HudPreset::IconOsd;
};
struct HudViewText {
  bool unused = false;
};
struct HudView : std::variant<HudViewPreset, HudViewText> {
  using variant::variant;
};

// enabledKeys: the elements that read as keys, in order; anything else is dropped.
struct LenientHudKeys {
  std::vector<HudElementKey> keys;
};

struct HudElementInfo {
  HudElementKey key = HudElementKey::Shutter;
  std::optional<std::string> sample_value;
};

struct CameraHudProbe {
  bool supported = false;
  std::string clip_name;
  std::vector<HudElementInfo> elements;
  std::vector<HudPreset> presets;
};

// One field's value on one frame: as shown, and as the presentation typed it.
struct FrameField {
  std::string text;
  media_metadata::present::model::FieldValue value;
};
using FrameMap = std::map<HudFieldKey, FrameField>;

struct HudKeyframe {
  std::string text;
  std::optional<media_metadata::present::model::FieldValue> value;
  std::uint32_t frame = 0;
};

struct HudField {
  std::vector<HudKeyframe> keyframes;
  HudFieldKey key = HudFieldKey::Shutter;
};

// Header texts: 0 Model, 1 Format, 2 ColorSpace.
struct HudStaticText {
  std::string text;
  std::uint8_t kind = 0;
};

// The recording time as a running clock (Unix seconds at the first frame read, frames per second), or keyframes.
struct RecordingClock {
  double base = 0;
  double frames_per_second = 0;
};
struct RecordingTimeSource : std::variant<RecordingClock, std::vector<HudKeyframe>> {
  using variant::variant;
};

struct CameraHudData {
  std::vector<HudField> fields;
  std::vector<HudStaticText> static_texts;
  std::vector<HudKeyframe> gamma_keyframes;
  std::optional<std::string> record_mode, bitrate, capture_fps, format_and_frame_rate, profile, focus_area;
  bool proxy_on = false;
  std::optional<RecordingTimeSource> recording_time;
  std::int64_t timecode_start_frame = 0;
  std::uint32_t fps = 25;
  bool supported = false;
  bool show_timecode = false;
};

// Keeps the fields and header texts whose element is enabled, sets the timecode flag, and drops the
// recording time when it is not enabled.
void filter_by_enabled(CameraHudData& data, const std::set<HudElementKey>& enabled);

// The Fusion node of a field ("TvHud_Shutter" ...), of a header kind ("TvHud_Model" ...), and the label
// a field's group input shows.
const char* hud_node_name(HudFieldKey key);
const char* header_node_name(std::uint8_t kind);
const char* field_label(HudFieldKey key);

// The family and sampling labels of a Sony codec description ("AVC_3840_2160_HP@L51" ...).
struct SonyCodecLabel {
  std::string family;
  std::optional<std::string> sampling;
};
std::optional<SonyCodecLabel> sony_codec_label(const std::optional<std::string>& codec);

// A clip's fixed exposure values, entered where a frame has no value of its own.
struct FixedExposure {
  std::optional<std::uint32_t> iso, white_balance_kelvin;
  std::optional<double> nd;
};
void fill_fixed_exposure_values(FrameMap& frame, const FixedExposure& fixed);

// The part at `index` read as a signed 64-bit decimal with an optional sign.
std::optional<std::int64_t> parse_int_part(const std::vector<std::string>& parts, std::size_t index);

// ---- JSON forms and typed descriptions

constexpr const char* kDataModule = "tavrin_app_lib::resolve::camera_hud::data";
TAVRIN_ENUM(HudElementKey, kDataModule, " 统一元素键：22 字段 + 3 头部 + 1 时间码。前后端契约共用（probe/apply）。",
            TAVRIN_VARIANT(Shutter, "shutter"), TAVRIN_VARIANT(Aperture, "aperture"), TAVRIN_VARIANT(Iso, "iso"),
            TAVRIN_VARIANT(ExposureIndex, "exposureIndex"), TAVRIN_VARIANT(WhiteBalance, "whiteBalance"),
            TAVRIN_VARIANT(ExposureMode, "exposureMode"), TAVRIN_VARIANT(MasterGain, "masterGain"),
            TAVRIN_VARIANT(ShutterAngle, "shutterAngle"), TAVRIN_VARIANT(ExposureCompensation, "exposureCompensation"),
            TAVRIN_VARIANT(NdFilter, "ndFilter"), TAVRIN_VARIANT(FocalLength, "focalLength"),
            TAVRIN_VARIANT(FocalLength35mm, "focalLength35mm"), TAVRIN_VARIANT(FocusPosition, "focusPosition"),
            TAVRIN_VARIANT(FocusMode, "focusMode"), TAVRIN_VARIANT(ZoomPosition, "zoomPosition"),
            TAVRIN_VARIANT(AutoWbMode, "autoWbMode"), TAVRIN_VARIANT(ImageStabilizer, "imageStabilizer"),
            TAVRIN_VARIANT(LightingPreset, "lightingPreset"), TAVRIN_VARIANT(RecordingTime, "recordingTime"),
            TAVRIN_VARIANT(FocusArea, "focusArea"), TAVRIN_VARIANT(WbPreset, "wbPreset"),
            TAVRIN_VARIANT(Gamma, "gamma"), TAVRIN_VARIANT(Model, "model"), TAVRIN_VARIANT(Format, "format"),
            TAVRIN_VARIANT(ColorSpace, "colorSpace"), TAVRIN_VARIANT(Timecode, "timecode"));
TAVRIN_ENUM(HudPreset, kDataModule, " 视图预设（拿现成的设计好视图）：手绘 .setting 模板，per-vendor。1..N。",
            TAVRIN_VARIANT_DOC(IconOsd, "iconOsd", " 图标 OSD：手绘 .setting 模板，curated 元素（ICON_OSD_ELEMENTS）。"));
TAVRIN_RECORD(HudViewPreset, kDataModule, "", TAVRIN_FIELD(preset));
TAVRIN_RECORD(HudViewText, kDataModule, "", TAVRIN_FIELD_EX(unused, "", common::kSkip));
TAVRIN_UNION(HudView, kDataModule, " HUD 视图：预设模板，或按用户勾选生成的两列文字", common::internally_tagged("kind"),
             TAVRIN_ALT(0, Preset, "preset"), TAVRIN_ALT(1, Text, "text"));
TAVRIN_RECORD(HudElementInfo, kDataModule, " 首帧探测到的一个元素", TAVRIN_FIELD(key),
              TAVRIN_FIELD_DOC(sample_value, " 首帧值（按显示格式），无值为 null"));
TAVRIN_RECORD(CameraHudProbe, kDataModule, " 首帧探测结果", TAVRIN_FIELD(supported), TAVRIN_FIELD(clip_name),
              TAVRIN_FIELD_DOC(elements,
                               " 仅当前片段首帧 present 的元素，固定顺序：header → fields → timecode。"),
              TAVRIN_FIELD(presets));

}  // namespace tavrin_app_lib::resolve::camera_hud::data

template <>
struct common::Codec<tavrin_app_lib::resolve::camera_hud::data::LenientHudKeys> {
  using Keys = tavrin_app_lib::resolve::camera_hud::data::LenientHudKeys;
  using Key = tavrin_app_lib::resolve::camera_hud::data::HudElementKey;
  static void write(std::string& out, const Keys& v) { Codec<std::vector<Key>>::write(out, v.keys); }
  static ReadResult read(const json::Value& v, Keys& out);
  static typedesc::TypeRef describe(typedesc::Registry& reg) { return Codec<std::vector<Key>>::describe(reg); }
};

namespace tavrin_app_lib::resolve::camera_hud {

struct CameraHudResult {
  std::string clip_name;
  std::uint64_t keyframe_count = 0;
  std::uint64_t field_count = 0;
  bool applied = false;
};

struct HudProgress {
  std::string phase;
  std::string message;
};

constexpr const char* kHudModule = "tavrin_app_lib::resolve::camera_hud";
TAVRIN_RECORD(CameraHudResult, kHudModule, " 应用 HUD 的结果", TAVRIN_FIELD(clip_name), TAVRIN_FIELD(keyframe_count),
              TAVRIN_FIELD(field_count),
              TAVRIN_FIELD_DOC(applied,
                               " false = 素材不支持（首帧无可读时序元数据），未应用 HUD；前端据此弹 warn 而非 success。"));
TAVRIN_RECORD(HudProgress, kHudModule, " camera-hud-progress 事件", TAVRIN_FIELD(phase), TAVRIN_FIELD(message));

}  // namespace tavrin_app_lib::resolve::camera_hud
