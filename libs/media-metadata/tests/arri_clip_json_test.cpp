// ARRI clip JSON: section choice, strict reading, the apply rules, and the sets inside an MXF file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "common/record.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/maker_formats/arri_clip_json.hpp"
#include "media_metadata/maker_formats/arri_header.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/smpte/metadata_visitor.hpp"
#include "media_metadata/smpte/mxf.hpp"
#include "media_test/bytes.hpp"
#include "media_test/box_writer.hpp"
#include "media_test/klv_builder.hpp"
#include "test_support/support.hpp"
#include "test_support/log_capture.hpp"

namespace arri_clip_json_test {

namespace arri = media_metadata::maker_formats::arri;
namespace mm = media_metadata::metadata;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Outcome of one call: whether the section was accepted, the record as the call left it, and the
// failure warnings logged meanwhile.
struct Applied {
  bool handled;
  arri::ArriMeta meta;
  std::vector<std::string> warnings;
};

// Runs one section against a private copy of `start`, which is changed in place and returned, so a
// caller can compare it with what went in. The capture has to exist before the call to see its
// warnings, and only those with the set failure text are kept, so other log output doesn't disturb
// the counts.
Applied apply_json(std::string_view text, std::string_view name, arri::ArriMeta start = {}) {
  test_support::LogCapture log(common::log::Level::Warn);
  bool ok = arri::apply_clip_json(text, name, start);
  return {ok, start, log.matching({"ARRI JSON 集反序列化失败"})};
}

// Start record with a recognisable value in the fields a section may clear. Afterwards "old", 7 or
// the range 1 to 2 means the field was kept, an empty optional means it was cleared, and anything
// else was written by the section.
arri::ArriMeta filled() {
  arri::ArriMeta m;
  m.camera_software_version = "old";
  m.camera_variant = "old";
  m.lens_squeeze_factor = "old";
  m.lens_focus_range = std::tuple{arri::ArriDistance::millimeters(1), arri::ArriDistance::millimeters(2)};
  m.lens_iris_range = std::tuple{arri::ArriIris::linear(1), arri::ArriIris::linear(2)};
  m.lens_zoom_range_mm = std::tuple{1.0, 2.0};
  m.gamma = m.gamut = m.white_point = "old";
  m.stored_width = m.stored_height = 7;
  m.frame_layout = "old";
  m.user_info = {{"k", "v"}};
  return m;
}

}  // namespace

