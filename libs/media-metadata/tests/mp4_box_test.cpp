// The box walk, the box readers, the sample resolver and the codec helpers, on bytes made by the box writer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <tuple>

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

  // The type is logged before an action is chosen, so skipped and stopping boxes appear in the
  // list too. The path holds the parents only, and h.size counts the header as well as the
  // payload.
  Result<mp4::visitor::Action> visit_box(io::Reader& r, const mp4::box::BoxHeader& h,
                                         const mp4::path::BoxPath& p) override {
    std::string path;
    for (const auto& t : p.types()) path += t.text() + "/";
    seen.push_back(path + h.type.text() + ":" + std::to_string(h.size));
    // Checked ahead of the container rules, so a stopping box is recorded but its children are not
    // visited, even when its type is in `containers`.
    if (h.type.text() == stop_at) return mp4::visitor::Action::Stop;
    if (h.type == mp4::box::BoxType("meta")) {
      // A `meta` box comes with or without a version field before its children. The reader has to
      // be put on the first child before Descend, or version bytes would be taken for a child's
      // size.
      TAVRIN_TRY_VOID(mp4::skip_meta_version(r, h));
      return mp4::visitor::Action::Descend;
    }
    // All `uuid` boxes share one type, so the 16-byte user type decides: the Canon one is a
    // container, another is passed over whole.
    if (h.type == mp4::box::BoxType("uuid"))
      return h.user_type == mp4::box::kCanonUuid ? mp4::visitor::Action::Descend : mp4::visitor::Action::Skip;
    for (const auto& c : containers)
      if (h.type.text() == c) return mp4::visitor::Action::Descend;
    return mp4::visitor::Action::Skip;
  }
};

// The visitor is taken by value, so the caller's Recorder stays as it was and the names come back
// only through the result. If the parse fails, the error is returned in place of the boxes seen so
// far.
Result<std::vector<std::string>> walk(const Bytes& file, Recorder v = {}) {
  io::MemReader r(file);
  TAVRIN_TRY_VOID(mp4::parse_with_visitor(r, v));
  return v.seen;
}

