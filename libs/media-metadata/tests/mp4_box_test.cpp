// The box walk, the box readers, the sample resolver and the codec helpers, on bytes made by the box writer.
#include <gtest/gtest.h>

#include "common/result.hpp"
#include "media_metadata/fps.hpp"
#include "media_metadata/mp4/box.hpp"
#include "media_metadata/mp4/mp4.hpp"
#include "media_metadata/native_thumbnail/codec.hpp"
#include "media_test/box_writer.hpp"

namespace mp4_box_test {

using namespace media_metadata;
using namespace mm_test;

namespace {

// Descends into every box whose type is in `containers`; records "path/type" of each box seen.
class Recorder final : public mp4::visitor::BoxVisitor {
 public:
  std::vector<std::string> seen;
  std::vector<std::string> containers = {"moov", "trak", "udta"};
  std::string stop_at;

  Result<mp4::visitor::Action> visit_box(io::Reader& r, const mp4::box::BoxHeader& h,
                                         const mp4::path::BoxPath& p) override {
    std::string path;
    for (const auto& t : p.types()) path += t.text() + "/";
    seen.push_back(path + h.type.text() + ":" + std::to_string(h.size));
    if (h.type.text() == stop_at) return mp4::visitor::Action::Stop;
    if (h.type == mp4::box::BoxType("meta")) {
      TAVRIN_TRY_VOID(mp4::skip_meta_version(r, h));
      return mp4::visitor::Action::Descend;
    }
    if (h.type == mp4::box::BoxType("uuid"))
      return h.user_type == mp4::box::kCanonUuid ? mp4::visitor::Action::Descend : mp4::visitor::Action::Skip;
    for (const auto& c : containers)
      if (h.type.text() == c) return mp4::visitor::Action::Descend;
    return mp4::visitor::Action::Skip;
  }
};

Result<std::vector<std::string>> walk(const Bytes& file, Recorder v = {}) {
  io::MemReader r(file);
  TAVRIN_TRY_VOID(mp4::parse_with_visitor(r, v));
  return v.seen;
}

TEST(BoxWalk, SizeFormsPathsAndTheMetaRule) {
  Bytes file = cat({ftyp("isom"), box64("moov", cat({box("trak", box("tkhd", Bytes(4, 0))),
                                                     box("udta", cat({qt_meta("mdta", keys({"a"})),
                                                                      iso_meta("mdir", keys({"b"}))}))})),
                    uuid_box(mp4::box::kCanonUuid, box("CNDA", Bytes{1})),
                    uuid_box({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, box("CNDA", Bytes{2})),
                    box_to_end("mdat", Bytes(10, 7))});
  Recorder rec;
  rec.containers.push_back("meta");
  auto seen = walk(file, rec);
  ASSERT_TRUE(seen) << seen.error().display();
  EXPECT_EQ(*seen, (std::vector<std::string>{
                       "ftyp:16", "moov:180", "moov/trak:20", "moov/trak/tkhd:12", "moov/udta:144",
                       "moov/udta/meta:66", "moov/udta/meta/hdlr:33", "moov/udta/meta/keys:25",
                       "moov/udta/meta:70", "moov/udta/meta/hdlr:33", "moov/udta/meta/keys:25", "uuid:33",
                       "uuid/CNDA:9", "uuid:33", "mdat:18"}))
      << ::testing::PrintToString(*seen);
}

TEST(BoxWalk, StopEndsTheWholeWalk) {
  Recorder rec;
  rec.stop_at = "trak";
  auto seen = walk(cat({ftyp("isom"), box("moov", cat({box("trak", Bytes{}), box("mvhd", Bytes{})})),
                        box("free", Bytes{})}),
                   rec);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->size(), 3u);
}

TEST(BoxWalk, DamagedLayouts) {
  Bytes nested = box("free", Bytes{});
  for (int i = 0; i < 70; ++i) nested = box("moov", nested);
  struct Case {
    const char* name;
    Bytes file;
    std::string error;  // empty: the walk succeeds
  } cases[] = {
      // A top-level box that cannot be read ends the walk quietly: a cut file, a text file.
      {"top box past the end", cat({ftyp("isom"), box_declared("mdat", 1000, Bytes(10, 0))}), ""},
      {"text", ascii("This is not a movie, only some text.\n"), ""},
      {"top box smaller than its header", cat({ftyp("isom"), box_declared("free", 4, Bytes{})}), ""},
      // Inside a box the same faults are errors.
      {"child past its parent", box("moov", box_declared("trak", 100, Bytes(4, 0))),
       "box trak at 8 (100 bytes) runs past its parent"},
      {"child size below 8", box("moov", box_declared("trak", 3, Bytes(4, 0))), "malformed size"},
      {"wide size below 16", box("moov", cat({be(1, 4), ascii("trak"), be(8, 8)})), "malformed wide size"},
      {"self nesting", nested, "boxes nested deeper than 64"},
  };
  for (const auto& c : cases) {
    auto seen = walk(c.file);
    if (c.error.empty()) {
      EXPECT_TRUE(seen) << c.name << ": " << seen.error().display();
    } else {
      ASSERT_FALSE(seen) << c.name;
      EXPECT_EQ(seen.error().display(), c.error) << c.name;
    }
  }
}

TEST(BoxReaders, Failures) {
  auto read_meta = [](const Bytes& file) {
    io::MemReader r(file);
    return mp4::mp4_read_metadata(r, false);
  };
  TrackSpec bad_version;
  bad_version.samples = {Bytes(4, 1)};
  Bytes good = build_movie(MovieSpec{.tracks = {bad_version}});
  // tkhd version 2.
  Bytes v2 = good;
  auto at = std::search(v2.begin(), v2.end(), std::begin("tkhd"), std::begin("tkhd") + 4);
  ASSERT_NE(at, v2.end());
  at[4] = 2;
  struct Case {
    const char* name;
    Bytes file;
    std::string error;
  } cases[] = {
      {"ftyp brands not a multiple of 4", cat({box("ftyp", cat({ascii("isom"), be(0, 4), ascii("ab")})),
                                               box("moov", Bytes{})}),
       "invalid ftyp size"},
      {"tkhd version 2", v2, "tkhd version 2 is not supported"},
      {"stsz count past its box",
       box("moov", box("trak", box("mdia", box("minf", box("stbl", full_box("stsz", 0, 0, cat({be(0, 4),
                                                                                              be(1000, 4),
                                                                                              be(1, 4)}))))))),
       "stsz entry count 1000 runs past its box"},
      {"stco count past its box",
       box("moov", box("trak", box("mdia", box("minf", box("stbl", full_box("stco", 0, 0, be(0x7FFFFFFF, 4))))))),
       "stco entry count 2147483647 runs past its box"},
  };
  for (const auto& c : cases) {
    auto m = read_meta(c.file);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().display(), c.error) << c.name;
  }
  auto ok = read_meta(good);
  ASSERT_TRUE(ok) << ok.error().display();
}

TEST(BoxPath, AppendAndEndsWith) {
  mp4::path::BoxPath root;
  auto p = root.append("moov").append("udta").append("meta");
  EXPECT_TRUE(root.empty());
  EXPECT_TRUE(p.ends_with({"meta"}));
  EXPECT_TRUE(p.ends_with({"udta", "meta"}));
  EXPECT_FALSE(p.ends_with({"moov"}));
  EXPECT_FALSE(root.ends_with({"moov"}));
  EXPECT_TRUE(mp4::box::BoxType("moov").known());
  EXPECT_FALSE(mp4::box::BoxType("zzzz").known());
  EXPECT_NE(mp4::box::BoxType("zzzz"), mp4::box::BoxType("zzzy"));
}

TEST(SampleResolver, RunsOfChunksAndMissingTables) {
  mp4::SampleTables t;
  t.stsz = mp4::box::SampleSizeBox{0, 5, {10, 20, 30, 40, 50}};
  t.stsc = mp4::box::SampleToChunkBox{{{1, 2, 1}, {3, 1, 1}}};
  t.stco = mp4::box::ChunkOffsetBox{{100, 200, 300}};
  std::pair<std::uint32_t, mp4::SampleLocation> expect[] = {
      {0, {10, 100}}, {1, {20, 110}}, {2, {30, 200}}, {3, {40, 230}}, {4, {50, 300}}};
  for (auto [i, loc] : expect) {
    auto got = mp4::resolve_sample(t, i);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, loc) << i;
  }
  EXPECT_EQ(mp4::resolve_sample(t, 5).error().display(), "not valid frame");
  mp4::SampleTables same_size = t;
  same_size.stsz = mp4::box::SampleSizeBox{8, 5, {}};
  EXPECT_EQ(*mp4::resolve_sample(same_size, 3), (mp4::SampleLocation{8, 208}));
  // A chunk table shorter than the samples: the samples past it do not exist.
  mp4::SampleTables short_chunks = t;
  short_chunks.stco = mp4::box::ChunkOffsetBox{{100}};
  EXPECT_EQ(mp4::resolve_sample(short_chunks, 2).error().display(), "not valid frame");
  auto missing = [&](auto drop, const char* text) {
    mp4::SampleTables m = t;
    drop(m);
    EXPECT_EQ(mp4::resolve_sample(m, 0).error().display(), text);
  };
  missing([](auto& m) { m.stsz.reset(); }, "sample size box not found");
  missing([](auto& m) { m.stsc.reset(); }, "sample to chunk box not found");
  missing([](auto& m) { m.stco.reset(); }, "chunk offset box not found");
}

