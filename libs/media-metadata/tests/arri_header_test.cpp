// ARRIRAW frame headers: the metadata record, the legacy block rules and the per-frame values.
#include <gtest/gtest.h>

#include <limits>

#include "common/json.hpp"
#include "common/record.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/maker_formats/arri_header.hpp"
#include "media_metadata/metadata.hpp"
#include "media_test/arri_writer.hpp"
#include "test_support/support.hpp"

namespace arri_header_test {

namespace arri = media_metadata::maker_formats::arri;
namespace mm = media_metadata::metadata;
using Bytes = std::vector<std::uint8_t>;

namespace {
// A failed parse is recorded as a test failure with its error text, and an empty record comes back
// so that the helper still has something to return. The reader works over the caller's bytes,
// which outlive it here because both end with the call.
mm::Metadata read(const Bytes& b) {
  media_metadata::io::MemReader r(b);
  auto m = arri::ari_read_metadata(r);
  EXPECT_TRUE(m) << m.error().display();
  return m ? *m : mm::Metadata{};
}
// The returned reference points into `m`, so the record must stay in a named variable while the
// result is used. `std::get` throws if the maker variant holds some other format's record.
const arri::ArriMeta& maker(const mm::Metadata& m) { return std::get<arri::ArriMeta>(*m.maker); }
}  // namespace

// Pins the whole path from header bytes to the shared record. The two shutter values belong
// together: at 24 frames a second, 1/50 s is 360 × 24 / 50 = 172.8 degrees.
TEST(ArriHeader, AlexaLfFrame) {
  auto m = read(mm_test::AriHeader::alexa_lf().bytes);
  EXPECT_EQ(m.general.format, "ARRIRAW");
  EXPECT_EQ(m.video.codec, "ARRIRAW");
  EXPECT_EQ(m.video.width, 4448);
  EXPECT_EQ(m.video.height, 3096);
  EXPECT_EQ(m.video.frame_rate, 24.0);
  EXPECT_EQ(m.video.gamma, "ARRI LogC3");
  EXPECT_EQ(m.video.color_gamut, "ARRI Wide Gamut 3");
  // A plain ARRIRAW header leaves the bit depth unset. The HDE test below gets one only because a
  // sample header follows the frame header.
  EXPECT_FALSE(m.video.bit_depth);
  EXPECT_EQ(m.device->manufacturer, "ARRI");
  EXPECT_EQ(m.device->model, "ARRI ALEXA LF");
  EXPECT_EQ(m.device->serial_no, "12345");
  EXPECT_EQ(m.device->lens_serial_no, "777");
  ASSERT_TRUE(m.timecode && m.timecode->timecode);
  EXPECT_EQ(m.timecode->timecode->time_address, "23:59:59:24");
  EXPECT_EQ(m.timecode->frame_rate, 24.0);
  const auto& a = maker(m);
  EXPECT_EQ(a.timebase, "24/1");
  EXPECT_EQ(a.dropframe, false);
  EXPECT_TRUE(a.user_info.empty());
  EXPECT_EQ(a.shutter, "1/50");
  EXPECT_EQ(a.shutter_angle_deg, 172.8);
  EXPECT_EQ(a.sensor_fps, 24.0);
  EXPECT_EQ(a.lens_squeeze_factor, "1/1");
  EXPECT_EQ(a.color_filter_array_layout, "RGGB");
  EXPECT_EQ(a.clip_creation_time, "2023-01-01T10:20:30");
  EXPECT_EQ(a.lens_distance_unit, arri::ArriDistanceUnit::Meter);
  EXPECT_EQ(a.clip_name, "A001C003_230101_R1AB");
  ASSERT_TRUE(m.general.create_time);
  const auto& frame = std::get<arri::ArriFrameMetadata>(*m.timed_meta->data);
  EXPECT_EQ(frame.focal_length_mm, 50.0);
  EXPECT_EQ(std::get<0>(*frame.focus_distance), 3000.0);
  EXPECT_EQ(std::get<0>(*frame.iris), 2800u);
  EXPECT_EQ(frame.exposure_time, (arri::ArriRational{1, 50}));
  EXPECT_EQ(frame.sensor_sample_rate, (arri::ArriRational{24, 1}));
  EXPECT_FALSE(frame.nd_filter_index);

  // The JSON keys are camel case and maker data sits under a key naming the format. An empty list
  // is written as `[]` rather than null, and the enum as a lower-case word.
  auto json = common::to_json(m);
  const auto& maker_json = *json.find("maker")->find("arri");
  EXPECT_EQ(common::json::dump(*maker_json.find("userInfo")), "[]");
  EXPECT_EQ(common::json::dump(*maker_json.find("lensDistanceUnit")), "\"meter\"");
  // The count covers unset fields too, since they are written as null. Adding or removing a field
  // of the maker record therefore means changing this number.
  EXPECT_EQ(maker_json.as_object().size(), 70u);
}

TEST(ArriHeader, HdeAndRefusals) {
  Bytes arx = mm_test::AriHeader::alexa_lf(true).bytes;
  // The sample header is appended straight after the frame header, and its 12 becomes the video
  // bit depth. The second argument gives it two entries, both of which must agree on the depth.
  Bytes hde = mm_test::hde_sample_header(12, 2);
  arx.insert(arx.end(), hde.begin(), hde.end());
  auto m = read(arx);
  EXPECT_EQ(m.general.format, "ARRIRAW HDE");
  EXPECT_EQ(m.video.codec, "ARRIRAW HDE");
  EXPECT_EQ(m.video.bit_depth, 12);

  struct Case {
    Bytes bytes;
    std::string error;
  } cases[] = {
      {[] { auto b = mm_test::AriHeader::alexa_lf().bytes; std::memcpy(b.data(), "RIFF", 4); return b; }(),
       "Not an ARRIRAW file (magic: \"RIFF\")"},
      {[] { auto b = mm_test::AriHeader::alexa_lf().bytes; b[0] = 0xFF; return b; }(),
       "Not an ARRIRAW file (magic: \"???\")"},
      {mm_test::AriHeader::alexa_lf().u32(4, 0x12345678).bytes, "Unsupported ARRIRAW byte order"},
  };
  for (const auto& c : cases) {
    media_metadata::io::MemReader r(c.bytes);
    auto e = arri::ari_read_metadata(r);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), media_metadata::error::Kind::Unsupported);
    EXPECT_EQ(e.error().display(), c.error);
  }
  // These zero bytes hold no valid magic either, yet the error is IoError and not Unsupported: the
  // full header has to be read before its contents are judged.
  Bytes short_file(4095, 0);
  media_metadata::io::MemReader r(short_file);
  EXPECT_EQ(arri::ari_read_metadata(r).error().kind(), media_metadata::error::Kind::IoError);
}

