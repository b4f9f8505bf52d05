// Blackmagic RAW clips through the stand-in kit: the clip record, per-frame records, the shared codec's
// callback under concurrent readers, the answer without a kit, and owners of different kits in one process.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <thread>

#include "kit_test_support.hpp"
#include "media_metadata/braw/braw.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/session.hpp"
#include "shims/thumbnail.hpp"
#include "test_support/support.hpp"

namespace braw_kit_test {

namespace mm = media_metadata::metadata;
namespace braw = media_metadata::braw;
using nlohmann::json;

namespace {

// Sets the BRAW folder and leaves the other paths empty, so a test that passes with these kits has
// not leaned on another library folder. Each call gives new paths to build a separate owner from.
media_metadata::SdkPaths braw_kit() {
  media_metadata::SdkPaths p;
  p.braw_sdk_dir = kit_test::kit_libs("resolve-9.1");
  return p;
}

json clip_description() {
  // The clip's content as the kit reads it. Several pairs are there for their edge cases: a bit
  // rate with blanks around it, a note that has a value just when asked by key, an empty array, a
  // frame pair without a key and one with an empty value. The text {frame} comes back as the
  // number of the frame being read.
  return json::parse(R"({
    "width": 6144, "height": 3456, "frameRate": 24.0, "frameCount": 48,
    "cameraType": "Blackmagic URSA Mini Pro 12K",
    "startTimecode": "01:00:00:00",
    "metadata": [
      ["firmware_version", {"str": "7.9.1"}],
      ["lens_type", {"str": "Canon EF 24-70mm"}],
      ["camera_id", {"str": "BMD-1"}],
      ["braw_codec_bitrate", {"str": " 8000000 "}],
      ["date_recorded", {"str": "2024:03:05"}],
      ["reel_name", {"str": "A001"}],
      ["iso", {"u32": 800}],
      ["white_balance_kelvin", {"u16": 5600}],
      ["shutter_value", {"f32": 180.0}],
      ["note", {"byKeyOnly": {"str": "asked by key"}}],
      ["empty_array", {"array": []}]
    ],
    "attributes": {"gama": {"str": "Blackmagic Design Film"}, "gamt": {"str": "Blackmagic Design"},
                   "csgn": {"u16": 5}},
    "audio": {"channels": 2, "sampleRate": 48000, "bitDepth": 24},
    "frameMetadata": [["frame_index", {"str": "{frame}"}], ["iso", {"u32": 800}], ["", {"str": "no key"}],
                      ["tint", {"str": ""}], ["exposure", {"f64": 0.5}]]
  })");
}

// The JSON text is the whole clip file. The name matters too, as it shows up in the record and in
// error messages.
std::filesystem::path write_clip(const test_support::TempDir& dir, const std::string& name, const json& j) {
  auto p = dir / name;
  test_support::write_file(p, j.dump());
  return p;
}

}  // namespace