// Feeds one section after another through apply_json and checks which members overwrite, clear or
// keep a field. The results differ per section, so an absent member can't be given one general
// meaning.
TEST(ArriClipJson, SectionsAndTheirRules) {
  // Trailing NULs and a prefix before the fragment; absent optional members clear their fields.
  auto cam = apply_json(std::string(R"({"cameraModel":"ALEXA 35","cameraSerialNumber":"1"})") + "\n" + std::string(2, '\0'),
                   "com.arri/camera_device", filled());
  ASSERT_TRUE(cam.handled);
  EXPECT_EQ(cam.meta.camera_model, "ALEXA 35");
  EXPECT_EQ(cam.meta.camera_serial_number, "1");
  EXPECT_FALSE(cam.meta.camera_software_version);
  EXPECT_FALSE(cam.meta.camera_variant);
  auto pkg = apply_json(R"({"cameraModel":"a","cameraSerialNumber":"b","cameraSoftwarePackageVersion":"2",
                       "cameraSoftwarePackageName":"SUP 1"})", "camera_device");
  // With both members present the package name is taken, not the package version "2".
  EXPECT_EQ(pkg.meta.camera_software_version, "SUP 1");

  // The first fragment in table order wins.
  auto lens = apply_json(R"({"lensModel":"Signature 35"})", "sensor_device+lens_device");
  // sensor_device stands first in the name, yet the lens section is read, so the position inside
  // the name doesn't decide.
  ASSERT_TRUE(lens.handled);
  EXPECT_EQ(lens.meta.lens_model, "Signature 35");

  // Lens limits and squeeze values.
  struct LensCase {
    // The member name in this text also tells the loop below which field of the output to compare.
    std::string json;
    // A result of 1 and 2 is the range from filled() left as it was; null means the old squeeze
    // text was cleared.
    std::string expect;  // the record's JSON of the three ranges and the squeeze text
  } lens_cases[] = {
      {R"({"lensLimitsFocusMetric":{"min":300,"max":-1}})", R"([{"kind":"mm","data":300.0},{"kind":"infinity"}])"},
      {R"({"lensLimitsFocusMetric":{"min":-1,"max":65535}})", R"([{"kind":"mm","data":1.0},{"kind":"mm","data":2.0}])"},
      {R"({"lensLimitsFocusMetric":{"min":0,"max":1000}})", R"([{"kind":"mm","data":1.0},{"kind":"mm","data":2.0}])"},
      {R"({"lensLimitsIris":{"min":-2,"max":0}})", R"([{"kind":"closed"},{"kind":"linear","data":0}])"},
      {R"({"lensLimitsIris":{"min":-1,"max":2800}})", R"([{"kind":"linear","data":1},{"kind":"linear","data":2}])"},
      {R"({"lensLimitsZoom":{"min":24000,"max":70000}})", "[24.0,70.0]"},
      {R"({"lensLimitsZoom":{"min":0,"max":70000}})", "[1.0,2.0]"},
      {R"({"lensSqueezeFactor":"1.8"})", R"("1.8")"},
      {R"({"lensSqueezeFactor":{"numerator":2,"denominator":1,"x":[]}})", R"("2/1")"},
      {R"({"lensSqueezeFactor":{"numerator":-1,"denominator":2}})", R"("-1/2")"},
      {R"({"lensSqueezeFactor":1.3})", "null"},
      {R"({"lensSqueezeFactor":{"numerator":2.5,"denominator":1}})", "null"},
  };
  // A focus minimum of 300 with maximum -1 reads as 300 mm to infinity, while a minimum of 0 keeps
  // the old range. For the iris, -2 is closed and 0 is a linear value, but a minimum of -1 keeps
  // the old range. Zoom comes in thousandths of a millimetre, so 24000 gives 24.0. A squeeze
  // object becomes "2/1" with its extra member ignored, whereas a bare number or a fractional
  // numerator clears the field.
  for (const auto& c : lens_cases) {
    auto r = apply_json(c.json, "lens_device", filled());
    ASSERT_TRUE(r.handled) << c.json;
    // An unusable limit or squeeze value is no read failure: the section still counts as handled
    // and nothing is logged.
    EXPECT_TRUE(r.warnings.empty()) << c.json;
    auto j = common::to_json_string(r.meta);
    std::string got;
    // Each offset is the length of the quoted key plus its colon, so `got` starts at the value:
    // lensFocusRange has 14 letters, and two quotes and a colon make 17.
    if (c.json.find("Focus") != std::string::npos) got = j.substr(j.find("\"lensFocusRange\":") + 17);
    else if (c.json.find("Iris") != std::string::npos) got = j.substr(j.find("\"lensIrisRange\":") + 16);
    else if (c.json.find("Zoom") != std::string::npos) got = j.substr(j.find("\"lensZoomRangeMm\":") + 18);
    else got = j.substr(j.find("\"lensSqueezeFactor\":") + 20);
    // The rest of the record follows the value in `got`, so only as many characters as expected
    // are compared. The closing bracket or quote in the expected text keeps a longer value from
    // matching.
    EXPECT_EQ(got.substr(0, c.expect.size()), c.expect) << c.json;
  }

  auto sensor = apply_json(R"({"sensorName":"ALEV4","sensorPixelPitch":8,"sensorDimensions":[27.99,19.22]})", "sensor_device");
  ASSERT_TRUE(sensor.handled);
  // The pitch is written as the integer 8 and must still be read into a floating-point field.
  EXPECT_EQ(sensor.meta.sensor_pixel_pitch, 8.0);
  // The dimensions are a plain array, so position gives the meaning: the second number is the
  // height.
  EXPECT_EQ(sensor.meta.sensor_height_mm, 19.22);

  auto slate = apply_json(R"({"clipNumber":12,"clipName":"A001C012","cameraIndex":"A","scene":"4A",
                        "userInfo":[{"key":"a","value":"  "},{"key":"b","value":" x "}]})", "slate_info", filled());
  ASSERT_TRUE(slate.handled);
  // The list replaces the "k" entry from filled() rather than adding to it. Entry "a" is dropped
  // because its value is only blanks, while " x " keeps its surrounding spaces.
  ASSERT_EQ(slate.meta.user_info.size(), 1u);
  EXPECT_EQ(slate.meta.user_info[0], (arri::ArriUserInfo{"b", " x "}));
  auto no_user = apply_json(R"({"clipNumber":1,"clipName":"n","cameraIndex":"A"})", "slate_info", filled());
  ASSERT_TRUE(no_user.handled);
  // A missing userInfo empties the list; an explicit null is refused instead, as the next test
  // shows.
  EXPECT_TRUE(no_user.meta.user_info.empty());

  auto color = apply_json(R"({"sceneColorEncoding":{"sceneColorEncodingPrimaries":"AWG4"}})", "processing/color", filled());
  EXPECT_EQ(color.meta.gamut, "AWG4");
  // Once the encoding object is present, the members it lacks clear their fields. Without the
  // object, as in the "{}" case below, the old values stay.
  EXPECT_FALSE(color.meta.gamma);
  EXPECT_FALSE(color.meta.white_point);
  auto empty_color = apply_json("{}", "processing/color", filled());
  ASSERT_TRUE(empty_color.handled);
  EXPECT_EQ(empty_color.meta.gamma, "old");

  auto size = apply_json(R"({})", "image_size", filled());
  // Within one section the two fields behave differently: a missing size keeps the old width, a
  // missing layout clears the old one.
  EXPECT_EQ(size.meta.stored_width, 7u);
  EXPECT_FALSE(size.meta.frame_layout);
  auto rate = apply_json(R"({"timebase":"25/1","dropframe":false} )", "project_rate");
  // The space after the closing brace is accepted; the next test has other text there, which is
  // not.
  EXPECT_EQ(rate.meta.timebase, "25/1");
  EXPECT_EQ(rate.meta.dropframe, false);
  auto medium = apply_json(R"(["CFast"])", "recording_medium");
  EXPECT_FALSE(medium.handled);  // the section itself must be an object

  // A member no record lists is passed over at any depth, without recursion.
  std::string deep = R"({"timebase":"24/1","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // A skip that called itself for each bracket would need 100000 nested calls here and could
  // exhaust the stack.
  auto skipped = apply_json(deep, "project_rate");
  ASSERT_TRUE(skipped.handled);
  EXPECT_EQ(skipped.meta.timebase, "24/1");
}

