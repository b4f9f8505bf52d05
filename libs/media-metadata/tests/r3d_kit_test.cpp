// R3D clips through the stand-in RED kit: discovery, initialisation, the kit reader, per-frame records,
// the decode lock and the first-frame thumbnail.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <thread>

#include "kit_test_support.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/r3d/r3d.hpp"
#include "media_metadata/r3d/sdk/clip.hpp"
#include "media_metadata/session.hpp"
#include "media_test/r3d_writer.hpp"
#include "test_support/support.hpp"

namespace r3d_kit_test {

namespace mm = media_metadata::metadata;
namespace r3d = media_metadata::r3d;
namespace sdk = media_metadata::r3d::sdk::clip;
namespace w = mm_test::r3d;
using nlohmann::json;

namespace {

media_metadata::SdkPaths r3d_kit(const char* tree) {
  media_metadata::SdkPaths p;
  p.r3d_sdk_dir = kit_test::kit_libs(tree);
  return p;
}

// A clip that exists only as the stand-in's description.
std::filesystem::path described_clip(const test_support::TempDir& dir, const std::string& name, const json& j) {
  // The returned path names a file that is never created; only the description beside it exists.
  // Such a clip suits tests that go through the kit, since a reader of the clip's own bytes would
  // find nothing to open.
  auto clip = dir / name;
  test_support::write_file(clip.string() + ".json", j.dump());
  return clip;
}

// The starting point for tests that vary one thing at a time. Gamma curve 13 is chosen from
// outside the label table while colour space 15 has a label, so one clip covers both outcomes; the
// clip object is there to be replaced.
json base_description() {
  return json::parse(R"({"width":4096,"height":2160,"frameCount":1000,"framerate":23.976,
    "imageProcessing":{"gammaCurve":13,"colorSpace":15},"clip":{}})");
}

// Reads the record through its JSON form, which checks the serialised names and narrowing too.
// Indexing a mutable json value creates a missing key as null, so an absent record shows up as
// null fields, not as an exception.
json red_of(const mm::TimedMeta& t) { return json::parse(mm::to_json(t))["data"]["red"]; }

}  // namespace

