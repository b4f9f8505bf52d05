// ARRIRAW and ARRICORE thumbnails against the stand-ins of the ARRI Image SDK and the Codex HDE decoder
// (testing/kits/arri). Each test that drives them makes its own kits of the stand-ins' folder.
#include <gtest/gtest.h>
#include <webp/decode.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/utf8.hpp"
#include "media_metadata/arri_sdk/arri_sdk.hpp"
#include "media_metadata/arri_sdk/xml.hpp"
#include "media_metadata/codex_hde/codex_hde.hpp"
#include "media_metadata/library.hpp"
#include "media_metadata/metadata.hpp"
#include "media_test/arri_writer.hpp"
#include "media_test/bytes.hpp"
#include "media_test/klv_builder.hpp"
#include "test_support/support.hpp"
#include "test_support/log_capture.hpp"

namespace arri_sdk_test {

namespace fs = std::filesystem;
namespace sdk = media_metadata::arri_sdk;
namespace xml = media_metadata::arri_sdk::xml;
namespace hde = media_metadata::codex_hde;
using Bytes = std::vector<std::uint8_t>;
using namespace mm_test;

namespace {

// Both folders come from macros set by the build, so the tests do not depend on the directory they
// are started from.
const fs::path kKitLibs = ARRI_KIT_LIBS;
const fs::path kGolden = ARRI_GOLDEN_DIR;

// Only the one SDK folder is set, yet the Codex decoder tests run with the same kits: that decoder
// is found through this path as well.
media_metadata::Kits arri_kit() {
  media_metadata::SdkPaths p;
  p.arri_image_sdk_dir = kKitLibs;
  return media_metadata::Kits(p);
}

// The stand-ins' record of calls, one a line, and the XML texts the SDK stand-in received.
struct KitLog {
  // `dir` must stay declared before `file`, because members are initialised in declaration order
  // and `file` is built from it.
  test_support::TempDir dir;
  fs::path file = dir / "kit.log";
  // The environment belongs to the whole process, so only one KitLog may be alive at a time, and
  // it has to exist before the first kit call whose log the test reads.
  KitLog() {
    ::setenv("TAVRIN_KIT_LOG", file.c_str(), 1);
    ::setenv("TAVRIN_ARRI_XML_DIR", dir.path().c_str(), 1);
  }
  // The failure switches are cleared here too. A failed ASSERT leaves the test early, and without
  // this its switch would stay set and break the tests that run after it in the same process.
  ~KitLog() {
    ::unsetenv("TAVRIN_KIT_LOG");
    ::unsetenv("TAVRIN_ARRI_XML_DIR");
    ::unsetenv("TAVRIN_ARRI_FAIL");
    ::unsetenv("TAVRIN_HDE_FAIL");
    ::unsetenv("TAVRIN_HDE_SHORT_OUTPUT");
  }
  // If no kit call was logged, the file does not exist and the result is empty, so callers check
  // for that before indexing.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Keeps the first word of each line, the call's name. A line without a space is kept whole,
  // since `find` then gives npos and `substr` runs to the end.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.substr(0, l.find(' ')));
    return out;
  }
  std::string received(const std::string& root) const { return test_support::read_file(dir / (root + ".xml")); }
  // The text the stand-in received for `root`, compared with a golden file (ARRI_WRITE_GOLDEN=1 rewrites it).
  void expect_golden(const std::string& root, const std::string& golden) const {
    std::string text = received(root);
    // The variable counts as set even when empty. In that mode the file has just been written from
    // the same text, so the comparison below cannot fail: look at the changed golden files before
    // keeping them.
    if (std::getenv("ARRI_WRITE_GOLDEN")) test_support::write_file(kGolden / golden, text);
    EXPECT_EQ(text, test_support::read_file(kGolden / golden)) << golden;
  }
  // Removes only the call log; XML texts received earlier stay in the folder. Removing a log that
  // does not exist yet is no error.
  void clear() const { fs::remove(file); }
};

// Our HDE frame: the sample header of an ARRIRAW HDE file, then width × height 16-bit samples.
Bytes hde_frame(std::uint32_t w, std::uint32_t h, std::uint8_t bits = 13) {
  // 14 bytes of header and one 10-byte entry make 24, so the samples start at offset 24, where the
  // decode test expects them. Within the entry, width is at 14, height at 18 and the bit depth at
  // 22, with both sizes little-endian.
  Bytes f(14 + 10, 0);
  std::memcpy(f.data(), "HDE0", 4);
  f[4] = 1;
  f[10] = 1;
  for (int i = 0; i < 4; ++i) {
    f[14 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(w >> (8 * i));
    f[18 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h >> (8 * i));
  }
  f[22] = bits;
  // The product is taken in 64 bits. Frames with a side above 0xFFFF get no samples, which lets
  // the illegal-size cases declare enormous dimensions without filling memory here.
  for (std::uint64_t i = 0; i < std::uint64_t{w} * h && w <= 0xFFFF && h <= 0xFFFF; ++i) {
    // Each sample holds its own index, low byte first and cut to 16 bits, so a wrong offset or
    // order shows up: sample 300 is 2C 01.
    f.push_back(static_cast<std::uint8_t>(i));
    f.push_back(static_cast<std::uint8_t>(i >> 8));
  }
  return f;
}

// A missing picture and one that libwebp cannot read both give 0 × 0, so a size comparison fails
// cleanly in either case.
std::pair<int, int> webp_size(const std::optional<Bytes>& webp) {
  int w = 0, h = 0;
  if (!webp || !WebPGetInfo(webp->data(), webp->size(), &w, &h)) return {0, 0};
  return {w, h};
}

// ---- MXF fixtures ----
Bytes label16(std::uint8_t b12, std::uint8_t b13) {
  return {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0D, 0x0E, 0x17, 0x01, 0x02, b12, b13, 0x00, 0x00};
}
Bytes f32be(float f) {
  // The bits are copied with memcpy, because reading a float through an integer pointer is
  // undefined behaviour. −2.0 becomes C0 00 00 00.
  std::uint32_t v;
  std::memcpy(&v, &f, 4);
  return be(v, 4);
}
// One RDD 55 supplemental-data element: the frame capture group (exposure index, ND, colour temperature, tint).
Bytes supplemental_element() {
  auto item = [](std::uint8_t n, const Bytes& v) {
    Bytes l{0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x0D, 0x0E, 0x17, 0x01, 0x02, 0x0E, n, 0x00, 0x00};
    return cat({l, Bytes{static_cast<std::uint8_t>(v.size())}, v});
  };
  Bytes items = cat({item(3, be(800, 4)), item(4, be(2, 2)), item(5, be(5600, 2)), item(6, f32be(-2.0f))});
  Bytes group{0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x0D, 0x0E, 0x17, 0x01, 0x02, 0x0E, 0x00, 0x00, 0x00};
  // The group length is a single short-form byte, so the items together must stay below 128 bytes.
  // Each has 17 bytes of label and length before its value: 21 + 19 + 19 + 21 = 80.
  Bytes value = cat({group, Bytes{static_cast<std::uint8_t>(items.size())}, items});
  Key k = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, 0x17, 0x01, 0x01, 0x00};
  return klv(k, value);
}

enum class Clip { Rdd54Hde, ArriCore };

// Builds either clip kind around the same private sets. What differs is the coding label, the
// essence, the unit set, the sensor name and the file name, so the two can share a folder.
fs::path write_arri_mxf(const fs::path& dir, Clip kind) {
  ClipSpec spec;
  spec.company = "ARRI";
  spec.product = kind == Clip::ArriCore ? "ALEXA 35" : "ALEXA Mini LF";
  spec.version = "SUP 7.1";
  spec.stored_height = 432;
  spec.picture_coding = kind == Clip::ArriCore
                            ? Bytes{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0D, 0x04, 0x01, 0x02, 0x02, 0x03, 0x0A, 0x01, 0x00}
                            : Bytes{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0D, 0x04, 0x01, 0x02, 0x01, 0x02, 0x01, 0x02, 0x02};
  // Ten filler bytes stand before the HDE frame, so the decoder has to search for its magic
  // instead of expecting it at the start of the essence.
  spec.picture_payload = kind == Clip::ArriCore ? ascii("ARRICORE-ESSENCE") : cat({Bytes(10, 0xEE), hde_frame(16, 8)});
  spec.frame_elements = [](std::uint32_t) { return supplemental_element(); };
  // Local sets store only two-byte tags, and the primer ties each to its full label. Every 0x80xx
  // tag used in the sets below needs its entry here, or a reader cannot tell what the item is.
  spec.primer = {{0x8001, arri_label(1, 1, 2)}, {0x8002, arri_label(2, 1, 1)}, {0x8003, arri_label(2, 1, 2)},
                 {0x8004, arri_label(2, 4, 1)}, {0x8005, arri_label(2, 7, 1)}, {0x8006, arri_label(2, 8, 1)},
                 {0x8007, arri_label(2, 8, 2)}, {0x8008, arri_label(3, 1, 4)}, {0x8009, arri_label(3, 1, 5)},
                 {0x800A, arri_label(3, 1, 6)}, {0x800B, arri_label(3, 1, 7)}, {0x800C, arri_label(3, 1, 8)},
                 {0x800D, arri_label(3, 1, 9)}, {0x800E, arri_label(3, 1, 10)}, {0x800F, arri_label(2, 17, 1)},
                 {0x8010, arri_label(2, 18, 3)}};
  LocalSetWriter unit;
  unit.item(0x8002, label16(0x00, kind == Clip::ArriCore ? 3 : 2)).item(0x8003, label16(0x00, 5));
  if (kind == Clip::Rdd54Hde) unit.item(0x8001, Bytes{0x0A, 0xFF, 0x10});
  // Only the ARRICORE clip carries its dimensions in the unit set. The last value, 0xFFFFFFF8, is
  // −8 in signed 32-bit form: offsets may be negative, sizes may not.
  if (kind == Clip::ArriCore)
    unit.item(0x8008, be(4095, 4)).item(0x8009, be(800, 4)).item(0x800A, be(450, 4)).item(0x800B, be(768, 4))
        .item(0x800C, be(432, 4)).item(0x800D, be(16, 4)).item(0x800E, be(0xFFFFFFF8, 4));
  // The ARRI private picture descriptor, read before the standard one: every dimension.
  Key descriptor_key = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0D, 0x01, 0x01, 0x01, 0x01, 0x01, 0x7E, 0x00};
  // Every dimension has a different value, so two swapped tags would show in the golden
  // descriptor. 0xFFFFFFFE is an offset of −2.
  LocalSetWriter dims;
  dims.item(0x3203, be(800, 4)).item(0x3202, be(450, 4)).item(0x3205, be(780, 4)).item(0x3204, be(440, 4))
      .item(0x3206, be(10, 4)).item(0x3207, be(5, 4)).item(0x3209, be(768, 4)).item(0x3208, be(432, 4))
      .item(0x320A, be(6, 4)).item(0x320B, be(0xFFFFFFFE, 4));
  // The three parameter blobs share one tag and stand in the order A, B, C. The ARRICORE test
  // relies on that order, since it expects them handed over reversed.
  spec.extra_sets = cat({
      klv(arri_set_key(1), unit.body),
      klv(arri_set_key(4), LocalSetWriter{}.item(0x8004, Bytes{0xCA, 0xFE}).body),
      klv(arri_set_key(7), LocalSetWriter{}.item(0x8005, text16(kind == Clip::ArriCore ? "ALEV4" : "ALEV3")).body),
      klv(arri_set_key(8), LocalSetWriter{}.item(0x8006, label16(0x03, 0x01)).item(0x8007, label16(0x04, 0x02)).body),
      klv(arri_set_key(17), LocalSetWriter{}.item(0x800F, ascii("TBCC\x01\x02")).body),
      klv(arri_set_key(18), LocalSetWriter{}
                                .item(0x8010, ascii("AIPD-A"))
                                .item(0x8010, ascii("AIPD-B"))
                                .item(0x8010, ascii("AIPD-C"))
                                .body),
      klv(descriptor_key, dims.body),
  });
  Bytes file = build_clip(spec);
  fs::path p = dir / (kind == Clip::ArriCore ? "C001.mxf" : "R001.mxf");
  test_support::write_file(p, std::string(file.begin(), file.end()));
  return p;
}