TEST(BoxWalk, SizeFormsPathsAndTheMetaRule) {
  // One file covers the ways to state a size: 32-bit, 64-bit for `moov`, and running to the end of
  // the file for `mdat`. It also holds both `meta` layouts, and two `uuid` boxes that differ in
  // user type.
  Bytes file = cat({ftyp("isom"), box64("moov", cat({box("trak", box("tkhd", Bytes(4, 0))),
                                                     box("udta", cat({qt_meta("mdta", keys({"a"})),
                                                                      iso_meta("mdir", keys({"b"}))}))})),
                    uuid_box(mp4::box::kCanonUuid, box("CNDA", Bytes{1})),
                    uuid_box({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, box("CNDA", Bytes{2})),
                    box_to_end("mdat", Bytes(10, 7))});
  Recorder rec;
  rec.containers.push_back("meta");
  auto seen = walk(file, rec);
  // The streamed message is evaluated only when the assertion fails, so error() is not asked of a
  // successful result.
  ASSERT_TRUE(seen) << seen.error().display();
  // The sizes follow from the layout. `moov` has a 16-byte wide header, so 16 + 20 + 144 = 180.
  // The first `meta` is 8 + 33 + 25 = 66 and the second has 4 version bytes more, 70. `mdat` is
  // reported with its real extent, 8 + 10 = 18. The second `uuid` has no child after it because it
  // was skipped.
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
  // The three are `ftyp`, `moov` and `trak`. Stop leaves out both the sibling `mvhd` and the later
  // top-level `free`, so it ends more than the current level.
  EXPECT_EQ(seen->size(), 3u);
}

TEST(BoxWalk, DamagedLayouts) {
  Bytes nested = box("free", Bytes{});
  // Each pass wraps the previous box in one more `moov`. The 70 levels pass the limit of 64 while
  // every size stays correct, so depth alone can cause the error.
  for (int i = 0; i < 70; ++i) nested = box("moov", nested);
  // In the child cases the parent's own size is right and only the child lies. With `moov` at 0
  // and its 8-byte header, `trak` starts at 8, which is the offset in the message. The wide case
  // writes size 1 and then a 64-bit size of 8, less than the 16 bytes such a header takes up.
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
      // An ASSERT leaves the test at once, so error() below is read only from a failed result; the
      // cases after it are then not run.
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
  // The track itself is well formed. The movie built from it is kept intact as `good`, and the
  // version is altered in a copy.
  TrackSpec bad_version;
  bad_version.samples = {Bytes(4, 1)};
  Bytes good = build_movie(MovieSpec{.tracks = {bad_version}});
  // tkhd version 2.
  Bytes v2 = good;
  auto at = std::search(v2.begin(), v2.end(), std::begin("tkhd"), std::begin("tkhd") + 4);
  ASSERT_NE(at, v2.end());
  // The version byte of a full box comes right after the four type characters. No size or offset
  // changes, so the version is the only thing the reader can object to.
  at[4] = 2;
  // The `ftyp` payload is 4 + 4 + 2 bytes, which leaves half a brand. The `stsz` box claims 1000
  // entries and holds one; `stco` claims 0x7FFFFFFF and holds none. Each count has to be checked
  // against the box and reported, not shortened to what is there.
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
  // The unaltered movie must read, which shows that the `tkhd` failure above comes from the
  // changed byte and not from the way the movie is built.
  auto ok = read_meta(good);
  ASSERT_TRUE(ok) << ok.error().display();
}

// A composition offset is signed in either version (FFmpeg writes offsets below 0 into version 0 too), and a
// table whose count runs past its box keeps the runs it holds.
TEST(BoxReaders, CompositionOffsetsAreSignedAndACutTableKeepsItsRuns) {
  // The count says 3 but only two 8-byte runs follow. The second offset, 0xFFFFFE00, is 512 below
  // 2^32 and so reads as -512 in signed form. Unlike the `stsz` and `stco` cases, an excessive
  // count is no error here.
  const Bytes b = full_box("ctts", 0, 0, cat({be(3, 4), be(2, 4), be(1024, 4), be(1, 4), be(0xFFFFFE00u, 4)}));
  io::MemReader r(b);
  auto h = mp4::box::read_header(r, b.size());
  ASSERT_TRUE(h) << h.error().display();
  auto t = mp4::box::read_ctts(r, *h);
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->entries, (std::vector<std::pair<std::uint32_t, std::int32_t>>{{2, 1024}, {1, -512}}));
}

TEST(BoxPath, AppendAndEndsWith) {
  mp4::path::BoxPath root;
  // append returns a new path and leaves the one it is called on alone, so `root` is still empty
  // after the chain.
  auto p = root.append("moov").append("udta").append("meta");
  EXPECT_TRUE(root.empty());
  EXPECT_TRUE(p.ends_with({"meta"}));
  EXPECT_TRUE(p.ends_with({"udta", "meta"}));
  // Only the tail counts: `moov` is in this path, but as its first element. An empty path ends
  // with no type.
  EXPECT_FALSE(p.ends_with({"moov"}));
  EXPECT_FALSE(root.ends_with({"moov"}));
  EXPECT_TRUE(mp4::box::BoxType("moov").known());
  EXPECT_FALSE(mp4::box::BoxType("zzzz").known());
  // Unknown types keep their own four characters, so two of them stay distinct and do not fall
  // together into one "unknown" value.
  EXPECT_NE(mp4::box::BoxType("zzzz"), mp4::box::BoxType("zzzy"));
}

