// DNG: lossless JPEG, raw planes, previews, the rendered thumbnail, XMP, the metadata reader and the
// per-frame reader, against files made by the TIFF builder and checked with dcraw where it applies.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>

#include "common/log.hpp"
#include "media_metadata/keeping_reader.hpp"
#include "media_metadata/dng/color.hpp"
#include "media_metadata/dng/dng.hpp"
#include "media_metadata/dng/ljpeg.hpp"
#include "media_metadata/dng/preview.hpp"
#include "media_metadata/dng/raw.hpp"
#include "media_metadata/dng/thumbnail.hpp"
#include "media_metadata/dng/xmp.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/session.hpp"
#include "media_metadata/thumbnail_norm.hpp"
#include "counting_reader.hpp"
#include "media_test/ljpeg_encoder.hpp"
#include "media_test/tiff_builder.hpp"
#include "test_support/support.hpp"

namespace dng_test {

using namespace media_metadata;
using mm_test::Bytes;
using mm_test::tiff::Builder;
namespace lj = mm_test::ljpeg;

namespace {

// The samples form a slope of 7 per column and 13 per row with noise of 0 to 63 on top, cut to the
// given number of bits. At 12 bits column 599 of row 399 gives 4193 + 5187 = 9380 before the
// noise, which wraps to 1188, so large planes also contain sudden drops for the predictors to
// code. The same seed gives the same samples on every run, as the output of mt19937 is fixed by
// the C++ standard.
std::vector<std::uint16_t> pattern(std::size_t w, std::size_t h, std::uint32_t seed, int bits = 12) {
  std::mt19937 rng(seed);
  std::vector<std::uint16_t> s(w * h);
  const int mask = (1 << bits) - 1;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      s[y * w + x] = static_cast<std::uint16_t>((static_cast<int>(x * 7 + y * 13) + static_cast<int>(rng() % 64)) & mask);
  return s;
}

// ---- lossless JPEG

std::string ljpeg_error(const Bytes& b) {
  // Folds success and failure into one string, so that a table of streams can be compared with a
  // table of texts; a decoded image is dropped and only "ok" is left of it.
  auto r = dng::ljpeg::decode(b);
  return r ? std::string("ok") : r.error().display();
}

// Runs 28 combinations: seven predictors, two point transforms and two orders of the Huffman
// tables. The 37 by 11 size has odd sides, so nothing may depend on even rows or columns.
TEST(Ljpeg, RoundTripsEveryPredictor) {
  const std::size_t w = 37, h = 11;
  for (int predictor = 1; predictor <= 7; ++predictor)
    for (int pt : {0, 2})
      for (bool long_codes : {false, true}) {
        // 14 bits leave room for the shift on the next line: 16383 << 2 is 65532, which still fits
        // in 16 bits. The shift also leaves the low two bits zero, which a point transform of 2
        // drops, so the round trip can be exact. The seed leaves out long_codes, so both table
        // orders code the same samples.
        auto src = pattern(w, h, static_cast<std::uint32_t>(predictor * 10 + pt), 14);
        for (auto& s : src) s = static_cast<std::uint16_t>(s << pt);
        lj::Options o;
        o.precision = 16;
        o.predictor = predictor;
        o.point_transform = pt;
        o.tables = long_codes ? std::vector<lj::Table>{lj::short_table(), lj::long_table()}
                              : std::vector<lj::Table>{lj::long_table(), lj::short_table()};
        auto img = dng::ljpeg::decode(lj::encode(src, w, h, o));
        ASSERT_TRUE(img) << img.error().display();
        EXPECT_EQ(img->width, w);
        EXPECT_EQ(img->height, h);
        EXPECT_EQ(img->precision, 16);
        EXPECT_EQ(img->samples, src) << predictor << " " << pt << " " << long_codes;
      }
  // Category 16 at P = 16: a jump of 32768.
  std::vector<std::uint16_t> jump{0, 32768, 65535, 32767};
  lj::Options o;
  // Read along the rows, the first step is +32768 and the step in the second row is 32767 - 65535
  // = -32768. Modulo 65536 these are the same difference, so the decoder has to add with 16-bit
  // wraparound to get both back.
  EXPECT_EQ(dng::ljpeg::decode(lj::encode(jump, 2, 2, o))->samples, jump);
  // A restart interval of 0 is accepted; a truncated scan decodes from zero bits.
  o.restart_zero = true;
  auto src = pattern(16, 4, 3);
  auto stream = lj::encode(src, 16, 4, o);
  EXPECT_EQ(ljpeg_error(stream), "ok");
  // Takes the end off a stream that has just decoded. What is checked afterwards is that the image
  // still has its 16 * 4 = 64 samples, not what the samples at the cut have become.
  stream.resize(stream.size() - 12);
  auto cut = dng::ljpeg::decode(stream);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->samples.size(), 64u);
}

TEST(Ljpeg, Failures) {
  Bytes sof = {0xFF, 0xC3, 0, 11, 16, 0, 2, 0, 2, 1, 1, 0x11, 0};
  // The length 36 is 2 bytes for itself, 1 for the table's class and number, 16 counts and 17
  // symbols. The count stands fifth, so all 17 codes are 5 bits long, which fits as there are 32
  // such codes. The symbols are the categories 0 to 16.
  Bytes dht = mm_test::cat({Bytes{0xFF, 0xC4, 0, 36, 0}, Bytes{0, 0, 0, 0, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                            Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}});
  // Each stream is built to pass the checks that come before the one it is meant for, so the table
  // also pins their order. A segment's length counts its own two bytes: the SOF3 of length 4 has a
  // payload of 2 and is too short, and the DHT of length 19 has room for the 16 counts but for
  // none of the 5 symbols they promise. The first stream does begin with FF D8 and still reports a
  // missing SOI, because three bytes are too few.
  struct Case {
    Bytes stream;
    std::string error;
  } cases[] = {
      {Bytes{0xFF, 0xD8, 0xFF}, "LJPEG: 缺少 SOI"},
      {Bytes{0xFF, 0xD9, 0xFF, 0xC3}, "LJPEG: 缺少 SOI"},
      {Bytes{0xFF, 0xD8, 0xFF, 0xC3}, "LJPEG: 码流在 SOS 之前就结束了"},
      {Bytes{0xFF, 0xD8, 0x00, 0xC3, 0, 2}, "LJPEG: marker 对齐丢失"},
      {Bytes{0xFF, 0xD8, 0xFF, 0xC3, 0, 200}, "LJPEG: 段长越界"},
      {Bytes{0xFF, 0xD8, 0xFF, 0xC3, 0, 4, 16, 0, 0, 0}, "LJPEG: SOF3 段过短"},
      {Bytes{0xFF, 0xD8, 0xFF, 0xC3, 0, 8, 17, 0, 1, 0, 1, 1, 0, 0}, "LJPEG: 精度必须在 2..=16"},
      {Bytes{0xFF, 0xD8, 0xFF, 0xC3, 0, 8, 16, 0, 1, 0, 1, 3, 0, 0}, "LJPEG: 暂只支持单分量"},
      {Bytes{0xFF, 0xD8, 0xFF, 0xC3, 0, 8, 16, 0, 0, 0, 1, 1, 0, 0}, "LJPEG: 尺寸为 0"},
      {Bytes{0xFF, 0xD8, 0xFF, 0xDD, 0, 4, 0, 1, 0, 0}, "LJPEG: 暂不支持 restart interval（DRI）"},
      {Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0, 4, 1, 0}, "LJPEG: SOS 段过短"},
      {Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0, 6, 2, 0, 0, 0}, "LJPEG: SOS 参数不全"},
      {Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 0, 0}, "LJPEG: 预测器必须在 1..=7"},
      {Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0, 8, 1, 1, 0, 8, 0, 0}, "LJPEG: 预测器必须在 1..=7"},
      {Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0, 8, 1, 1, 0, 1, 0, 0}, "LJPEG: SOS 之前没有 DHT"},
      // Three codes of length 1: the table overflows.
      {mm_test::cat({Bytes{0xFF, 0xD8, 0xFF, 0xC4, 0, 22, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}, Bytes{0xFF, 0xD9, 0, 0}}),
       "LJPEG: Huffman 码字溢出"},
      {mm_test::cat({Bytes{0xFF, 0xD8, 0xFF, 0xC4, 0, 19, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Bytes{0xFF, 0xD9, 0, 0}}),
       "LJPEG: DHT 符号数越界"},
  };
  // The texts are compared whole, so a changed wording or a check moved ahead of another shows up
  // here.
  for (const auto& c : cases) EXPECT_EQ(ljpeg_error(c.stream), c.error);
  // SOS after a DHT but before any SOF3: an empty image.
  auto empty = dng::ljpeg::decode(mm_test::cat({Bytes{0xFF, 0xD8}, dht, Bytes{0xFF, 0xDA, 0, 8, 1, 1, 0, 1, 0, 0}}));
  // Decoding succeeds here, so a caller can't take success to mean that there are pixels. One sum
  // stands for four checks, since it is zero only when width, height, components and precision all
  // are.
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(empty->width + empty->height + empty->components + empty->precision, 0u);
  // A frame larger than the block it encodes is refused before anything is allocated.
  lj::Options o;
  // The frame holds 64 * 64 = 4096 samples. It is refused with a capacity of 32 * 64 = 2048 and
  // accepted with exactly 4096, so the limit is inclusive.
  auto stream = lj::encode(pattern(64, 64, 1), 64, 64, o);
  EXPECT_EQ(dng::ljpeg::decode(stream, 32 * 64).error().display(), "LJPEG: 帧尺寸 64×64 超出分块容量（至多 2048 个采样）");
  EXPECT_TRUE(dng::ljpeg::decode(stream, 64 * 64));
  // Pt not below P: a first prediction of 0.
  o.precision = 2;
  // The first sample is normally predicted as 2^(P-Pt-1), which here would be 2^(2-3-1) = 2^-2. A
  // shift by that negative count would be undefined, so this case needs its own answer.
  o.point_transform = 3;
  EXPECT_TRUE(dng::ljpeg::decode(lj::encode(std::vector<std::uint16_t>(4, 0), 2, 2, o)));
  (void)sof;
}