// Two kinds of refusal, both leaving the record unchanged. Text that doesn't start as an object,
// or a name without a known section, is turned down silently. A known section whose object can't
// be read also logs one warning.
TEST(ArriClipJson, RefusalsLeaveTheRecordAlone) {
  struct Case {
    std::string text, name;
    // False for input that is passed over before any reading error can arise; error_part is then
    // not looked at.
    bool warns;
    std::string error_part;
  } cases[] = {
      {"[1]", "camera_device", false, ""},
      {"\xEF\xBB\xBF{}", "project_rate", false, ""},
      {"   ", "project_rate", false, ""},
      {"{}", "nothing_known", false, ""},
      {R"({"videoCodec":"ARRIRAW","clipDuration":1,"clipCreationTime":"t","clipStartFrameNumber":0})", "clip_info", true,
       "missing field `clipUmid`"},
      {R"({"videoCodec":"a","clipDuration":25.0,"clipUmid":"u","clipCreationTime":"t","clipStartFrameNumber":0})",
       "clip_info", true, "f"},
      {R"({"mediumCapacity":-1})", "recording_medium", true, "invalid value"},
      {R"({"clipNumber":1,"clipName":"n","cameraIndex":"A","userInfo":null})", "slate_info", true, "invalid type"},
      {R"({"timebase":"a","timebase":"b"})", "project_rate", true, "duplicate field `timebase`"},
      {R"({"timebase":"a"} x)", "project_rate", true, "trailing characters"},
      {R"({"timebase":"a",})", "project_rate", true, "line 1"},
      {R"({"cameraModel":"a","cameraSerialNumber":"b","x":[1,]})", "camera_device", true, "expected value"},
      {R"({"sensorName":"a","sensorPixelPitch":1,"sensorDimensions":[1]})", "sensor_device", true,
       "invalid length 1, expected struct ArriSensorDimensions with 2 elements"},
      {R"({"sensorName":"a","sensorPixelPitch":1,"sensorDimensions":"x"})", "sensor_device", true,
       "expected struct ArriSensorDimensions"},
      {R"({"lensSqueezeFactor":)" + std::string(127, '[') + std::string(127, ']') + "}", "lens_device", true,
       "recursion limit"},
  };
  // Syntax is checked even where a value is not used: the unlisted member x with [1,] refuses the
  // whole camera section. Types are strict as well, so 25.0 is no integer duration, and a repeated
  // member is an error rather than the last one winning.
  for (const auto& c : cases) {
    auto r = apply_json(c.text, c.name, filled());
    EXPECT_FALSE(r.handled) << c.text;
    // Comparing the whole serialised record catches partial writes. With the repeated timebase,
    // for instance, "a" has been read before the error appears and must not reach the record.
    EXPECT_EQ(common::to_json_string(r.meta), common::to_json_string(filled())) << c.text;
    ASSERT_EQ(r.warnings.size(), c.warns ? 1u : 0u) << c.text;
    if (c.warns) {
      EXPECT_NE(r.warnings[0].find(c.error_part), std::string::npos) << r.warnings[0];
    }
  }
  // 127 levels in all are read.
  auto ok = apply_json(R"({"lensSqueezeFactor":)" + std::string(126, '[') + std::string(126, ']') + "}", "lens_device");
  // The outer object counts as one level, so 126 arrays make 127. The refused case above has 127
  // arrays and thus 128 levels. Unlike the unlisted member with 100000 brackets, lensSqueezeFactor
  // is a listed one, and its nesting is limited.
  EXPECT_TRUE(ok.handled);
}