TEST(SampleResolver, RunsOfChunksAndMissingTables) {
  mp4::SampleTables t;
  // The first member is a size common to all samples; 0 means that the sizes are in the list.
  t.stsz = mp4::box::SampleSizeBox{0, 5, {10, 20, 30, 40, 50}};
  // Each run is first chunk (counted from 1), samples per chunk, description index, and it holds
  // until the next run starts. Chunks 1 and 2 thus have two samples each and chunk 3 has one.
  t.stsc = mp4::box::SampleToChunkBox{{{1, 2, 1}, {3, 1, 1}}};
  t.stco = mp4::box::ChunkOffsetBox{{100, 200, 300}};
  // Locations are size, then offset. Sample indexes count from 0: sample 3 is the second in chunk
  // 2, so its offset is that chunk's 200 plus the 30 bytes of sample 2, giving 230.
  std::pair<std::uint32_t, mp4::SampleLocation> expect[] = {
      {0, {10, 100}}, {1, {20, 110}}, {2, {30, 200}}, {3, {40, 230}}, {4, {50, 300}}};
  for (auto [i, loc] : expect) {
    auto got = mp4::resolve_sample(t, i);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, loc) << i;
  }
  // Five samples have the indexes 0 to 4, so 5 is the first one out of range.
  EXPECT_EQ(mp4::resolve_sample(t, 5).error().display(), "not valid frame");
  mp4::SampleTables same_size = t;
  // With a common size of 8 and no list, sample 3 is still second in chunk 2: 200 + 8 = 208.
  same_size.stsz = mp4::box::SampleSizeBox{8, 5, {}};
  EXPECT_EQ(*mp4::resolve_sample(same_size, 3), (mp4::SampleLocation{8, 208}));
  // A chunk table shorter than the samples: the samples past it do not exist.
  mp4::SampleTables short_chunks = t;
  // Chunk 1 holds samples 0 and 1. Sample 2 has a size, but its chunk has no offset.
  short_chunks.stco = mp4::box::ChunkOffsetBox{{100}};
  EXPECT_EQ(mp4::resolve_sample(short_chunks, 2).error().display(), "not valid frame");
  // Each call works on a fresh copy of `t`, so exactly one table is absent at a time. Sample 0
  // resolves with all three present, so the error can only name the dropped one.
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
      // The first character goes into the highest byte, the order in which a brand is stored in
      // the file. The cast to unsigned char keeps a character above 0x7F from being sign-extended
      // over the other bytes.
      return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
             (static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
             (static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
             static_cast<unsigned char>(s[3]);
    };
    b.major_brand = cc(major);
    for (auto c : compat) b.compatible_brands.push_back(cc(c));
    return mp4::manufacturer_from_ftyp(b);
  };
  // A major brand that names a maker wins over the compatible brands, here `niko` over `ARRI`.
  EXPECT_EQ(f("niko", {"ARRI"}), M::Nikon);
  EXPECT_EQ(f("XAVC", {"pana"}), M::Sony);
  // Compatible brands do not help under `mp42`, though they decide the `qt  ` cases below.
  EXPECT_EQ(f("mp42", {"XAVC"}), M::Unidentified);
  EXPECT_EQ(f("qt  ", {"qt  ", "pana"}), M::Panasonic);
  EXPECT_EQ(f("qt  ", {"CAEP", "ARRI"}), M::ARRI);
  // Brands are compared with their case: `Niko` and `arri` match nothing.
  EXPECT_EQ(f("qt  ", {"Niko", "arri"}), M::Unidentified);
  EXPECT_EQ(f("isom", {}), M::Unidentified);
}