// A first-generation MXF: the legacy ARRIRAW header in a legacy private set, stored 64 × 32, uncompressed essence
// of `essence` bytes.
fs::path write_first_gen_mxf(const fs::path& dir, std::size_t essence, const std::string& name) {
  ClipSpec spec;
  spec.company = "ARRI";
  spec.product = "ALEXA";
  spec.picture_coding = {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0D, 0x04, 0x01, 0x02, 0x01, 0x02, 0x01, 0x01, 0x03};
  spec.picture_payload = Bytes(essence, 0x5A);
  auto h = AriHeader::alexa_lf();
  // The legacy header carries the 768 × 432 display size as well, matching the descriptor set
  // below. The stored size of 64 × 32 decides how many bytes one packed frame takes.
  h.u32(0x2C, 768).u32(0x30, 432).u32(0x140, 0x01020104u).u32(0x164, 3).u32(0xEC, 1).u16(0x388, 1);
  Key legacy_key = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0F, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  Key descriptor_key = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0D, 0x01, 0x01, 0x01, 0x01, 0x01, 0x7E, 0x00};
  LocalSetWriter dims;
  dims.item(0x3203, be(64, 4)).item(0x3202, be(32, 4)).item(0x3205, be(64, 4)).item(0x3204, be(32, 4))
      .item(0x3206, be(0, 4)).item(0x3207, be(0, 4)).item(0x3209, be(768, 4)).item(0x3208, be(432, 4))
      .item(0x320A, be(0, 4)).item(0x320B, be(0, 4));
  spec.primer = {{0x8006, arri_label(2, 8, 1)}, {0x8007, arri_label(2, 8, 2)}};
  // The complete frame header travels as one item of the legacy set, which lets an MXF clip supply
  // the same values as a single frame file.
  spec.extra_sets = cat({klv(legacy_key, LocalSetWriter{}.item(0x8100, h.bytes).body), klv(descriptor_key, dims.body),
                         klv(arri_set_key(8), LocalSetWriter{}
                                                  .item(0x8006, label16(0x03, 0x01))
                                                  .item(0x8007, label16(0x04, 0x01))
                                                  .body)});
  Bytes file = build_clip(spec);
  fs::path p = dir / name;
  test_support::write_file(p, std::string(file.begin(), file.end()));
  return p;
}