// ---- a DNG made by the builder

struct DngSpec {
  // The defaults fit neither 256 nor 64 evenly: 600 by 400 takes 3 by 2 tiles, or seven strips of
  // which the last has 16 rows. Both layouts therefore reach the code for partial blocks.
  std::uint32_t width = 600, height = 400;
  std::uint32_t tile = 256;  // 0: one strip per 64 rows, uncompressed
  bool le = true;
  std::string make = "Canon";
  bool with_xmp = true;
  bool float_profile = true;
  std::size_t profile_floats = 90;  // of each hue/saturation map
  // The directory written for it states 64 by 48 whatever the bytes are, so a preview meant to be
  // consistent has to be made at that size.
  std::optional<Bytes> jpeg_preview;  // a JPEG preview SubIFD
  std::uint32_t seed = 1;
  // Numerator and denominator, written as they are; a denominator of 0 is allowed and is used to
  // test the reader.
  std::pair<std::uint32_t, std::uint32_t> frame_rate{24000, 1001};
  // Whole codes of 8 bytes each, one after another; the tag is left out when this is empty.
  std::optional<Bytes> time_codes;
  std::optional<std::string> offset_time_original;  // the zone of DateTimeOriginal
};

// The samples are kept beside the file as the expected answer, so that a test can compare a
// decoded plane with what went in.
struct Dng {
  Bytes file;
  std::vector<std::uint16_t> samples;
};