TEST(Codec, DetectionAndAnnexB) {
  using native_thumbnail::codec::detect_codec;
  using native_thumbnail::codec::Kind;
  Bytes prores = cat({be(100, 4), ascii("icpf"), Bytes(20, 0)});
  // The samples are the same in both ProRes checks, so the variant comes from the name. Without a
  // name the same bytes give no codec.
  EXPECT_EQ(detect_codec("Apple ProRes 422 HQ", prores)->fourcc, mp4::fourcc("apch"));
  EXPECT_EQ(detect_codec("Apple ProRes 4444 XQ", prores)->fourcc, mp4::fourcc("ap4x"));
  EXPECT_FALSE(detect_codec(std::nullopt, prores));
  // This name is enough without any sample bytes, while the lower-case `dnxhd` is not recognised.
  EXPECT_EQ(detect_codec("DNxHR 444", Bytes{})->kind, Kind::Dnx);
  EXPECT_FALSE(detect_codec("dnxhd", Bytes{}));
  EXPECT_EQ(detect_codec("AVC Intra", Bytes{1})->kind, Kind::H264);
  // With no name, the NAL unit after the start code decides. 0x67 & 0x1F is 7, an H.264 parameter
  // set; 0x40 >> 1 is 32, an HEVC one. Type 9 after a three-byte start code also counts as H.264,
  // but type 6 alone does not, nor does a start code with nothing behind it.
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
  // The parameter sets come first, then the sample's units in order. Each 2-byte length is
  // replaced by a 4-byte start code.
  EXPECT_EQ(*annex_b, (Bytes{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x65, 1, 2, 0, 0, 0, 1, 0x06}));
  EXPECT_FALSE(native_thumbnail::codec::avcc_to_annex_b(avcc, cat({be(0, 2), Bytes{1}}), 0));
  EXPECT_FALSE(native_thumbnail::codec::avcc_to_annex_b(avcc, sample, 2));
  // Here the SPS claims 9 bytes and the record ends right after that length.
  EXPECT_FALSE(native_thumbnail::codec::avcc_to_annex_b(Bytes{1, 100, 0, 40, 0xFD, 0xE1, 0, 9}, sample, 0));

  // Rates are rounded to three decimals: 29.97003 becomes 29.97, 23.976024 becomes 23.976, and
  // 0.0005 goes up to 0.001. The comparison is exact, so the result must be the same double as the
  // literal.
  EXPECT_EQ(normalize_fps(30000.0 / 1001.0), 29.97);
  EXPECT_EQ(normalize_fps(24000.0 / 1001.0), 23.976);
  EXPECT_EQ(normalize_fps(0.0005), 0.001);
}

// An MPEG-2 sequence header that loads both quantiser matrices, the intra one holding bytes that read as a
// sequence extension of High profile, 4:4:4; then the true extension (4:2:2 profile at Main level, 4:2:2) and a
// group of pictures.
Bytes mpeg2_sequence() {
  // The intra matrix is 64 bytes but starts at the last bit of the header's twelfth byte. It fills
  // that bit, these 63 bytes and the top seven bits of the 0x21 that follows, whose last bit then
  // announces the second matrix.
  Bytes intra(63, 0x10);
  const Bytes decoy = {0, 0, 1, 0xB5, 0x11, 0x46};
  // The decoy lands at byte 22 of the stream and the true extension at byte 140. A plain search
  // for the next start code would meet the decoy first, so a reader has to step over the matrices.
  std::copy(decoy.begin(), decoy.end(), intra.begin() + 10);
  return cat({Bytes{0, 0, 1, 0xB3, 0x2D, 0x02, 0x60, 0x23, 0xFF, 0xFF, 0xE0, 0x02}, intra, Bytes{0x21}, Bytes(64, 0x10),
              Bytes{0, 0, 1, 0xB5, 0x18, 0x5C, 0, 0, 0, 0x80}, Bytes{0, 0, 1, 0xB8, 0, 0, 0, 0}});
}
// An MPEG-1 sequence header without matrices, then a group of pictures.
Bytes mpeg1_sequence() {
  // The last two bits of 0x18 are the matrix flags, both 0, so the next start code follows
  // directly. No sequence extension comes after the header, which is what tells MPEG-1 from
  // MPEG-2.
  return Bytes{0, 0, 1, 0xB3, 0x14, 0x00, 0xF0, 0x13, 0xFF, 0xFF, 0xE0, 0x18, 0, 0, 1, 0xB8, 0, 0, 0, 0};
}
// The head of a DV frame: the header block (625/50 flag, application ID), the subcode and VAUX blocks, and the
// source pack with its signal type in the third VAUX block.
Bytes dv_frame(bool is_625, std::uint8_t application, std::uint8_t signal) {
  // Six blocks of 80 bytes; whatever is not set below stays 0xFF.
  Bytes f(480, 0xFF);
  f[0] = 0x1F;
  f[3] = is_625 ? 0xBF : 0x3F;
  f[4] = static_cast<std::uint8_t>(0x68 | application);
  for (std::size_t block : {1u, 2u}) f[block * 80] = 0x3F;
  for (std::size_t block : {3u, 4u, 5u}) f[block * 80] = 0x5F;
  // The third VAUX block starts at 400. After its 3 ID bytes come 5-byte packs, and 448 = 400 + 3
  // + 9 * 5 is the start of the tenth. The signal type is in the low five bits of that pack's
  // fourth byte, 451.
  f[448] = 0x60;
  f[451] = static_cast<std::uint8_t>(0xC0 | signal);
  return f;
}
// A descriptor of an `esds`, its length in two bytes.
Bytes descriptor(std::uint8_t tag, const Bytes& payload) {
  // Seven bits of the length go in each byte, and 0x80 in the first says that another follows. A
  // payload of 158 bytes gives 0x81, 0x1E. Two bytes reach up to 16383.
  return cat({Bytes{tag, static_cast<std::uint8_t>(0x80 | (payload.size() >> 7)), static_cast<std::uint8_t>(payload.size() & 0x7F)},
              payload});
}
// An `esds` of a video stream: its object type and decoder specific information (none when empty).
Bytes esds(std::uint8_t object_type, const Bytes& specific) {
  // Without specific information the whole descriptor is left out, not written with length 0.
  const Bytes dsi = specific.empty() ? Bytes{} : descriptor(0x05, specific);
  const Bytes config = descriptor(0x04, cat({Bytes{object_type, 0x11}, Bytes(11, 0), dsi}));
  return full_box("esds", 0, 0, descriptor(0x03, cat({Bytes{0, 1, 0}, config})));
}