// An .arx frame file: a first-generation header (display 768 × 432) and our HDE frame.
fs::path write_arx(const fs::path& dir, std::uint8_t bits = 13) {
  auto h = AriHeader::alexa_lf(true);
  h.u32(0x2C, 768).u32(0x30, 432).u32(0x140, 0x01020104u).u32(0x164, 9).u32(0xEC, 2).u32(0x1AC, 86400);
  h.u16(0x388, 2).f32(0x9DC, 2.5f);
  // The 16 zero bytes keep the HDE frame from starting right at the end of the header, so its
  // magic has to be searched for. The coded frame is only 32 × 18; the picture's size comes from
  // the header's display size.
  Bytes file = cat({h.bytes, Bytes(16, 0), hde_frame(32, 18, bits)});
  // The name is fixed, so a second call for the same folder replaces the first file.
  fs::path p = dir / "A001C001.arx";
  test_support::write_file(p, std::string(file.begin(), file.end()));
  return p;
}

// The order every successful decode must follow. `from_xml` appears twice: first for the picture
// description, then for the capture set, after the input block is allocated. Line indexes used in
// the tests refer to positions here, such as 8 for `createInstance` and 13 for `alloc`.
const std::vector<std::string> kDecodeCalls = {
    "initialize", "makeFactory", "from_xml", "setInputDescriptor", "validate", "getOutputDescriptor",
    "createAbstraction", "platformId", "createInstance", "deviceManager", "getDevice", "getCommandQueueProvider",
    "getMemoryAllocator", "alloc", "from_xml", "makeSample", "process", "memoryBlock", "uninitialize"};

// Only the display size matters to the callers: the decoder reads it back from this text to learn
// the size of its output.
std::string small_descriptor(std::uint32_t w, std::uint32_t h) {
  xml::PictureTrackDescriptor d;
  d.dims.display_width = w;
  d.dims.display_height = h;
  d.sensor_name = "ALEV3";
  d.texture = xml::TextureGen2{};
  return d.to_xml();
}

}  // namespace

