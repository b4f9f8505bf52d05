// The HUD's records and values: argument reading, filtering, the per-frame maps, keyframes, the
// timecode start frame and the recording-time clock, driven by an in-memory timed-metadata session.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/record.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/present/present.hpp"
#include "media_metadata/session.hpp"
#include "tavrin/camera_hud/build.hpp"
#include "tavrin/camera_hud/data.hpp"

using namespace tavrin_app_lib::resolve::camera_hud;
using namespace tavrin_app_lib::resolve::camera_hud::data;
namespace mm = media_metadata::metadata;
namespace model = media_metadata::present::model;
using nlohmann::json;

namespace {

// Parses the text, then returns the codec's verdict, so callers can test refusals by shape. The
// text itself must be valid JSON, because a failed parse is only noted before the value is used.
template <class T>
common::ReadResult read_json(const std::string& text, T& out) {
  auto v = common::json::parse(text);
  EXPECT_TRUE(v);
  return common::Codec<T>::read(*v, out);
}

// Frames of a Canon camera: ISO, shutter angle and the recording time, one record per frame.
class SyntheticSession final : public media_metadata::session::TimedMetaSession {
 public:
  // Must be set before any frame is read, as calling an empty function throws. Returning nothing
  // turns into a not-found error for that frame.
  std::function<std::optional<mm::CanonTimedMeta>(std::uint32_t)> make;
  // May stay unset; the frames then carry no timecode of their own.
  std::function<std::optional<mm::Timecode>(std::uint32_t)> timecode;
  media_metadata::Result<mm::TimedMeta> frame(std::uint32_t i) override {
    auto c = make(i);
    if (!c) return media_metadata::fail(media_metadata::error::Error::not_found("frame"));
    mm::TimedMeta t;
    t.data = mm::TimedMetaData(*c);
    if (timecode) t.timecode = timecode(i);
    return t;
  }
  media_metadata::session::MetaSampling sampling() const override { return {}; }
};

// Turns seconds since midnight into a time on a fixed day: 36000 is 10:00:00. It does not roll
// over to the next day, so the argument has to stay below 86400.
mm::Datetime at_second(std::int64_t s) {
  mm::Datetime d;
  d.kind = mm::Datetime::Kind::WithoutOffset;
  d.year = 2024, d.month = 3, d.day = 5;
  d.hour = static_cast<unsigned>(s / 3600), d.minute = static_cast<unsigned>(s / 60 % 60), d.second = static_cast<unsigned>(s % 60);
  return d;
}

// Only the video rate follows fps; the timecode keeps its own rate of 25 and starts at
// 01:00:00:12. The spaces around the model are there to be trimmed.
mm::Metadata clip(double fps) {
  mm::Metadata m;
  m.video.frame_rate = fps;
  m.video.width = 3840;
  m.video.height = 2160;
  m.video.codec = "AVC_3840_2160_HP@L51";
  m.device_mut().model = " ILME-FX6 ";
  m.timecode = mm::TimecodeDescription{25.0, mm::Timecode::from_string("01:00:00:12"), {}};
  return m;
}

model::FieldDescriptor desc(model::FieldKey k, model::FieldValue v) {
  model::FieldDescriptor d;
  d.key = k;
  d.value = std::move(v);
  return d;
}

}  // namespace