// Probing reads the version and build name from a folder, and gives nothing for a folder without
// the library or with the wrong one.
TEST(R3dKit, ProbeReadsIdentityAndVersion) {
  auto p = r3d::locate::probe_r3d_sdk_at(kit_test::kit_libs("resolve-9.1"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->major, 9u);
  EXPECT_EQ(p->minor, 1u);
  EXPECT_EQ(p->patch, 4u);
  EXPECT_EQ(p->build_name, "stand-in 9.1.4");
  EXPECT_EQ(r3d::locate::probe_r3d_sdk_at(kit_test::kit_libs("resolve-10.0"))->major, 10u);
  test_support::TempDir empty;
  EXPECT_FALSE(r3d::locate::probe_r3d_sdk_at(empty.path()));
  // A library that is not RED's.
  std::filesystem::copy_file(kit_test::kit_libs("resolve-9.1") / "libBlackmagicRawAPI.so", empty / "libREDR3D.so");
  // The copied file bears the expected name, so this rejection has to come from what the library
  // contains or exports, not from the file name.
  EXPECT_FALSE(r3d::locate::probe_r3d_sdk_at(empty.path()));
}

// Reads one clip through the kit and then through the native reader, and compares them field by
// field.
TEST(R3dKit, KitReaderAnswersTheKitsValues) {
  // Built before the log capture begins. The initialisation messages expected below can therefore
  // come only from the read, which shows that the kit is loaded on first use and not by this
  // constructor.
  const media_metadata::Kits kits(r3d_kit("resolve-9.1"));
  test_support::LogCapture log;
  test_support::TempDir dir;
  w::ClipSpec spec;
  auto clip = dir / "A001_C002_0101AB_001.R3D";
  // The clip's bytes and the kit's description are generated from the same spec. Changing the spec
  // for one of them alone would make the comparison at the end meaningless.
  w::write_file(clip, w::native_file(spec));
  test_support::write_file(clip.string() + ".json", w::kit_json(spec));

  auto m = r3d::r3d_read_metadata(clip, true, kits);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_TRUE(log.has("R3D SDK initialized from: " + kit_test::kit_libs("resolve-9.1").string()));
  EXPECT_TRUE(log.has("R3D SDK version: R3D SDK stand-in 9.1.4"));
  // The absence of the fallback message proves that the kit answered; otherwise the native reader
  // could have filled most of these fields unnoticed.
  EXPECT_FALSE(log.has("退到自研解析"));
  auto j = json::parse(mm::to_json(*m));
  EXPECT_EQ(j["general"]["format"], "REDcode 5:1");
  EXPECT_EQ(j["video"]["codec"], "RED");
  EXPECT_EQ(j["video"]["frameCount"], 240);
  // Durations are in milliseconds: 240 frames over 10 seconds is 24 frames per second.
  EXPECT_EQ(j["general"]["duration"], 10000);
  // Values only the kit gives: audio and the image-processing settings.
  EXPECT_EQ(j["audio"], json::parse(R"({"channels":3,"sampleRate":48000,"tracks":[{"id":1,"format":"PCM",
      "channelCount":3,"sampleRate":48000,"bitDepth":24,"bitRate":3456000}]})"));
  EXPECT_EQ(j["maker"]["red"]["imagePipelineMode"], 0);
  EXPECT_EQ(j["maker"]["red"]["highlightRollOff"], 2);
  // Eleven is binary 1011, whose three set bits agree with the channel count of 3 above.
  EXPECT_EQ(j["maker"]["red"]["channelMask"], 11);
  ASSERT_TRUE(m->thumbnail);
  EXPECT_EQ(kit_test::jpeg_size(*m->thumbnail), std::pair(512, 270));

  // The native reader agrees on every field both fill.
  auto n = r3d::r3d_read_metadata_native(clip);
  ASSERT_TRUE(n);
  // From here j holds the kit's answer and k the native reader's.
  auto k = json::parse(mm::to_json(*n));
  for (const char* ptr : {"/general/format", "/general/duration", "/general/createTime", "/video/width",
                          "/video/height", "/video/frameCount", "/video/frameRate", "/video/bitDepth", "/video/codec",
                          "/video/gamma", "/video/colorGamut", "/device", "/timecode", "/timedMeta/timecode",
                          "/timedMeta/data/red/iso", "/timedMeta/data/red/lensAperture",
                          "/timedMeta/data/red/lensFocalLength", "/timedMeta/data/red/shutterMs",
                          "/timedMeta/data/red/shutterFraction", "/timedMeta/data/red/whiteBalanceKelvin",
                          "/timedMeta/data/red/absoluteTimecode", "/maker/red/reelId", "/maker/red/clipId",
                          "/maker/red/cameraModel", "/maker/red/cameraPin", "/maker/red/cameraId",
                          "/maker/red/cameraPosition", "/maker/red/mediaSerialNumber", "/maker/red/iso",
                          "/maker/red/whiteBalanceKelvin", "/maker/red/whiteBalanceTint", "/maker/red/lensBrand",
                          "/maker/red/lensName", "/maker/red/lensSerialNumber", "/maker/red/sensorName",
                          "/maker/red/resolutionFormatName", "/maker/red/gmtDate", "/maker/red/localTime",
                          "/maker/red/startAbsoluteTimecode", "/maker/red/userDirector", "/maker/red/redcode",
                          "/maker/red/imageWidth", "/maker/red/framerate", "/maker/red/recordFramerate",
                          "/maker/red/gammaCurve", "/maker/red/colorSpace", "/maker/red/gammaCurveLabel",
                          "/maker/red/colorSpaceLabel", "/maker/red/hasRmd"}) {
    json::json_pointer p(ptr);
    // Without this check two nulls would pass as agreement. It also catches a mistyped pointer,
    // since looking one up in a mutable json value yields null.
    EXPECT_FALSE(j[p].is_null()) << ptr;
    EXPECT_EQ(j[p], k[p]) << ptr;
  }
}