// What the tests compare, whether it came from a sample entry or from a whole movie. An empty
// member means that the headers did not say, so equality also checks that no value was made up.
struct Described {
  std::optional<std::string> codec, profile, level, chroma;
  std::optional<std::uint16_t> depth;
  bool operator==(const Described&) const = default;
};
// Lets a failed comparison print readable values, with "-" for an empty member.
std::ostream& operator<<(std::ostream& o, const Described& d) {
  auto s = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string("-"); };
  return o << s(d.codec) << " / " << s(d.profile) << " / " << s(d.level) << " / " << s(d.chroma) << " / " << s(d.depth);
}
template <class V>
Described described(const V& v, std::optional<std::uint16_t> depth) {
  // Filled by position, and the four strings share one type: a changed order here or in Described
  // would still compile and mix the values up.
  return {v.codec, v.codec_profile, v.codec_level, v.chroma_subsampling, depth};
}

mp4::box::SampleEntry entry(const std::string& code, const Bytes& children) {
  mp4::box::SampleEntry e;
  const Bytes c = fourcc_bytes(code);
  e.code = (std::uint32_t{c[0]} << 24) | (std::uint32_t{c[1]} << 16) | (std::uint32_t{c[2]} << 8) | c[3];
  e.body = visual_entry_body(720, 576, children);
  return e;
}
// No sample is involved, so all values come from the code and the child boxes.
Described from_entry(const std::string& code, const Bytes& children) {
  auto v = mp4::describe_video_entry(entry(code, children));
  return {v.codec, v.profile, v.level, v.chroma, v.bit_depth};
}
// The video of a movie with one sample under `code`.
Described from_movie(const std::string& code, const Bytes& children, const Bytes& sample) {
  MovieSpec spec;
  TrackSpec t;
  t.entry = code;
  t.entry_body = visual_entry_body(720, 576, children);
  t.samples = {sample};
  spec.tracks = {t};
  const Bytes file = build_movie(spec);
  io::MemReader r(file);
  auto m = mp4::mp4_read_metadata(r, false);
  // An ASSERT cannot be used in a function that returns a value. The empty result below has no
  // codec, so the caller's comparison fails as well.
  EXPECT_TRUE(m) << m.error().display();
  if (!m) return {};
  return described(m->video, m->video.bit_depth);
}

