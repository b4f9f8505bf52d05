/*
 * Supplies the data side of the camera HUD: it maps field keys to node names and labels, narrows a
 * HUD to the enabled elements, names Sony codecs, fills gaps in a frame's values and parses small
 * inputs. Field lookups go through `index_of`, so the tables here share one order with the key
 * enumeration. The functions keep no state between calls; those that change data do so in the
 * object the caller passes in. Input that cannot be read gives an empty optional or is skipped,
 * except that a key list which is not an array is an error.
 */
#include "tavrin/camera_hud/data.hpp"

#include <charconv>

#include "media_metadata/present/present.hpp"

namespace tavrin_app_lib::resolve::camera_hud::data {

namespace {
// Indexed by `index_of(key)`, so entries here and in `kFieldLabels` must stay in enumeration
// order. A surplus entry fails to compile, but a missing one leaves a null pointer at the end.
constexpr const char* kFieldNodes[kFieldCount] = {
    "TvHud_Shutter", "TvHud_Aperture", "TvHud_ISO",      "TvHud_EI",       "TvHud_WB",        "TvHud_ExpMode",
    "TvHud_Gain",    "TvHud_ShutAngle", "TvHud_ExpComp", "TvHud_ND",       "TvHud_Focal",     "TvHud_Focal35",
    "TvHud_FocusPos", "TvHud_FocusMode", "TvHud_Zoom",   "TvHud_AutoWB",   "TvHud_Stab",      "TvHud_Light",
    "TvHud_RecTime", "TvHud_FocusArea", "TvHud_WbPreset", "TvHud_Gamma"};
constexpr const char* kFieldLabels[kFieldCount] = {
    "Shutter",    "Aperture",  "ISO",          "曝光指数",   "White Balance", "Exposure Mode", "Gain",
    "Shutter Angle", "Exp Comp", "ND Filter",  "Focal Length", "Focal 35mm", "Focus Dist",   "Focus Mode",
    "Zoom",       "Auto WB",   "Stabilizer",   "Lighting",   "Rec Time",      "Focus Area",    "WB Preset",
    "Gamma"};
constexpr const char* kHeaderNodes[3] = {"TvHud_Model", "TvHud_Format", "TvHud_ColorSpace"};
}  // namespace

const char* hud_node_name(HudFieldKey key) { return kFieldNodes[index_of(key)]; }
// Kinds from 3 up give an empty string instead of reading past the table; the two field lookups
// beside it have no such check and rely on a valid key.
const char* header_node_name(std::uint8_t kind) { return kind < 3 ? kHeaderNodes[kind] : ""; }
const char* field_label(HudFieldKey key) { return kFieldLabels[index_of(key)]; }

// Works in place and only takes away, apart from `show_timecode`, which is set outright either
// way. The recording time is held outside `fields`, so it needs its own reset.
void filter_by_enabled(CameraHudData& data, const std::set<HudElementKey>& enabled) {
  std::erase_if(data.fields, [&](const HudField& f) { return !enabled.contains(element_of(f.key)); });
  std::erase_if(data.static_texts, [&](const HudStaticText& t) {
    // Header texts follow the fields in `HudElementKey`: kind 0 is the value `kFieldCount`, kind 2
    // is two above it. Reordering that enumeration breaks this cast.
    return !enabled.contains(static_cast<HudElementKey>(kFieldCount + t.kind));
  });
  data.show_timecode = enabled.contains(HudElementKey::Timecode);
  if (!enabled.contains(HudElementKey::RecordingTime)) data.recording_time.reset();
}

// Cuts the codec at '@', splits the rest at underscores and decides on the first and fourth parts.
// For example, "AVC_a_b_HP@x" has first part "AVC" and fourth "HP", giving "XAVC S" with "4:2:0
// 8".
std::optional<SonyCodecLabel> sony_codec_label(const std::optional<std::string>& codec) {
  if (!codec) return std::nullopt;
  std::string_view head = *codec;
  if (auto at = head.find('@'); at != std::string_view::npos) head = head.substr(0, at);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto us = head.find('_', start);
    parts.push_back(head.substr(start, us == std::string_view::npos ? std::string_view::npos : us - start));
    if (us == std::string_view::npos) break;
    start = us + 1;
  }
  std::string_view first = parts[0];
  // Stays empty with fewer than four parts; an empty optional equals none of the names below, so
  // the family is still reported, without sampling.
  std::optional<std::string_view> fourth;
  if (parts.size() >= 4) fourth = parts[3];
  if (first.starts_with("HEVC")) {
    SonyCodecLabel l{"XAVC HS", std::nullopt};
    if (fourth == "M42210P") l.sampling = "4:2:2 10";
    else if (fourth == "M10P") l.sampling = "4:2:0 10";
    return l;
  }
  if (first.starts_with("AVC")) {
    if (fourth == "H422IP") return SonyCodecLabel{"XAVC S-I", "4:2:2 10"};
    if (fourth == "H422P") return SonyCodecLabel{"XAVC S", "4:2:2 10"};
    if (fourth == "HP") return SonyCodecLabel{"XAVC S", "4:2:0 8"};
    return SonyCodecLabel{"XAVC S", std::nullopt};
  }
  return std::nullopt;
}