// Builds a DNG of the usual camera shape: the first directory describes the shot and has no
// picture size, the EXIF directory holds time and lens, and the raw plane sits in a SubIFD. A
// reader finds the plane only by following the SubIFD pointer, which is written last because a
// preview may still add a directory to the list.
Dng make_dng(const DngSpec& s) {
  Builder b(s.le);
  auto i0 = b.add_ifd(), ex = b.add_ifd(), raw = b.add_ifd();
  std::vector<std::size_t> subs{raw};
  Dng out;
  out.samples = pattern(s.width, s.height, s.seed);
  // Some values here are chosen for what the reader must do with them. NewSubfileType 1 keeps this
  // directory from being taken for the raw one, Orientation 6 makes the rendered thumbnail swap
  // its sides, and the spaces around the firmware text have to be trimmed.
  b.entry(i0, 254, b.longs({1}))
      .entry(i0, 271, b.ascii(s.make))
      .entry(i0, 272, b.ascii(s.make + " EOS R5 C"))
      .entry(i0, 274, b.shorts({6}))
      .entry(i0, 305, b.ascii(" Firmware 1.0.3 "))
      .entry(i0, 50706, b.byte({1, 4, 0, 0}))
      .entry(i0, 50708, b.ascii("Canon EOS R5 C"))
      .entry(i0, 50735, b.ascii("012345678"));
  if (s.with_xmp)
    b.entry(i0, 700, b.byte([] {
      // Four properties should come out: Exposure2012, Contrast2012, Rating and Plain. The
      // namespace declarations and rdf:about are attributes too but are not counted. The blanks
      // around +0.50 check trimming, and Plain has no prefix.
      std::string x =
          R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
          R"(<rdf:Description rdf:about="" xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/" xmlns:xmp="http://ns.adobe.com/xap/1.0/" )"
          R"(crs:Exposure2012=" +0.50 " crs:Contrast2012="+10" xmp:Rating="3" Plain="p"/></rdf:RDF></x:xmpmeta><?xpacket end="w"?>)";
      return std::vector<std::uint8_t>(x.begin(), x.end());
    }()));
  if (s.float_profile)
    b.entry(i0, 50938, b.floats(std::vector<float>(s.profile_floats, 0.5f)))
        .entry(i0, 50939, b.floats(std::vector<float>(s.profile_floats, 1.0f)));
  b.entry(i0, 51044, b.srationals({{static_cast<std::int32_t>(s.frame_rate.first), static_cast<std::int32_t>(s.frame_rate.second)}}));
  if (s.time_codes) b.entry(i0, 51043, b.byte(*s.time_codes));
  b.entry(i0, 50721, b.srationals({{6875, 10000}, {-1020, 10000}, {-1060, 10000}, {-4490, 10000}, {12340, 10000},
                                   {2340, 10000}, {-830, 10000}, {1760, 10000}, {6350, 10000}}));
  b.entry(i0, 50728, b.rationals({{500, 1000}, {1000, 1000}, {700, 1000}}));
  b.pointer(i0, 34665, {ex});
  // The lens serial number is three blanks, which the reader must report as absent and not as an
  // empty text.
  b.entry(ex, 36867, b.ascii("2023:05:17 14:03:22"))
      .entry(ex, 42036, b.ascii("RF24-70mm F2.8 L IS USM"))
      .entry(ex, 42037, b.ascii("   "));
  if (s.offset_time_original) b.entry(ex, 36881, b.ascii(*s.offset_time_original));
  // The samples use 12 bits, as the white level 4095 says, but are stored in 16. The reported bit
  // depth is therefore 16. Compression is 7 for the tiles, which are lossless JPEG, and 1 for
  // plain strips.
  b.entry(raw, 254, b.longs({0}))
      .entry(raw, 256, b.longs({s.width}))
      .entry(raw, 257, b.longs({s.height}))
      .entry(raw, 258, b.shorts({16}))
      .entry(raw, 259, b.shorts({static_cast<std::uint16_t>(s.tile ? 7 : 1)}))
      .entry(raw, 262, b.shorts({32803}))
      .entry(raw, 277, b.shorts({1}))
      .entry(raw, 33421, b.shorts({2, 2}))
      .entry(raw, 33422, b.undefined({0, 1, 1, 2}))
      .entry(raw, 50714, b.longs({256}))
      .entry(raw, 50717, b.longs({4095}));
  if (s.tile) {
    std::vector<std::size_t> tiles;
    // Tiles are added row by row from left to right, the order in which TIFF numbers them.
    // Swapping the two loops would put the blocks in the wrong places of the plane.
    for (std::uint32_t ty = 0; ty < s.height; ty += s.tile)
      for (std::uint32_t tx = 0; tx < s.width; tx += s.tile) {
        // Edge tiles are coded at full size, padded with the edge's last sample.
        std::vector<std::uint16_t> t(std::size_t{s.tile} * s.tile);
        for (std::uint32_t y = 0; y < s.tile; ++y)
          for (std::uint32_t x = 0; x < s.tile; ++x) {
            // At a width of 600 the third tile starts at column 512, so its columns 88 to 255 all
            // repeat column 599. The rows below the picture repeat row 399 in the same way. A
            // reader has to crop this padding.
            std::uint32_t sy = std::min(ty + y, s.height - 1), sx = std::min(tx + x, s.width - 1);
            t[std::size_t{y} * s.tile + x] = out.samples[std::size_t{sy} * s.width + sx];
          }
        lj::Options o;
        o.precision = 16;
        o.predictor = 1;
        tiles.push_back(b.add_block(lj::encode(t, static_cast<std::uint16_t>(s.tile), static_cast<std::uint16_t>(s.tile), o)));
      }
    b.entry(raw, 322, b.longs({s.tile})).entry(raw, 323, b.longs({s.tile}));
    b.blocks(raw, 324, 325, tiles);
  } else {
    std::vector<std::size_t> strips;
    // At a height of 400 this makes seven strips: six of 64 rows and a last one of 400 - 384 = 16.
    // The last strip is not padded, unlike an edge tile.
    for (std::uint32_t y = 0; y < s.height; y += 64) {
      Bytes strip;
      for (std::uint32_t r = y; r < std::min(y + 64, s.height); ++r)
        for (std::uint32_t x = 0; x < s.width; ++x) {
          auto v = out.samples[std::size_t{r} * s.width + x];
          strip.push_back(static_cast<std::uint8_t>(v & 0xFF));
          strip.push_back(static_cast<std::uint8_t>(v >> 8));
        }
      strips.push_back(b.add_block(strip));
    }
    b.entry(raw, 278, b.longs({64}));
    b.blocks(raw, 273, 279, strips);
  }
  // The preview's directory joins the list after the raw one, so the raw plane stays the first
  // SubIFD with or without a preview.
  if (s.jpeg_preview) {
    auto pv = b.add_ifd();
    subs.push_back(pv);
    b.entry(pv, 254, b.longs({1}))
        .entry(pv, 256, b.longs({64}))
        .entry(pv, 257, b.longs({48}))
        .entry(pv, 259, b.shorts({7}))
        .entry(pv, 262, b.shorts({6}));
    b.blocks(pv, 273, 279, {b.add_block(*s.jpeg_preview)});
  }
  b.pointer(i0, 330, subs);
  out.file = b.build();
  return out;
}

// The stream is a temporary and closes at the end of its statement, so the bytes are in the file
// before the path is returned. An existing file of the same name is replaced, which tests that
// write one name in a loop rely on.
std::filesystem::path write(const test_support::TempDir& dir, const std::string& name, const Bytes& b) {
  auto p = dir / name;
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return p;
}

