// Maker boxes of MP4/QuickTime files: DJI's ©res, fsid and dbgi, Nikon's NCTG list.
#include <gtest/gtest.h>

#include "media_metadata/maker_records/nikon.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/mp4/mp4.hpp"
#include "media_test/box_writer.hpp"
#include "common/record.hpp"

namespace mp4_maker_test {

using namespace media_metadata;
using namespace mm_test;

namespace {

// Runs the MP4 reader straight over bytes in memory, so a hand-built movie needs no temporary file
// and a failed parse comes back as the Result the tests check.
Result<metadata::Metadata> read(const Bytes& file) {
  io::MemReader r(file);
  return mp4::mp4_read_metadata(r, false);
}

// The single four-byte sample gives the reader a video track to find, leaving the user data as the
// part that varies. The major brand is also the one compatible brand, so passing "niko" makes a
// file that names no other.
Bytes movie_with_udta(const Bytes& udta, const std::string& major = "isom") {
  TrackSpec v;
  v.samples = {Bytes(4, 0)};
  return build_movie(MovieSpec{.major = major, .compatible = {major}, .tracks = {v}, .udta = udta});
}

// The cases give type before speed, but qt_resolution takes the TV letter, then type, then speed.
// A speed of 0 reads as null, a type without a name keeps its number, as in {"Unknown":1}, and a
// letter other than N or P leaves tvSystem null.
TEST(Dji, ResolutionAtomAndSourcePathOnceTheFileIsClaimed) {
  struct Case {
    std::uint8_t type, speed;
    char tv;
    const char* json;
  } cases[] = {
      {2, 0, 'N', R"({"dJI":{"videoType":"SlowMotion","speedRatio":null,"tvSystem":"NTSC","beauty":null,"sourcePath":"/DCIM/DJI_0001.MP4"}})"},
      {1, 4, 'P', R"({"dJI":{"videoType":{"Unknown":1},"speedRatio":4,"tvSystem":"PAL","beauty":null,"sourcePath":"/DCIM/DJI_0001.MP4"}})"},
      {6, 0, 'X', R"({"dJI":{"videoType":"LoopRecord","speedRatio":null,"tvSystem":null,"beauty":null,"sourcePath":"/DCIM/DJI_0001.MP4"}})"},
  };
  for (const auto& c : cases) {
    // ©res and fsid come before dbgi: they are held until the file is known to be DJI's.
    auto m = read(movie_with_udta(cat({qt_resolution(c.tv, c.type, c.speed),
                                       box("fsid", cat({ascii("/DCIM/DJI_0001.MP4"), Bytes(3, 0)})),
                                       box("dbgi", Bytes(16, 0))})));
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(common::to_json_string(*m->maker), c.json);
    EXPECT_EQ(m->device->manufacturer, "DJI");
  }
  // Without dbgi the held values are dropped and no maker record appears.
  auto unclaimed = read(movie_with_udta(cat({qt_resolution('N', 2, 0), box("fsid", Bytes(4, 0))})));
  ASSERT_TRUE(unclaimed);
  EXPECT_FALSE(unclaimed->maker);
  // An empty dbgi is enough to claim the file, and a path made only of NUL bytes becomes null, not
  // an empty string.
  auto only_nul = read(movie_with_udta(cat({box("fsid", Bytes(4, 0)), box("dbgi", Bytes{})})));
  ASSERT_TRUE(only_nul);
  EXPECT_EQ(common::to_json_string(*only_nul->maker),
            R"({"dJI":{"videoType":null,"speedRatio":null,"tvSystem":null,"beauty":null,"sourcePath":null}})");
}

// Each pair becomes eight bytes, numerator first. Zero denominators are written as given, which
// the lens cases rely on.
Bytes rationals(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> r) {
  Bytes b;
  for (auto [n, d] : r) put(b, cat({be(n, 4), be(d, 4)}));
  return b;
}

TEST(Nikon, TagListIntoTheMakerRecord) {
  Bytes iso = Bytes(12, 0);
  iso[0] = 60;
  iso[4] = 0x01, iso[5] = 0x04;  // Hi 1.0
  // Byte 54 selects Quick Adjust and byte 55 holds its amount: 0x84 is four quarter steps above
  // 0x80, so 1.00. The 0x80 at 57 leaves sharpness absent, while the 0xFF at 73 gives the text
  // "n/a".
  Bytes pc(74, 0);
  pc[0] = '0', pc[1] = '3', pc[2] = '0', pc[3] = '0';
  std::string base = "N-LOG";
  std::copy(base.begin(), base.end(), pc.begin() + 28);
  pc[54] = 1, pc[55] = 0x84, pc[57] = 0x80, pc[71] = 0x81, pc[72] = 0x99, pc[73] = 0xFF;
  // The third argument counts values, not bytes: four rationals fill 32 bytes. The unknown tag at
  // the end must not disturb the entries before it.
  Bytes list = cat({nctg_entry(0x02000025, 7, 12, iso),
                    nctg_entry(0x0110A432, 5, 4, rationals({{50, 1}, {50, 1}, {28, 10}, {28, 10}})),
                    nctg_entry(0x02000084, 2, 4, ascii("lens")),  // not rationals: no lens text
                    nctg_entry(0x02000023, 7, 74, pc), nctg_entry(0x12345678, 3, 1, be(7, 2))});
  auto m = read(movie_with_udta(box("NCDT", box("NCTG", list)), "niko"));
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->device->manufacturer, "Nikon");
  EXPECT_EQ(m->video.gamma, "N-Log");
  ASSERT_TRUE(m->maker);
  const auto& n = std::get<metadata::NikonMeta>(*m->maker);
  // The first byte, 60, reads as ISO 100. The second ISO was left at zero, which still reads as a
  // number, 3, and its zero expansion as Off.
  EXPECT_EQ(common::to_json_string(*n.iso_info),
            R"({"iso":"100","isoExpansion":"Hi 1.0","iso2":"3","isoExpansion2":"Off"})");
  EXPECT_EQ(n.lens_info, "50mm f/2.8");
  EXPECT_FALSE(n.lens);
  const auto& p = *n.picture_control_data;
  EXPECT_EQ(p.picture_control_base, "N-LOG");
  EXPECT_EQ(p.picture_control_adjust, "Quick Adjust");
  EXPECT_EQ(p.picture_control_quick_adjust, "1.00");
  EXPECT_FALSE(p.sharpness);
  EXPECT_EQ(p.filter_effect, "Yellow");
  EXPECT_FALSE(p.toning_effect);
  EXPECT_EQ(p.toning_saturation, "n/a");
  EXPECT_FALSE(n.af_info2);
  // An ISO record shorter than 12 bytes makes the whole record absent.
  auto short_iso = metadata::read_nctg(nctg_entry(0x02000025, 7, 11, Bytes(11, 60)));
  EXPECT_FALSE(short_iso.iso_info);
  // Nothing filled: 29 keys, all null.
  std::string empty = common::to_json_string(metadata::NikonMeta{});
  // Counting colons counts keys only because every value is null: a nested object or a text with a
  // colon would add more.
  EXPECT_EQ(std::count(empty.begin(), empty.end(), ':'), 29);
}

TEST(Nikon, Conversions) {
  // Returns the text or the error's message, so good and bad input are compared alike. The value
  // count follows the number of pairs.
  auto spec = [](std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> r, std::uint16_t type = 5) {
    metadata::NctgValue v{type, static_cast<std::uint16_t>(r.size()), rationals(r)};
    auto s = metadata::format_lens_spec(v);
    return s ? *s : s.error().display();
  };
  EXPECT_EQ(spec({{24, 1}, {70, 1}, {28, 10}, {40, 10}}), "24-70mm f/2.8-4");
  EXPECT_EQ(spec({{50, 1}, {50, 1}, {18, 10}, {18, 10}}), "50mm f/1.8");
  // A zero upper focal length or aperture collapses to the single value, as equal ends do; a zero
  // denominator prints "?" instead.
  EXPECT_EQ(spec({{24, 1}, {0, 1}, {4, 1}, {0, 1}}), "24mm f/4");
  EXPECT_EQ(spec({{24, 1}, {70, 0}, {28, 10}, {28, 10}}), "24-?mm f/2.8");
  EXPECT_EQ(spec({{24, 1}, {70, 1}, {28, 10}}), "lens spec 需要 4 个值");
  EXPECT_EQ(spec({{24, 1}, {70, 1}, {28, 10}, {40, 10}}, 2), "not lens spec");

  // The high byte picks Hi (1) or Lo (2) and the low byte the step. A low byte without a step, as
  // in 0x0100, is reported in hex.
  EXPECT_EQ(metadata::decode_iso_expansion(0x0104), "Hi 1.0");
  EXPECT_EQ(metadata::decode_iso_expansion(0x0114), "Hi 5.0");
  EXPECT_EQ(metadata::decode_iso_expansion(0x0203), "Lo 0.7");
  EXPECT_EQ(metadata::decode_iso_expansion(0x0100), "Unknown (0x100)");
  EXPECT_EQ(metadata::decode_iso_expansion(0x0000), "Off");

  // Values count quarter steps from 0x80: 0x02 is (2 - 128) / 4 = -31.50. The codes 0x01 and 0xFF
  // are taken out before that sum, and 0x80 itself gives none here.
  EXPECT_FALSE(metadata::decode_picture_control_value(0x80, std::nullopt));
  EXPECT_EQ(metadata::decode_picture_control_value(0x81, std::nullopt), "0.25");
  EXPECT_EQ(metadata::decode_picture_control_value(0x7F, std::nullopt), "-0.25");
  EXPECT_EQ(metadata::decode_picture_control_value(0x02, std::nullopt), "-31.50");
  EXPECT_EQ(metadata::decode_picture_control_value(0xFF, std::nullopt), "n/a");
  EXPECT_EQ(metadata::decode_picture_control_value(0x01, std::nullopt), "User");
}

}  // namespace

}  // namespace mp4_maker_test