TEST(BrawKit, ClipRecord) {
  const media_metadata::Kits kits(braw_kit());
  test_support::LogCapture log;
  test_support::TempDir dir;
  auto clip = write_clip(dir, "A001_C001.braw", clip_description());
  auto m = mm::Metadata::parse_with_thumbnail(clip, kits);
  ASSERT_TRUE(m) << m.error().display();
  // The kits were built before the capture began, and the message is still seen: the kit is
  // started by the first read, not by building Kits.
  EXPECT_TRUE(log.has("Initializing BRAW SDK from: " + kit_test::kit_libs("resolve-9.1").string()));
  EXPECT_TRUE(log.has("BRAW SDK initialized successfully"));
  auto j = json::parse(mm::to_json(*m));
  EXPECT_EQ(j["general"]["format"], "BRAW");
  EXPECT_EQ(j["general"]["file"], "A001_C001.braw");
  // In milliseconds: 48 frames at 24 per second are 2 seconds.
  EXPECT_EQ(j["general"]["duration"], 2000);
  // The clip's date is written with colons and has no time of day, so it becomes midnight UTC.
  EXPECT_EQ(j["general"]["createTime"], "2024-03-05T00:00:00+00:00");
  EXPECT_EQ(j["video"]["codec"], "BRAW");
  // The text is " 8000000 " in the clip; the blanks are trimmed before it is read as a number.
  EXPECT_EQ(j["video"]["bitRate"], 8000000);
  EXPECT_EQ(j["video"]["bitDepth"], 16);
  EXPECT_EQ(j["video"]["width"], 6144);
  EXPECT_EQ(j["video"]["frameCount"], 48);
  EXPECT_EQ(j["video"]["gamma"], "Blackmagic Design Film");
  EXPECT_EQ(j["video"]["colorGamut"], "Blackmagic Design");
  EXPECT_EQ(j["device"], json::parse(R"({"manufacturer":"Blackmagic Design","model":"Blackmagic URSA Mini Pro 12K",
      "firmware":"7.9.1","serialNo":"BMD-1","lensModel":"Canon EF 24-70mm","lensSerialNo":null})"));
  // The clip gives no audio bit rate, so it is worked out: 48000 samples x 24 bits x 2 channels =
  // 2304000.
  EXPECT_EQ(j["audio"]["tracks"][0]["bitRate"], 2304000);
  EXPECT_EQ(j["timecode"]["timecode"]["timeAddress"], "01:00:00:00");
  EXPECT_TRUE(j["timecode"]["frame_rate"].is_null());
  // These are frame 0's pairs. The one with an empty key is dropped, while the one with an empty
  // value stays, and 0.5 is written with six decimals.
  EXPECT_EQ(j["timedMeta"]["data"]["braw"]["entries"],
            json::parse(R"([["frame_index","0"],["iso","800"],["tint",""],["exposure","0.500000"]])"));
  EXPECT_EQ(j["production"]["reel"], "A001");
  // Clip pairs: typed values as text, pairs without a value left out.
  auto image = j["image"];
  EXPECT_EQ(image[6], json::parse(R"(["iso","800"])"));
  EXPECT_EQ(image[8], json::parse(R"(["shutter_value","180.000000"])"));
  // The clip has eleven pairs; note and empty_array have no value to show, which leaves nine.
  EXPECT_EQ(image.size(), 9u);
  EXPECT_TRUE(m->thumbnail);  // the kit's 1/8 picture, normalised

  auto c = braw::clip::BrawClip::open(clip, kits);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->metadata_string("note"));  // cached empty, although the kit answers it by key
  EXPECT_EQ(c->metadata_string("not_cached"), std::nullopt);
  // The clip stores this attribute as csgn with the number 5. It is asked for by its long name and
  // handed out as text.
  EXPECT_EQ(c->processing_attribute("color_science_gen"), "5");
  EXPECT_FALSE(c->processing_attribute("nope"));
  auto thumb = c->extract_thumbnail();
  ASSERT_TRUE(thumb);
  // An eighth of the clip's size on each side: 6144 / 8 = 768 and 3456 / 8 = 432.
  EXPECT_EQ(kit_test::jpeg_size(*thumb), std::pair(768, 432));
}

