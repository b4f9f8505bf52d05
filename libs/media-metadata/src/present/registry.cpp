/*
 * Holds the fixed tables behind the presentation layer: label, kind and unit for each field key,
 * and the mapping between camera wording and enum ids. Text from a file passes through one of the
 * _id functions, which reduces different spellings to one id. enum_label or enum_label_en later
 * turns that id into a label. The ids are thus the link between the tables, and changing one means
 * changing it in the lookup and label tables alike.
 */
#include <array>
#include <cstring>

#include "media_metadata/present/present.hpp"

namespace media_metadata::present::registry {

using model::FieldKind;
using model::Unit;

namespace {
// Indexed by the numeric value of FieldKey, so rows must stand in the order of that enum; the
// trailing names are there to check this by eye. A row inserted or removed out of step gives all
// later keys the wrong label. The compiler rejects too many rows, but rows missing at the end are
// silently filled with defaults.
const FieldMeta kRegistry[model::kFieldKeyCount] = {
    {"ISO", FieldKind::Number, std::nullopt},  // iso
    {"ISO(长整型)", FieldKind::Number, std::nullopt},  // isoLong
    {"EI", FieldKind::Number, std::nullopt},  // exposureIndex
    {"EI(长整型)", FieldKind::Number, std::nullopt},  // exposureIndexLong
    {"基础 ISO", FieldKind::Number, std::nullopt},  // baseIso
    {"快门", FieldKind::Number, std::nullopt},  // shutterSpeed
    {"快门时间", FieldKind::Number, std::nullopt},  // shutterTime
    {"快门角度", FieldKind::Number, Unit::Degree},  // shutterAngle
    {"快门(副镜头)", FieldKind::Number, std::nullopt},  // shutterSpeedSecondary
    {"光圈", FieldKind::Number, std::nullopt},  // apertureF
    {"T-Stop", FieldKind::Number, std::nullopt},  // apertureT
    {"ND 滤镜", FieldKind::Number, std::nullopt},  // ndFilter
    {"曝光补偿", FieldKind::Number, Unit::Ev},  // exposureCompensation
    {"增益", FieldKind::Number, Unit::Decibel},  // masterGain
    {"曝光模式", FieldKind::Enum, std::nullopt},  // exposureMode
    {"焦距", FieldKind::Number, Unit::Millimeter},  // focalLength
    {"等效35mm焦距", FieldKind::Number, Unit::Millimeter},  // focalLength35mm
    {"对焦距离", FieldKind::Number, Unit::Millimeter},  // focusDistance
    {"对焦模式", FieldKind::Enum, std::nullopt},  // focusMode
    {"对焦区域", FieldKind::Enum, std::nullopt},  // focusArea
    {"变焦位置", FieldKind::Text, std::nullopt},  // zoomPosition
    {"防抖", FieldKind::Enum, std::nullopt},  // imageStabilizer
    {"变形镜", FieldKind::Bool, std::nullopt},  // anamorphic
    {"白平衡", FieldKind::Number, std::nullopt},  // whiteBalance
    {"白平衡 Tint", FieldKind::Number, std::nullopt},  // whiteBalanceTint
    {"自动白平衡模式", FieldKind::Enum, std::nullopt},  // autoWbMode
    {"白平衡预设", FieldKind::Enum, std::nullopt},  // wbPreset
    {"光源预设", FieldKind::Enum, std::nullopt},  // lightingPreset
    {"Gamma", FieldKind::Enum, std::nullopt},  // colorGamma
    {"色域", FieldKind::Enum, std::nullopt},  // colorGamut
    {"色彩空间", FieldKind::Text, std::nullopt},  // colorSpace
    {"时间码", FieldKind::Timecode, std::nullopt},  // timecode
    {"拍摄时间", FieldKind::DateTime, std::nullopt},  // recordingTime
    {"时长", FieldKind::Text, std::nullopt},  // duration
    {"User Bit", FieldKind::Text, std::nullopt},  // userBit
    {"俯仰", FieldKind::Number, Unit::Degree},  // tilt
    {"横滚", FieldKind::Number, Unit::Degree},  // roll
    {"厂商", FieldKind::Text, std::nullopt},  // manufacturer
    {"型号", FieldKind::Text, std::nullopt},  // model
    {"格式", FieldKind::Text, std::nullopt},  // format
    {"分辨率", FieldKind::Text, std::nullopt},  // resolution
    {"捕获帧率", FieldKind::Number, Unit::Fps},  // captureFps
    {"录制模式", FieldKind::Text, std::nullopt},  // recordingMode
    {"镜头", FieldKind::Text, std::nullopt},  // lensModel
    {"代理", FieldKind::Bool, std::nullopt},  // isProxy
    {"场景", FieldKind::Text, std::nullopt},  // scene
    {"镜次", FieldKind::Text, std::nullopt},  // take
    {"卷号", FieldKind::Text, std::nullopt},  // reel
    {"机位", FieldKind::Text, std::nullopt},  // cameraNumber
    {"片段号", FieldKind::Text, std::nullopt},  // clipNumber
    {"好镜次", FieldKind::Bool, std::nullopt},  // goodTake
};
}  // namespace

FieldMeta field_meta(model::FieldKey key) {
  auto i = static_cast<std::size_t>(key);
  // A key outside the table gets an empty label and plain text kind, so the array is not read past
  // its end.
  return i < model::kFieldKeyCount ? kRegistry[i] : FieldMeta{"", FieldKind::Text, std::nullopt};
}

}  // namespace media_metadata::present::registry