// The directories say where the picture data lies but don't contain it, so the tests pass the same
// reader on to the code that fetches the blocks.
Result<std::vector<exif::tiff::Ifd>> walk(io::Reader& r) { return exif::tiff::Parser().parse_tiff(r); }

TEST(DngRaw, TiledAndStripedPlanesEqualTheSamples) {
  for (bool le : {true, false})
    for (std::uint32_t tile : {256u, 0u}) {
      DngSpec spec;
      spec.le = le;
      spec.tile = tile;
      auto dng = make_dng(spec);
      io::MemReader r(dng.file);
      auto ifds = walk(r);
      ASSERT_TRUE(ifds) << ifds.error().display();
      auto plane = dng::raw::read_plane(*ifds, r);
      ASSERT_TRUE(plane) << plane.error().display();
      EXPECT_EQ(plane->width, 600u);
      EXPECT_EQ(plane->height, 400u);
      EXPECT_EQ(plane->samples, dng.samples);
    }
}

// This size needs 16 by 12 tiles, 192 in all, and is read from disk instead of memory. The plane
// is first compared with the samples that went in and then with dcraw's, so an error shared by our
// encoder and decoder would still show.
TEST(DngRaw, FourThousandByThreeThousandAgreesWithDcraw) {
  test_support::TempDir dir;
  DngSpec spec;
  spec.width = 4000;
  spec.height = 3000;
  spec.with_xmp = false;
  auto dng = make_dng(spec);
  auto path = write(dir, "big.dng", dng.file);
  auto file = io::FileReader::open(path);
  ASSERT_TRUE(file);
  auto ifds = walk(*file);
  ASSERT_TRUE(ifds);
  auto plane = dng::raw::read_plane(*ifds, *file);
  ASSERT_TRUE(plane) << plane.error().display();
  ASSERT_EQ(plane->samples, dng.samples);
  // dcraw's totally raw 16-bit output of the same file.
  ASSERT_EQ(test_support::run_shell("cd '" + dir.path().string() + "' && dcraw -D -4 -T -t 0 big.dng 2>&1").status, 0);
  // dcraw puts its output beside the input under the same stem. Its option -t 0 turned off the
  // rotation that Orientation 6 asks for; otherwise the plane would come out 3000 wide and 4000
  // high.
  auto tiff = io::FileReader::open(dir / "big.tiff");
  ASSERT_TRUE(tiff);
  auto tifds = walk(*tiff);
  ASSERT_TRUE(tifds) << tifds.error().display();
  // The TIFF from dcraw goes through the same plane reader, so this also covers a file without any
  // DNG tags.
  auto dcraw_plane = dng::raw::read_plane(*tifds, *tiff);
  ASSERT_TRUE(dcraw_plane) << dcraw_plane.error().display();
  EXPECT_EQ(dcraw_plane->width, 4000u);
  EXPECT_EQ(dcraw_plane->height, 3000u);
  EXPECT_TRUE(dcraw_plane->samples == dng.samples);
}

TEST(DngRaw, LayoutRulesAndFailures) {
  using exif::tiff::Field;
  using exif::tiff::Ifd;
  using exif::value::ExifValue;
  auto L = [](std::uint16_t tag, std::vector<std::uint32_t> v) { return Field{ExifValue(std::move(v)), tag, {}}; };
  // Raw IFD choice: PhotometricInterpretation, else NewSubfileType 0, else the first main or SubIFD.
  std::vector<Ifd> ifds(3);
  // The first directory belongs to the EXIF group, so the last fallback has to pass over it. With
  // NewSubfileType 1 in both others the answer is the second directory, not the first. A raw
  // PhotometricInterpretation is stronger than the group: once the EXIF directory has 34892, it is
  // chosen.
  ifds[0].group = {exif::tiff::DirectoryGroup::ExifIfd, 0};
  ifds[1].fields = {L(254, {1})};
  ifds[2].fields = {L(254, {0})};
  EXPECT_EQ(dng::raw::raw_ifd(ifds), &ifds[2]);
  ifds[2].fields = {L(254, {1})};
  EXPECT_EQ(dng::raw::raw_ifd(ifds), &ifds[1]);
  ifds[0].fields = {L(262, {34892})};
  EXPECT_EQ(dng::raw::raw_ifd(ifds), &ifds[0]);
  // Mismatched tile lists, a missing width, an unsupported compression.
  std::vector<Ifd> one(1);
  // There are four tile offsets but only three byte counts. Lists that differ in length give the
  // same error as lists that are absent.
  one[0].fields = {L(256, {8}), L(257, {8}), L(322, {4}), L(323, {4}), L(324, {0, 0, 0, 0}), L(325, {1, 1, 1})};
  const Bytes zeros(64, 0);
  io::MemReader empty(zeros);
  EXPECT_EQ(dng::raw::read_plane(one, empty).error().display(), "DNG: 缺 TileOffsets/TileByteCounts");
  one[0].fields = {L(257, {8})};
  EXPECT_EQ(dng::raw::read_plane(one, empty).error().display(), "DNG: 缺 ImageWidth");
  one[0].fields = {L(256, {2}), L(257, {2}), L(259, {8}), L(273, {0}), L(279, {8})};
  EXPECT_EQ(dng::raw::read_plane(one, empty).error().display(), "DNG: 暂不支持 Compression=8");
  // TileWidth without TileLength: strips, one strip of the full height without RowsPerStrip.
  one[0].fields = {L(256, {2}), L(257, {2}), L(322, {1}), L(273, {0}), L(279, {8})};
  // The eight bytes are 2 * 2 samples of two bytes each. The directory has no BitsPerSample, and
  // the samples are still read as 16 bits wide.
  Bytes four{1, 0, 2, 0, 3, 0, 4, 0};
  io::MemReader r4(four);
  auto p = dng::raw::read_plane(one, r4);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->samples, (std::vector<std::uint16_t>{1, 2, 3, 4}));
  // A plane past the cap, and blocks claiming more than the file.
  one[0].fields = {L(256, {20000}), L(257, {20000}), L(273, {0}), L(279, {8})};
  // 20000 * 20000 is 400,000,000 samples, over the cap of 2^28 = 268,435,456. The size is judged
  // before the blocks, whose eight bytes could not fill such a plane either.
  EXPECT_EQ(dng::raw::read_plane(one, r4).error().display(), "DNG: 画面 20000×20000 超过 268435456 个采样的上限");
  // Each strip of 8 bytes would fit in the 8-byte file on its own, and both start at offset 0. It
  // is the sum, 16, that is refused, so blocks that share bytes cannot multiply what is read.
  one[0].fields = {L(256, {2}), L(257, {2}), L(278, {1}), L(273, {0, 0}), L(279, {8, 8})};
  EXPECT_EQ(dng::raw::read_plane(one, r4).error().display(), "DNG: 分块长度之和超过文件大小");
  // A column of huge tiles over a one-sample-wide plane: a few bytes each could stand for 2^28 samples.
  one[0].fields = {L(256, {1}),  L(257, {1u << 20}), L(259, {7}),
                   L(322, {16384}), L(323, {16384}), L(324, std::vector<std::uint32_t>(64, 0)),
                   L(325, std::vector<std::uint32_t>(64, 0))};
  // The plane has only 2^20 samples and the byte counts add up to 0, so neither of the two checks
  // above stops it. The tiles would decode to 64 * 2^28 = 2^34 samples, which is over the separate
  // cap of 2^29.
  EXPECT_EQ(dng::raw::read_plane(one, r4).error().display(),
            "DNG: 64 个 16384×16384 的分块超过 536870912 个采样的上限");
  // A short file is an I/O error.
  one[0].fields = {L(256, {2}), L(257, {2}), L(273, {4}), L(279, {8})};
  // The claimed length of 8 does not exceed the file's size, so the check on the sum lets it
  // through. The read from offset 4 then finds 4 bytes of the 8.
  EXPECT_EQ(dng::raw::read_plane(one, r4).error().kind(), error::Kind::IoError);
  // Workers: the first failing chunk in chunk order is reported.
  std::vector<std::vector<std::uint8_t>> blocks{Bytes{1, 0}, Bytes{0xFF}, Bytes{0xFF, 0xD8, 0xFF}};
  auto d = dng::raw::decode_blocks(blocks, 7, 1 << 20, 8);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display(), "LJPEG: 缺少 SOI");
  // Uncompressed blocks become 16-bit samples. An odd byte at the end is dropped, so {1, 0, 2}
  // gives the one sample 1, and the results stay in the order of the blocks.
  auto ok = dng::raw::decode_blocks({Bytes{1, 0, 2}, Bytes{3, 0}}, 1, 1 << 20, 8);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::vector<std::uint16_t>>{{1}, {3}}));
}