namespace {
// Builds one private set holding a JSON section. The tags 0x8011 and 0x8012 are local to the file
// and get their meaning from the primer, so a clip using this must map both. The text item comes
// before the name item.
Bytes json_set(const std::string& name, const std::string& text) {
  return mm_test::klv(mm_test::arri_set_key(16),
                      mm_test::LocalSetWriter{}.item(0x8011, mm_test::ascii(text)).item(0x8012, mm_test::text16(name)).body);
}
// Wraps a value as a frame element. b12 and b14 are the key bytes at those zero-based positions,
// and they tell the kinds of element apart: 0x17 and 0x01 for the supplemental data, 0x04 and 0x03
// for the legacy block.
Bytes element(std::uint8_t b12, std::uint8_t b14, const Bytes& value) {
  mm_test::Key k = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, b12, 0x01, b14, 0x00};
  return mm_test::klv(k, value);
}
Bytes be_n(std::uint64_t v, int n) { return mm_test::be(v, n); }
}  // namespace

// Writes two clips and reads them back through the public entry points. The first has JSON sets
// and supplemental data per frame; the second is a copy without the sets and with legacy blocks
// instead.
TEST(ArriClipJson, MxfSetsAndFrameData) {
  test_support::TempDir dir;
  mm_test::ClipSpec spec;
  spec.company = "ARRI";
  spec.product = "ALEXA 35";
  // Maps the two local tags written by json_set to their full labels; without these entries the
  // tags would have no meaning.
  spec.primer = {{0x8011, mm_test::arri_label(2, 16, 3)}, {0x8012, mm_test::arri_label(2, 16, 4)}};
  spec.extra_sets = mm_test::cat({
      json_set("com.arri/slate_info", R"({"clipNumber":12,"clipName":"A001C012","cameraIndex":"A","scene":"4A"})"),
      json_set("project_rate", R"({"timebase":"25/1" ,"dropframe":false)"),  // malformed: dropped
  });
  // Every frame carries RDD 55 supplemental data: the lens group with its focal length.
  spec.frame_elements = [](std::uint32_t f) {
    // One item is a 16-byte label, a length byte of 4 and the four value bytes added below, 21
    // bytes in all.
    Bytes item = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x0D, 0x0E, 0x17, 0x01, 0x02, 0x00, 5, 0x00, 0x00, 4};
    // Focal length in thousandths of a millimetre, big-endian and different in each frame: 50000
    // for frame 0, 52000 for frame 2.
    auto v = be_n(50000 + f * 1000, 4);
    item.insert(item.end(), v.begin(), v.end());
    // After the 16-byte key, 0x82 announces that the length follows in two bytes, which is why n
    // is written with exactly two. For the 21-byte item they are 0x00 0x15.
    Bytes pkt = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0E, 0x17, 0x01, 0x02, 0x0D, 0x00, 0x00, 0x00, 0x82};
    auto n = be_n(item.size(), 2);
    pkt.insert(pkt.end(), n.begin(), n.end());
    pkt.insert(pkt.end(), item.begin(), item.end());
    return element(0x17, 0x01, pkt);
  };
  auto path = dir / "A001C012.mxf";
  auto file = mm_test::build_clip(spec);
  test_support::write_file(path, std::string(file.begin(), file.end()));
  auto m = mm::Metadata::parse(path);
  ASSERT_TRUE(m) << m.error().display();
  const auto& a = std::get<arri::ArriMeta>(*m->maker);
  EXPECT_EQ(a.clip_number, 12u);
  EXPECT_EQ(a.scene, "4A");
  EXPECT_EQ(a.timebase, "25/1");  // from the edit rate: the malformed rate section changed nothing
  ASSERT_TRUE(m->production);
  // The maker record holds the number 12, while the production record holds the text form that
  // appears in A001C012.
  EXPECT_EQ(m->production->clip_number, "C012");
  EXPECT_EQ(m->production->scene, "4A");
  ASSERT_TRUE(m->timed_meta && m->timed_meta->data);
  // Parsing the whole file yields the data of the first frame, 50000 / 1000 = 50.0.
  EXPECT_EQ(std::get<arri::ArriFrameMetadata>(*m->timed_meta->data).focal_length_mm, 50.0);
  // The frame index counts from zero, so 2 must give 50000 + 2 * 1000, read as 52.0.
  auto f2 = media_metadata::smpte::mxf::read_frame_timed_meta_at_path(path, 2);
  ASSERT_TRUE(f2) << f2.error().display();
  EXPECT_EQ(std::get<arri::ArriFrameMetadata>(*f2->data).focal_length_mm, 52.0);

  // Only legacy frame elements: frame 5's dynamic block.
  auto block_for = [](std::uint32_t f) {
    // Only the four bytes from 0x50 differ between frames; the rest of the block is the same
    // filler.
    Bytes block(256, 0xFF);
    auto e = be_n(20000 + f * 1000, 4);  // exposure time in microseconds
    std::copy(e.begin(), e.end(), block.begin() + 0x50);
    return block;
  };
  // The copy keeps the camera names and the primer. Eight frames are needed so that index 5
  // exists, and the new callback replaces the supplemental data.
  mm_test::ClipSpec legacy = spec;
  legacy.extra_sets.clear();
  legacy.frames = 8;
  legacy.frame_elements = [&](std::uint32_t f) {
    // The 256-byte block starts after 27 leading bytes and fills the value exactly to its end: 27
    // + 256 = 283.
    Bytes value(283, 0);
    auto block = block_for(f);
    std::copy(block.begin(), block.end(), value.begin() + 27);
    return element(0x04, 0x03, value);
  };
  auto lpath = dir / "legacy.mxf";
  auto lfile = mm_test::build_clip(legacy);
  test_support::write_file(lpath, std::string(lfile.begin(), lfile.end()));
  auto f5 = media_metadata::smpte::mxf::read_frame_timed_meta_at_path(lpath, 5);
  ASSERT_TRUE(f5) << f5.error().display();
  const auto& fr = std::get<arri::ArriFrameMetadata>(*f5->data);
  ASSERT_TRUE(fr.exposure_time);
  // The expected value comes from parsing the same block directly, so this checks that the right
  // block was found rather than how it is decoded. Frame 5 holds 25000 and frame 0 holds 20000;
  // the second comparison makes sure that a reader stuck on the first frame would fail.
  EXPECT_EQ(fr.exposure_time, arri::parse_arri_dynamic_block(block_for(5)).exposure_time);
  EXPECT_NE(fr.exposure_time, arri::parse_arri_dynamic_block(block_for(0)).exposure_time);
}