TEST(BrawKit, ClipRules) {
  const media_metadata::Kits kits(braw_kit());
  test_support::TempDir dir;
  // One rule: edit changes a new copy of the description, and check looks at the JSON record read
  // back from it.
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    std::function<void(const json&)> check;
  };
  // Replaces the value where the key is present, which keeps the order of the pairs, and appends a
  // pair where it is not.
  auto set_meta = [](json& d, const std::string& key, json value) {
    for (auto& e : d["metadata"])
      if (e[0] == key) {
        e[1] = value;
        return;
      }
    d["metadata"].push_back(json::array({key, value}));
  };
  std::vector<Case> cases;
  // Only a whole number above zero counts as a bit rate. A leading plus is accepted; a negative, a
  // fraction, zero and empty text give null. The text is captured by copy because the cases run
  // after this loop has ended.
  for (const auto& [text, want] : std::vector<std::pair<std::string, json>>{
           {"+5", 5}, {"-5", nullptr}, {"5.5", nullptr}, {"0", nullptr}, {"", nullptr}})
    cases.push_back({"bit rate", [&, text](json& d) { set_meta(d, "braw_codec_bitrate", {{"str", text}}); },
                     [want](const json& j) { EXPECT_EQ(j["video"]["bitRate"], want); }});
  // The first key has a value that is no date. The reader must go on to the next key and not stop
  // at the first one present.
  cases.push_back({"date from the second key",
                   [&](json& d) {
                     set_meta(d, "date_recorded", {{"str", "yesterday"}});
                     set_meta(d, "date", {{"str", "2023-12-31 23:59:58"}});
                   },
                   [](const json& j) { EXPECT_EQ(j["general"]["createTime"], "2023-12-31T23:59:58+00:00"); }});
  // The rate is rounded to three decimals in the record.
  cases.push_back({"23.976024 frames per second", [](json& d) { d["frameRate"] = 23.976024; },
                   [](const json& j) { EXPECT_EQ(j["video"]["frameRate"], 23.976); }});
  // At three decimals this rate becomes 0, so it is left out instead of shown as zero. The
  // duration is still given, which means it does not depend on the rounded rate.
  cases.push_back({"a rate of 0.0004", [](json& d) { d["frameRate"] = 0.0004; },
                   [](const json& j) {
                     EXPECT_TRUE(j["video"]["frameRate"].is_null());
                     EXPECT_FALSE(j["general"]["duration"].is_null());
                   }});
  // A zero sample rate counts as unknown. The bit rate is a product with it, so it must be null as
  // well and not 0.
  cases.push_back({"no sample rate",
                   [](json& d) { d["audio"]["sampleRate"] = 0; },
                   [](const json& j) {
                     EXPECT_TRUE(j["audio"]["tracks"][0]["sampleRate"].is_null());
                     EXPECT_TRUE(j["audio"]["tracks"][0]["bitRate"].is_null());
                   }});
  // A camera id fills serialNo when there is a camera type, but on its own it is not enough to
  // produce a device block.
  cases.push_back({"only a camera id",
                   [](json& d) {
                     d.erase("cameraType");
                     d["metadata"] = json::parse(R"([["camera_id", {"str": "X"}]])");
                   },
                   [](const json& j) { EXPECT_TRUE(j["device"].is_null()); }});
  // Timecode and frame pairs are independent: losing the pairs empties data and leaves the
  // timecode in place.
  cases.push_back({"a timecode without frame metadata", [](json& d) { d.erase("frameMetadata"); },
                   [](const json& j) {
                     EXPECT_EQ(j["timedMeta"]["timecode"]["timeAddress"], "01:00:00:00");
                     EXPECT_TRUE(j["timedMeta"]["data"].is_null());
                   }});
  // With no frames there is no frame 0 to take a timecode or pairs from, so both blocks are null.
  // The count is null too, not 0.
  cases.push_back({"no frames", [](json& d) { d["frameCount"] = 0; },
                   [](const json& j) {
                     EXPECT_TRUE(j["timedMeta"].is_null());
                     EXPECT_TRUE(j["timecode"].is_null());
                     EXPECT_TRUE(j["video"]["frameCount"].is_null());
                   }});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an unedited description and gets its own file name, so no edit reaches
    // the next case.
    auto d = clip_description();
    c.edit(d);
    auto m = braw::braw_read_metadata_impl(write_clip(dir, "c" + std::to_string(n++) + ".braw", d), false, kits);
    ASSERT_TRUE(m) << m.error().display();
    c.check(json::parse(mm::to_json(*m)));
  }
  // The file is valid JSON but a plain string, not an object, so the kit refuses to open it. The
  // error carries the full path.
  auto bad = braw::braw_read_metadata_impl(write_clip(dir, "bad.braw", json("not a clip")), false, kits);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Failed to open BRAW clip: " + (dir / "bad.braw").string());
  // A picture the kit cannot hold fails its decode job: the record is answered without a thumbnail.
  auto huge = clip_description();
  // The number still fits in 32 unsigned bits, so the description itself can be read. Even an
  // eighth of it is 500 million pixels a side. The second argument is true here because the
  // thumbnail has to be asked for to reach the decode.
  huge["width"] = 4000000000u;
  huge["height"] = 4000000000u;
  auto hm = braw::braw_read_metadata_impl(write_clip(dir, "huge.braw", huge), true, kits);
  ASSERT_TRUE(hm) << hm.error().display();
  EXPECT_FALSE(hm->thumbnail);
}