TEST(DngThumbnail, RenderSizesGainsAndPattern) {
  dng::raw::RawPlane big;
  big.width = 6000;
  big.height = 4000;
  big.samples.assign(6000u * 4000u, 1000);
  // No directories are given, so the picture is made with defaults alone. 6000 / 384 is 15.6,
  // which rounds up to a step of 16: 6000 / 16 = 375 and 4000 / 16 = 250.
  auto t = dng::thumbnail::render({}, big, 384);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->width, 375u);
  EXPECT_EQ(t->height, 250u);
  // Gives 0 by 0 when rendering fails. The cases below show that the step is at least 2, the side
  // of a colour cell: 300 by 200 already fits in 384 and is still halved, and a plane of 1 by 1
  // has no whole cell and gives no picture.
  auto size_of = [](std::size_t w, std::size_t h) {
    dng::raw::RawPlane p;
    p.width = w;
    p.height = h;
    p.samples.assign(w * h, 0);
    auto r = dng::thumbnail::render({}, p, 384);
    return r ? std::pair<std::uint32_t, std::uint32_t>{r->width, r->height} : std::pair<std::uint32_t, std::uint32_t>{0, 0};
  };
  EXPECT_EQ(size_of(500, 300), (std::pair<std::uint32_t, std::uint32_t>{250, 150}));
  EXPECT_EQ(size_of(300, 200), (std::pair<std::uint32_t, std::uint32_t>{150, 100}));
  EXPECT_EQ(size_of(1, 1), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));

  // Gains from AsShotNeutral without a matrix; a green-red / blue-green pattern of type Undefined.
  using exif::tiff::Field;
  using exif::value::ExifValue;
  // With black at 0 and white at 1000, a sample of 200 stands for 0.2. The gains are the inverse
  // of the neutral values 1/2, 1 and 4/5, that is 2, 1 and 1.25.
  std::vector<exif::tiff::Ifd> ifds(1);
  ifds[0].fields = {Field{ExifValue(std::vector<std::uint16_t>{2, 2}), 33421, {}},
                    Field{ExifValue(exif::value::Undefined{{1, 0, 2, 1}, 0}), 33422, {}},
                    Field{ExifValue(std::vector<exif::value::URational>{{1, 2}, {1, 1}, {4, 5}}), 50728, {}},
                    Field{ExifValue(std::vector<std::uint32_t>{0}), 50714, {}},
                    Field{ExifValue(std::vector<std::uint32_t>{1000}), 50717, {}}};
  dng::raw::RawPlane p;
  p.width = 2;
  p.height = 2;
  p.samples = {100, 200, 300, 100};  // G R / B G
  auto r = dng::thumbnail::render(ifds, p, 384);
  ASSERT_TRUE(r);
  // The sRGB curve computed independently of the renderer. Red is 0.2 * 2 = 0.4, which the curve
  // turns into about 170 of 255; the checks allow a difference of 1 for rounding.
  auto srgb = [](double v) {
    v = std::clamp(v, 0.0, 1.0);
    v = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    return static_cast<int>(std::lround(v * 255));
  };
  EXPECT_NEAR(r->rgba[0], srgb(0.2 * 2.0), 1);   // red 200 with gain 2
  EXPECT_NEAR(r->rgba[1], srgb(0.1), 1);         // green mean 100
  EXPECT_NEAR(r->rgba[2], srgb(0.3 * 1.25), 1);  // blue 300 with gain 1.25
  EXPECT_EQ(r->rgba[3], 255);
  // The same pattern stored as BYTE is ignored: the default pattern puts 100 in red.
  ifds[0].fields[1] = Field{ExifValue(std::vector<std::uint8_t>{1, 0, 2, 1}), 33422, {}};
  auto d = dng::thumbnail::render(ifds, p, 384);
  // The stored pattern would put sample 200 in red and give about 170. With the default pattern
  // red is the top left sample, 100, so 0.1 * 2 = 0.2 gives about 124, far outside the tolerance
  // of 1.
  EXPECT_NEAR(d->rgba[0], srgb(0.1 * 2.0), 1);
}