TEST(HudRecords, ArgumentsAndWireForms) {
  LenientHudKeys keys;
  ASSERT_TRUE(read_json(R"(["shutter","nope",3,{"iso":null},null,"timecode","shutter"])", keys));
  std::vector<HudElementKey> want{HudElementKey::Shutter, HudElementKey::Timecode, HudElementKey::Shutter};
  // Unreadable elements are dropped one by one, while order and repeats are kept: shutter, iso,
  // timecode, shutter.
  EXPECT_EQ(keys.keys.size(), 4u);  // the single-key object form reads as iso
  EXPECT_EQ(keys.keys.front(), HudElementKey::Shutter);
  EXPECT_EQ(keys.keys.back(), HudElementKey::Shutter);
  // The leniency covers the elements only; something other than a list fails the whole read.
  EXPECT_FALSE(read_json(R"({"shutter":1})", keys));

  HudView v;
  // An extra member is ignored, but a missing kind, a missing preset or an unknown preset name
  // makes the read fail.
  ASSERT_TRUE(read_json(R"({"kind":"preset","preset":"iconOsd","extra":1})", v));
  EXPECT_TRUE(std::holds_alternative<HudViewPreset>(v));
  ASSERT_TRUE(read_json(R"({"kind":"text"})", v));
  EXPECT_TRUE(std::holds_alternative<HudViewText>(v));
  EXPECT_FALSE(read_json(R"({"kind":"preset"})", v));
  EXPECT_FALSE(read_json(R"({"preset":"iconOsd"})", v));
  EXPECT_FALSE(read_json(R"({"kind":"preset","preset":"other"})", v));

  CameraHudProbe p;
  p.clip_name = "A";
  p.elements.push_back({HudElementKey::FocalLength35mm, std::nullopt});
  p.presets.push_back(HudPreset::IconOsd);
  // A missing sample is written as null and not left out, so the key is there for the reader in
  // either case.
  EXPECT_EQ(common::to_json_string(p),
            R"({"supported":false,"clipName":"A","elements":[{"key":"focalLength35mm","sampleValue":null}],"presets":["iconOsd"]})");
  EXPECT_EQ(common::to_json_string(CameraHudResult{"c", 3, 1, true}),
            R"({"clipName":"c","keyframeCount":3,"fieldCount":1,"applied":true})");
}

TEST(HudRecords, FilterAndHelpers) {
  CameraHudData d;
  d.fields = {{{}, HudFieldKey::Shutter}, {{}, HudFieldKey::Iso}, {{}, HudFieldKey::RecordingTime}};
  d.static_texts = {{"Model", 0}, {"4K", 1}, {"S-Log3", 2}};
  d.recording_time = RecordingTimeSource(RecordingClock{1, 25});
  // The filter edits its argument in place, so the first case works on a copy and the second can
  // start from the full data.
  auto copy = d;
  filter_by_enabled(copy, {HudElementKey::Iso, HudElementKey::Format, HudElementKey::Timecode});
  ASSERT_EQ(copy.fields.size(), 1u);
  EXPECT_EQ(copy.fields[0].key, HudFieldKey::Iso);
  ASSERT_EQ(copy.static_texts.size(), 1u);
  EXPECT_EQ(copy.static_texts[0].kind, 1);
  EXPECT_TRUE(copy.show_timecode);
  // The recording time is held twice, as a field and as a source, and both must go when its key is
  // not enabled.
  EXPECT_FALSE(copy.recording_time);
  filter_by_enabled(d, {});
  EXPECT_TRUE(d.fields.empty() && d.static_texts.empty() && !d.show_timecode && !d.recording_time);

  EXPECT_STREQ(hud_node_name(HudFieldKey::ExposureIndex), "TvHud_EI");
  EXPECT_STREQ(field_label(HudFieldKey::ExposureIndex), "曝光指数");
  struct Codec {
    std::optional<std::string> in;
    std::optional<std::string> family, sampling;
  };
  for (const auto& c : std::vector<Codec>{{"HEVC_3840_2160_M42210P@L51", "XAVC HS", "4:2:2 10"},
                                          {"HEVC_3840_2160_M10P", "XAVC HS", "4:2:0 10"},
                                          {"HEVC_3840", "XAVC HS", std::nullopt},
                                          {"AVC_3840_2160_H422IP@L52", "XAVC S-I", "4:2:2 10"},
                                          {"AVC_3840_2160_H422P", "XAVC S", "4:2:2 10"},
                                          {"AVC_3840_2160_HP@L51", "XAVC S", "4:2:0 8"},
                                          {"AVC_1920_1080_XX", "XAVC S", std::nullopt},
                                          {"ProRes", std::nullopt, std::nullopt},
                                          {std::nullopt, std::nullopt, std::nullopt}}) {
    auto l = sony_codec_label(c.in);
    EXPECT_EQ(l.has_value(), c.family.has_value()) << c.in.value_or("-");
    if (l) {
      EXPECT_EQ(l->family, *c.family);
      EXPECT_EQ(l->sampling, c.sampling);
    }
  }
  std::vector<std::string> parts{"+12", "-3", "", "-", "99999999999999999999", "4x"};
  EXPECT_EQ(parse_int_part(parts, 0), 12);
  EXPECT_EQ(parse_int_part(parts, 1), -3);
  // An empty part, a lone sign, a number too large for the type and trailing letters are all
  // refused, never read as zero or in part.
  for (std::size_t i = 2; i < parts.size(); ++i) EXPECT_FALSE(parse_int_part(parts, i)) << i;

  FrameMap frame;
  frame.emplace(HudFieldKey::Iso, FrameField{"800", model::FieldValue::iso(800)});
  // Fixed values only fill gaps: the ISO of 800 read from the frame stays although 1600 is
  // offered. An ND of 0.0 is shown as Clear.
  fill_fixed_exposure_values(frame, FixedExposure{1600, 5600, 0.0});
  EXPECT_EQ(frame.at(HudFieldKey::Iso).text, "800");
  EXPECT_EQ(frame.at(HudFieldKey::WhiteBalance).text, "5600 K");
  EXPECT_EQ(frame.at(HudFieldKey::NdFilter).text, "Clear");
  EXPECT_EQ(resolution_label("3840×2160"), "4K");
  EXPECT_EQ(resolution_label("1234x5"), "1234x5");
}