TEST(BrawKit, ConcurrentReadersEachGetTheirOwnFrame) {
  const media_metadata::Kits kits(braw_kit());
  test_support::TempDir dir;
  auto path = write_clip(dir, "shared.braw", clip_description());
  // One open clip is shared by all the threads, so their requests meet in the same codec. Separate
  // clips would not test that.
  auto clip = braw::clip::BrawClip::open(path, kits);
  ASSERT_TRUE(clip);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 6; ++round) {
        // Thread t asks for t, t + 8, t + 16 and so on up to t + 40. Together the threads cover
        // frames 0 to 47 once each, so two threads never want the same number and a mixed-up
        // answer cannot pass by chance.
        std::uint64_t frame = static_cast<std::uint64_t>(t + 8 * (round % 6));
        auto entries = clip->all_frame_metadata(frame);
        // The first pair holds the frame's own number, which shows whose answer arrived. The empty
        // check comes first so that entries[0] exists.
        if (entries.empty() || std::get<1>(entries[0]) != std::to_string(frame)) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(BrawKit, Session) {
  const media_metadata::Kits kits(braw_kit());
  test_support::TempDir dir;
  auto s = media_metadata::session::open_timed_meta_session(write_clip(dir, "s.braw", clip_description()), kits);
  EXPECT_EQ(s->sampling().source, "braw");
  EXPECT_EQ(s->sampling().frame_count, 48u);
  // At 24 frames per second frame 27 is one second and three frames after the start, hence
  // 01:00:01:03.
  auto f = s->frame(27);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->timecode->time_address, "01:00:01:03");
  EXPECT_EQ(json::parse(mm::to_json(*f))["data"]["braw"]["entries"][0][1], "27");
  // The same answer without a session: this call takes the path and a frame number. It reads the
  // file written above under the same name.
  auto t = braw::frame_timed_meta_at(dir / "s.braw", 3, kits);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->timecode->time_address, "01:00:00:03");
}

TEST(BrawKit, WithoutTheKit) {
  test_support::TempDir dir;
  auto clip = write_clip(dir, "x.braw", clip_description());
  // No kits are passed, which must act the same as a machine without the SDK.
  auto m = mm::Metadata::parse(clip);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), media_metadata::error::Kind::NotFound);
  // The comparison is exact, so the run of blanks inside the message is part of what callers get.
  EXPECT_EQ(m.error().display(),
            "BRAW SDK 不可用，无法解析 .braw（该格式没有自研兜底）。请确认已安装 DaVinci Resolve；                 "
            "调用方未注入 SDK 路径时同样落到这里 not found");
  // The session falls back, and its frames fail with the same error.
  auto s = media_metadata::session::open_timed_meta_session(clip);
  // Opening still gives a usable session, marked by the source "none". The failure shows when a
  // frame is asked for.
  EXPECT_EQ(s->sampling().source, "none");
  EXPECT_FALSE(s->frame(0));
}

TEST(BrawKit, KitWithoutCodecFailsForItsOwner) {
  // The kits can be built before the variable is set, since the kit is first started by the read
  // below, while the variable is in force.
  const media_metadata::Kits kits(braw_kit());
  ::setenv("TAVRIN_BRAW_KIT_NO_CODEC", "1", 1);
  test_support::TempDir dir;
  auto clip = write_clip(dir, "x.braw", clip_description());
  auto first = braw::braw_read_metadata_impl(clip, false, kits);
  ASSERT_FALSE(first);
  // The folder was given but did not work, so the error names it, unlike the not-found answer for
  // owners that have no folder.
  EXPECT_EQ(first.error().display(), "Failed to initialize BRAW SDK from: " + kit_test::kit_libs("resolve-9.1").string());
  ::unsetenv("TAVRIN_BRAW_KIT_NO_CODEC");
  // The variable is gone by now, so this failure comes from the remembered first attempt and not
  // from the codec.
  EXPECT_FALSE(braw::braw_read_metadata_impl(clip, false, kits));  // the one attempt is used up
  // Another owner's kits of the same folder make their own attempt.
  EXPECT_TRUE(braw::braw_read_metadata_impl(clip, false, media_metadata::Kits(braw_kit())));
}