TEST(DngXmp, SimpleProperties) {
  auto parse = [](const std::string& s) { return dng::xmp::parse(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())); };
  auto e = parse(R"(<rdf:Description xmlns:crs="u" rdf:about="" crs:Exposure2012="  +0.50 "/>)");
  ASSERT_TRUE(e);
  ASSERT_EQ(e->size(), 1u);
  EXPECT_EQ((*e)[0], (exif::Entry{"Exposure2012", "crs", "+0.50"}));
  // The first property of a name wins, and the prefix does not count: exif:Make is dropped after
  // tiff:Make, and so is the second Rating. Entities are decoded in the values that remain.
  auto first = parse(R"(<r><rdf:Description xmp:Rating="5" tiff:Make="A" exif:Make="B"/><rdf:Description xmp:Rating="1" v="&lt;b&gt;"/></r>)");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[0].value, "5");
  EXPECT_EQ((*first)[1].value, "A");
  EXPECT_EQ((*first)[2].value, "<b>");
  // Only attributes of a Description are read. A property written as a child element is not found,
  // and finding none gives no value, just as the bare element in the last check does.
  EXPECT_FALSE(parse(R"(<rdf:Description><xmp:Rating>5</xmp:Rating></rdf:Description>)"));
  // Broken markup costs some properties but does not fail the parse: three of the five attributes
  // with a value come out.
  auto broken = parse(R"(<rdf:Description a:x="1" a:y="2" bad a:z="&nope;" a:w="3"/><rdf:Description a:q="4" <)");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->size(), 3u);
  // 0xFF cannot occur in UTF-8, so the packet is refused as a whole.
  const std::uint8_t bad[] = {'<', 0xFF, '>'};
  EXPECT_FALSE(dng::xmp::parse(bad));
  EXPECT_FALSE(parse("<x/>"));
}

TEST(DngReader, MetadataRecord) {
  common::log::set_level(common::log::Level::Error);
  test_support::TempDir dir;
  DngSpec spec;
  auto path = write(dir, "f.dng", make_dng(spec).file);
  auto m = metadata::Metadata::parse(path);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->general.format, "DNG");
  EXPECT_EQ(m->video.codec, "DNG");
  EXPECT_EQ(m->video.width, 600);
  EXPECT_EQ(m->video.height, 400);
  EXPECT_EQ(m->video.bit_depth, 16);
  // 24000 / 1001 is 23.97602..., and the comparison is exact, so the rate has to be rounded to
  // three decimals.
  EXPECT_EQ(m->video.frame_rate, 23.976);
  EXPECT_EQ(m->general.create_time->to_string(), "2023-05-17T14:03:22");
  EXPECT_EQ(m->device->manufacturer, "Canon");
  EXPECT_EQ(m->device->model, "Canon EOS R5 C");
  EXPECT_EQ(m->device->firmware, "Firmware 1.0.3");
  EXPECT_EQ(m->device->serial_no, "012345678");
  EXPECT_EQ(m->device->lens_model, "RF24-70mm F2.8 L IS USM");
  EXPECT_FALSE(m->device->lens_serial_no);
  EXPECT_EQ(m->maker_kind, metadata::Manufacturers::Canon);
  ASSERT_TRUE(m->exif);
  const auto& dirs = m->exif->directories;
  ASSERT_FALSE(dirs.empty());
  EXPECT_EQ(dirs.back().name.display(), "XMP");
  EXPECT_EQ(dirs.back().entries.size(), 4u);
  // The packet's own tag must not appear among the ordinary directories, since its properties are
  // already in the last one. The bound i + 1 leaves that one out.
  for (std::size_t i = 0; i + 1 < dirs.size(); ++i)
    for (const auto& e : dirs[i].entries) EXPECT_NE(e.key, "XMP");
  auto j = nlohmann::json::parse(metadata::to_json(*m));
  EXPECT_EQ(j["exif"]["directories"].back()["name"], "XMP");
  EXPECT_EQ(j["video"]["frameRate"], 23.976);
  // The FLOAT profile tags were passed over and everything else read.
  bool has_dng_version = false;
  for (const auto& d : dirs)
    for (const auto& e : d.entries)
      if (e.key == "DNGVersion") has_dng_version = e.value == "1.4.0.0";
  EXPECT_TRUE(has_dng_version);

  // Thumbnails: rendered from the raw plane, or taken from a JPEG preview.
  auto with_thumb = metadata::Metadata::parse_with_thumbnail(path);
  ASSERT_TRUE(with_thumb);
  ASSERT_TRUE(with_thumb->thumbnail);
  auto size = thumbnail_norm::probe_size(*with_thumb->thumbnail);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, 200u);  // 600 x 400 in steps of 2, turned by Orientation 6
  EXPECT_EQ(size->second, 300u);
  auto jpg = dir / "preview.jpg";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48 -frames:v 1 '" + jpg.string() + "'").c_str()), 0);
  spec.jpeg_preview = test_support::read_bytes(jpg);
  auto pv_path = write(dir, "pv.dng", make_dng(spec).file);
  auto pv_file = io::FileReader::open(pv_path);
  auto pv_ifds = walk(*pv_file);
  auto preview = dng::preview::read(*pv_ifds, *pv_file);
  ASSERT_TRUE(preview);
  // The preview is handed out byte for byte as it was stored, without being encoded again.
  EXPECT_EQ(*preview, *spec.jpeg_preview);
  // exiftool extracts the same preview; dcraw too, behind an EXIF segment of its own.
  auto tool_preview = test_support::run_shell("exiftool -b -PreviewImage " + test_support::shell_quote(pv_path.string()));
  ASSERT_EQ(tool_preview.status, 0);
  EXPECT_EQ(Bytes(tool_preview.out.begin(), tool_preview.out.end()), *preview);
  auto dcraw = test_support::run_shell("dcraw -e -c " + test_support::shell_quote(pv_path.string()) + " 2>/dev/null");
  ASSERT_EQ(dcraw.status, 0);
  ASSERT_GT(dcraw.out.size(), 6u);
  // Skips the two bytes of the start marker and, when an APP1 segment follows, its two marker
  // bytes and its length, which counts itself. A length of 0x0022 gives 2 + 2 + 34 = 38. The casts
  // are needed because char may be signed, which would make bytes from 0x80 up negative.
  std::size_t skip = 2;
  if (static_cast<std::uint8_t>(dcraw.out[3]) == 0xE1)
    skip += 2 + (static_cast<std::size_t>(static_cast<std::uint8_t>(dcraw.out[4])) << 8 | static_cast<std::uint8_t>(dcraw.out[5]));
  EXPECT_EQ(Bytes(dcraw.out.begin() + static_cast<std::ptrdiff_t>(skip), dcraw.out.end()),
            Bytes(preview->begin() + 2, preview->end()));

  // The numbers exiftool reads from the same file.
  auto tool = test_support::run_shell("exiftool -j -n -G1 -D " + test_support::shell_quote(path.string()));
  ASSERT_EQ(tool.status, 0);
  auto x = nlohmann::json::parse(tool.out)[0];
  // With -D exiftool wraps each value in an object that also has the tag's number, hence the
  // second step to "val". A tag exiftool did not report makes at() throw, which fails the test.
  auto val = [&](const char* key) { return x.at(key).at("val"); };
  EXPECT_EQ(m->video.width, val("SubIFD:ImageWidth").get<int>());
  EXPECT_EQ(m->video.height, val("SubIFD:ImageHeight").get<int>());
  EXPECT_EQ(m->video.bit_depth, val("SubIFD:BitsPerSample").get<int>());
  // exiftool's rate is not rounded to our three decimals, so up to half a unit of the third one is
  // allowed.
  EXPECT_NEAR(*m->video.frame_rate, val("IFD0:FrameRate").get<double>(), 0.0005);
  EXPECT_EQ(m->device->manufacturer, val("IFD0:Make").get<std::string>());
  EXPECT_EQ(m->device->model, val("IFD0:Model").get<std::string>());
  EXPECT_EQ(m->device->serial_no, val("IFD0:CameraSerialNumber").get<std::string>());
  EXPECT_EQ(m->device->lens_model, val("ExifIFD:LensModel").get<std::string>());
  EXPECT_EQ(m->general.create_time->to_string(), "2023-05-17T14:03:22");
  EXPECT_EQ(val("ExifIFD:DateTimeOriginal"), "2023:05:17 14:03:22");

  EXPECT_EQ(dng::manufacturer_of("FUJIFILM"), metadata::Manufacturers::Fujifilm);
  // A text that names two makers counts as DJI, so DJI has to be looked for before Canon.
  EXPECT_EQ(dng::manufacturer_of("Canon by DJI"), metadata::Manufacturers::DJI);
  spec.jpeg_preview.reset();
  spec.make = "";
  spec.frame_rate = {30, 0};
  auto nomake = metadata::Metadata::parse(write(dir, "nomake.dng", make_dng(spec).file));
  ASSERT_TRUE(nomake);
  EXPECT_TRUE(nomake->device);
  EXPECT_FALSE(nomake->device->manufacturer);
  // A denominator of 0 is read as the numerator alone: 30/0 gives 30 instead of a failure or an
  // infinity.
  EXPECT_EQ(nomake->video.frame_rate, 30);
}