// Pins the exact text the SDK is given: indentation, letter case, number format and the order of
// elements. Checks that span two neighbouring tags also prove that unset fields between them leave
// no element behind.
TEST(ArriSdkXml, RenderingRules) {
  xml::PictureTrackDescriptor d;
  d.picture_coding = xml::ArriPictureCoding::Hde12Reverse;
  d.color_filter_array_layout = "GRBG";
  d.dims.display_x_offset = -4;
  d.sensor_name = "A&B<C";
  d.texture = xml::TextureGen1{false, "off", 2.5f, 0.0f, 3.0f};
  std::string text = d.to_xml();
  EXPECT_NE(text.find("<pictureEssenceCoding>ARRIRAW Picture Coding 12bit reverse</pictureEssenceCoding>"),
            std::string::npos);
  EXPECT_NE(text.find("<colorFilterArrayLayout>grbg</colorFilterArrayLayout>"), std::string::npos);
  EXPECT_NE(text.find("<storedWidth>0</storedWidth>"), std::string::npos);
  EXPECT_NE(text.find("<displayXOffset>-4</displayXOffset>"), std::string::npos);
  // Text is written as it stands, without XML escaping, so `A&B<C` arrives unchanged.
  EXPECT_NE(text.find("</clipStartFrameNumber>\n    <sensorName>A&B<C</sensorName>"), std::string::npos);
  EXPECT_NE(text.find("</colorimetricDataSetIdentifier>\n    <imageProcessingModel>"), std::string::npos);
  // Texture numbers take their shortest form, 2.5, 0 and 3, while the white balance tint below has
  // six fixed decimals. The two must not share one formatter.
  EXPECT_NE(text.find("        <noiseReductionStrength>2.5</noiseReductionStrength>\n        <imageSharpness>0</"),
            std::string::npos);
  EXPECT_NE(text.find("<imageDetail>3</imageDetail>"), std::string::npos);
  // The last 33 characters are the newline and the 32-character closing tag, which shows that no
  // newline follows the root element.
  EXPECT_EQ(text.substr(text.size() - 33), "\n</arriRawPictureTrackDescriptor>");
  EXPECT_NE((xml::FrameCaptureSet{1, 2, 3, 0.5}.to_xml().find("    <whiteBalanceTint>0.500000</")), std::string::npos);
  EXPECT_NE((xml::FrameCaptureSet{1, 2, 3, -2}.to_xml().find("<whiteBalanceTint>-2.000000</")), std::string::npos);
  EXPECT_EQ(xml::hex_bytes(Bytes{0x0A, 0xFF}), "0aff");
  EXPECT_EQ(xml::hex_bytes(Bytes{}), "");
  xml::CorePictureTrackDescriptor one;
  // A single blob has no separator around it; with several, the ARRICORE test expects one space
  // between them.
  one.image_processing_model_parameters = {Bytes{1}};
  EXPECT_NE(one.to_xml().find("<imageProcessingModelParametersDataArray>01</"), std::string::npos);

  // A name yields primaries or a transfer curve, and neither if it is not recognised. Matching is
  // case-sensitive, the text may contain more than the known name, and for `Rec.2020 / 709` the
  // result is Rec.2020.
  struct Case {
    const char* in;
    std::optional<std::string> primaries, curve;
  } cases[] = {{"ARRI Wide Gamut 4", "AWG4", std::nullopt},
               {"arri wide gamut 4", std::nullopt, std::nullopt},
               {"Rec.2020 / 709", "Rec.2020", std::nullopt},
               {"ARRI LogC3", std::nullopt, "LogC3"},
               {"Rec.709", "Rec.709", std::nullopt},
               {"BT.1886 LogC4", std::nullopt, "LogC4"}};
  for (const auto& c : cases) {
    EXPECT_EQ(xml::primaries_short(c.in), c.primaries) << c.in;
    EXPECT_EQ(xml::transfer_curve_short(c.in), c.curve) << c.in;
  }
}

TEST(ArriSdkXml, DisplaySizeFromTheDescriptor) {
  using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  // Blanks around the number and a leading plus are accepted; a minus, trailing letters and a
  // missing closing tag are not. 4294967296 is 2^32, one past the 32-bit range, and gives nothing
  // instead of wrapping to 0. A written zero passes here, so the size still needs its own check
  // later.
  struct Case {
    const char* text;
    Size size;
  } cases[] = {
      {"<displayWidth> +1920 </displayWidth><displayHeight>1080</displayHeight>", std::pair{1920u, 1080u}},
      {"<displayWidth>-1</displayWidth><displayHeight>1080</displayHeight>", std::nullopt},
      {"<displayWidth>12px</displayWidth><displayHeight>1080</displayHeight>", std::nullopt},
      {"<displayWidth>12<displayHeight>1080</displayHeight>", std::nullopt},
      {"<displayWidth>4294967296</displayWidth><displayHeight>1</displayHeight>", std::nullopt},
      {"<displayWidth>0</displayWidth><displayHeight>7</displayHeight>", std::pair{0u, 7u}},
  };
  for (const auto& c : cases) EXPECT_EQ(sdk::descriptor_display_size(c.text), c.size) << c.text;
}

TEST(ArriSdkBlobs, DiagnosticTextNamesFieldsNotContents) {
  media_metadata::maker_formats::arri::ArriSdkBlobs b;
  b.texture_data = Bytes(7, 0xAB);
  b.image_processing_params = {Bytes(3), Bytes(5)};
  b.dims.display_x_offset = -2;
  b.colorimetric_dataset_ul = media_metadata::maker_formats::arri::Label16{};
  std::string t = b.diagnostic_text();
  // `rfind` with position 0 tests for a prefix. Blobs appear as their byte counts and labels as
  // true or false, which is why the 7 bytes of 0xAB show up as `Some(7)` and their hex form must
  // be absent.
  EXPECT_EQ(t.rfind("ArriSdkBlobs { unit_calibration_data: None, unit_calibration_target: None, texture_data: Some(7)",
                    0),
            0u)
      << t;
  EXPECT_NE(t.find("image_processing_model_ul: false, colorimetric_dataset_ul: true"), std::string::npos);
  EXPECT_NE(t.find("image_processing_params: [3, 5]"), std::string::npos);
  EXPECT_NE(t.find("display_x_offset: Some(-2)"), std::string::npos);
  EXPECT_EQ(t.find("abab"), std::string::npos);
}