// Each case replaces the clip object of the base description, reads it without a thumbnail and
// checks the resulting JSON. The cases cover what the reader derives, what it narrows and what it
// refuses.
TEST(R3dKit, KitReaderRules) {
  const media_metadata::Kits kits(r3d_kit("resolve-9.1"));
  test_support::TempDir dir;
  struct Case {
    const char* what;
    json clip;
    std::function<void(const json&)> check;
  };
  // In the later rows, a GMT date of unknown layout gives way to the local date and time joined by
  // T. The phantom gap is an unsigned 64-bit number: a plus sign is accepted, while a minus sign,
  // an inner blank or twenty nines, which exceed 18446744073709551615, leave it null.
  std::vector<Case> cases = {
      {"R3D NE", {{"redcode", {{"string", "R3D NE"}}}},
       [](const json& j) {
         // The redcode text decides maker, codec and bit depth together: this one keeps the RED
         // codec name with 12 bits, while the next row switches the codec name as well.
         EXPECT_EQ(j["device"]["manufacturer"], "Nikon");
         EXPECT_EQ(j["video"]["codec"], "RED");
         EXPECT_EQ(j["video"]["bitDepth"], 12);
       }},
      {"N-RAW", {{"redcode", {{"string", "N-RAW"}}}},
       [](const json& j) {
         EXPECT_EQ(j["general"]["format"], "N-RAW");
         EXPECT_EQ(j["video"]["codec"], "Nikon RAW");
         EXPECT_EQ(j["device"]["manufacturer"], "Nikon");
       }},
      {"23.976 over 1000 frames", json::object(),
       [](const json& j) {
         EXPECT_EQ(j["general"]["format"], "R3D");
         EXPECT_EQ(j["video"]["frameRate"], 23.976);
         // 1000 / 23.976 is 41.7084 seconds, hence 41708 milliseconds. Using the nominal rate 24
         // would give 41667.
         EXPECT_EQ(j["general"]["duration"], 41708);
         EXPECT_TRUE(j["video"]["gamma"].is_null());  // 13 has no label
         // The two places differ on purpose in how they show a missing label: the general video
         // field stays null, the maker field says Unknown.
         EXPECT_EQ(j["maker"]["red"]["gammaCurveLabel"], "Unknown");
         EXPECT_EQ(j["video"]["colorGamut"], "REDWideGamutRGB");
         EXPECT_TRUE(j["audio"].is_null());
       }},
      {"a GMT date of no layout",
       {{"gmt_date", {{"string", "Mar 5"}}}, {"local_date", {{"string", "2024-03-05"}}},
        {"local_time", {{"string", "10:11:12"}}}},
       [](const json& j) { EXPECT_EQ(j["general"]["createTime"], "2024-03-05T10:11:12"); }},
      {"phantom gap +1500", {{"phantom_track_frame_gap_ns", {{"string", "+1500"}}}},
       [](const json& j) { EXPECT_EQ(j["maker"]["red"]["phantomTrackFrameGapNs"], 1500); }},
      {"phantom gap -1500", {{"phantom_track_frame_gap_ns", {{"string", "-1500"}}}},
       [](const json& j) { EXPECT_TRUE(j["maker"]["red"]["phantomTrackFrameGapNs"].is_null()); }},
      {"phantom gap with a blank", {{"phantom_track_frame_gap_ns", {{"string", "15 00"}}}},
       [](const json& j) { EXPECT_TRUE(j["maker"]["red"]["phantomTrackFrameGapNs"].is_null()); }},
      {"phantom gap beyond 64 bits", {{"phantom_track_frame_gap_ns", {{"string", std::string(20, '9')}}}},
       [](const json& j) { EXPECT_TRUE(j["maker"]["red"]["phantomTrackFrameGapNs"].is_null()); }},
      {"kinds narrowed",
       {{"monitor_sharpness", {{"int", 255}}}, {"flip_vertical", {{"int", 2}}}, {"lens_distance_units", {{"int", 3}}},
        {"3d_lut", {{"string", "look.cube"}}}, {"3d_lut_default_enabled", {{"int", 1}}},
        {"reel_id", {{"string", ""}}}},
       [](const json& j) {
         const auto& red = j["maker"]["red"];
         // The kit hands over an int, but the field is a signed byte, so 255 wraps to -1.
         EXPECT_EQ(red["monitorSharpness"], -1);
         // A flag is true for any value other than zero, not just for 1.
         EXPECT_EQ(red["flipVertical"], true);
         // A unit code without a name becomes null instead of passing the bare number on.
         EXPECT_TRUE(red["lensDistanceUnits"].is_null());
         EXPECT_EQ(red["lut3d"], "look.cube");
         EXPECT_EQ(red["lut3dDefaultEnabled"], true);
         EXPECT_TRUE(red["reelId"].is_null());  // an empty text is absent
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = base_description();
    d["clip"] = c.clip;
    // The running number gives each case its own file, so no description overwrites another. The
    // reader called here goes to the kit directly, because these clips have no bytes for the
    // native reader.
    auto m = r3d::r3d_read_metadata_with_sdk(described_clip(dir, "C" + std::to_string(n++) + ".R3D", d), false, kits);
    ASSERT_TRUE(m) << m.error().display();
    c.check(json::parse(mm::to_json(*m)));
  }
}

// Turns five described frames into records and checks units, narrowing and which fields are enough
// to make a record at all.
TEST(R3dKit, FrameRecordsFromTheKit) {
  const media_metadata::Kits kits(r3d_kit("resolve-9.1"));
  test_support::TempDir dir;
  auto d = base_description();
  // Six frames are announced but five are described, so frame 5 is in range yet has no record, and
  // frame 6 is out of range. The two errors at the end depend on this difference.
  d["frameCount"] = 6;
  d["frames"] = json::parse(R"([
    {"exposure_time":{"int":20833},"lens_aperture":{"int":28},"frame_guide_topleft_x":{"float":0.1},
     "stereo_setup":{"int":2},"anamorphic_mode":{"int":4},"frame_absolute_timecode":{"string":"01:02:03:04"}},
    {"exposure_time":{"int":10000},"lens_aperture":{"int":65535},"frame_guide_topleft_x":{"float":1.5},
     "stereo_setup":{"int":7},"camera_acceleration_x":{"float":1},"camera_acceleration_y":{"float":2}},
    {"white_balance_kelvin":{"float":5600},"camera_rotation_x":{"float":1},"camera_rotation_y":{"float":2},
     "camera_rotation_z":{"float":3}},
    {"iso":{"int":800},"frame_absolute_timecode":{"string":"bad"}},
    {"camera_acceleration_x":{"float":0},"camera_acceleration_y":{"float":-1},"camera_acceleration_z":{"float":0}}
  ])");
  auto clip = sdk::SdkClip::open(described_clip(dir, "F.R3D", d), kits);
  ASSERT_TRUE(clip) << clip.error().display();

  auto f0 = clip->frame_metadata(0);
  ASSERT_TRUE(f0);
  auto t0 = r3d::sdk_frame_to_timed_meta(*f0);
  ASSERT_TRUE(t0);
  auto red = red_of(*t0);
  // The kit gives exposure in microseconds: 20833 is 20.833 ms, and 1000000 / 20833 rounds to 48,
  // hence the fraction 1/48 below.
  EXPECT_NEAR(red["shutterMs"].get<double>(), 20.833, 1e-4);
  EXPECT_EQ(red["shutterFraction"], "1/48");
  // Apertures come in tenths, so 28 means 2.8.
  EXPECT_NEAR(red["lensAperture"].get<double>(), 2.8, 1e-6);
  // Guide positions from 0 to 1 are scaled to 16 bits and cut, not rounded: 0.1 x 65535 is 6553.5
  // and becomes 6553.
  EXPECT_EQ(red["userActionGuideTopleftX"], 6553);
  EXPECT_EQ(red["stereoSetup"], "OverUnder");
  EXPECT_TRUE(red["anamorphicMode"].is_null());
  EXPECT_EQ(t0->timecode->time_address, "01:02:03:04");

  // This call returns the record without judging whether it holds enough, so single fields can be
  // checked apart from the rule that sdk_frame_to_timed_meta adds.
  auto r1 = r3d::extract_timed_meta_from_sdk_frame(*clip->frame_metadata(1));
  EXPECT_EQ(r1.shutter_fraction, "1/100");
  // 65535 in the aperture field means no reading. Scaled like other values it would appear as
  // 6553.5.
  EXPECT_FALSE(r1.lens_aperture);
  // The input 1.5 lies beyond the frame and is clamped to the largest 16-bit value instead of
  // wrapping.
  EXPECT_EQ(r1.user_action_guide_topleft_x, 65535);
  EXPECT_FALSE(r1.stereo_setup);
  EXPECT_FALSE(r1.camera_acceleration);  // two axes only
  // Nothing comes back although fields were present: these two kinds alone do not make a frame
  // record, unlike acceleration in the last frame.
  EXPECT_FALSE(r3d::sdk_frame_to_timed_meta(*clip->frame_metadata(2)));  // white balance and rotation only
  auto t3 = r3d::sdk_frame_to_timed_meta(*clip->frame_metadata(3));
  ASSERT_TRUE(t3);
  // A malformed timecode stays readable as text in the record, but yields no parsed timecode, so
  // callers must not assume that one implies the other.
  EXPECT_EQ(red_of(*t3)["absoluteTimecode"], "bad");
  EXPECT_FALSE(t3->timecode);
  EXPECT_TRUE(r3d::sdk_frame_to_timed_meta(*clip->frame_metadata(4)));  // acceleration alone counts

  auto missing = clip->frame_metadata(5);  // no record for this frame
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Failed to get metadata for frame 5");
  auto past = clip->frame_metadata(6);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(), "Frame 6 out of range (max: 5)");
  // The range error carries its own kind, so a caller can tell a bad index from a frame that the
  // kit failed to read.
  EXPECT_EQ(past.error().kind(), media_metadata::error::Kind::InvalidParam);
}