TEST(ArriHeader, LegacyBlockRules) {
  // Each check starts from a fresh header and overwrites one field by offset, so no change carries
  // over into the next line.
  auto base = [] { return mm_test::AriHeader::alexa_lf(); };
  auto meta_of = [](const mm_test::AriHeader& h) {
    arri::ArriMeta a;
    arri::parse_arri_legacy_binary_block(h.bytes, a);
    return a;
  };
  // The squeeze word is rounded to tenths and the fraction is then reduced. 1.25 gives 12.5
  // tenths, rounded up to 13/10; 1.5 gives 15/10, reduced to 3/2; 0.04 rounds to zero tenths and
  // gives no value. The all-ones word is a NaN and gives none either.
  EXPECT_EQ(meta_of(base().f32(0xC4, 1.25f)).lens_squeeze_factor, "13/10");
  EXPECT_EQ(meta_of(base().f32(0xC4, 1.5f)).lens_squeeze_factor, "3/2");
  EXPECT_FALSE(meta_of(base().f32(0xC4, 0.04f)).lens_squeeze_factor);
  EXPECT_FALSE(meta_of(base().u32(0xC4, 0xFFFFFFFF)).lens_squeeze_factor);
  // A word whose tenths lie past the integer's range is no ratio at all.
  for (float huge : {2.97649e30f, 2e18f, std::numeric_limits<float>::max(), std::numeric_limits<float>::infinity()})
    EXPECT_FALSE(meta_of(base().f32(0xC4, huge)).lens_squeeze_factor) << huge;
  EXPECT_EQ(meta_of(base().f32(0xC4, 1e6f)).lens_squeeze_factor, "1000000/1");
  // The top bit of the rate word is the drop-frame flag and must be masked off before the rest is
  // read as thousandths of a frame per second: 24000 becomes 24.0.
  auto drop = meta_of(base().u32(0x1B0, 0x80000000u | 24000));
  EXPECT_EQ(drop.project_fps, 24.0);
  EXPECT_EQ(drop.dropframe, true);
  EXPECT_EQ(drop.timebase, "24/1");
  // The timebase is the stored thousandths reduced, not a broadcast fraction: 23976/1000 divided
  // by 8 is 2997/125, and 29970/1000 divided by 10 is 2997/100.
  EXPECT_EQ(meta_of(base().u32(0x1B0, 23976)).timebase, "2997/125");
  EXPECT_EQ(meta_of(base().u32(0x1B0, 29970)).timebase, "2997/100");
  // Entries are separated by semicolons, and the first colon splits key from value, so `b:2:3`
  // keeps `2:3`. Both sides are trimmed, the empty entry is skipped, and `c` is dropped because it
  // has no colon.
  auto info = meta_of(base().text(0x598, " a: 1 ;;b:2:3; c ", 256)).user_info;
  EXPECT_EQ(info, (std::vector<arri::ArriUserInfo>{{"a", "1"}, {"b", "2:3"}}));
  EXPECT_EQ(meta_of(base().text(0x2F8, "ARRIFLEX", 32)).camera_model, "ARRIFLEX");
  // The exposure word is in microseconds, and the text is one over a whole number. 1000000 / 30000
  // is 33.3, hence `1/33`; two full seconds cannot be put that way and give nothing.
  EXPECT_FALSE(meta_of(base().u32(0x18C, 2000000)).shutter);
  EXPECT_EQ(meta_of(base().u32(0x18C, 30000)).shutter, "1/33");
  // Text fields are trimmed at both ends, and one made only of blanks counts as unset rather than
  // as an empty string.
  EXPECT_EQ(meta_of(base().text(0x398, "   ", 32)).lens_model, std::nullopt);
  EXPECT_EQ(meta_of(base().text(0x398, "  Ultra Prime ", 32)).lens_model, "Ultra Prime");
  // Values gathered earlier win; the colour code still fills what is unset.
  arri::ArriMeta earlier;
  earlier.gamma = "ARRI LogC4";
  arri::parse_arri_legacy_binary_block(base().bytes, earlier);
  EXPECT_EQ(earlier.gamma, "ARRI LogC4");
  EXPECT_EQ(earlier.gamut, "ARRI Wide Gamut 3");
  EXPECT_EQ(earlier.white_point, "D65");
  // A block too short or of another maker changes nothing.
  arri::ArriMeta none;
  // The span below only views these bytes, so they need a named owner. The full block would set
  // the camera model; cut to 1791 bytes it leaves the record alone.
  auto block = base().bytes;
  arri::parse_arri_legacy_binary_block(std::span<const std::uint8_t>(block).first(1791), none);
  EXPECT_FALSE(none.camera_model);

  // The four timecode bytes are binary-coded decimal with the frames first and the hours last: 24
  // 59 59 23 reads as 23:59:59:24. An hour of 24 makes the whole timecode absent.
  auto tc = [](std::initializer_list<std::uint8_t> b) {
    auto h = mm_test::AriHeader::alexa_lf();
    std::copy(b.begin(), b.end(), h.bytes.begin() + 0x1A8);
    return arri::parse_ari_header_timecode(h.bytes);
  };
  EXPECT_EQ(tc({0x24, 0x59, 0x59, 0x23})->time_address, "23:59:59:24");
  EXPECT_FALSE(tc({0x00, 0x00, 0x00, 0x24}));

  // A zero metric distance falls back to the imperial word, in thousandths of an inch: 1000 is one
  // inch, or 25.4 mm. The iris word 0xFFFFFFFE is a special state, held as the variant's second
  // alternative instead of a number.
  auto frame = arri::parse_ari_frame_metadata(base().u32(0x374, 0).u32(0x378, 1000).u32(0x384, 0xFFFFFFFE).bytes);
  EXPECT_DOUBLE_EQ(std::get<0>(*frame.focus_distance), 25.4);
  EXPECT_EQ(frame.iris->index(), 1u);
  EXPECT_FALSE(arri::parse_ari_frame_metadata(base().u32(0x384, 0x80000000).bytes).iris);

  EXPECT_EQ(arri::hde_sample_size(mm_test::hde_sample_header(12)), 12);
  auto disagree = mm_test::hde_sample_header(12, 2);
  // The sample header starts 16 bytes in, its first depth is at 22 within it, and entries are 10
  // bytes apart. This changes the second entry to 10 bits against the first's 12, and disagreeing
  // entries give no depth.
  disagree[16 + 22 + 10] = 10;
  EXPECT_FALSE(arri::hde_sample_size(disagree));
  EXPECT_FALSE(arri::hde_sample_size(mm_test::hde_sample_header(12, 1, 300)));  // past the first 256 bytes
  EXPECT_FALSE(arri::hde_sample_size(mm_test::hde_sample_header(17)));
}