TEST(ArriClipJson, LegacyHeaderInsideThePictureDescriptor) {
  // A first-generation camera keeps its legacy header as an item of its private picture descriptor (a set no
  // dictionary names); a legacy private set may carry it too. Either way it is the SDK blobs' legacy header,
  // and its values reach the clip record.
  Bytes header(1792, 0);
  std::copy_n("ARRI", 4, header.begin());
  // 0x10E1 is 4321, with the low byte stored first.
  header[0x170] = 0xE1;  // camera serial number 4321, little-endian
  header[0x171] = 0x10;
  // The mark at the start and the serial number are still intact here, so the length alone decides
  // that this header is not read.
  Bytes short_header(header.begin(), header.begin() + 1791);
  const mm_test::Key unnamed = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0D, 0x01, 0x01, 0x01, 0x01, 0x01, 0x7F, 0x00};
  const mm_test::Key legacy = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0F, 0x0F, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00};
  auto descriptor = [](const Bytes& block) {
    // 0x3C0A and 0x3203 are standard MXF tags for the instance ID and the stored width, so they
    // need no primer entry. 0x8020 is a local tag, which the primer below has to map.
    return mm_test::LocalSetWriter{}.item(0x3C0A, mm_test::uuid(20)).item(0x3203, mm_test::be(2880, 4)).item(0x8020, block).body;
  };
  struct Case {
    const char* what;
    Bytes set;
    bool read;
  } cases[] = {
      {"in the private picture descriptor", mm_test::klv(unnamed, descriptor(header)), true},
      {"in a legacy private set", mm_test::klv(legacy, mm_test::LocalSetWriter{}.item(0x8020, header).body), true},
      {"one byte short", mm_test::klv(unnamed, descriptor(short_header)), false},
  };
  test_support::TempDir dir;
  for (const auto& c : cases) {
    mm_test::ClipSpec spec;
    spec.company = "ARRI";
    spec.product = "ALEXA";
    spec.primer = {{0x8020, mm_test::arri_label(2, 1, 99)}};
    spec.trailing_sets = c.set;
    auto file = mm_test::build_clip(spec);
    // The same bytes are read twice, from memory for the SDK blobs and from disk for the full
    // parse, so both routes must agree on whether the header counts.
    media_metadata::io::MemReader r(file);
    auto blobs = media_metadata::smpte::mxf::read_arri_sdk_blobs(r);
    ASSERT_TRUE(blobs) << c.what << ": " << blobs.error().display();
    EXPECT_EQ(blobs->legacy_header.has_value(), c.read) << c.what;
    auto path = dir / "A001C001.mxf";
    test_support::write_file(path, std::string(file.begin(), file.end()));
    auto m = mm::Metadata::parse(path);
    ASSERT_TRUE(m) << c.what << ": " << m.error().display();
    ASSERT_TRUE(m->device) << c.what;
    // A header that is too short doesn't fail the parse: the device is still there, only without a
    // serial number.
    EXPECT_EQ(m->device->serial_no, c.read ? std::optional<std::string>("4321") : std::nullopt) << c.what;
  }
}