// MPEG and DV video by the family the MXF reader gives the same essence, with what the stream's headers say:
// in the `esds` of `mp4v`, else at the head of the first sample. A code no reader knows passes through.
TEST(VideoEntry, MpegAndDvFamiliesFromTheirHeaders) {
  const Described mpeg2_422 = {"MPEG-2", "4:2:2", "Main", "4:2:2", 8}, mpeg1 = {"MPEG-1", {}, {}, "4:2:0", 8};
  // In the `esds` cases with 0xB0, the byte after that start code gives profile and level: 0xF3 is
  // Advanced Simple 3, and 0x08 is Simple 0. An unlisted value such as 0x07 leaves just the codec.
  // Without stream headers, object type 0x65 still gives the 4:2:2 profile, but no level, chroma
  // or depth.
  const std::tuple<const char*, Bytes, Described> entries[] = {
      // The stream's extension over the profile of the object type.
      {"mp4v", esds(0x61, mpeg2_sequence()), mpeg2_422},
      {"mp4v", esds(0x65, {}), {"MPEG-2", "4:2:2", {}, {}, {}}},
      {"mp4v", esds(0x6A, mpeg1_sequence()), mpeg1},
      {"mp4v", esds(0x20, Bytes{0, 0, 1, 0xB0, 0xF3, 0, 0, 1, 0xB5}), {"MPEG-4 Visual", "Advanced Simple", "3", "4:2:0", 8}},
      {"mp4v", esds(0x20, Bytes{0, 0, 1, 0xB0, 0x08}), {"MPEG-4 Visual", "Simple", "0", "4:2:0", 8}},
      {"mp4v", esds(0x20, Bytes{0, 0, 1, 0xB0, 0xE6}), {"MPEG-4 Visual", "Core Studio", "2", {}, {}}},
      {"mp4v", esds(0x20, Bytes{0, 0, 1, 0xB0, 0x07}), {"MPEG-4 Visual", {}, {}, {}, {}}},
      {"mp4v", {}, {"MPEG-4 Visual", {}, {}, {}, {}}},
      {"xd5b", {}, {"MPEG-2", {}, {}, {}, {}}},
      {"xdvc", {}, {"MPEG-2", {}, {}, {}, {}}},
      {"mx5p", {}, {"MPEG-2", {}, {}, {}, {}}},
      {"hdva", {}, {"MPEG-2", {}, {}, {}, {}}},
      {"AVmp", {}, {"MPEG-2", {}, {}, {}, {}}},
      {"m1v ", {}, {"MPEG-1", {}, {}, {}, {}}},
      {"dvh5", {}, {"DV", {}, {}, {}, {}}},
      {"dvhq", {}, {"DV", {}, {}, {}, {}}},
      {"xd5z", {}, {"xd5z", {}, {}, {}, {}}},
      {"dvh9", {}, {"dvh9", {}, {}, {}, {}}},
      {"mx6p", {}, {"mx6p", {}, {}, {}, {}}},
  };
  for (const auto& [code, children, want] : entries) EXPECT_EQ(from_entry(code, children), want) << code;

  // The codec follows from the entry code or the `esds`, and the sample adds the rest. That is why
  // the all-zero `dvcp` sample still yields DV. With signal type 0, chroma depends on the system
  // and the application ID: 4:2:0 for 625/50 with ID 0, 4:1:1 with ID 1 or for 525/60.
  const std::tuple<const char*, Bytes, Bytes, Described> movies[] = {
      {"m2v1", {}, mpeg2_sequence(), mpeg2_422},
      {"mx5p", {}, mpeg2_sequence(), mpeg2_422},
      {"mpeg", {}, mpeg1_sequence(), mpeg1},
      // An `esds` without the headers: those of the sample.
      {"mp4v", esds(0x61, {}), mpeg2_sequence(), mpeg2_422},
      {"mp4v", {}, Bytes{0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB5, 0x09}, {"MPEG-4 Visual", "Simple", "1", "4:2:0", 8}},
      {"dvcp", {}, dv_frame(true, 0, 0), {"DV", {}, {}, "4:2:0", 8}},
      {"dvpp", {}, dv_frame(true, 1, 0), {"DV", {}, {}, "4:1:1", 8}},
      {"dvc ", {}, dv_frame(false, 0, 0), {"DV", {}, {}, "4:1:1", 8}},
      {"dv5p", {}, dv_frame(true, 1, 4), {"DV", {}, {}, "4:2:2", 8}},
      {"dvh5", {}, dv_frame(true, 1, 0x14), {"DV", {}, {}, "4:2:2", 8}},
      {"dvhq", {}, dv_frame(true, 1, 0x18), {"DV", {}, {}, "4:2:2", 8}},
      // Not a DIF frame; a signal type no DV profile has.
      {"dvcp", {}, Bytes(480, 0), {"DV", {}, {}, {}, {}}},
      {"dv5p", {}, dv_frame(true, 1, 0x1F), {"DV", {}, {}, {}, {}}},
  };
  for (const auto& [code, children, sample, want] : movies) EXPECT_EQ(from_movie(code, children, sample), want) << code;
}