// The zone of the shot is OffsetTimeOriginal's, as exiftool joins the two (its SubSecDateTimeOriginal); a
// blank offset (a camera without its zone set) leaves the time without a zone, and so does one out of range,
// which exiftool passes on unchecked.
TEST(DngReader, CreateTimeWithTheOffsetOfTheShotAsExiftoolReadsIt) {
  common::log::set_level(common::log::Level::Error);
  test_support::TempDir dir;
  struct Case {
    const char* offset;
    const char* zone;  // of the answer
    bool exiftool_agrees;
  } cases[] = {
      {"+09:00", "+09:00", true}, {"-03:30", "-03:30", true}, {"+00:00", "+00:00", true},
      {"-00:45", "-00:45", true}, {"+9:00", "+09:00", true},  {"+05:45 ", "+05:45", true},
      {"   :  ", "", true},       {"+0900", "", true},        {"09:00", "", true},
      {"+24:00", "", false},      {"-01:60", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    DngSpec spec;
    // A plane of 64 by 64 fits in a single padded tile, which keeps the eleven rounds quick.
    spec.width = spec.height = 64;
    spec.with_xmp = spec.float_profile = false;
    spec.offset_time_original = c.offset;
    auto path = write(dir, "zoned.dng", make_dng(spec).file);
    auto m = metadata::Metadata::parse(path);
    ASSERT_TRUE(m && m->general.create_time) << (m ? "no time" : m.error().display());
    EXPECT_EQ(m->general.create_time->to_string(), std::string("2023-05-17T14:03:22") + c.zone);
    if (!c.exiftool_agrees) continue;
    auto tool = test_support::run_shell("exiftool -j -G1 -SubSecDateTimeOriginal " +
                                        test_support::shell_quote(path.string()));
    ASSERT_EQ(tool.status, 0);
    auto x = nlohmann::json::parse(tool.out)[0];
    // Without a usable offset exiftool leaves the joined time out altogether, so the test looks
    // for a missing key and not for a time without a zone.
    if (*c.zone) {
      EXPECT_EQ(x.value("Composite:SubSecDateTimeOriginal", ""), std::string("2023:05:17 14:03:22") + c.zone);
    } else {
      EXPECT_FALSE(x.contains("Composite:SubSecDateTimeOriginal")) << tool.out;
    }
  }
}

TEST(DngReader, EachByteRangeIsReadOnce) {
  // The TIFF walk goes back and forth between directories, their values and the pictures: through the
  // keeping reader no byte of the file is fetched twice, with or without the thumbnail.
  test_support::TempDir dir;
  auto file = make_dng(DngSpec{}).file;
  auto path = write(dir, "f.dng", file);
  for (bool thumbnail : {false, true}) {
    auto opened = io::FileReader::open(path);
    ASSERT_TRUE(opened);
    io::KeepingReader kept(*opened);
    auto m = dng::dng_read_metadata(kept, thumbnail);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->thumbnail.has_value(), thumbnail);
    // The total alone could hide a byte fetched twice behind another never fetched. The second
    // pass therefore counts byte by byte, with the counter beneath the keeping reader, where it
    // sees only the reads that get through.
    EXPECT_LE(opened->bytes_fetched(), file.size()) << thumbnail;
    mm_test::CountingReader counted(file);
    io::KeepingReader counted_kept(counted);
    ASSERT_TRUE(dng::dng_read_metadata(counted_kept, thumbnail));
    EXPECT_EQ(counted.most(), 1u) << thumbnail;
  }
}

