// The frame view: display texts, labels, flattening and one view per kind of per-frame record.
#include <gtest/gtest.h>

#include <cmath>

#include "common/json.hpp"
#include "common/record.hpp"
#include "media_metadata/present/present.hpp"

namespace present_test {

namespace mm = media_metadata::metadata;
namespace p = media_metadata::present;
using p::model::ApertureNotation;
using p::model::FieldValue;
using p::model::Nd;
using p::model::TimeUnit;

// Runs each FieldValue through both formatters, format_value against zh and format_value_en
// against en. The two differ in just three rows, the closed aperture, afWhole and the flag; a
// unit, a number or an unknown identifier reads the same in both languages.
TEST(PresentFormat, DisplayTexts) {
  struct Case {
    FieldValue v;
    const char* zh;
    const char* en;
  };
  // The rows fix the rounding per kind. Durations keep up to three decimals with trailing zeros
  // cut (1.23456 gives 1.235, 2 gives 2), angles one, and distances come in millimetres and show
  // up to two in metres, so 1234 gives 1.23m. Apertures keep their decimal (4 gives T4.0) and add
  // tenths when these are above zero. A time too large for a calendar date falls back to the plain
  // integer.
  const Case cases[] = {
      {FieldValue::shutter_time(1, 50), "1/50", "1/50"},
      {FieldValue::duration(12.5, TimeUnit::Ms), "12.5 ms", "12.5 ms"},
      {FieldValue::duration(2, TimeUnit::Sec), "2 s", "2 s"},
      {FieldValue::duration(1.23456, TimeUnit::Sec), "1.235 s", "1.235 s"},
      {FieldValue::kelvin(5600), "5600 K", "5600 K"},
      {FieldValue::tint(-3), "-3", "-3"},
      {FieldValue::angle(172.84), "172.8°", "172.8°"},
      {FieldValue::angle(180), "180°", "180°"},
      {FieldValue::aperture(ApertureNotation::F, 2.8, 0), "F2.8", "F2.8"},
      {FieldValue::aperture(ApertureNotation::T, 2.8, 3), "T2.8 + 3/10", "T2.8 + 3/10"},
      {FieldValue::aperture(ApertureNotation::T, 4, std::nullopt), "T4.0", "T4.0"},
      {FieldValue::aperture(ApertureNotation::F, std::nullopt, std::nullopt), "关闭", "Closed"},
      {FieldValue::iso(800), "800", "800"},
      {FieldValue::focal_length(24), "24.0 mm", "24.0 mm"},
      {FieldValue::distance(1234), "1.23m", "1.23m"},
      {FieldValue::distance(2500), "2.5m", "2.5m"},
      {FieldValue::nd(Nd::clear()), "Clear", "Clear"},
      {FieldValue::nd(Nd::density(0.6)), "0.6", "0.6"},
      {FieldValue::nd(Nd::stops(1.5)), "1.5 stop", "1.5 stop"},
      {FieldValue::nd(Nd::wheel(4)), "ND4", "ND4"},
      {FieldValue::decibels(6), "6 dB", "6 dB"},
      {FieldValue::ev(-0.3333), "-0.33 EV", "-0.33 EV"},
      {FieldValue::semantic("afWhole"), "AF 全域", "AF Wide"},
      {FieldValue::semantic("gain"), "GAIN", "GAIN"},
      {FieldValue::semantic("fooBar.bazQux"), "Foo Bar Baz Qux", "Foo Bar Baz Qux"},
      {FieldValue::semantic(""), "", ""},
      {FieldValue::timecode("01:02:03;04"), "01:02:03;04", "01:02:03;04"},
      {FieldValue::date_time(0), "1970-01-01 00:00:00", "1970-01-01 00:00:00"},
      {FieldValue::date_time(1714552200), "2024-05-01 08:30:00", "2024-05-01 08:30:00"},
      {FieldValue::date_time(INT64_MAX), "9223372036854775807", "9223372036854775807"},
      {FieldValue::fps(23.976), "23.976 fps", "23.976 fps"},
      {FieldValue::flag(true), "是", "Yes"},
      {FieldValue::raw("ISO 800"), "ISO 800", "ISO 800"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) {
    EXPECT_EQ(p::format::format_value(c.v), c.zh);
    EXPECT_EQ(p::format::format_value_en(c.v), c.en);
  }
}

// Covers three helpers behind the labels of free rows: splitting identifiers into words, mapping
// colour names to ids and labels, and flattening nested JSON into key and text pairs.
TEST(PresentFormat, HumanizeIdentifiersAndFlattening) {
  // A space goes in where a capital follows a lower-case letter, so logC3 becomes Log C3, while a
  // run of capitals such as ISOValue stays whole and a digit starts no new word. The first letter
  // is raised by the full Unicode mapping, which may yield two characters: ß becomes SS, so code
  // that reserves one output character per input character would fail here.
  const std::pair<const char*, const char*> names[] = {
      {"afSpot", "Af Spot"},         {"whiteBalanceKelvin", "White Balance Kelvin"},
      {"ISOValue", "ISOValue"},      {"logC3", "Log C3"},
      {"sensor fps", "Sensor fps"},  {"", ""},
      {"élan", "Élan"},              {"straße", "Straße"},
      // Full Unicode mappings beyond the Latin-1, Greek and Cyrillic blocks.
      {"ßeta", "SSeta"},             {"ŉx", "ʼNx"},
      {"աբ", "Աբ"},                  {"aԱ", "A Ա"},
      {"ǆemal", "Ǆemal"},
  };
  for (const auto& [in, out] : names) EXPECT_EQ(p::format::humanize_camel_case(in), out);
  // An unmatched spelling gives no id instead of a guess, and the caller must then keep the text
  // as it came. The next lines show that the id, the accepted spelling and the shown label are
  // three separate strings: F-log has the id flog, and slog3 is shown as S-Log3.
  EXPECT_EQ(p::color::gamma_id("s-log3"), std::nullopt);
  EXPECT_EQ(p::color::gamma_id("F-log")->id, "flog");
  EXPECT_EQ(p::color::enum_label(*p::color::gamut_id("ITU-R BT.2020")), "Rec.2020");
  EXPECT_EQ(p::color::enum_label({"slog3"}), "S-Log3");

  auto v = common::json::parse(R"({"a":{"b":1.23456789,"c":null},"d":[1,2],"e":true,"f":23.97599983215332})");
  ASSERT_TRUE(v);
  std::vector<std::pair<std::string, std::string>> out;
  // push_value joins nested object keys with dots, drops nulls and leaves an array as one JSON
  // text. Fractions are cut to six decimals and then lose trailing zeros: 23.97599983215332
  // becomes 23.976000 and ends as 23.976.
  for (const auto& m : v->as_object()) p::reflect::push_value(out, "x." + m.key, m.value);
  std::vector<std::pair<std::string, std::string>> want = {
      {"x.a.b", "1.234568"}, {"x.d", "[1,2]"}, {"x.e", "true"}, {"x.f", "23.976"}};
  EXPECT_EQ(out, want);
}

// Compares whole JSON strings, so key order and explicitly written nulls belong to the wire form;
// leaving out a null or reordering fields breaks the test even if the data is equal.
TEST(PresentModel, WireForms) {
  using p::combine::to_json;
  // A closed aperture keeps its kind and notation and writes both numbers as null.
  EXPECT_EQ(to_json(FieldValue::aperture(ApertureNotation::F, std::nullopt, std::nullopt)),
            R"({"kind":"aperture","data":{"notation":"f","value":null,"tenths":null}})");
  // The clear filter carries no inner data key at all, unlike the wheel below, so a consumer has
  // to branch on the inner kind before reading data.
  EXPECT_EQ(to_json(FieldValue::nd(Nd::clear())), R"({"kind":"nd","data":{"kind":"clear"}})");
  EXPECT_EQ(to_json(FieldValue::nd(Nd::wheel(4))), R"({"kind":"nd","data":{"kind":"wheel","data":4}})");
  EXPECT_EQ(to_json(FieldValue::semantic("afSpot")), R"({"kind":"semanticEnum","data":{"id":"afSpot","rawCode":null}})");
  EXPECT_EQ(to_json(p::combine::FrameView{}), R"({"sections":[],"sampling":null})");
  // A free row has no known key, so key is null, its text serves both as the display and as a raw
  // value, and the descriptor is marked as dynamic text.
  auto free = p::pipeline::descriptors({p::model::FreeRow{"Lens", "50mm"}});
  p::combine::FrameView one{{p::combine::SourceSection{std::nullopt, free}}, std::nullopt};
  EXPECT_EQ(to_json(one), R"({"sections":[{"title":null,"items":[{"key":null,"label":"Lens","valueDisplay":"50mm",)"
                          R"("value":{"kind":"raw","data":"50mm"},"unit":null,"kind":"text","source":"dynamic"}]}],)"
                          R"("sampling":null})");
}

namespace {
// Sections as "title|key=label:display;..." lines, for compact golden views.
std::string view_text(const mm::TimedMeta& frame) {
  std::string out;
  // The range is bound to a data member of the returned view, which keeps a view returned by value
  // alive for the whole loop; an accessor returning a reference would not.
  for (const auto& s : p::combine::present_frame(frame).sections) {
    out += s.title.value_or("-") + "|";
    for (const auto& d : s.items) {
      // A tilde marks a row without a known key, as the dash above marks a section without a
      // title, so the golden texts show whether a field was recognised or merely passed through.
      std::string key = d.key ? std::string(common::enum_wire_name(*d.key)) : std::string("~");
      out += key + "=" + d.label + ":" + d.value_display + ";";
    }
    out += "\n";
  }
  return out;
}
mm::TimedMeta frame_of(mm::TimedMetaData d) { return mm::TimedMeta{std::nullopt, std::move(d)}; }
}  // namespace

// A frame with a timecode and no record still gives one untitled section. The semicolon before the
// frame number is what turns into dropFrame true.
TEST(PresentView, TimecodeOnly) {
  auto tc = mm::Timecode::from_string("01:02:03;04");
  auto view = p::combine::present_frame(mm::TimedMeta{tc, std::nullopt});
  ASSERT_EQ(view.sections.size(), 1u);
  EXPECT_EQ(p::combine::to_json(view),
            R"({"sections":[{"title":null,"items":[{"key":"timecode","label":"时间码","valueDisplay":"01:02:03;04",)"
            R"("value":{"kind":"timecode","data":{"display":"01:02:03;04","dropFrame":true}},"unit":null,)"
            R"("kind":"timecode","source":"dynamic"}]}],"sampling":null})");
}

// Fills one record kind after another and compares the compact text, which also pins the row
// order. Fields that are set but missing from the expected text are deliberate checks that they
// yield no row.
TEST(PresentView, OneViewPerRecordKind) {
  mm::CanonTimedMeta c;
  c.user_bit = "00000000";
  c.gamma = "Canon Log 9";
  c.gamut = "Cinema Gamut";
  // The filter is given as a light factor and shown in stops: log2(4) is 2, hence 2 stop. The
  // unrecognised gamma name above loses its key but keeps its text, and the exif directory without
  // entries adds no section.
  c.nd_filter = 4;
  c.focus_distance = 2.5;
  c.shutter_speed = std::tuple<std::uint32_t, std::uint32_t>{1, 50};
  c.exif = *common::json::parse(
      R"({"directories":[{"name":"Exif IFD","entries":[{"key":"Make","description":"","value":"Canon"}]},)"
      R"({"name":"Empty","entries":[]}]})");
  EXPECT_EQ(view_text(frame_of(c)),
            "-|shutterSpeed=快门:1/50;colorGamut=色域:Cinema Gamut;~=Gamma:Canon Log 9;ndFilter=ND 滤镜:2 stop;"
            "focusDistance=对焦距离:2.5m;\nEXIF|~=Make:Canon;\n");

  mm::ArriFrameMetadata a;
  // The linear iris counts 1000 per stop, with 2000 at T1.4 and 4000 at T2.8. So 2800 is the whole
  // stop 2000 plus 800, shown as T1.4 + 8/10.
  a.iris = media_metadata::maker_formats::arri::ArriIris::linear(2800);
  a.focus_distance = media_metadata::maker_formats::arri::ArriDistance::infinity();
  a.exposure_time = media_metadata::maker_formats::arri::ArriRational{1, 50};
  a.sensor_sample_rate = media_metadata::maker_formats::arri::ArriRational{48, 1};
  // The capture rate is the sensor rate divided by the averaged frames: 48/1 over 2 gives 24 fps.
  // The divisor keeps a row of its own.
  a.averaged_frames = 2;
  EXPECT_EQ(view_text(frame_of(a)),
            "-|focusDistance=对焦距离:∞;apertureT=T-Stop:T1.4 + 8/10;shutterSpeed=快门:1/50;captureFps=捕获帧率:24 fps;"
            "~=Averaged Frames:2;\n");
  // Resetting the record drops the earlier fields, so the next two views show the iris alone.
  a = {};
  a.iris = media_metadata::maker_formats::arri::ArriIris::linear(4000);
  EXPECT_EQ(view_text(frame_of(a)), "-|apertureT=T-Stop:T2.8;\n");
  // A reading with no T-stop is not lost: it comes out as two free rows with its kind and raw
  // number.
  a.iris = media_metadata::maker_formats::arri::ArriIris::linear(17950);
  EXPECT_EQ(view_text(frame_of(a)), "-|~=Iris Kind:linear;~=Iris Data:17950;\n");

  mm::RedTimedMeta r;
  r.iso = 800;
  r.shutter_fraction = "1/48";
  // A float cannot hold 1234.5678 exactly; the nearest value prints as 1234.567749 at six
  // decimals, which is why the expected row differs from the literal.
  r.record_framerate = 1234.5678f;
  // This is 2 to the 32nd, which is also what the largest 32-bit unsigned integer becomes as a
  // float; the view shows it as infinity.
  r.lens_focus_distance = 4294967296.0f;
  EXPECT_EQ(view_text(frame_of(mm::Heap<mm::RedTimedMeta>(r))),
            "-|iso=ISO:800;shutterSpeed=快门:1/48;~=Record Framerate:1234.567749;focusDistance=对焦距离:∞;\n");

  mm::DJITimedMeta d;
  d.iso = 100;
  // Numerator and denominator choose the key: 2/1 is a whole two seconds and goes out as
  // shutterTime, while 1/60 below is a fraction and goes out as shutterSpeed.
  d.shutter_speed = std::tuple<std::uint32_t, std::uint32_t>{2, 1};
  d.frame_time = 5;
  EXPECT_EQ(view_text(frame_of(d)), "-|iso=ISO:100;shutterTime=快门时间:2 s;\n");
  d.shutter_speed = std::tuple<std::uint32_t, std::uint32_t>{1, 60};
  EXPECT_EQ(view_text(frame_of(d)), "-|iso=ISO:100;shutterSpeed=快门:1/60;\n");

  mm::Insta360TimedMeta in;
  in.shutter_seconds = 2;
  // The secondary exposure is turned into a fraction, 1 / 0.02 = 50, under its own key, whereas
  // the two-second primary one stays a free row.
  in.shutter_seconds_secondary = 0.02;
  EXPECT_EQ(view_text(frame_of(in)), "-|~=Shutter Seconds:2;shutterSpeedSecondary=快门(副镜头):1/50;\n");

  // Values arrive as text. A non-numeric iso keeps its wording under the known key, a non-numeric
  // white balance is dropped, surrounding blanks are trimmed and a blank value gives no row.
  mm::BrawFrameMetadata b{{{"iso", "ISO 800"}, {"white_balance_kelvin", "abc"}, {"shutter_value", "1/50"},
                           {"camera_type", " URSA "}, {"take", " "}}};
  EXPECT_EQ(view_text(frame_of(b)), "-|iso=ISO:ISO 800;shutterSpeed=快门:1/50;~=camera_type:URSA;\n");

  mm::DngTimedMeta dng{{{"Exif IFD", {{"ISOSpeed", "400"}, {"ExposureTime", "1/50"}, {"Make", "DJI"}}},
                        {"Empty", {}}}};
  EXPECT_EQ(view_text(frame_of(dng)), "Exif IFD|iso=ISO:400;shutterSpeed=快门:1/50;~=Make:DJI;\n");

  mm::NikonRawTimedMeta n;
  // Zero counts as not recorded here, for the exposure time as for the white balance, so neither
  // gets a row.
  n.exposure_time_secs = 0.0f;
  n.f_number = 2.8;
  n.iso = 800;
  n.white_balance_kelvin = 0;
  EXPECT_EQ(view_text(frame_of(n)), "-|apertureF=光圈:F2.8;iso=ISO:800;\n");

  // A nested group is dissolved: its children join the same untitled section at the group's place,
  // and the group name is not shown.
  std::vector<mm::GoProMetaItem> g{
      {"Sensor ISO", mm::GoProMetaItemValue(std::string("400"))},
      {"HERO12", mm::GoProMetaItemValue(std::vector<mm::GoProMetaItem>{
                     {"Exposure time", mm::GoProMetaItemValue(std::string("0.01"))}})},
      {"Temperature", mm::GoProMetaItemValue(std::string("41.5"))}};
  EXPECT_EQ(view_text(frame_of(g)), "-|iso=ISO:400;shutterTime=快门时间:0.01 s;~=Temperature:41.5;\n");

  mm::AcquisitionMetadata acq;
  acq.lens = {{"Lens Attributes", "FE 24-70"}};
  acq.camera = {{"Capture Gamma Equation", "S-Log3"}, {"ISO Sensitivity", std::uint64_t{800}}};
  // A section without a name is titled by its number, here 5, and one without entries is left out.
  acq.udam_sections = {{"Gyroscope", 3, {{"X", 1.5}}}, {std::nullopt, 5, {{"Y", "a"}}}, {"Empty", 1, {}}};
  EXPECT_EQ(view_text(frame_of(acq)),
            "镜头|~=Lens Attributes:FE 24-70;\n相机|colorGamma=Gamma:S-Log3;~=ISO Sensitivity:800;\nGyroscope|~=X:1.5;\n"
            "分区 5|~=Y:a;\n");
}

}  // namespace present_test