// Headers cut at every length, in the `esds` and in the first sample: never a value the whole header does
// not give, never a read past the bytes.
TEST(VideoEntry, HeadersCutAtAnyLengthGiveNoWrongValue) {
  const Bytes whole = mpeg2_sequence(), dv = dv_frame(true, 1, 4);
  // The codec must be right at every length, since the entry code or object type already gives it.
  // Each other value may be missing, but if present it must equal that of the whole header.
  auto within = [](const Described& got, const Described& all) {
    auto part = [](const auto& g, const auto& a) { return !g || g == a; };
    return got.codec == all.codec && part(got.profile, all.profile) && part(got.level, all.level) &&
           part(got.chroma, all.chroma) && part(got.depth, all.depth);
  };
  const Described mpeg2 = {"MPEG-2", "4:2:2", "Main", "4:2:2", 8};
  // Runs from no bytes to all of them. Cuts between the decoy and the true extension matter most:
  // High profile or 4:4:4 taken from the matrix would fail here.
  for (std::size_t n = 0; n <= whole.size(); ++n) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    // Object type 0x65 names the 4:2:2 profile by itself, so a cut that loses the extension still
    // agrees with the full description. 0x61 stands for a different profile and would not.
    EXPECT_TRUE(within(from_entry("mp4v", esds(0x65, cut)), mpeg2)) << n << ": " << from_entry("mp4v", esds(0x65, cut));
    EXPECT_TRUE(within(from_movie("m2v1", {}, cut), mpeg2)) << n << ": " << from_movie("m2v1", {}, cut);
  }
  // The last cut is 476 bytes, which still includes the signal type at 451, so the cuts fall on
  // both sides of it.
  for (std::size_t n = 0; n <= dv.size(); n += 7) {
    const Bytes cut(dv.begin(), dv.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_TRUE(within(from_movie("dv5p", {}, cut), {"DV", {}, {}, "4:2:2", 8})) << n;
  }
  // Descriptors whose lengths run past the box: the bytes the box holds.
  Bytes lying = esds(0x61, whole);
  // These are the length bytes of the three nested descriptors, whose tags are at 12, 18 and 34.
  // Odd offsets get 0xFF and even ones 0x7F, so each length reads as 16383. The box size stays
  // true, and the reader has to stop there and still find the full headers.
  for (std::size_t at : {13u, 14u, 19u, 20u, 35u, 36u}) lying[at] = at % 2 ? 0xFF : 0x7F;
  EXPECT_EQ(from_entry("mp4v", lying), mpeg2);
}

}  // namespace

}  // namespace mp4_box_test