TEST(HudValues, TimecodeStartFrame) {
  // 3600 seconds at 25 make 90000, plus 12 frames, plus the offset of 10. A semicolon before the
  // frames counts the same at this rate, and a text that cannot be read leaves just the offset.
  EXPECT_EQ(timecode_start_frame("01:00:00:12", 25, 25, 10), 90022);
  EXPECT_EQ(timecode_start_frame("01:00:00;12", 25, 25, 10), 90022);
  EXPECT_EQ(timecode_start_frame("01:00:00", 25, 25, 10), 10);
  EXPECT_EQ(timecode_start_frame("01:00:00:xx", 25, 25, 10), 10);
  // One second at the video rate of 50 is 50 frames, and 15 frames counted at 25 become 30, which
  // makes 80.
  EXPECT_EQ(timecode_start_frame("00:00:01:15", 50, 25, 0), 80);  // frames converted to the video rate
  EXPECT_EQ(timecode_start_frame("01:00:00:12", 0, 0, 7), 7);     // under half a frame per second
  EXPECT_EQ(timecode_start_frame(std::nullopt, 25, 25, 3), 3);
}

TEST(HudValues, FrameMapsDeriveWbPresetAndGamma) {
  media_metadata::present::combine::FrameView view;
  view.sections.push_back({std::nullopt,
                           {desc(model::FieldKey::AutoWbMode, model::FieldValue::semantic("preset")),
                            desc(model::FieldKey::LightingPreset, model::FieldValue::semantic("daylight")),
                            desc(model::FieldKey::ColorGamma, model::FieldValue::semantic("slog3")),
                            desc(model::FieldKey::Iso, model::FieldValue::iso(800)),
                            desc(model::FieldKey::Iso, model::FieldValue::iso(1600))}});
  auto map = frame_fields(view);
  // The white balance preset is derived from two descriptors. In preset mode a lighting name that
  // is not recognised gives "unknown", a known one is passed through, and automatic mode wins
  // whatever the lighting says.
  EXPECT_EQ(map.at(HudFieldKey::WbPreset).text, "unknown");
  EXPECT_EQ(map.at(HudFieldKey::Iso).text, "800");  // the first descriptor wins
  EXPECT_EQ(map.at(HudFieldKey::Gamma).text, media_metadata::present::format::format_value_en(model::FieldValue::semantic("slog3")));
  view.sections[0].items[1] = desc(model::FieldKey::LightingPreset, model::FieldValue::semantic("sunLight"));
  EXPECT_EQ(frame_fields(view).at(HudFieldKey::WbPreset).text, "sunLight");
  view.sections[0].items[0] = desc(model::FieldKey::AutoWbMode, model::FieldValue::semantic("auto"));
  EXPECT_EQ(frame_fields(view).at(HudFieldKey::WbPreset).text, "auto");
}