TEST(ArriQuickTime, ColourItemsAndAdmdCreationTime) {
  struct Name {
    std::string in, out;
  } names[] = {{"Log C3", "ARRI LogC3"},         {"log-c", "ARRI LogC3"},      {"ARRI LogC3", "ARRI LogC3"},
               {"ARRI Wide Gamut 4", "ARRI Wide Gamut 4"}, {"AWG", "ARRI Wide Gamut 3"}, {"Rec. 709", "Rec. 709"},
               {"", ""},                         {"--", "--"}};
  // Spelling variants such as "log-c" end in one name, and a bare "AWG" means the third gamut.
  // Values that are not recognised, including the empty string, come back unchanged.
  for (const auto& n : names) EXPECT_EQ(arri::ilst_gamma_gamut(n.in), n.out) << n.in;

  // A MOV of an ARRI camera: its brand, the colour items of its item list and an ADMD block in each video sample.
  auto sample = [](std::uint32_t f) {
    Bytes payload(300, 0);
    // Two decimal digits per byte, so 0x20 0x24 is the year 2024, followed by month, day, hour,
    // minute and second. The leap day just before midnight shows up any slip in the date handling.
    const std::uint8_t when[7] = {0x20, 0x24, 0x02, 0x29, 0x23, 0x59, 0x59};
    std::copy(std::begin(when), std::end(when), payload.begin() + 0x40);
    // Makes each sample's block different by putting the frame index into one byte.
    payload[4 + 0x50 + 3] = static_cast<std::uint8_t>(f);
    // An unrelated box comes first, with size 8 and so only a header. The reader has to step over
    // it to reach the admd box, whose size is 300 + 8 = 308.
    return mm_test::cat({mm_test::be(8, 4), mm_test::ascii("xxxx"), mm_test::be(payload.size() + 8, 4),
                         mm_test::ascii("admd"), payload});
  };
  mm_test::TrackSpec video;
  video.entry = "ap4h";
  for (std::uint32_t f = 0; f < 3; ++f) video.samples.push_back(sample(f));
  mm_test::MovieSpec spec;
  spec.major = "qt  ";
  spec.compatible = {"qt  ", "ARRI"};
  spec.tracks = {video};
  // Keys and texts are paired by position: the gamma key gets "Log C3" and the gamut key gets
  // "awg4".
  spec.moov_extra = mm_test::qt_meta(
      "mdta", mm_test::cat({mm_test::keys({"com.arri.camera.ColorGammaSxS", "com.arri.camera.ColorGamutSxS"}),
                            mm_test::ilst_texts({"Log C3", "awg4"})}));
  test_support::TempDir dir;
  auto path = dir / "A001C001.mov";
  auto bytes = mm_test::build_movie(spec);
  test_support::write_file(path, std::string(bytes.begin(), bytes.end()));
  auto m = mm::Metadata::parse(path);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->video.gamma, "ARRI LogC3");
  EXPECT_EQ(m->video.color_gamut, "ARRI Wide Gamut 4");
  ASSERT_TRUE(m->general.create_time);
  // The first 19 characters are the date and time down to the second; anything after them is not
  // compared.
  EXPECT_EQ(m->general.create_time->to_string().substr(0, 19), "2024-02-29T23:59:59");
  ASSERT_TRUE(m->maker);
  EXPECT_EQ(std::get<arri::ArriMeta>(*m->maker).clip_creation_time, "2024-02-29T23:59:59");
}