TEST(ArriSdk, WithoutAnArriFolderNothingIsOpenedOrLogged) {
  KitLog log;
  // Captures down to Debug level, so that a quiet message would count as well: a missing SDK path
  // is reported through the returned error alone.
  test_support::LogCapture capture(common::log::Level::Debug);
  test_support::TempDir dir;
  const media_metadata::Kits kits;
  auto decoded = sdk::decode_frame_with(kits, sdk::ArriDecoderKind::ArriRaw, small_descriptor(2, 2), "", Bytes{1});
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().display(), "ARRI Image SDK 路径未注入（宿主没调 set_sdk_paths） not found");
  EXPECT_FALSE(sdk::arriraw_extract_thumbnail(write_arx(dir.path()), kits));
  EXPECT_FALSE(hde::is_available(kits));
  // The log file would appear with the first kit call, so its absence shows that none was made by
  // any of the three entry points.
  EXPECT_FALSE(fs::exists(log.file));
  EXPECT_TRUE(capture.matching({"arri_sdk"}).empty());
}

TEST(ArriSdk, DecodeCallsTheSdkInOrderAndAnswersTheDisplaySize) {
  const media_metadata::Kits kits = arri_kit();
  KitLog log;
  auto image = sdk::decode_frame_with(kits, sdk::ArriDecoderKind::ArriRaw, small_descriptor(5, 3),
                                      xml::FrameCaptureSet{}.to_xml(), Bytes(100, 7));
  ASSERT_TRUE(image) << image.error().display();
  EXPECT_EQ(image->width, 5u);
  EXPECT_EQ(image->height, 3u);
  // Three floats per pixel: 5 × 3 × 3 = 45. The index below, (2 × 5 + 4) × 3 = 42, is the first
  // channel of the last pixel in the last row.
  ASSERT_EQ(image->pixels.size(), 45u);
  EXPECT_EQ(image->pixels[(2 * 5 + 4) * 3], 1.0f);  // the ramp's right end
  EXPECT_EQ(log.calls(), kDecodeCalls);
  auto lines = log.lines();
  // The first call receives the SDK's own folder, as its path has to be known before anything else
  // is created.
  EXPECT_EQ(lines[0], "initialize null 0 none " + kKitLibs.string());
  EXPECT_EQ(lines[1], "makeFactory ArriRaw");
  EXPECT_EQ(lines[8], "createInstance platform 1");
  EXPECT_EQ(lines[11], "getCommandQueueProvider 2935 1");
  EXPECT_EQ(lines[12], "getMemoryAllocator 0x80000000");
  // The input block is allocated at exactly the size of the frame passed in, 100 bytes.
  EXPECT_EQ(lines[13], "alloc 100");
  EXPECT_EQ(lines[15], "makeSample 0 24/1 capture block");
  // Thirteen objects are released and none is left when the SDK is shut down, so every reference
  // must be dropped before `uninitialize`. A new call that returns an object changes this number.
  EXPECT_EQ(lines.back(), "uninitialize freed=13 live=0");

  // The diagnostic switch, even empty, dumps the input block's table relative to the library.
  ::setenv("TAVRIN_ARRI_DUMP_VTABLE", "", 1);
  // Created after the first decode, so the counts below concern the second one alone.
  test_support::LogCapture capture(common::log::Level::Debug);
  ASSERT_TRUE(sdk::decode_frame_with(kits, sdk::ArriDecoderKind::ArriRaw, small_descriptor(1, 1), "", Bytes(4, 0)));
  ::unsetenv("TAVRIN_ARRI_DUMP_VTABLE");
  EXPECT_EQ(capture.matching({"media_metadata::arri_sdk::abi", "输入 IMemoryBlock: obj=0x", "vtable=+0x"}).size(), 1u);
  EXPECT_EQ(capture.matching({"media_metadata::arri_sdk::abi", "  slot["}).size(), 16u);
  EXPECT_TRUE(capture.matching({"inner"}).empty());
}