// Opens a session on one clip, checks its frame range, then reads all frames from eight threads at
// once.
TEST(R3dKit, SessionAndDecodeLockAcrossThreads) {
  const media_metadata::Kits kits(r3d_kit("resolve-9.1"));
  test_support::TempDir dir;
  w::ClipSpec spec;
  auto clip = dir / "A001_C002_0101AB_001.R3D";
  w::write_file(clip, w::native_file(spec));
  test_support::write_file(clip.string() + ".json", w::kit_json(spec));
  auto s = media_metadata::session::open_timed_meta_session(clip, kits);
  EXPECT_EQ(s->sampling().source, "r3d");
  EXPECT_EQ(s->sampling().frame_count, 240u);
  EXPECT_EQ(s->frame(240).error().display(), "Frame 240 out of range (max: 239)");

  // The kit refuses overlapping frame reads; the shim's decode lock keeps eight readers apart, those of two
  // owners of the same kit folder included.
  const media_metadata::Kits other(r3d_kit("resolve-9.1"));
  std::vector<std::thread> threads;
  // Atomic because all threads may add to it. They count failures here and leave the check to the
  // main thread after the join.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Odd threads use the second owner and even ones the first. A lock held per owner would let
      // these two groups overlap inside the kit.
      auto own = media_metadata::session::open_timed_meta_session(clip, t % 2 ? other : kits);
      // The frames are split without overlap: thread 3 reads 3, 11, 19 and so on up to 235, and
      // the eight threads with 30 frames each cover all 240.
      for (std::uint32_t i = static_cast<std::uint32_t>(t); i < 240; i += 8) {
        auto f = own->frame(i);
        // Comparing the timecode with the one generated for this index catches a frame swapped
        // between threads, not just a failed read.
        if (!f || !f->timecode || f->timecode->time_address != w::frame_timecode(spec, i)) ++wrong;
      }
    });
  // The threads hold references to local variables, so they must end before the test returns, and
  // before the count is final.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A frame that cannot be decoded costs the thumbnail alone: the read still succeeds, and the
