// JSON forms and typed descriptions of the maker, RED and per-frame records.
#include <bit>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "common/record.hpp"
#include "media_metadata/maker_records/red.hpp"
#include "media_metadata/maker_records/sony.hpp"
#include "media_metadata/metadata.hpp"

namespace records_test {

namespace mm = media_metadata::metadata;
using nlohmann::ordered_json;

namespace {
// Parsed as ordered_json because the plain json type sorts its keys, which would hide the order in
// which the record wrote them.
ordered_json json_of(const mm::Metadata& m) { return ordered_json::parse(mm::to_json(m)); }
template <class T>
std::string text_of(const T& v) {
  return common::to_json_string(v);
}
// Checks the number of keys plus the first and last key, so a field that is added, dropped or
// moved to either end shows up. The ASSERT leaves only this helper; the calling test carries on.
void expect_all_null(const ordered_json& o, std::size_t count, const char* first, const char* last) {
  ASSERT_TRUE(o.is_object());
  EXPECT_EQ(o.size(), count);
  EXPECT_EQ(o.begin().key(), first);
  EXPECT_EQ((--o.end()).key(), last);
  for (const auto& [k, v] : o.items()) {
    // hasRmd is a plain bool that reads false in an empty record, so it is exempt here and the RED
    // test checks it by itself.
    if (k != "hasRmd") {
      EXPECT_TRUE(v.is_null()) << k;
    }
  }
}
}  // namespace

// An unset field must be written as null, not left out. The counts are part of the JSON form, so
// adding a field to one of these records means changing its number here.
TEST(MakerRecords, EmptyRecordsWriteEveryKeyAsNull) {
  mm::Metadata m;
  m.timed_meta = mm::TimedMeta{std::nullopt, mm::TimedMetaData(mm::Heap<mm::RedTimedMeta>())};
  m.maker = mm::MakerMeta(mm::Heap<mm::RedMeta>());
  auto j = json_of(m);
  // j is not const, so a missing key would be inserted as null by operator[]. The is_object check
  // in the helper is what catches a wrong path.
  expect_all_null(j["timedMeta"]["data"]["red"], 106, "iso", "clipDefaultColorVersion");
  const auto& red = j["maker"]["red"];
  expect_all_null(red, 115, "clipUuid", "rmd");
  EXPECT_EQ(red["hasRmd"], false);

  expect_all_null(ordered_json::parse(text_of(mm::SonyMeta{})), 15, "captureFps", "lensUnit");
  expect_all_null(ordered_json::parse(text_of(mm::NikonMeta{})), 29, "frameWidth", "afInfo2");
  expect_all_null(ordered_json::parse(text_of(mm::SonyF65Meta{})), 18, "effectiveMarkerCoverage",
                  "monitoringDescriptions");
  expect_all_null(ordered_json::parse(text_of(mm::SonyCameraUnitMeta{})), 9, "exposureIndexOfPhotoMeter",
                  "cameraAttributes");
  EXPECT_EQ(text_of(mm::MakerMeta(mm::AtomosMeta{})), R"({"atomos":{"hdr":null}})");
}

TEST(MakerRecords, RedValuesAndInternalFields) {
  mm::RedTimedMeta r;
  // Set to a real value so that the search for the key below proves it is withheld even when
  // filled, not merely because it is empty.
  r.record_framerate_numerator = 24000;
  r.record_framerate_denominator = 1001;
  // JSON has no NaN, so the value must come out as null, both here and inside the nested curve
  // below.
  r.white_balance_kelvin = std::numeric_limits<float>::quiet_NaN();
  r.iso = 4294967295u;
  r.monitor_sharpness = -128;
  r.user_action_guide_topleft_x = 65535;
  r.anamorphic_mode = media_metadata::r3d::enums::AnamorphicMode::Ratio2_0x;
  r.stereo_setup = media_metadata::r3d::enums::StereoSetup::SideBySide;
  r.user_curve = media_metadata::r3d::chunk::UserCurve{};
  r.user_curve->mid_y = std::numeric_limits<float>::quiet_NaN();
  r.record_framerate = 23.976f;
  r.lens_distance_units = mm::LensDistanceUnits::Imperial;
  std::string t = text_of(r);
  // The type description further down counts 108 fields while the JSON has 106 keys; this is one
  // of the two that stay internal.
  EXPECT_EQ(t.find("recordFramerateNumerator"), std::string::npos);
  auto j = ordered_json::parse(t);
  EXPECT_EQ(j.size(), 106u);
  EXPECT_TRUE(j["whiteBalanceKelvin"].is_null());
  EXPECT_EQ(j["iso"], 4294967295u);
  EXPECT_EQ(j["monitorSharpness"], -128);
  EXPECT_EQ(j["userActionGuideTopleftX"], 65535);
  EXPECT_EQ(j["anamorphicMode"], "Ratio2_0x");
  EXPECT_EQ(j["stereoSetup"], "SideBySide");
  EXPECT_EQ(j["userCurve"].size(), 10u);
  EXPECT_TRUE(j["userCurve"]["midY"].is_null());
  // Checked in the text because the float must be written in its shortest form. Widened to double,
  // 23.976f would print as 23.9759998 and more digits; the closing comma proves the number ends
  // after 23.976.
  EXPECT_NE(t.find("\"recordFramerate\":23.976,"), std::string::npos);
  EXPECT_EQ(j["lensDistanceUnits"], "Imperial");

  mm::RedMeta c;
  // 2^60 + 1 needs more than the 53 bits of a double, so a writer going through double would print
  // 1152921504606846976 and lose the last digit.
  c.phantom_track_frame_gap_ns = (1ull << 60) + 1;
  c.white_balance_kelvin = 5600.0f;
  c.framerate = 24.0;
  c.rmd = media_metadata::r3d::rmd::RmdMetadata{};
  c.rmd->version = "2.0";
  c.has_rmd = true;
  std::string ct = text_of(c);
  EXPECT_NE(ct.find("\"phantomTrackFrameGapNs\":1152921504606846977"), std::string::npos);
  // A parsed 5600.0 equals 5600, so only the raw text shows that whole floating values keep their
  // ".0".
  EXPECT_NE(ct.find("\"whiteBalanceKelvin\":5600.0"), std::string::npos);
  EXPECT_NE(ct.find("\"framerate\":24.0"), std::string::npos);
  EXPECT_NE(ct.find(R"("hasRmd":true,"rmd":{"version":"2.0","sidecarType":null,"lastModifiedBy":null,)"
                    R"("colorGrading":null,"productionInfo":null,"editingInfo":null})"),
            std::string::npos);

  media_metadata::r3d::rmd::RmdColorGrading g;
  // The tuple becomes a JSON array, and a non-finite element turns into null in its place, so the
  // other channels keep their positions.
  g.lift_rgb = std::tuple<float, float, float>{1.0f, 0.95f, std::numeric_limits<float>::infinity()};
  auto gj = ordered_json::parse(text_of(g));
  EXPECT_EQ(gj["liftRgb"].dump(), "[1.0,0.95,null]");
  EXPECT_TRUE(gj["lumaCurve"].is_null());

  // A code without a unit gives nullopt rather than a default. In the next check 0x101 & 0xFF is
  // 1, so just the low byte picks the ratio.
  EXPECT_EQ(media_metadata::r3d::enums::lens_distance_units_from_code(2), std::nullopt);
  EXPECT_EQ(media_metadata::r3d::enums::anamorphic_mode_from_code(0x101 & 0xFF),
            media_metadata::r3d::enums::AnamorphicMode::Ratio1_3x);
}

TEST(MakerRecords, TypedDescriptionDocs) {
  // The descriptions carry the doc comments as text, so rewording the comment on one of these
  // types changes the length expected here.
  EXPECT_EQ(common::record_info_v<mm::RedMeta>.doc.size(), 296u);
  EXPECT_EQ(common::record_info_v<mm::RedMeta>.name, "RedMeta");
  // The null pointer carries only the enum's type, which lets argument-dependent lookup search the
  // enum's own namespace for the function.
  constexpr auto units = tavrin_enum_info(static_cast<const media_metadata::r3d::enums::LensDistanceUnits*>(nullptr));
  EXPECT_EQ(units.doc.size(), 112u);
  EXPECT_EQ(units.module, "media_metadata::r3d::enums");
  constexpr auto& timed = common::record_info_v<mm::RedTimedMeta>;
  EXPECT_EQ(std::tuple_size_v<std::decay_t<decltype(timed.fields)>>, 108u);
  // Fields are reached by position, so inserting one ahead of index 12 shifts these checks. The
  // text keeps the space after the comment marks, and lines are joined by newlines.
  EXPECT_EQ(std::get<12>(timed.fields).doc, " Record framerate numerator - Tag 0xBF - internal use only");
  EXPECT_EQ(std::get<10>(timed.fields).doc,
            " Record frame rate as float (Tag 0x66 - CAMERA-SPECIFIC, may vary per frame)\n"
            " WARNING: SCARLET/DRAGON = record_framerate; KOMODO = shutter_degrees input\n"
            " See CAMERA_SPECIFIC_TAGS.md for details");
  // The same 115 as the JSON keys of an empty RedMeta, so here no field is withheld.
  EXPECT_EQ(std::tuple_size_v<std::decay_t<decltype(common::record_info_v<mm::RedMeta>.fields)>>, 115u);
}

TEST(MakerRecords, SonyValueRules) {
  namespace sv = mm::sony_value;
  struct Case {
    std::optional<std::string> got, want;
  };
  // Shutter angles arrive in sixtieths of a degree: 10800 / 60 gives 180.00 and 10350 / 60 gives
  // 172.50. White balance accepts a leading plus but no minus, unit suffix or empty text. Plain
  // text is trimmed, and nothing but blanks counts as absent.
  const Case cases[] = {
      {sv::shutter_angle("10800"), "180.00 deg"},  {sv::shutter_angle("10350"), "172.50 deg"},
      {sv::shutter_angle("abc"), std::nullopt}, {sv::white_balance("3200"), "3200 K"},
      {sv::white_balance("+3200"), "3200 K"},   {sv::white_balance("3200K"), std::nullopt},
      {sv::white_balance("-5"), std::nullopt},  {sv::white_balance(""), std::nullopt},
      {sv::text("  A001 "), "A001"},            {sv::text("   "), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Flags are trimmed but case-sensitive, so "TRUE" is no value at all rather than false.
  EXPECT_EQ(sv::flag("TRUE"), std::nullopt);
  EXPECT_EQ(sv::flag(" true "), true);
  // One above the 32-bit maximum is refused instead of wrapping to 0, and a sign without digits is
  // refused too.
  EXPECT_EQ(sv::u32("4294967296"), std::nullopt);
  EXPECT_EQ(sv::u32("4294967295"), 4294967295u);
  EXPECT_EQ(sv::u32("+"), std::nullopt);
}

TEST(MakerRecords, DjiAndGoProForms) {
  mm::DJIMeta d;
  // A code without a name keeps its number in an "Unknown" object, while a known one such as 6 is
  // written as a bare string.
  d.video_type = media_metadata::mp4::box::dbgi::DJIVideoType::from_code(9);
  EXPECT_NE(text_of(mm::MakerMeta(d)).find(R"("videoType":{"Unknown":9})"), std::string::npos);
  d.video_type = media_metadata::mp4::box::dbgi::DJIVideoType::from_code(6);
  EXPECT_NE(text_of(mm::MakerMeta(d)).find(R"("videoType":"LoopRecord")"), std::string::npos);

  using media_metadata::maker_formats::gopro::fourcc;
  using media_metadata::maker_formats::gopro::GpmfItem;
  using media_metadata::maker_formats::gopro::GpmfValue;
  using media_metadata::maker_formats::gopro::GpmfScalar;
  using media_metadata::maker_formats::gopro::GpmfType;
  // The char[5] reference admits only keys of four characters and a terminator. The text becomes
  // one sample with an element per character; the cast to unsigned char keeps bytes above 0x7F
  // from being sign-extended.
  auto text_item = [](const char (&key)[5], std::string text) {
    GpmfItem i;
    i.key = fourcc(key);
    i.value.kind = GpmfValue::Kind::Simple;
    i.value.samples = 1;
    i.value.per_sample = static_cast<std::uint32_t>(text.size());
    for (char c : text) i.value.elements.push_back(GpmfScalar{GpmfType::Char, static_cast<unsigned char>(c), 0});
    return i;
  };
  auto number = [](const char (&key)[5], GpmfType type, double v) {
    GpmfItem i;
    i.key = fourcc(key);
    i.value.kind = GpmfValue::Kind::Simple;
    i.value.samples = 1;
    i.value.per_sample = 1;
    // An F32 holds its IEEE single pattern in the low 32 bits, so 41.5 is stored as 0x42260000.
    // Other types go through int64 first, because converting a negative double straight to an
    // unsigned type is undefined.
    std::uint64_t bits = type == GpmfType::F32 ? std::bit_cast<std::uint32_t>(static_cast<float>(v))
                                               : static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    i.value.elements.push_back(GpmfScalar{type, bits, 0});
    return i;
  };
  GpmfItem devc;
  devc.key = fourcc("DEVC");
  devc.value.kind = GpmfValue::Kind::Nested;
  // Order matters: the first DVNM becomes the key of the whole device and leaves the list, while
  // the second stays as an ordinary entry. SCAL 100 turns ISOE 1234 into 12.34, yet TMPC remains
  // 41.5.
  devc.value.children = {text_item("DVNM", "HERO12 Black"), number("SCAL", GpmfType::I16, 100),
                         number("TMPC", GpmfType::F32, 41.5), number("ISOE", GpmfType::U16, 1234), text_item("DVNM", "second")};
  GpmfItem blank = devc;
  // A name of blanks cannot serve as the key, so the device falls back to "Device" and the blank
  // name stays among its entries.
  blank.value.children[0] = text_item("DVNM", "  ");
  GpmfItem empty;
  empty.key = fourcc("STRM");
  empty.value.kind = GpmfValue::Kind::Nested;
  // An empty text yields no entry, unlike the blank one above, but the stream itself is still
  // listed with an empty value.
  empty.value.children = {text_item("STNM", "")};
  auto list = media_metadata::mp4::metadata_visitor::gpmf_items_to_meta({devc, blank, empty});
  // The full text is compared, so the order of devices and entries counts, and the list must allow
  // a repeated key such as "Scaling factor (divisor)" in each device.
  EXPECT_EQ(text_of(mm::MakerMeta(list)),
            R"x({"goPro":[{"key":"HERO12 Black","value":[{"key":"Scaling factor (divisor)","value":"100"},)x"
            R"({"key":"Temperature","value":"41.5"},{"key":"Sensor ISO","value":"12.34"},)"
            R"({"key":"Device name","value":"second"}]},)"
            R"x({"key":"Device","value":[{"key":"Device name","value":"  "},{"key":"Scaling factor (divisor)","value":"100"},)x"
            R"({"key":"Temperature","value":"41.5"},{"key":"Sensor ISO","value":"12.34"},)"
            R"({"key":"Device name","value":"second"}]},{"key":"Nested Signal Stream","value":[]}]})");
}

}  // namespace records_test