// Starts from a record that passes both checks and removes one field per copy, which shows what
// each check requires. Neither contains the other: one needs the calibration data, the other the
// processing parameters and the TBCC sets.
TEST(ArriSdkBlobs, Completeness) {
  media_metadata::maker_formats::arri::ArriSdkBlobs full;
  // A single byte is enough for each blob here, so no minimum size is demanded.
  full.unit_calibration_data = full.texture_data = full.tbcc_forward_data_sets = Bytes{1};
  full.image_processing_model_ul = full.colorimetric_dataset_ul = media_metadata::maker_formats::arri::Label16{};
  // Zero is a real start frame and must count as present; the offsets of -1 below are likewise
  // values, not gaps.
  full.clip_start_frame_number = 0;
  full.picture_coding = 1;
  full.max_sample_value = 4095;
  full.image_processing_params = {Bytes{2}};
  auto& d = full.dims;
  d.stored_width = d.stored_height = d.sampled_width = d.sampled_height = d.display_width = d.display_height = 1u;
  d.sampled_x_offset = d.sampled_y_offset = d.display_x_offset = d.display_y_offset = -1;
  auto& b = full.base_image;
  b.stored_width = b.stored_height = b.sampled_width = b.sampled_height = 1u;
  b.sampled_x_offset = b.sampled_y_offset = 0;
  EXPECT_TRUE(full.is_complete());
  EXPECT_TRUE(full.is_complete_for_arricore());
  auto no_calibration = full;
  no_calibration.unit_calibration_data.reset();
  EXPECT_FALSE(no_calibration.is_complete());
  EXPECT_TRUE(no_calibration.is_complete_for_arricore());
  auto no_dim = full;
  // A single missing offset out of the ten dimension values makes the record incomplete for both
  // checks.
  no_dim.dims.display_y_offset.reset();
  EXPECT_FALSE(no_dim.is_complete());
  EXPECT_FALSE(no_dim.is_complete_for_arricore());
  auto no_params = full;
  // The parameters are a list, so empty stands for missing here, where the other fields are reset.
  no_params.image_processing_params.clear();
  EXPECT_TRUE(no_params.is_complete());
  EXPECT_FALSE(no_params.is_complete_for_arricore());
  auto no_tbcc = full;
  no_tbcc.tbcc_forward_data_sets.reset();
  EXPECT_TRUE(no_tbcc.is_complete());
  EXPECT_FALSE(no_tbcc.is_complete_for_arricore());
}

}  // namespace arri_clip_json_test