// reason goes to the log.
TEST(R3dKit, ThumbnailFailures) {
  const media_metadata::Kits kits(r3d_kit("resolve-9.1"));
  test_support::LogCapture log;
  test_support::TempDir dir;
  struct Case {
    int width, height, decode_status;
    const char* logged;
  };
  // The first two rows take their status from the description, one with a known name and one
  // without. The third describes no failure, but 15 pixels are too few for a sixteenth-size
  // picture (15 / 16 is 0), so status 4 is logged instead.
  for (const auto& c : std::vector<Case>{{8192, 4320, 5, "R3D 首帧解码失败（DecodeStatus 5: 该帧是丢帧，无法解码）"},
                                         {8192, 4320, 200, "R3D 首帧解码失败（DecodeStatus 200: 未知错误）"},
                                         {15, 4320, 0, "R3D 首帧解码失败（DecodeStatus 4: 参数无效）"}}) {
    auto d = base_description();
    d["width"] = c.width;
    d["height"] = c.height;
    d["decodeStatus"] = c.decode_status;
    auto m = r3d::r3d_read_metadata_with_sdk(described_clip(dir, "T" + std::to_string(c.width) + "_" +
                                                                     std::to_string(c.decode_status) + ".R3D", d),
                                             true, kits);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->thumbnail);
    // One capture spans all rows, which works because the expected texts differ; a repeated text
    // could be satisfied by an earlier row.
    EXPECT_TRUE(log.has(c.logged)) << c.logged;
  }
  // 16 pixels on a side give a 1 x 1 picture.
  auto d = base_description();
  d["width"] = 16;
  // The sixteenth is rounded down: 31 / 16 is 1, not 2.
  d["height"] = 31;
  auto m = r3d::r3d_read_metadata_with_sdk(described_clip(dir, "S.R3D", d), true, kits);
  ASSERT_TRUE(m && m->thumbnail);
  EXPECT_EQ(kit_test::jpeg_size(*m->thumbnail), std::pair(1, 1));
}