TEST(ArriSdk, EveryFailureAfterInitializeUninitializes) {
  const media_metadata::Kits kits = arri_kit();
  KitLog log;
  // A switch reads `call:code:message`, and the later parts may be missing. A bare `validate`
  // leaves both empty, and `createAbstraction::only message` has no code. Some names fail without
  // an SDK error, by returning null or a block that is too small.
  struct Case {
    const char* fail;
    const char* error;
  } cases[] = {
      {"initialize:E_LICENSE:no licence", "ARRI SDK initialize: E_LICENSE no licence"},
      {"makeFactory", "ArriRaw::makeFactory 返回空 not found"},
      {"from_xml(arriRawPictureTrackDescriptor):E_XML:bad", "ARRI SDK from_xml(pictureTrackDescriptor): E_XML bad"},
      {"setInputDescriptor:E1:x", "ARRI SDK setInputDescriptor: E1 x"},
      {"validate", "ARRI SDK validate: "},
      {"getOutputDescriptor:E2:", "ARRI SDK getOutputDescriptor: E2"},
      {"createAbstraction::only message", "ARRI SDK createAbstraction: only message"},
      {"createInstance:E3:y", "ARRI SDK createInstance: E3 y"},
      {"deviceManager", "deviceManager 返回空 not found"},
      {"getDevice:E4:z", "ARRI SDK getDevice: E4 z"},
      {"getCommandQueueProvider:E5:q", "ARRI SDK getCommandQueueProvider: E5 q"},
      {"getMemoryAllocator:E6:m", "ARRI SDK getMemoryAllocator: E6 m"},
      {"alloc:E7:a", "ARRI SDK alloc: E7 a"},
      {"inputData", "输入 IMemoryBlock 拿不到可写指针（ptr=0x0 len=10 需 10）"},
      {"shortInput", "输入 IMemoryBlock 拿不到可写指针"},
      {"from_xml(arriRawFrameCaptureSet):E8:c", "ARRI SDK from_xml(frameCaptureSet): E8 c"},
      {"makeSample:E9:s", "ARRI SDK makeSample: E9 s"},
      {"process:E10:p", "ARRI SDK process: E10 p"},
      {"noOutputSample", "process 没给输出 sample"},
      {"memoryBlock", "输出 sample 没有 memoryBlock"},
      {"outputData", "输出 IMemoryBlock 拿不到指针（len=36）"},
      {"shortOutput", "输出块 35 字节装不下 1x3 的 rgb/f32（需 36 字节）"},
  };
  for (const auto& c : cases) {
    log.clear();
    ::setenv("TAVRIN_ARRI_FAIL", c.fail, 1);
    // The frame is 1 × 3, so the output needs 1 × 3 × 3 floats of 4 bytes, 36 in all, and the
    // input 10 bytes. Both numbers appear in the expected messages.
    auto r = sdk::decode_frame_with(kits, sdk::ArriDecoderKind::ArriRaw, small_descriptor(1, 3),
                                    xml::FrameCaptureSet{}.to_xml(), Bytes(10, 1));
    ASSERT_FALSE(r) << c.fail;
    // Only the beginning has to match, because some texts go on with details such as the pointer
    // or length.
    EXPECT_EQ(r.error().display().rfind(c.error, 0), 0u) << c.fail << ": " << r.error().display();
    auto calls = log.calls();
    ASSERT_FALSE(calls.empty()) << c.fail;
    bool init_failed = std::string_view(c.fail).starts_with("initialize");
    // The two sides must be equal: `uninitialize` ends the log in every case except a failed
    // `initialize`, after which there is nothing to shut down. The count below also rules out a
    // second call on an error path.
    EXPECT_EQ(calls.back() == "uninitialize", !init_failed) << c.fail;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "uninitialize"), init_failed ? 0 : 1) << c.fail;
  }
  // A description without its display size fails after the SDK's work, and still uninitializes.
  ::unsetenv("TAVRIN_ARRI_FAIL");
  log.clear();
  auto r = sdk::decode_frame_with(kits, sdk::ArriDecoderKind::ArriCore, "<x/>", "", Bytes(4, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "描述符里没有 displayWidth/Height");
  EXPECT_EQ(log.calls().back(), "uninitialize");
  EXPECT_EQ(log.lines()[1], "makeFactory ArriCore");
}

namespace {
// Resident memory of this process in KiB, from Linux's status file. `strtol` skips the blanks
// after the six characters of `VmRSS:`. Without such a line the result is 0.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind("VmRSS:", 0) == 0) return std::strtol(l.c_str() + 6, nullptr, 10);
  return 0;
}
}  // namespace

TEST(ArriSdk, AThousandDecodesLeaveNothingBehind) {
  const media_metadata::Kits kits = arri_kit();
  KitLog log;
  std::string d = small_descriptor(64, 36), c = xml::FrameCaptureSet{}.to_xml();
  // Two bytes per pixel of input. The output is larger: 64 × 36 × 3 floats of 4 bytes make 27648
  // bytes, or 27 KiB.
  Bytes frame(64 * 36 * 2, 3);
  long warm = 0;
  for (int i = 0; i < 1000; ++i) {
    // Taken before the 101st decode, so 900 decodes lie between the two measurements.
    if (i == 100) warm = rss_kib();
    auto r = sdk::decode_frame_with(kits, sdk::ArriDecoderKind::ArriRaw, d, c, frame);
    ASSERT_TRUE(r) << r.error().display();
  }
  long after = rss_kib();
  std::size_t n = 0;
  for (const auto& l : log.lines())
    if (l.rfind("uninitialize", 0) == 0) {
      // Checked for each decode and not just at the end, so an object left over from any single
      // run is found even when the total memory barely moves.
      EXPECT_EQ(l, "uninitialize freed=13 live=0");
      ++n;
    }
  EXPECT_EQ(n, 1000u);
#if defined(TAVRIN_SANITIZED)
  (void)warm;
  (void)after;  // the sanitizer's quarantine holds freed memory: resident size is measured without it
#else
  // Memory settles after the first decodes; 900 more keep it within a few MiB (a leak of one 27 KiB output
  // block per decode would add 24 MiB).
  EXPECT_LT(after - warm, 8 * 1024) << warm << " KiB -> " << after << " KiB";
#endif
}