TEST(DngReader, AParseOfADngFileFetchesEachByteOnce) {
  // What a user's metadata call costs in reads: the whole parse from the path, recorded where the bytes
  // come from the operating system. With a camera's hue/saturation maps (90 hues, 16 saturations, 3 values)
  // the first directory's values spread over 34 KB: the walk read through the file's own buffer alone
  // fetches ranges again.
  test_support::TempDir dir;
  // Each map holds 4320 floats, or 17,280 bytes, and there are two of them.
  auto file = make_dng(DngSpec{.profile_floats = 90 * 16 * 3}).file;
  auto path = write(dir, "f.dng", file);
  {
    auto opened = io::FileReader::open(path);
    ASSERT_TRUE(opened);
    io::FetchRecord plain;
    ASSERT_TRUE(dng::dng_read_metadata(*opened, true));
    // The control for the rest of the test: read without keeping, this file must have some byte
    // fetched twice. If it no longer did, the checks below would pass without proving anything.
    ASSERT_GT(plain.most(), 1u) << "the fixture needs no keeping";
  }
  for (bool thumbnail : {false, true}) {
    SCOPED_TRACE(thumbnail);
    io::FetchRecord record;
    auto m = thumbnail ? metadata::Metadata::parse_with_thumbnail(path) : metadata::Metadata::parse(path);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->thumbnail.has_value(), thumbnail);
    EXPECT_GT(record.bytes(), 0u);
    EXPECT_EQ(record.most(), 1u);
    EXPECT_LE(record.bytes(), file.size());
  }
}

TEST(KeepingReader, ServesWhatItKeptAndReadsThroughPastItsLimit) {
  Bytes data(100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  mm_test::CountingReader counted(data);
  io::KeepingReader kept(counted, 40, 16);
  // Reads through read_exact because a single read_some may stop where a kept range ends, as it
  // can at byte 26 of the second call.
  auto at = [&](std::uint64_t pos, std::size_t n) {
    EXPECT_TRUE(kept.seek(pos));
    std::vector<std::uint8_t> out(n);
    EXPECT_TRUE(io::read_exact(kept, out.data(), n)) << pos;
    return out;
  };
  EXPECT_EQ(at(10, 4), (Bytes{10, 11, 12, 13}));  // keeps 10..25
  EXPECT_EQ(at(20, 10), (Bytes{20, 21, 22, 23, 24, 25, 26, 27, 28, 29}));  // kept, then 26..41
  EXPECT_EQ(at(5, 8), (Bytes{5, 6, 7, 8, 9, 10, 11, 12}));  // 5..9 up to the kept range, then kept
  EXPECT_EQ(counted.most(), 1u);
  // The kept bytes so far are 16 + 16 + 5 = 37, so 3 of the 40 are left. On the repeat 60 to 62
  // come from memory while 63 and 64 are fetched again, which raises the highest count to 2.
  EXPECT_EQ(at(60, 5), (Bytes{60, 61, 62, 63, 64}));  // 60..62 fill the limit, 63 and 64 are read through
  EXPECT_EQ(at(60, 5), (Bytes{60, 61, 62, 63, 64}));
  EXPECT_EQ(counted.most(), 2u);
  std::uint8_t b;
  // Seeking to the very end is allowed, and reading there succeeds with 0 bytes instead of
  // failing.
  EXPECT_TRUE(kept.seek(100));
  EXPECT_EQ(*kept.read_some(&b, 1), 0u);  // the end
}

TEST(DngReader, SequenceOfFrames) {
  test_support::TempDir dir;
  DngSpec spec;
  spec.width = 64;
  spec.height = 64;
  spec.tile = 0;
  spec.with_xmp = false;
  spec.frame_rate = {24, 1};
  for (int i = 1; i <= 120; ++i) {
    // The frame number is written as binary-coded decimal, tens in the high half of the byte:
    // frame 13 becomes 1 * 16 + 3 = 0x13. It starts again at 0 after 24 files while the seconds
    // stay 0, so the codes repeat over the 120 files and can't be what the length comes from.
    spec.time_codes = Bytes{static_cast<std::uint8_t>(i % 24 / 10 * 16 + i % 24 % 10), 0, 0, 0x01, 0, 0, 0, 0,
                            0x01, 0, 0, 0x01, 0, 0, 0, 0};
    write(dir, fmt::format("A001_{:04}.dng", i), make_dng(spec).file);
  }
  auto m = metadata::Metadata::parse(dir / "A001_0001.dng");
  ASSERT_TRUE(m) << m.error().display();
  // One path is parsed, and the answer covers its numbered neighbours: 120 frames at 24 a second
  // last 5 seconds, or 5000 ms.
  EXPECT_EQ(m->video.frame_count, 120u);
  EXPECT_EQ(m->general.duration, 5000);

  auto frame = dng::timed::dng_read_timed_meta(dir / "A001_0003.dng");
  ASSERT_TRUE(frame) << frame.error().display();
  // Each file has two codes, and the second is 01:00:00:01 in all of them. The 03 shows that the
  // first one is used.
  EXPECT_EQ(frame->timecode->time_address, "01:00:00:03");
  auto j = nlohmann::json::parse(metadata::to_json(*frame));
  std::vector<std::string> names;
  for (const auto& d : j["data"]["dng"]["directories"]) names.push_back(d["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Exif IFD", "SubIFD0", "Primary"}));
  bool timecodes_shown = false;
  for (const auto& d : j["data"]["dng"]["directories"])
    for (const auto& e : d["entries"])
      if (e[0] == "TimeCodes") timecodes_shown = true;
  EXPECT_FALSE(timecodes_shown);
  EXPECT_FALSE(dng::timed::dng_read_timed_meta(dir / "missing.dng"));
  // XMP properties grouped by prefix after the directories.
  DngSpec x;
  x.width = 64;
  x.height = 64;
  x.tile = 0;
  auto xf = dng::timed::dng_read_timed_meta(write(dir, "x.dng", make_dng(x).file));
  ASSERT_TRUE(xf);
  const auto& dirs = std::get<metadata::DngTimedMeta>(*xf->data).directories;
  ASSERT_GE(dirs.size(), 3u);
  // The properties form three groups at the end: the two with crs, Rating under xmp, and Plain,
  // which has no prefix, under XMP.
  EXPECT_EQ(dirs[dirs.size() - 3].name, "crs");
  EXPECT_EQ(dirs[dirs.size() - 3].entries.size(), 2u);
  EXPECT_EQ(dirs[dirs.size() - 2].name, "xmp");
  EXPECT_EQ(dirs.back().name, "XMP");
}

}  // namespace

}  // namespace dng_test