TEST(Ftyp, ManufacturerFromBrands) {
  using M = metadata::Manufacturers;
  auto f = [](const char* major, std::vector<const char*> compat) {
    mp4::box::FileTypeBox b;
    auto cc = [](const char* s) {
      return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
             (static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
             (static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
             static_cast<unsigned char>(s[3]);
    };
    b.major_brand = cc(major);
    for (auto c : compat) b.compatible_brands.push_back(cc(c));
    return mp4::manufacturer_from_ftyp(b);
  };
  EXPECT_EQ(f("niko", {"ARRI"}), M::Nikon);
  EXPECT_EQ(f("XAVC", {"pana"}), M::Sony);
  EXPECT_EQ(f("mp42", {"XAVC"}), M::Unidentified);
  EXPECT_EQ(f("qt  ", {"qt  ", "pana"}), M::Panasonic);
  EXPECT_EQ(f("qt  ", {"CAEP", "ARRI"}), M::ARRI);
  EXPECT_EQ(f("qt  ", {"Niko", "arri"}), M::Unidentified);
  EXPECT_EQ(f("isom", {}), M::Unidentified);
}

TEST(Codec, DetectionAndAnnexB) {
  using native_thumbnail::codec::detect_codec;
  using native_thumbnail::codec::Kind;
  Bytes prores = cat({be(100, 4), ascii("icpf"), Bytes(20, 0)});
  EXPECT_EQ(detect_codec("Apple ProRes 422 HQ", prores)->fourcc, mp4::fourcc("apch"));
  EXPECT_EQ(detect_codec("Apple ProRes 4444 XQ", prores)->fourcc, mp4::fourcc("ap4x"));
  EXPECT_FALSE(detect_codec(std::nullopt, prores));
  EXPECT_EQ(detect_codec("DNxHR 444", Bytes{})->kind, Kind::Dnx);
  EXPECT_FALSE(detect_codec("dnxhd", Bytes{}));
  EXPECT_EQ(detect_codec("AVC Intra", Bytes{1})->kind, Kind::H264);
  EXPECT_EQ(detect_codec(std::nullopt, Bytes{0, 0, 0, 1, 0x67})->kind, Kind::H264);
  EXPECT_EQ(detect_codec(std::nullopt, Bytes{0, 0, 0, 1, 0x40, 1})->kind, Kind::Hevc);
  EXPECT_EQ(detect_codec(std::nullopt, Bytes{0, 0, 1, 9})->kind, Kind::H264);
  EXPECT_FALSE(detect_codec(std::nullopt, Bytes{0, 0, 0, 1, 6}));
  EXPECT_FALSE(detect_codec(std::nullopt, Bytes{0, 0, 0, 1}));
  EXPECT_FALSE(detect_codec(std::nullopt, Bytes{0, 0, 1}));

  // avcC with 2-byte NAL lengths, one SPS and one PPS.
  Bytes avcc = cat({Bytes{1, 100, 0, 40, 0xFD, 0xE1}, be(2, 2), Bytes{0x67, 1}, Bytes{1}, be(1, 2), Bytes{0x68}});
  Bytes sample = cat({be(3, 2), Bytes{0x65, 1, 2}, be(1, 2), Bytes{0x06}});
  auto annex_b = native_thumbnail::codec::avcc_to_annex_b(avcc, sample, 0);
  ASSERT_TRUE(annex_b);
  EXPECT_EQ(*annex_b, (Bytes{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x65, 1, 2, 0, 0, 0, 1, 0x06}));
  EXPECT_FALSE(native_thumbnail::codec::avcc_to_annex_b(avcc, cat({be(0, 2), Bytes{1}}), 0));
  EXPECT_FALSE(native_thumbnail::codec::avcc_to_annex_b(avcc, sample, 2));
  EXPECT_FALSE(native_thumbnail::codec::avcc_to_annex_b(Bytes{1, 100, 0, 40, 0xFD, 0xE1, 0, 9}, sample, 0));

  EXPECT_EQ(normalize_fps(30000.0 / 1001.0), 29.97);
  EXPECT_EQ(normalize_fps(24000.0 / 1001.0), 23.976);
  EXPECT_EQ(normalize_fps(0.0005), 0.001);
}

}  // namespace

}  // namespace mp4_box_test