TEST(CodexHde, DecodeAndItsFailures) {
  const media_metadata::Kits kits = arri_kit();
  KitLog log;
  ASSERT_TRUE(hde::is_available(kits));
  Bytes frame = hde_frame(4, 2);
  // The last argument is the native image type; it is passed on to the decoder's conversion call,
  // as the 2 in the first log line shows.
  auto plain = hde::decode(kits, frame, 2);
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(plain->width, 4u);
  EXPECT_EQ(plain->height, 2u);
  EXPECT_EQ(plain->samples, Bytes(frame.begin() + 24, frame.end()));  // only w × h × 2 of the larger buffer
  // Ten bytes of `H` before the frame must not confuse the search, which needs the whole `HDE0`
  // and not just its first letter. The samples have to be the same as without them.
  auto led = hde::decode(kits, cat({Bytes(10, 'H'), frame}), 2);
  ASSERT_TRUE(led);
  EXPECT_EQ(led->samples, plain->samples);
  EXPECT_EQ(log.lines()[0], "native_image_type_to_16bit 2");
  // The first number is the length of the data handed over: 24 bytes of headers and 4 × 2 samples
  // of 2 bytes make 40.
  EXPECT_EQ(log.lines()[1], "ctx_new 40 102 1 0");

  auto error_of = [&](const Bytes& data) { return hde::decode(kits, data, 0).error().display(); };
  // Three bytes are shorter than the magic itself, so the search has to cope with data it cannot
  // even compare once.
  EXPECT_EQ(error_of(Bytes{'H', 'D', 'E'}), "HDE essence 里找不到 HDE0 magic");
  ::setenv("TAVRIN_HDE_FAIL", "ctx_new", 1);
  EXPECT_EQ(error_of(frame), "Codex HDE ctx_new: rc=-3 stand-in: HDE stream is corrupt");
  ::setenv("TAVRIN_HDE_FAIL", "decode_do", 1);
  // Clears the log so that the `destroy` found below belongs to this decode and is not left from
  // an earlier one: the context must be released even when decoding fails.
  log.clear();
  EXPECT_EQ(error_of(frame), "Codex HDE decode_do: rc=-3 stand-in: HDE stream is corrupt");
  EXPECT_EQ(log.calls().back(), "destroy");
  ::unsetenv("TAVRIN_HDE_FAIL");
  ::setenv("TAVRIN_HDE_SHORT_OUTPUT", "1", 1);
  // 4 × 2 samples of 2 bytes need 16 bytes. With 15 reported, copying would read past the buffer,
  // so the length is compared first.
  EXPECT_EQ(error_of(frame), "Codex HDE 输出缓冲 15 小于 4x2 的 16-bit 需求 16");
  ::unsetenv("TAVRIN_HDE_SHORT_OUTPUT");
  // Sizes whose products overflow, or that no frame has, are refused before anything is allocated.
  for (auto [w, h] : {std::pair{0xFFFFFFFFu, 0xFFFFFFFFu}, std::pair{0x80000000u, 4u}, std::pair{0u, 5u}}) {
    log.clear();
    // 0x80000000 × 4 × 2 is 2^34, which is 0 in 32 bits and would pass a size check done in that
    // width. The context already exists when the size is known, so the refusal must release it
    // too.
    EXPECT_EQ(error_of(hde_frame(w, h)), fmt::format("Codex HDE 报了非法尺寸 {}x{}", w, h));
    EXPECT_EQ(log.calls().back(), "destroy");
  }
}

TEST(ArriThumbnail, FrameFileThroughTheCodexDecoderAndTheSdk) {
  const media_metadata::Kits kits = arri_kit();
  KitLog log;
  test_support::TempDir dir;
  auto webp = sdk::arriraw_extract_thumbnail(write_arx(dir.path()), kits);
  ASSERT_TRUE(webp);
  // The display size of 768 × 432 comes out at half, 384 × 216, although the coded frame is only
  // 32 × 18.
  EXPECT_EQ(webp_size(webp), (std::pair{384, 216}));
  log.expect_golden("arriRawPictureTrackDescriptor", "arx_descriptor.xml");
  log.expect_golden("arriRawFrameCaptureSet", "arx_capture.xml");
  // Taken in by the metadata parse's thumbnail chain too.
  auto m = media_metadata::metadata::Metadata::parse_with_thumbnail(dir / "A001C001.arx", kits);
  ASSERT_TRUE(m) << m.error().display();
  ASSERT_TRUE(m->thumbnail);
  EXPECT_EQ(webp_size(m->thumbnail), (std::pair{384, 216}));
  // In a folder whose name is not UTF-8 (Latin-1), the clip is read by its path's own bytes.
  const fs::path latin = dir / "Bobine \xE9";
  fs::create_directory(latin);
  EXPECT_EQ(webp_size(sdk::arriraw_extract_thumbnail(write_arx(latin), kits)), (std::pair{384, 216}));
}

#ifdef TAVRIN_BIN
// The program's library scan of a folder whose name is not UTF-8 (Latin-1), with the kits of the
// installation RESOLVE_APP names: the clip gets its picture.
TEST(ArriThumbnail, TheProgramScansAFolderWhoseNameIsNotUtf8) {
  test_support::TempDir dir;
  const fs::path footage = dir / "Bobine \xE9", home = dir / "home";
  fs::create_directory(footage);
  write_arx(footage);
  // The folder name cannot go into JSON as raw bytes, so it is sent in the text form of
  // `path_text`, and the program has to get back to the same folder from it.
  const std::string args = "{\"path\":\"" + common::path_text(footage.native()) + "\",\"extractThumbnail\":true,\"onProgress\":null}";
  // The program runs with its own home folder, so nothing of the user's is read or written. Its
  // error output is joined to the normal output, to be shown if a check fails.
  const auto scan = test_support::run_shell(test_support::isolated_env(home) + "RESOLVE_APP=" +
                                            test_support::shell_quote(kKitLibs.parent_path()) +
                                            " " + test_support::shell_quote(TAVRIN_BIN) + " invoke media_library_scan_path " + test_support::shell_quote(args) + " 2>&1");
  ASSERT_EQ(scan.status, 0) << scan.out;
  std::vector<fs::path> pictures;
  for (const auto& e : fs::recursive_directory_iterator(home))
    if (e.path().extension() == ".webp") pictures.push_back(e.path());
  // Exactly one picture must lie somewhere below the home folder; where it is stored there is left
  // open.
  ASSERT_EQ(pictures.size(), 1u) << scan.out;
  const std::string picture = test_support::read_file(pictures[0]);
  EXPECT_EQ(webp_size(Bytes(picture.begin(), picture.end())), (std::pair{384, 216}));
}
#endif