TEST(ArriRecords, Serialisation) {
  arri::ArriMeta empty;
  auto j = common::to_json(empty);
  // Unset fields stay in the output as null, so a consumer meets the same set of keys whatever the
  // header held. `userInfo` is the exception because it is a list.
  for (const auto& [k, v] : j.as_object())
    EXPECT_EQ(common::json::dump(v), k == "userInfo" ? "[]" : "null") << k;
  arri::ArriMeta ranges;
  // A measured distance carries its number under `data`, while infinity is only a kind with no
  // `data` key. The closed iris further down follows the same form.
  ranges.lens_focus_range = std::tuple{arri::ArriDistance::millimeters(300.0), arri::ArriDistance::infinity()};
  ranges.lens_distance_unit = arri::ArriDistanceUnit::Default;
  auto r = common::to_json(ranges);
  EXPECT_EQ(common::json::dump(*r.find("lensFocusRange")), "[{\"kind\":\"mm\",\"data\":300.0},{\"kind\":\"infinity\"}]");
  EXPECT_EQ(common::json::dump(*r.find("lensDistanceUnit")), "\"default\"");
  arri::ArriFrameMetadata f;
  f.iris = arri::ArriIris::closed();
  EXPECT_NE(common::to_json_string(f).find("\"iris\":{\"kind\":\"closed\"}"), std::string::npos);
}