// Owners in one process each read with their own folders, whatever the other holds and in either order, and
// what a reader hands out keeps its owner's kit after the owner let go of it.
TEST(BrawKit, OwnersNeverSeeEachOthersFolders) {
  test_support::TempDir dir;
  auto clip = write_clip(dir, "x.braw", clip_description());
  // Held in an optional so that the test can destroy this owner partway through with reset().
  std::optional<media_metadata::Kits> with(std::in_place, braw_kit());
  const media_metadata::Kits without;
  // This owner has a folder, but not as its BRAW folder. It must be treated like an owner without
  // the kit, even while another owner has it loaded.
  const media_metadata::Kits elsewhere(media_metadata::SdkPaths{{}, {}, dir.path(), {}, {}});
  // In the first round the owner without a kit reads before the kit is loaded, in the second after
  // it. A kit shared through global state would let that second read succeed.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_FALSE(mm::Metadata::parse(clip, without));
    auto m = mm::Metadata::parse(clip, *with);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->general.format, "BRAW");
    auto other = mm::Metadata::parse(clip, elsewhere);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind(), media_metadata::error::Kind::NotFound);
    EXPECT_FALSE(mm::Metadata::parse(clip));
  }
  auto session = media_metadata::session::open_timed_meta_session(clip, *with);
  // From here the session is the one holding on to the kit. If it merely pointed at its owner's,
  // the frame read next would use something already destroyed.
  with.reset();
  auto f = session->frame(5);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->timecode->time_address, "01:00:00:05");
}

// The application's setting: parses running on other threads while the folders change each read with the
// kits they started with, and those that start after a change read with the new ones.
TEST(BrawKit, FoldersChangedWhileParsesRun) {
  test_support::TempDir dir;
  auto clip = write_clip(dir, "x.braw", clip_description());
  media_metadata::KitsSetting setting{media_metadata::Kits(braw_kit())};
  std::atomic<bool> stop{false};
  // Counts of reads with the kit, of proper refusals without it, and of anything else. They are
  // atomic because four threads raise them while the main thread watches the first two.
  std::atomic<int> read{0}, refused{0}, wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        // The setting is read once per round, and this copy serves both the has_kit check and the
        // parse. Asking twice could fall on either side of a change and count a correct answer as
        // wrong.
        media_metadata::Kits kits = setting.current();
        const bool has_kit = kits.paths().braw_sdk_dir.has_value();
        auto m = mm::Metadata::parse(clip, kits);
        if (m && has_kit && m->video.frame_count == 48u) ++read;
        else if (!m && !has_kit && m.error().kind() == media_metadata::error::Kind::NotFound) ++refused;
        else ++wrong;
      }
    });
  // Changes go on until both settings have been read with several times.
  for (int change = 0; read < 20 || refused < 20; ++change) {
    // Change 0 takes the kit away, change 1 brings it back, and so on, each time with newly built
    // kits.
    setting.set(change % 2 ? media_metadata::Kits(braw_kit()) : media_metadata::Kits());
    std::this_thread::yield();
  }
  // Must be set before the joins, as the readers loop until they see it.
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // The loop may have ended on either setting, so the kit is put back before checking that a parse
  // started now uses it.
  setting.set(media_metadata::Kits(braw_kit()));
  EXPECT_TRUE(mm::Metadata::parse(clip, setting.current()));
}

// A kit that reports a picture no preview has (a side past JPEG's limit, or more pixels than any preview) gets no
// thumbnail, and its pixels are not read.
TEST(KitJpeg, SizesNoPreviewHasAreRefusedBeforeReading) {
  // Sixteen pixels of four bytes, exactly enough for the 4 by 4 picture. The refused sizes below
  // claim far more than the buffer holds, so reading before checking would run past its end.
  std::vector<std::uint8_t> px(16 * 4, 200);
  auto ok = thumbnail::encode_bgra_to_jpeg(px.data(), 4, 4, 80);
  EXPECT_EQ(kit_test::jpeg_size(ok), std::pair(4, 4));
  // JPEG stores each side in 16 bits, so 65535 is the largest and 70000 cannot be written. One
  // long side is enough for a refusal, however few pixels there are.
  EXPECT_TRUE(thumbnail::encode_bgra_to_jpeg(px.data(), 70000, 1, 80).empty());
  // Each side is within JPEG's limit here; it is the product, 900 million pixels, that is refused.
  EXPECT_TRUE(thumbnail::encode_bgra_to_jpeg(px.data(), 30000, 30000, 80).empty());
  // A side of zero gives an empty result as well, not a JPEG without rows.
  EXPECT_TRUE(thumbnail::encode_bgra_to_jpeg(px.data(), 4, 0, 80).empty());
}

}  // namespace braw_kit_test