TEST(HudValues, DataFromAnInMemorySession) {
  SyntheticSession s;
  // ISO 800 for 10 frames, then 1600; the displayed second changes every 25 frames.
  s.make = [](std::uint32_t i) -> std::optional<mm::CanonTimedMeta> {
    mm::CanonTimedMeta c;
    c.iso = i < 110 ? 800u : 1600u;
    // The added 13 shifts the change of second away from the start of the range: it first falls on
    // frame 112, twelve frames in, and then on every 25th frame after that.
    c.datetime = at_second(36000 + (i - 100 + 13) / 25);
    return c;
  };
  s.timecode = [](std::uint32_t i) { return mm::Timecode::from_string("01:00:00:" + std::to_string(i % 25)); };
  auto d = build_from(clip(25), s, 100, 199);
  ASSERT_TRUE(d.supported);
  EXPECT_EQ(d.fps, 25u);
  // 90000 + 12 + 100: the clip's starting timecode plus the start of the range. The frame's own
  // timecode, 01:00:00:00 at frame 100, would give another number.
  EXPECT_EQ(d.timecode_start_frame, 90112);
  ASSERT_FALSE(d.fields.empty());
  // Points into d.fields, so it may be used only until d is assigned again further down.
  const HudField* iso = nullptr;
  for (const auto& f : d.fields)
    if (f.key == HudFieldKey::Iso) iso = &f;
  ASSERT_TRUE(iso);
  ASSERT_EQ(iso->keyframes.size(), 2u);  // equal neighbours collapse
  // Keyframes count from the start of the range: the ISO changes at frame 110 of the clip, which
  // is 10 here.
  EXPECT_EQ(iso->keyframes[1].frame, 10u);
  EXPECT_EQ(iso->keyframes[1].text, "1600");
  ASSERT_TRUE(d.recording_time);
  const auto* clock = std::get_if<RecordingClock>(&*d.recording_time);
  ASSERT_TRUE(clock);
  // The rate is worked out from how often the displayed second changes, 25 frames apart, and a
  // steady rate is what yields a clock in place of keyframes.
  EXPECT_NEAR(clock->frames_per_second, 25.0, 1e-9);
  EXPECT_EQ(d.format_and_frame_rate, "XAVC S 4K 25p");
  EXPECT_EQ(d.profile, "4:2:0 8");
  ASSERT_FALSE(d.static_texts.empty());
  EXPECT_EQ(d.static_texts[0].text, "ILME-FX6");

  // Seconds that jump irregularly are keyframes, not a clock.
  s.make = [](std::uint32_t i) -> std::optional<mm::CanonTimedMeta> {
    mm::CanonTimedMeta c;
    c.iso = 800;
    // Within seven frames the seconds climb by 5 each time, from 0 to 30, and then fall back, so
    // no single rate can fit them.
    c.datetime = at_second(36000 + (i % 7) * 5 + i / 10);
    return c;
  };
  d = build_from(clip(25), s, 0, 59);
  ASSERT_TRUE(d.recording_time);
  EXPECT_TRUE(std::holds_alternative<std::vector<HudKeyframe>>(*d.recording_time));

  // A range whose end is below its start reads nothing: the clock comes from the clip's start.
  auto m = clip(0.4);
  mm::Datetime created = at_second(0);
  m.general.create_time = created;
  d = build_from(m, s, 10, 5);
  EXPECT_TRUE(d.fields.empty());
  ASSERT_TRUE(d.recording_time);
  EXPECT_EQ(std::get<RecordingClock>(*d.recording_time).frames_per_second, 1.0);
  EXPECT_EQ(d.fps, 0u);

  // A first frame without records: not supported.
  s.make = [](std::uint32_t) { return std::optional<mm::CanonTimedMeta>(); };
  d = build_from(clip(25), s, 0, 10);
  EXPECT_FALSE(d.supported);
  // The start frame is filled in even for unsupported data: 90000 + 12 with a range starting at 0.
  EXPECT_EQ(d.timecode_start_frame, 90012);
}