TEST(ArriThumbnail, FrameFileRefusals) {
  const media_metadata::Kits kits = arri_kit();
  KitLog log;
  test_support::LogCapture capture(common::log::Level::Debug);
  test_support::TempDir dir;
  // A 12-bit HDE frame from a sensor other than ALEV III A2X cannot be told apart.
  auto h = AriHeader::alexa_lf(true);
  // Clears the sensor word at 0x140 that the other fixtures set. Together with the 12-bit depth of
  // the frame below, this leaves the kind of sample undecided, and the file is refused instead of
  // guessed at.
  h.u32(0x140, 0).u32(0x164, 9).u16(0x388, 2);
  Bytes file = cat({h.bytes, hde_frame(4, 4, 12)});
  test_support::write_file(dir / "b.arx", std::string(file.begin(), file.end()));
  EXPECT_FALSE(sdk::arriraw_extract_thumbnail(dir / "b.arx", kits));
  // No HDE0 in the first 8 KiB: nothing, silently.
  Bytes plain = cat({AriHeader::alexa_lf(false).bytes, Bytes(8192, 0), hde_frame(4, 4)});
  test_support::write_file(dir / "c.ari", std::string(plain.begin(), plain.end()));
  // The first refusal may have logged something; the silence checked below concerns only the
  // second file.
  capture.clear();
  EXPECT_FALSE(sdk::arriraw_extract_thumbnail(dir / "c.ari", kits));
  EXPECT_TRUE(capture.matching({"arri_sdk:"}).empty());
  // Covers both files: the sensor is judged before the HDE decoder is called, so the undecided
  // frame caused no kit call either.
  EXPECT_FALSE(fs::exists(log.file));
}

TEST(ArriThumbnail, FirstGenerationMxfTakesTheFrameAfterAShortPrefix) {
  const media_metadata::Kits kits = arri_kit();
  KitLog log;
  test_support::LogCapture capture(common::log::Level::Debug);
  test_support::TempDir dir;
  // 64 × 32 pixels of 13 bits, packed without gaps, take 2048 × 13 / 8 = 3328 bytes. What the
  // essence holds beyond that is taken as a prefix, and 47 bytes is the longest one accepted.
  const std::size_t packed = 64 * 32 * 13 / 8;
  auto g1 = write_first_gen_mxf(dir.path(), packed + 47, "G1.mxf");
  auto webp = sdk::arriraw_extract_thumbnail(g1, kits);
  ASSERT_TRUE(webp) << ::testing::PrintToString(capture.lines());
  EXPECT_EQ(webp_size(webp), (std::pair{384, 216}));
  EXPECT_EQ(capture.matching({"Gen1 MXF \"Packed13\" 64x32，essence 前缀 47 字节"}).size(), 1u);
  auto lines = log.lines();
  // The SDK's input block has the size of the packed frame alone, so the 47 prefix bytes were cut
  // off before the copy.
  EXPECT_NE(std::find(lines.begin(), lines.end(), fmt::format("alloc {}", packed)), lines.end());
  std::string d = log.received("arriRawPictureTrackDescriptor");
  EXPECT_NE(d.find("<pictureEssenceCoding>ARRIRAW Picture Coding 13bit</"), std::string::npos);
  EXPECT_NE(d.find("<colorimetricDataSetIdentifier>A2X</"), std::string::npos);
  EXPECT_EQ(d.find("bitPackingType"), std::string::npos);
  EXPECT_NE(log.received("arriRawFrameCaptureSet").find("<ndFilterIndex>0</"), std::string::npos);

  // One byte more than the limit: the packing can no longer be trusted to fit the size, so there
  // is no picture and the log gives the prefix length.
  EXPECT_FALSE(sdk::arriraw_extract_thumbnail(write_first_gen_mxf(dir.path(), packed + 48, "G2.mxf"), kits));
  EXPECT_EQ(capture.matching({"Gen1 MXF essence 前缀 48 字节超出预期"}).size(), 1u);
}

TEST(ArriThumbnail, Rdd54HdeMxf) {
  const media_metadata::Kits kits = arri_kit();
  KitLog log;
  test_support::TempDir dir;
  // The essence goes through the HDE decoder first, and the SDK then receives plain 16-bit
  // samples: 16 × 8 × 2 = 256 bytes, as the allocation below shows.
  auto path = write_arri_mxf(dir.path(), Clip::Rdd54Hde);
  auto webp = sdk::arriraw_extract_thumbnail(path, kits);
  ASSERT_TRUE(webp);
  EXPECT_EQ(webp_size(webp), (std::pair{384, 216}));
  log.expect_golden("arriRawPictureTrackDescriptor", "rdd54_descriptor.xml");
  log.expect_golden("arriRawFrameCaptureSet", "rdd54_capture.xml");
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "alloc 256"), lines.end());  // 16 × 8 samples unpacked
}

TEST(ArriThumbnail, ArriCoreMxfHandsTheParameterBlobsReversed) {
  const media_metadata::Kits kits = arri_kit();
  KitLog log;
  test_support::TempDir dir;
  auto webp = sdk::arriraw_extract_thumbnail(write_arri_mxf(dir.path(), Clip::ArriCore), kits);
  ASSERT_TRUE(webp);
  EXPECT_EQ(webp_size(webp), (std::pair{384, 216}));
  log.expect_golden("arriCorePictureTrackDescriptor", "arricore_descriptor.xml");
  std::string d = log.received("arriCorePictureTrackDescriptor");
  // The file holds the blobs as A, B, C, and the SDK must get C, B, A, in hex with single spaces
  // between them. The tag names around them leave no room for a fourth.
  EXPECT_NE(d.find("<imageProcessingModelParametersDataArray>" + xml::hex_bytes(ascii("AIPD-C")) + " " +
                   xml::hex_bytes(ascii("AIPD-B")) + " " + xml::hex_bytes(ascii("AIPD-A")) + "<"),
            std::string::npos);
  log.expect_golden("arriCoreFrameCaptureSet", "arricore_capture.xml");
  // The clip's coding selects the decoder, and each decoder has its own root elements. That is why
  // the texts above are looked up under `arriCore` names and not under the `arriRaw` ones.
  EXPECT_EQ(log.lines()[1], "makeFactory ArriCore");
}

}  // namespace arri_sdk_test