namespace media_metadata::present::color {

namespace {
using Pair = std::pair<const char*, const char*>;
// Compares the whole text, case included, and returns the first match. Text not listed gives
// nullopt, which leaves it to the caller to decide what to do with unknown wording. The array size
// is deduced, so rows can be added without keeping a count.
template <std::size_t N>
std::optional<model::EnumId> lookup(const Pair (&table)[N], std::string_view t) {
  for (const auto& [in, id] : table)
    if (t == in) return model::EnumId{id};
  return std::nullopt;
}

// In these tables the left side is the wording found in metadata and the right side is the id. The
// left side must match character for character.
const Pair kFocusArea[] = {{"MF", "mf"}, {"AF Spot", "afSpot"}, {"AF Whole", "afWhole"}, {"AF Multi", "afMulti"},
                           {"AF Center", "afCenter"}};
const Pair kStabilizer[] = {{"disabled", "disabled"}, {"enabled", "enabled"}};
const Pair kAutoWb[] = {{"Auto", "auto"}, {"Hold", "hold"}, {"One Push", "onePush"}, {"Preset", "preset"}};
// The one-letter camera modes are stored by meaning: "A Mode" becomes aperturePriority and "S
// Mode" becomes shutterPriority.
const Pair kExposureMode[] = {{"Auto", "auto"}, {"GAIN", "gain"}, {"Manual", "manual"}, {"A Mode", "aperturePriority"},
                              {"S Mode", "shutterPriority"}};
const Pair kLighting[] = {{"Other", "other"}, {"Cloudy", "cloudy"}, {"Custom", "custom"}, {"SunLight", "sunLight"},
                          {"Fluorescent", "fluorescent"}, {"Incandescent", "incandescent"}};
// Several spellings may share an id: "LogC3" and "ARRI LogC3" both give logc3. Since matching is
// case-sensitive, "F-Log" and "F-log" each need a row.
const Pair kGamma[] = {
    {"PQ", "pq"}, {"HLG", "hlg"}, {"ITU-R BT.2100 Hybrid Log-Gamma", "hlg"},
    {"ITU-R Rec. BT.2100 Hybrid Log-Gamma", "hlg"}, {"Cine1", "cine1"}, {"Cine2", "cine2"}, {"Cine3", "cine3"},
    {"Cine4", "cine4"}, {"Still", "still"}, {"S-Log", "slog"}, {"S-Log2", "slog2"}, {"S-Log3", "slog3"},
    {"S-Log3.Cine", "slog3Cine"}, {"S-Cinetone", "sCinetone"}, {"V-Log", "vlog"}, {"V-709", "v709"},
    {"F-Log", "flog"}, {"F-log", "flog"}, {"F-Log2", "flog2"}, {"F-log2", "flog2"}, {"D-Log", "dlog"},
    {"D-Log2", "dlog2"}, {"D-Log M", "dlogM"}, {"D-Cinelike", "dCinelike"}, {"LogC3", "logc3"},
    {"ARRI LogC3", "logc3"}, {"LogC4", "logc4"}, {"ARRI LogC4", "logc4"}, {"Canon Log", "canonLog"},
    {"Canon Log 2", "canonLog2"}, {"Canon Log 3", "canonLog3"}, {"BT.709", "rec709"}, {"ITU-R BT.709", "rec709"},
    {"ITU-R BT.2020", "rec2020"}, {"ITU-R Rec. BT.2020", "rec2020"}, {"SMPTE ST 240", "st240"},
    {"Scene Linear", "sceneLinear"}, {"Camera Log S3", "cameraLogS3"}, {"IEC 61966-2-4 xvYCC", "xvycc"}};
// Some ids, such as rec709 and rec2020, also occur in the gamma table. That works because both
// uses share one label.
const Pair kGamut[] = {
    {"AWG3", "arriWideGamut3"}, {"ARRI Wide Gamut 3", "arriWideGamut3"}, {"AWG4", "arriWideGamut4"},
    {"ARRI Wide Gamut 4", "arriWideGamut4"}, {"BT.709", "rec709"}, {"ITU-R BT.709", "rec709"},
    {"BT.2020", "rec2020"}, {"ITU-R BT.2020", "rec2020"}, {"SGamut", "sGamut"}, {"S-Gamut", "sGamut"},
    {"SGamut3", "sGamut3"}, {"S-Gamut3", "sGamut3"}, {"SGamut3.Cine", "sGamut3Cine"},
    {"S-Gamut3.Cine", "sGamut3Cine"}, {"DCI-P3", "dciP3"}, {"DCI-P3+", "dciP3Plus"}, {"V-Gamut", "vGamut"},
    {"IMF P3D65", "p3d65"}, {"Cinema Gamut", "cinemaGamut"}, {"Camera Gamut S3", "cameraGamutS3"},
    {"Camera Gamut SC", "cameraGamutSc"}, {"Default", "default"}};

// One label table serves all the lookups, so an id must mean the same wherever it is used: "auto"
// comes from both white balance and exposure mode. Every id the lookup tables can return has a row
// here; an id added there without one would be shown through fallback_label.
const Pair kLabels[] = {
    {"pq", "PQ"}, {"hlg", "HLG"}, {"xvycc", "xvYCC"}, {"st240", "SMPTE ST 240"}, {"sceneLinear", "Scene Linear"},
    {"rec709", "Rec.709"}, {"rec2020", "Rec.2020"}, {"cine1", "Cine1"}, {"cine2", "Cine2"}, {"cine3", "Cine3"},
    {"cine4", "Cine4"}, {"still", "Still"}, {"sCinetone", "S-Cinetone"}, {"slog", "S-Log"}, {"slog2", "S-Log2"},
    {"slog3", "S-Log3"}, {"slog3Cine", "S-Log3.Cine"}, {"cameraLogS3", "Camera Log S3"}, {"vlog", "V-Log"},
    {"v709", "V-709"}, {"flog", "F-Log"}, {"flog2", "F-Log2"}, {"dlog", "D-Log"}, {"dlog2", "D-Log2"},
    {"dlogM", "D-Log M"}, {"dCinelike", "D-Cinelike"}, {"logc3", "ARRI LogC3"}, {"logc4", "ARRI LogC4"},
    {"canonLog", "Canon Log"}, {"canonLog2", "Canon Log 2"}, {"canonLog3", "Canon Log 3"},
    {"arriWideGamut3", "ARRI Wide Gamut 3"}, {"arriWideGamut4", "ARRI Wide Gamut 4"}, {"sGamut", "S-Gamut"},
    {"sGamut3", "S-Gamut3"}, {"sGamut3Cine", "S-Gamut3.Cine"}, {"vGamut", "V-Gamut"}, {"dciP3", "DCI-P3"},
    {"dciP3Plus", "DCI-P3+"}, {"p3d65", "IMF P3D65"}, {"cinemaGamut", "Cinema Gamut"},
    {"cameraGamutS3", "Camera Gamut S3"}, {"cameraGamutSc", "Camera Gamut SC"}, {"default", "Default"},
    {"auto", "自动"}, {"manual", "手动"}, {"gain", "GAIN"}, {"aperturePriority", "光圈优先"},
    {"shutterPriority", "快门优先"}, {"mf", "手动对焦(MF)"}, {"afSpot", "AF 点"}, {"afWhole", "AF 全域"},
    {"afMulti", "AF 多点"}, {"afCenter", "AF 中央"}, {"hold", "保持"}, {"onePush", "One Push"}, {"preset", "预设"},
    {"sunLight", "日光"}, {"cloudy", "阴天"}, {"fluorescent", "荧光灯"}, {"incandescent", "白炽灯"},
    {"custom", "自定义"}, {"other", "其他"}, {"enabled", "开"}, {"disabled", "关"}, {"focusInfinity", "∞"},
    {"irisNearClose", "接近闭合"}};
// Only ids whose English text differs from kLabels are listed; the others, such as "gain" or
// "slog3", reach kLabels through enum_label_en. A new Chinese label in kLabels therefore needs a
// row here too, or it will appear in English output.
const Pair kLabelsEn[] = {
    {"mf", "MF"}, {"auto", "Auto"}, {"manual", "Manual"}, {"hold", "Hold"}, {"preset", "Preset"},
    {"onePush", "One Push"}, {"afSpot", "AF Spot"}, {"afWhole", "AF Wide"}, {"afMulti", "AF Multi"},
    {"afCenter", "AF Center"}, {"sunLight", "Daylight"}, {"cloudy", "Cloudy"}, {"fluorescent", "Fluorescent"},
    {"incandescent", "Incandescent"}, {"custom", "Custom"}, {"other", "Other"}, {"enabled", "On"},
    {"disabled", "Off"}, {"irisNearClose", "Near Close"}, {"shutterPriority", "Shutter Priority"},
    {"aperturePriority", "Aperture Priority"}};

// Builds a readable label from the id itself: each part between dots is humanised and the parts
// are joined with spaces, so "lens.focusMode" becomes "Lens Focus Mode". An empty id gives an
// empty label.
std::string fallback_label(std::string_view id) {
  std::string out;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the final part is written too. The end
  // test comes first in the condition, which keeps id[i] from being read there.
  for (std::size_t i = 0; i <= id.size(); ++i) {
    if (i == id.size() || id[i] == '.') {
      // start is still 0 during the first part, so no space is put in front of it.
      if (start) out.push_back(' ');
      out += format::humanize_camel_case(id.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}
}  // namespace

std::optional<model::EnumId> focus_area_id(std::string_view t) { return lookup(kFocusArea, t); }
std::optional<model::EnumId> stabilizer_id(std::string_view t) { return lookup(kStabilizer, t); }
std::optional<model::EnumId> auto_wb_mode_id(std::string_view t) { return lookup(kAutoWb, t); }
std::optional<model::EnumId> exposure_mode_id(std::string_view t) { return lookup(kExposureMode, t); }
std::optional<model::EnumId> lighting_preset_id(std::string_view t) { return lookup(kLighting, t); }
std::optional<model::EnumId> gamma_id(std::string_view t) { return lookup(kGamma, t); }
std::optional<model::EnumId> gamut_id(std::string_view t) { return lookup(kGamut, t); }

// Always yields some text for a non-empty id without dots: the listed label if there is one, else
// the humanised id.
std::string enum_label(const model::EnumId& id) {
  for (const auto& [k, label] : kLabels)
    if (id.id == k) return label;
  return fallback_label(id.id);
}

// Tries the English table, then the shared labels, then the humanised id. "mf" gives "MF" from the
// first, "slog3" gives "S-Log3" from the second.
std::string enum_label_en(const model::EnumId& id) {
  for (const auto& [k, label] : kLabelsEn)
    if (id.id == k) return label;
  return enum_label(id);
}

}  // namespace media_metadata::present::color