void fill_fixed_exposure_values(FrameMap& frame, const FixedExposure& fixed) {
  namespace model = media_metadata::present::model;
  using media_metadata::present::format::format_value_en;
  // A value already in the frame wins; the fixed one only fills a gap. The text is formatted
  // before `v` is moved into the map.
  auto put = [&](HudFieldKey key, model::FieldValue v) {
    if (frame.contains(key)) return;
    std::string text = format_value_en(v);
    frame.emplace(key, FrameField{std::move(text), std::move(v)});
  };
  if (fixed.iso) put(HudFieldKey::Iso, model::FieldValue::iso(*fixed.iso));
  if (fixed.white_balance_kelvin) put(HudFieldKey::WhiteBalance, model::FieldValue::kelvin(*fixed.white_balance_kelvin));
  if (fixed.nd) {
    auto nd = *fixed.nd == 0 ? model::Nd::clear() : model::Nd::density(*fixed.nd);
    put(HudFieldKey::NdFilter, model::FieldValue::nd(nd));
  }
}

// Succeeds only if the whole part is one decimal number that fits 64 bits: "+5" gives 5, while "",
// "5x", "+-5" and an index past the end give nothing.
std::optional<std::int64_t> parse_int_part(const std::vector<std::string>& parts, std::size_t index) {
  if (index >= parts.size()) return std::nullopt;
  std::string_view s = parts[index];
  // `std::from_chars` takes a minus sign but no plus, so one plus is removed by hand; the check
  // after it keeps "+-5" from passing as -5.
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.front() == '-')) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace tavrin_app_lib::resolve::camera_hud::data

common::ReadResult common::Codec<tavrin_app_lib::resolve::camera_hud::data::LenientHudKeys>::read(const json::Value& v,
                                                                                                   Keys& out) {
  // Checked before `out` is touched, so a wrong type leaves the earlier keys in place.
  if (!v.is_array()) return std::unexpected(detail::invalid_type(v, "a sequence"));
  out.keys.clear();
  // Elements that name no known key are dropped without an error, and the rest keep their order,
  // duplicates included.
  for (const auto& item : v.as_array()) {
    Key k{};
    if (Codec<Key>::read(item, k)) {
      out.keys.push_back(k);
    } else if (item.is_object() && item.as_object().size() == 1 && item.as_object().front().value.is_null()) {
      // An enumeration's unit variant may also come as an object of its name alone.
      if (Codec<Key>::read(json::Value(item.as_object().front().key), k)) out.keys.push_back(k);
    }
  }
  return {};
}