// Here the clip also has real bytes, since the kit folder is of a generation the loader does not
// accept and the native reader has to take over.
TEST(R3dKit, OtherGenerationIsSkippedAndTheNativeRecordAnswers) {
  const media_metadata::Kits kits(r3d_kit("resolve-10.0"));
  test_support::LogCapture log;
  test_support::TempDir dir;
  w::ClipSpec spec;
  auto clip = dir / "A001_C002_0101AB_001.R3D";
  w::write_file(clip, w::native_file(spec));
  test_support::write_file(clip.string() + ".json", w::kit_json(spec));
  auto m = r3d::r3d_read_metadata(clip, false, kits);
  ASSERT_TRUE(m) << m.error().display();
  // The kit gives 0 for this field with the same kind of clip, so null is the sign that the native
  // reader answered.
  EXPECT_TRUE(json::parse(mm::to_json(*m))["maker"]["red"]["imagePipelineMode"].is_null());  // native
  auto folder = kit_test::kit_libs("resolve-10.0").string();
  EXPECT_TRUE(log.has("跳过 " + folder + "：REDR3D 10.0.1 与静态 loader 的 9.1 世代不符"));
  // The fallback message repeats the folder and the version found, so the cause can be read from
  // this one line.
  EXPECT_TRUE(log.has("R3D SDK 读取失败，退到自研解析: 找到的 R3D SDK 动态库 (libREDR3D.so) 与本程序要求的 9.1 世代不符：" +
                      folder + "（10.0.1）"));
}

// One owner goes through two failures and then a success, which shows that a failed attempt is not
// remembered. The status is steered by an environment variable, which holds for the whole process.
TEST(R3dKit, FailedInitialisationIsNamedAndRetried) {
  const media_metadata::Kits kits(r3d_kit("resolve-9.1"));
  test_support::LogCapture log;
  ::setenv("TAVRIN_R3D_KIT_INIT_STATUS", "14", 1);
  auto first = sdk::R3DSdk::ensure_initialized(kits);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), "R3D SDK 初始化失败: REDR3D 动态库初始化失败");
  EXPECT_TRUE(log.has("R3D SDK initialization failed (status 14): REDR3D 动态库初始化失败"));
  ::setenv("TAVRIN_R3D_KIT_INIT_STATUS", "33", 1);
  // A status without a name still produces a full message, ending in the text for an unknown
  // error.
  EXPECT_EQ(sdk::R3DSdk::ensure_initialized(kits).error().display(), "R3D SDK 初始化失败: 未知错误");
  ::unsetenv("TAVRIN_R3D_KIT_INIT_STATUS");
  // With the variable gone the same owner succeeds, with no need to build a new one.
  EXPECT_TRUE(sdk::R3DSdk::ensure_initialized(kits));
  EXPECT_TRUE(sdk::R3DSdk::ensure_initialized(kits));  // once initialised, the kit is not asked again
}

TEST(R3dKit, LabelsOutsideTheKitTables) {
  // The arguments are the gaps in the numbering; 13 is also the curve that the base description
  // uses.
  for (int v : {6, 13}) EXPECT_EQ(sdk::gamma_curve_label(static_cast<std::uint8_t>(v)), "Unknown");
  for (int v : {7, 10, 14}) EXPECT_EQ(sdk::color_space_label(static_cast<std::uint8_t>(v)), "Unknown");
  // Curves and colour spaces have separate tables, so the same number 18 names two unrelated
  // things, and passing a value to the wrong function goes unnoticed.
  EXPECT_EQ(sdk::gamma_curve_label(18), "Log 3G10");
  EXPECT_EQ(sdk::color_space_label(18), "DCI-P3 D65");
  EXPECT_EQ(r3d::locate::init_status_name(7), "REDR3D 动态库无效（可能被系统安全策略阻止，请检查 macOS 隐私与安全性设置）");
}

}  // namespace r3d_kit_test