TEST(ArriSequence, FramesMapToFiles) {
  test_support::TempDir dir;
  // `digits` must be at least as long as the largest number written; otherwise the unsigned
  // subtraction for the zero padding wraps round. The exposure index, 100 plus the position, shows
  // later which file was opened.
  auto write_sequence = [](const std::filesystem::path& folder, std::uint32_t first, int count, int digits) {
    std::filesystem::create_directories(folder);
    for (int i = 0; i < count; ++i) {
      auto h = mm_test::AriHeader::alexa_lf();
      h.u32(0x74, static_cast<std::uint32_t>(100 + i));  // each file's own exposure index
      std::string n = std::to_string(first + static_cast<std::uint32_t>(i));
      n.insert(0, static_cast<std::size_t>(digits) - n.size(), '0');
      test_support::write_file(folder / ("A001C003_230101_R1AB." + n + ".ari"),
                               std::string(h.bytes.begin(), h.bytes.end()));
    }
  };
  write_sequence(dir / "high", 86400, 100, 7);
  auto files = arri::arriraw_frame_files(dir / "high/A001C003_230101_R1AB.0086400.ari");
  ASSERT_EQ(files.size(), 100u);
  // A frame below the file count is taken as a position, so 50 gives 50 although the names start
  // at 86400. Larger frames are matched to the numbers in the names: 86499 − 86400 = 99. Past the
  // end, the last file is used.
  struct Case {
    std::uint32_t frame;
    std::size_t index;
  } cases[] = {{86400, 0}, {86499, 99}, {86600, 99}, {50, 50}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(arri::arriraw_index_for_frame(files, c.frame), c.index) << c.frame;
  // Frame 86499 leads to position 99, the file written with exposure index 100 + 99 = 199.
  auto tm = arri::ari_sequence_frame_timed_meta(dir / "high/A001C003_230101_R1AB.0086400.ari", 86499);
  ASSERT_TRUE(tm) << tm.error().display();
  EXPECT_EQ(std::get<arri::ArriFrameMetadata>(*tm->data).exposure_index, 199u);
  EXPECT_EQ(tm->timecode->time_address, "23:59:59:24");

  write_sequence(dir / "low", 1, 100, 4);
  auto low = arri::arriraw_frame_files(dir / "low");
  ASSERT_EQ(low.size(), 100u);
  // Position wins over file name: the names here start at 1, yet frame 1 gives the second file.
  // Names without a number still work by position, and an empty list gives 0, so a caller must
  // check for emptiness before indexing.
  EXPECT_EQ(arri::arriraw_index_for_frame(low, 1), 1u);
  EXPECT_EQ(arri::arriraw_index_for_frame(low, 100), 99u);
  EXPECT_EQ(arri::arriraw_index_for_frame({}, 7), 0u);
  EXPECT_EQ(arri::arriraw_index_for_frame({"clip.x.ari", "clip.y.ari"}, 1), 1u);

  // A lone frame file is read whatever frame is asked for; a foreign file is refused with the clip reader's text.
  auto lone = mm_test::AriHeader::alexa_lf();
  test_support::write_file(dir / "lone.ari", std::string(lone.bytes.begin(), lone.bytes.end()));
  EXPECT_TRUE(arri::ari_sequence_frame_timed_meta(dir / "lone.ari", 12));
  // The padding makes the file long enough to pass the header read, so that the refusal comes from
  // the magic and not from the length.
  test_support::write_file(dir / "riff.ari", "RIFF" + std::string(5000, '\0'));
  EXPECT_EQ(arri::ari_read_timed_meta_file(dir / "riff.ari").error().display(), "Not an ARRIRAW file (magic: \"RIFF\")");
  EXPECT_EQ(arri::ari_read_timed_meta_file(dir / "missing.ari").error().kind(), media_metadata::error::Kind::IoError);
}

namespace {
// Writes the low `n` bytes of `v`, most significant first, over bytes that must already exist:
// nothing is grown or checked. 0x0384 with `n` = 2 is stored as 03 84.
void put_be(Bytes& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
}
Bytes be_bytes(std::uint64_t v, int n) {
  Bytes b(static_cast<std::size_t>(n));
  put_be(b, 0, v, n);
  return b;
}
// One RDD 55 item: an ARRI label with its item number, a short BER length, the value.
Bytes rdd_item(std::uint8_t item, const Bytes& value) {
  Bytes b = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x0D, 0x0E, 0x17, 0x01, 0x02, 0x00, item, 0x00, 0x00};
  // The short form holds lengths up to 127. From 128 on the top bit would be set, and a reader
  // would take the byte as a count of length bytes.
  b.push_back(static_cast<std::uint8_t>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
  return b;
}
Bytes rdd_packet(std::uint8_t group, const std::vector<Bytes>& items) {
  Bytes body;
  for (const auto& i : items) body.insert(body.end(), i.begin(), i.end());
  Bytes b = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0E, 0x17, 0x01, 0x02, group, 0x00, 0x00, 0x00};
  // 0x82 announces two length bytes, so the packet body may be up to 65535 bytes long.
  b.push_back(0x82);
  b.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  b.push_back(static_cast<std::uint8_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
}  // namespace

TEST(ArriFrame, DynamicBlockAndLegacyElement) {
  // All-ones is the unset mark in this block, so fields not written below come out absent, as the
  // lens motor encoder check shows.
  Bytes block(256, 0xFF);
  put_be(block, 0x50, 20000, 4);
  put_be(block, 0x54, 180000, 4);
  put_be(block, 0x60, 23976, 4);
  put_be(block, 0xA4, 2500, 4);
  put_be(block, 0xA8, 35000, 4);
  put_be(block, 0xAC, 4000, 4);
  // Tilt and roll are signed tenths of a degree. 0x0384 is 900, or 90.0; 0xF8F8 is −1800, or
  // −180.0. Tilt ends at 90, so 0x0385, which is 90.1, is dropped below.
  put_be(block, 0xE2, 0x0384, 2);
  put_be(block, 0xE6, 0xF8F8, 2);
  auto f = arri::parse_arri_dynamic_block(block);
  EXPECT_EQ(f.exposure_time, (arri::ArriRational{1, 50}));
  EXPECT_EQ(f.shutter_angle_deg, 180.0);
  EXPECT_EQ(f.sensor_sample_rate, (arri::ArriRational{2997, 125}));
  EXPECT_EQ(std::get<0>(*f.focus_distance), 2500.0);
  EXPECT_EQ(f.focal_length_mm, 35.0);
  EXPECT_EQ(f.tilt, 90.0);
  EXPECT_EQ(f.roll, -180.0);
  EXPECT_FALSE(f.lens_motor_raw_encoder_focus);
  put_be(block, 0xE2, 0x0385, 2);
  EXPECT_FALSE(arri::parse_arri_dynamic_block(block).tilt);

  // The legacy element: 282 bytes without an item list give nothing, 283 bytes the block at 27.
  EXPECT_FALSE(arri::parse_arri_legacy_mxf_frame(Bytes(282, 0)).exposure_time);
  Bytes legacy(283, 0);
  // 27 + 256 = 283, so the block ends exactly with the element, which is why one byte less gives
  // nothing.
  std::copy(block.begin(), block.end(), legacy.begin() + 27);
  EXPECT_EQ(arri::parse_arri_legacy_mxf_frame(legacy).exposure_time, (arri::ArriRational{1, 50}));
  // With an item list: tag 82 00 holds the block.
  Bytes items = cat({Bytes{0x10, 0x01}, be_bytes(2, 2), Bytes{9, 9}, Bytes{0x82, 0x00}, be_bytes(256, 2), block});
  // The outer length counts a 16-byte label, the three bytes of the inner length and the items: 16
  // + 3 + 266 = 285. The block then starts at byte 32, so reading it at the fixed offset 27 would
  // give wrong values; the unrelated first item must be stepped over.
  Bytes listed = cat({Bytes{0}, be_bytes(16 + 3 + items.size(), 2), Bytes(16, 0), Bytes{0x82},
                      be_bytes(items.size(), 2), items});
  EXPECT_EQ(arri::parse_arri_legacy_mxf_frame(listed).focal_length_mm, 35.0);
}

TEST(ArriFrame, SupplementalData) {
  // The scales differ by item: focus in millimetres, focal length in thousandths (50000 is 50.0),
  // exposure time as two words, 2/100 reduced to 1/50. The colour temperature of 1999 is below the
  // accepted range and is left unset.
  Bytes lens = rdd_packet(0x0D, {rdd_item(2, be_bytes(1000, 4)), rdd_item(1, be_bytes(3000, 4)),
                                 rdd_item(3, be_bytes(0xFFFFFFFE, 4)), rdd_item(5, be_bytes(50000, 4)),
                                 rdd_item(13, Bytes{1})});
  Bytes capture = rdd_packet(0x0E, {rdd_item(1, cat({be_bytes(2, 4), be_bytes(100, 4)})),
                                    rdd_item(5, be_bytes(1999, 2)), rdd_item(3, be_bytes(800, 4))});
  Bytes position = rdd_packet(0x0C, {rdd_item(6, Bytes{0, 'A', 0, 'B', 0, 0})});
  auto f = arri::parse_arri_supplemental_data(cat({lens, capture, position}));
  EXPECT_EQ(std::get<0>(*f.focus_distance), 3000.0);  // metric overwrites the imperial one before it
  EXPECT_EQ(f.iris->index(), 1u);
  EXPECT_EQ(f.focal_length_mm, 50.0);
  EXPECT_EQ(f.optical_image_stabilization, true);
  EXPECT_EQ(f.exposure_time, (arri::ArriRational{1, 50}));
  EXPECT_FALSE(f.color_temperature);
  EXPECT_EQ(f.exposure_index, 800u);
  EXPECT_EQ(f.coordinate_reference_system, "AB");
  EXPECT_FALSE(f.shutter_angle_deg);
  // Metric first: the imperial item is ignored; −1 is infinity; 0 keeps what was there.
  auto g = arri::parse_arri_supplemental_data(rdd_packet(0x0D, {rdd_item(1, be_bytes(0xFFFFFFFF, 4)),
                                                                rdd_item(2, be_bytes(1000, 4)),
                                                                rdd_item(1, be_bytes(0, 4))}));
  EXPECT_EQ(g.focus_distance->index(), 1u);
  // A first packet of another kind ends the walk.
  Bytes foreign = lens;
  foreign[0] = 0x07;
  EXPECT_FALSE(arri::parse_arri_supplemental_data(cat({foreign, capture})).exposure_index);

  // A first byte below 0x80 is the length itself; otherwise its low bits count the length bytes
  // that follow. 0x80 gives 0, five length bytes are too many for the 32-bit result, and a length
  // cut short gives nothing.
  struct Ber {
    Bytes bytes;
    std::optional<std::uint32_t> value;
  } bers[] = {{{0x05}, 5}, {{0x80}, 0}, {{0x85, 1, 1, 1, 1, 1}, std::nullopt}, {{0x82, 0x01, 0x00}, 256},
              {{0x83, 0x01}, std::nullopt}, {{}, std::nullopt}};
  for (const auto& b : bers) {
    // The position is passed by reference and moved by the call, so each case needs its own,
    // starting at zero.
    std::size_t pos = 0;
    EXPECT_EQ(arri::read_ber_length(b.bytes, pos), b.value);
  }
  EXPECT_EQ(arri::decode_utf16_text(Bytes{0, 'A', 0, 'B', 0, 0}), "AB");
  EXPECT_FALSE(arri::decode_utf16_text(Bytes{0, 'A', 0}));
}

TEST(ArriFrame, AdmdPayload) {
  EXPECT_FALSE(arri::parse_arri_admd(Bytes(259, 0)).exposure_time);
  // The block sits behind a 4-byte prefix, so at least 4 + 256 = 260 bytes are needed. 40000
  // microseconds is 1/25 s.
  Bytes p(300, 0xFF);
  put_be(p, 4 + 0x50, 40000, 4);
  EXPECT_EQ(arri::parse_arri_admd(p).exposure_time, (arri::ArriRational{1, 25}));
  // The stamp is seven binary-coded decimal bytes from offset 64, so 71 is the smallest payload
  // that holds it and 70 fails. 29 February passes because 2024 is a leap year; month 13 then
  // voids the whole time.
  Bytes t(71, 0);
  const std::uint8_t stamp[] = {0x20, 0x24, 0x02, 0x29, 0x23, 0x59, 0x59};
  std::copy(std::begin(stamp), std::end(stamp), t.begin() + 0x40);
  EXPECT_EQ(arri::parse_admd_creation_time(t), "2024-02-29T23:59:59");
  t[0x42] = 0x13;
  EXPECT_FALSE(arri::parse_admd_creation_time(t));
  EXPECT_FALSE(arri::parse_admd_creation_time(Bytes(70, 0)));
}

}  // namespace arri_header_test
