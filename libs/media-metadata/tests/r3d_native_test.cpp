// The native R3D reader: header, entries, RII index, frame chunks, clip record and per-frame records.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "media_metadata/keeping_reader.hpp"
#include "counting_reader.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/r3d/chunk.hpp"
#include "media_metadata/r3d/r3d.hpp"
#include "media_metadata/session.hpp"
#include "media_test/r3d_writer.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/support.hpp"

namespace r3d_native_test {

namespace mm = media_metadata::metadata;
namespace chunk = media_metadata::r3d::chunk;
namespace r3d = media_metadata::r3d;
namespace w = mm_test::r3d;
using nlohmann::json;

namespace {

// Smallest clip the tests start from: 4096x2160 at 24/1 with no frames. Everything else keeps the
// writer's defaults, so a test sets only the field it is about.
w::File base_file(std::vector<w::Entry> header = {}) {
  w::File f;
  f.width = 4096;
  f.height = 2160;
  f.rate_num = 24;
  f.rate_den = 1;
  f.header = std::move(header);
  return f;
}

// Round trip through the writer: the file is serialised to memory and read back by the native
// reader. The Result is returned unchecked so that fault tests can look at the error too.
media_metadata::Result<chunk::ChunkMetadata> header_of(const w::File& f) {
  auto bytes = w::build(f);
  media_metadata::io::OwnedMemReader r(bytes);
  return chunk::read_header_metadata(r);
}

// Writes one frame and reads it back as frame 0. The result has two layers, an outer error and an
// inner empty value for a frame that does not exist, so both are tested. ASSERT needs a void
// function, hence EXPECT and an empty record on failure, which lets the calling test go on to its
// own checks.
chunk::ChunkMetadata frame_record(std::vector<w::Entry> entries, std::uint32_t width = 4096,
                                  std::uint32_t height = 2160) {
  w::File f = base_file();
  f.frames.push_back({0, width, height, std::move(entries)});
  auto bytes = w::build(f);
  media_metadata::io::OwnedMemReader r(bytes);
  auto rec = chunk::read_frame_metadata(r, 0);
  EXPECT_TRUE(rec && *rec);
  return rec && *rec ? **rec : chunk::ChunkMetadata{};
}

// Goes through the JSON text rather than the struct, so the checks also cover the serialised key
// names.
json red_of(const mm::TimedMeta& t) { return json::parse(mm::to_json(t))["data"]["red"]; }

}  // namespace

// The same two entries are written after each kind of marker. A size read from the wrong offset
// would spoil the entry list, so decoding both values shows that the position was right.
TEST(R3dChunk, MetadataSizeSitsAfterTheMarkerBlockOnlyWhenThereIsOne) {
  for (auto marker : {w::Marker::None, w::Marker::Red, w::Marker::Redt}) {
    auto f = base_file({w::text(0xA0, "KOMODO 6K"), w::i32(0x3B, 1600)});
    f.marker = marker;
    auto h = header_of(f);
    ASSERT_TRUE(h) << h.error().display();
    EXPECT_EQ(h->camera_model, "KOMODO 6K");
    EXPECT_EQ(h->iso, 1600u);
  }
}

TEST(R3dChunk, HeaderFieldsAndDefaults) {
  auto f = base_file();
  f.camera_model_id = 42;
  // Byte i becomes 0x11 * i, for example 0xAA for i = 10. All sixteen bytes differ, so a swapped
  // or shifted byte would show in the printed UUID.
  for (std::size_t i = 0; i < 16; ++i) f.uuid[i] = static_cast<std::uint8_t>(0x10 * (i % 16) + i);
  f.rate_num = 24000;
  f.rate_den = 1001;
  auto h = header_of(f);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->camera_model_id, 42);
  EXPECT_EQ(h->clip_uuid, "00112233-4455-6677-8899-AABBCCDDEEFF");
  EXPECT_EQ(h->image_width, 4096u);
  EXPECT_FLOAT_EQ(*h->clip_aspect_ratio, 4096.0f / 2160.0f);
  EXPECT_FLOAT_EQ(*h->framerate, 24000.0f / 1001.0f);
  EXPECT_EQ(h->framerate_numerator, 24000u);
  EXPECT_EQ(h->framerate_denominator, 1001u);
  // The clip defaults, which a frame record does not get.
  EXPECT_EQ(h->digital_gain_rgb, std::tuple(1.0f, 1.0f, 1.0f));
  EXPECT_EQ(h->pixel_aspect_ratio, 1.0f);
  EXPECT_EQ(h->saturation, 1.0f);
  auto fr = frame_record({w::i32(0x3B, 400)});
  EXPECT_FALSE(fr.digital_gain_rgb);
  EXPECT_FALSE(fr.pixel_aspect_ratio);
  EXPECT_FALSE(fr.saturation);

  // Both divisors are now zero. A zero rate denominator must drop the numerator as well, even
  // though 24000 is still stored, and a zero height leaves neither an aspect ratio nor a frame
  // guide, which is expressed as a share of the image size.
  f.rate_den = 0;
  f.height = 0;
  f.header = {w::u16(0x37, {100, 100, 200, 200})};
  h = header_of(f);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->framerate);
  EXPECT_FALSE(h->framerate_numerator);
  EXPECT_FALSE(h->clip_aspect_ratio);
  EXPECT_FALSE(h->frame_guide_rect);
}

TEST(R3dChunk, EveryDecodableTag) {
  using w::bytes;
  using w::f32;
  using w::i32;
  using w::text;
  using w::u16;
  // Order matters in this list, because a later entry can write the same field as an earlier one:
  // 0xAD follows 0x00, 0xBE follows 0x87, and 0xC1 follows the empty 0xAB. Moving entries around
  // changes the expected values below.
  auto h = header_of(base_file({
      text(0x00, "00:59:59:00"), text(0x01, "01:00:00:00"), text(0x06, "PIN-1"), f32(0x08, 20833.0f),
      f32(0x0D, 5600.7f), i32(0x0E, -3), f32(0x0F, -1.0f), f32(0x11, 0.25f), f32(0x13, 0.5f),
      f32(0x15, {1.1f, 1.2f, 1.3f}), f32(0x18, -0.5f), text(0x19, "B"), text(0x1A, "R001"), text(0x1B, "C004"),
      text(0x23, "20240101"), text(0x24, "120000"), text(0x25, "7.4"), bytes(w::kInt8U, 0x26, {2}),
      text(0x2A, "RED PRO CFast"), bytes(w::kInt8U, 0x2D, {1}), bytes(w::kInt8U, 0x2E, {3}), text(0x30, "20240102"),
      text(0x31, "010203"), text(0x32, "SER"), f32(0x35, {0, 0, .25f, .2f, .5f, .5f, .75f, .8f, 1, 1}),
      u16(0x37, {1024, 540, 2048, 1080}), f32(0x3B, 1280.9f), bytes(w::kInt8U, 0x3C, {2}), text(0x42, "batch"),
      bytes(w::kInt8S, 0x46, {0, 4}), f32(0x47, 0.3f), bytes(w::kUInt8, 0x49, {1}), f32(0x4A, 0.1f),
      u16(0x4E, {0, 0, 4096, 2160}), u16(0x4F, {409, 216, 3277, 1728}), text(0x51, "L"),
      bytes(w::kInt8U, 0x55, {11}), text(0x56, "A001_C004_0101XY_001.R3D"), bytes(w::kInt32S, 0x59, {1, 0, 0, 0}),
      bytes(w::kInt8U, 0x5D, {2}), i32(0x65, static_cast<std::int32_t>(0x80000123)), f32(0x66, 23.976f),
      u16(0x69, 150), u16(0x6A, 28), u16(0x6B, 35), i32(0x6C, 3000), bytes(w::kInt8S, 0x6D, {1}),
      text(0x6E, "Zeiss"), text(0x70, "CP.3 35"), text(0x71, "DSMC3"), bytes(w::kInt8U, 0x72, {0, 15}),
      bytes(w::kInt8U, 0x73, {0, 15}), i32(0x74, 2500), i32(0x75, 3500), text(0x76, "Prod"), text(0x77, "Dir"),
      text(0x78, "DP"), text(0x79, "(c)"), text(0x7A, "Unit"), text(0x7B, "Loc"), text(0x7C, "Op"),
      text(0x7D, "Scene"), text(0x7E, "Take"), f32(0x7F, {0.0f, -1.0f, 0.02f}), f32(0x80, {1.5f, 0.0f, -2.0f}),
      bytes(w::kUInt8, 0x81, {0}), bytes(w::kInt8U, 0x85, {7}), text(0x86, "6K 17:9"), u16(0x87, 1250),
      bytes(w::kInt8S, 0x92, {0xFE}), bytes(w::kInt8U, 0x95, {1}), text(0x96, "Low Light"), text(0x9D, "LS-9"),
      text(0x9E, "Rental"), text(0xA0, "V-RAPTOR"), text(0xA1, "VV"), f32(0xAA, 1.0f), text(0xAB, ""),
      f32(0xAC, 2.0f), text(0xAD, "01:00:00:01"), text(0xAE, "01:00:00:02"), text(0xBE, "HQ"),
      i32(0xBF, 24000), text(0xC1, "show.cube"), text(0xC4, "A001.wav"),
  }));
  ASSERT_TRUE(h) << h.error().display();
  const auto& m = *h;
  EXPECT_EQ(m.start_edge_timecode, "01:00:00:01");  // EdgeTimecodeDup came later
  EXPECT_EQ(m.start_absolute_timecode, "01:00:00:00");
  // Unlike 0xAD, which overwrites the value of 0x00, 0xAE has a field of its own and leaves the
  // timecode from 0x01 alone.
  EXPECT_EQ(m.absolute_timecode_dup, "01:00:00:02");
  EXPECT_EQ(m.camera_pin, "PIN-1");
  EXPECT_EQ(m.exposure_time_us, 20833u);
  // 1,000,000 / 20833 is about 48.0008, which lies inside the tolerance.
  EXPECT_NEAR(*m.shutter_fraction, 48.0014f, 1e-3);
  // The fraction is cut off, not rounded: 5600.7 gives 5600.
  EXPECT_EQ(m.color_temp, 5600u);
  EXPECT_EQ(m.white_balance_tint, -3.0f);
  // The entry holds -1.0 and is ignored, so the clip default of 1.0 stays in place.
  EXPECT_EQ(m.saturation, 1.0f);  // not above 0
  EXPECT_EQ(m.brightness, 0.25f);
  EXPECT_EQ(m.digital_gain_rgb, std::tuple(1.1f, 1.2f, 1.3f));
  EXPECT_EQ(m.exposure_compensation, -0.5f);
  EXPECT_EQ(m.user_timecode_preference, 2);
  EXPECT_EQ(m.storage_media, "RED PRO CFast");
  EXPECT_EQ(m.jamsync_setting, 3);
  ASSERT_TRUE(m.user_curve_data);
  // The ten floats are five x/y pairs, and the high point is the fourth of them, (0.75, 0.8).
  EXPECT_EQ(m.user_curve_data->high_y, 0.8f);
  ASSERT_TRUE(m.frame_guide_rect);
  // The guide is stored in pixels and returned as shares of the image: 1024 / 4096 = 0.25 for the
  // left edge, 1080 / 2160 = 0.5 for the height.
  EXPECT_FLOAT_EQ(std::get<0>(*m.frame_guide_rect), 0.25f);
  EXPECT_FLOAT_EQ(std::get<3>(*m.frame_guide_rect), 0.5f);
  // Here the ISO is written as a float, elsewhere as an integer; both formats are accepted, and
  // 1280.9 is cut to 1280.
  EXPECT_EQ(m.iso, 1280u);
  EXPECT_EQ(m.anamorphic_mode, r3d::enums::AnamorphicMode::Ratio2_0x);
  EXPECT_EQ(m.batch_info, "batch");
  // The payload is the two bytes {0, 4}, and the stored 4 stands for version 3.
  EXPECT_EQ(m.color_science_version, 3);
  EXPECT_EQ(m.color_science_text, "3");
  EXPECT_EQ(m.flip_horizontal, true);
  EXPECT_EQ(m.lens_mount, "P/L Motion Mount");
  EXPECT_EQ(m.filename, "A001_C004_0101XY_001.R3D");
  EXPECT_EQ(m.frame_guide_enabled, true);
  EXPECT_EQ(m.stereo_setup, r3d::enums::StereoSetup::OverUnder);
  // The entry is 0x80000123. The top bit is not part of the revision, and 0x123 is 291 in decimal.
  EXPECT_EQ(m.camera_firmware_revision, "291");
  // The three lens values use different scales: 150 is in hundredths and gives 1.5 stops, 28 is in
  // tenths and gives an aperture of 2.8, and 35 is the focal length as it stands.
  EXPECT_EQ(m.nd_stops, 1.5f);
  EXPECT_EQ(m.lens_aperture, 2.8f);
  EXPECT_EQ(m.lens_focal_length, 35.0f);
  EXPECT_EQ(m.lens_focus_distance, 3000.0f);
  EXPECT_EQ(m.lens_distance_units, r3d::enums::LensDistanceUnits::Imperial);
  // Colour space and gamma are written with the same payload {0, 15}, but only the gamma value is
  // shifted.
  EXPECT_EQ(m.color_space, 15);
  EXPECT_EQ(m.gamma_curve, 14);  // 15 is stored as 14
  EXPECT_EQ(m.lens_focus_far, 3500.0f);
  EXPECT_EQ(m.user_take, "Take");
  EXPECT_EQ(m.camera_acceleration->y, -1.0f);
  EXPECT_EQ(m.camera_rotation->z, -2.0f);
  EXPECT_EQ(m.flip_vertical, false);
  // A value without a name keeps its number in the text, whereas an anamorphic or stereo value out
  // of range leaves its field empty.
  EXPECT_EQ(m.motion_mount_shutter_type, "Unknown(7)");
  EXPECT_EQ(m.redcode, "HQ");  // the quality text replaces "REDcode 13:1"
  // The entry is written in a signed format, but the value is expected unsigned: 0xFE stays 254
  // and does not become -2.
  EXPECT_EQ(m.monitor_sharpness, 0xFE);
  EXPECT_EQ(m.sensor_olpf_interchangeable, true);
  EXPECT_TRUE(m.cdl_present);
  EXPECT_TRUE(m.lut_present);
  EXPECT_EQ(m.lut_filename, "show.cube");  // the empty name fell back to the second LUT
  EXPECT_EQ(m.pixel_aspect_ratio, 2.0f);
  EXPECT_EQ(m.record_framerate_numerator, 24000u);
  // No entry supplies this denominator, and the header's own rate is 24/1. It is derived from the
  // numerator 24000 alone.
  EXPECT_EQ(m.record_framerate_denominator, 1001u);
  EXPECT_EQ(m.wav_filename, "A001.wav");
  // round(23.976 * 1.001) * 20833 / 1e6 * 360
  EXPECT_NEAR(*m.shutter_degrees, 179.997f, 1e-3);
}

// Each row is a header's entry list with a check on the decoded result. Several rows put a valid
// entry after the odd one, to prove that the reader moved on by the full entry length.
TEST(R3dChunk, EntryEdgeCases) {
  struct Case {
    const char* what;
    std::vector<w::Entry> entries;
    std::function<void(const chunk::ChunkMetadata&)> check;
  };
  // The REDcode rows show two scales for one tag: 8 is taken as the ratio itself, while 1250 and
  // 500 are hundredths, so 12.5 rounds to 13 and 5.0 gives 5. In the row with the wrong format,
  // the text "800" is passed over and the integer 100 that follows sets the ISO.
  std::vector<Case> cases = {
      {"an 8-byte exposure uses 4 bytes and the next entry still reads",
       {w::raw(w::kFloat, 0x08, mm_test::cat({w::f32_bytes(10000), w::f32_bytes(99)})), w::i32(0x3B, 640)},
       [](const auto& m) {
         // The payload holds two floats, 10000 and 99, and only the first counts. If the reader
         // stopped after four bytes, the second float would be taken for the next entry and the
         // ISO would be lost.
         EXPECT_EQ(m.exposure_time_us, 10000u);
         EXPECT_EQ(m.iso, 640u);
       }},
      {"a short firmware revision is skipped whole",
       {w::raw(w::kInt32S, 0x65, {0, 1}), w::text(0x70, "Lens")},
       [](const auto& m) {
         // Two bytes cannot hold the four-byte revision, so no partial value is stored, and the
         // lens entry after it still decodes.
         EXPECT_FALSE(m.camera_firmware_revision);
         EXPECT_EQ(m.lens_name, "Lens");
       }},
      {"a text of NULs and spaces clears the slot",
       {w::text(0x1A, "R1"), w::raw(w::kString, 0x1A, {' ', ' ', 0, 0})},
       [](const auto& m) { EXPECT_FALSE(m.reel_id); }},
      {"REDcode ratios", {w::u16(0x87, 8)}, [](const auto& m) { EXPECT_EQ(m.redcode, "REDcode 8:1"); }},
      {"REDcode 1250", {w::u16(0x87, 1250)}, [](const auto& m) { EXPECT_EQ(m.redcode, "REDcode 13:1"); }},
      {"REDcode 500", {w::u16(0x87, 500)}, [](const auto& m) { EXPECT_EQ(m.redcode, "REDcode 5:1"); }},
      {"a one-byte colour science version", {w::bytes(w::kInt8S, 0x46, {9})},
       [](const auto& m) { EXPECT_EQ(m.color_science_text, "2"); }},
      {"an unknown tag and a wrong format pass", {w::text(0xF0, "x"), w::text(0x3B, "800"), w::i32(0x3B, 100)},
       [](const auto& m) { EXPECT_EQ(m.iso, 100u); }},
      {"enumeration bytes out of range", {w::bytes(w::kInt8U, 0x3C, {4}), w::bytes(w::kInt8U, 0x5D, {7})},
       [](const auto& m) {
         // Values out of range leave the field empty; the parse as a whole still succeeds.
         EXPECT_FALSE(m.anamorphic_mode);
         EXPECT_FALSE(m.stereo_setup);
       }},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since every row runs through the same lines.
    SCOPED_TRACE(c.what);
    auto h = header_of(base_file(c.entries));
    ASSERT_TRUE(h) << h.error().display();
    c.check(*h);
  }
}

TEST(R3dChunk, EntryListBudget) {
  // Two entries, then one byte of budget left: the list ends there.
  auto entries = w::encode({w::i32(0x3B, 200), w::text(0x70, "L")});
  // One byte is too little for an entry header, so it must be neither decoded nor reported as an
  // error.
  entries.push_back(0x00);
  mm_test::Bytes bytes = entries;
  media_metadata::io::OwnedMemReader r(bytes);
  chunk::ChunkMetadata m;
  ASSERT_TRUE(chunk::parse_metadata_entries(r, static_cast<std::uint32_t>(bytes.size()), m));
  EXPECT_EQ(m.iso, 200u);
  // The reader stays at the end of the last whole entry, with the odd byte unread.
  EXPECT_EQ(r.position(), bytes.size() - 1);
  // An entry longer than what is left stops without error.
  mm_test::Bytes big = w::encode({w::text(0x70, "abcdef")});
  media_metadata::io::OwnedMemReader r2(big);
  chunk::ChunkMetadata m2;
  // The budget of 6 would cover the six letters but not the entry's own header as well. The limit
  // is the budget and not the data, which is all there in memory.
  ASSERT_TRUE(chunk::parse_metadata_entries(r2, 6, m2));
  EXPECT_FALSE(m2.lens_name);
}

TEST(R3dChunk, FormatFaults) {
  auto f = base_file({w::i32(0x3B, 100)});
  auto bytes = w::build(f);
  // 68 is 0x44, the first byte of the rdi tag. The message below lists the bytes found in decimal:
  // the zero written here, then 'd', 'i' and 1.
  bytes[68] = 0;
  media_metadata::io::OwnedMemReader bad(bytes);
  auto h = chunk::read_header_metadata(bad);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().display(), "Expected rdi\\x01 tag at offset 0x44, found [0, 100, 105, 1]");

  mm_test::Bytes small = {0, 0, 0, 10, 'R', 'E', 'D', '2'};
  // The buffer is made longer than a 64-byte header so that the declared size of 10 causes the
  // failure, not a short read.
  small.resize(128);
  media_metadata::io::OwnedMemReader r(small);
  auto c = chunk::read_chunk_header(r);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "Chunk size 10 is less than minimum header size 64");

  // A file cut inside the header's entries is an I/O error.
  auto full = w::build(base_file({w::text(0xA0, std::string(200, 'x'))}));
  // The 200-letter text runs past byte 150. Its length fits the declared size but not the file, so
  // this must be an error, unlike an entry that merely exceeds the budget.
  full.resize(150);
  media_metadata::io::OwnedMemReader cut(full);
  auto t = chunk::read_header_metadata(cut);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), media_metadata::error::Kind::IoError);
}

// Covers finding the index from the end of the file, decoding it, and using it to reach single
// frames. Both index layouts must give identical results, so they share one loop body.
TEST(R3dChunk, RiiIndex) {
  for (int type : {1, 2}) {
    SCOPED_TRACE(type);
    auto f = base_file();
    f.rii_type = type;
    // Frames are numbered from 1 here, while read_frame_metadata counts from 0. Index 2 therefore
    // returns the frame with timestamp 3 and ISO 300.
    for (int i = 0; i < 5; ++i) f.frames.push_back({static_cast<std::uint64_t>(i + 1), 0, 0, {w::i32(0x3B, 100 * (i + 1))}});
    // With a further chunk at the end of the file, the index is not the last thing there, and the
    // search has to step over that chunk to reach it.
    f.trailing_chunks = {{'R', 'E', 'O', 'B'}};
    auto bytes = w::build(f);
    media_metadata::io::OwnedMemReader r(bytes);
    // An arbitrary position that is neither a block start nor the file start, so that a reader
    // merely left at 0 would not pass the check below.
    ASSERT_TRUE(r.seek(77));
    auto index = chunk::read_rii_index(r);
    ASSERT_TRUE(index) << index.error().display();
    EXPECT_EQ(r.position(), 77u);  // restored
    ASSERT_EQ(index->size(), 5u);
    EXPECT_EQ((*index)[0].block_index, 1u);
    EXPECT_EQ((*index)[4].block_index, 5u);
    EXPECT_EQ((*index)[2].size, 4096u);
    EXPECT_EQ(*chunk::rii_entry_count(r), 5u);
    auto third = chunk::read_frame_metadata(r, 2);
    ASSERT_TRUE(third && *third);
    EXPECT_EQ((*third)->iso, 300u);
    EXPECT_EQ((*third)->frame_timestamp, 3u);
    // Index 5 is one past the last frame. That is a success holding an empty value; errors are
    // kept for reads that fail.
    auto none = chunk::read_frame_metadata(r, 5);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  // Without an index the backward search stops at the last frame chunk.
  auto f = base_file();
  f.rii_type = 0;
  f.frames.push_back({1, 0, 0, {w::i32(0x3B, 100)}});
  auto bytes = w::build(f);
  media_metadata::io::OwnedMemReader r(bytes);
  // A missing index is no error either: the search succeeds with an empty value, the entry count
  // is 0 and the index is an empty list.
  EXPECT_FALSE(*chunk::find_rii_chunk(r));
  EXPECT_EQ(*chunk::rii_entry_count(r), 0u);
  EXPECT_TRUE(chunk::read_rii_index(r)->empty());

  // A tail with no chunks (a preallocated copy cut short), longer than the search reads at once: the index before
  // it is still found, at any tail length; a frame chunk in the tail still ends the search.
  for (std::size_t tail : {std::size_t{100}, std::size_t{3} << 20, (std::size_t{3} << 20) + 4096 * 7 + 5}) {
    // The tails are 100 bytes, 3 MiB, and 3 MiB plus 28677 bytes. The first and last are not
    // multiples of 4096, so the search cannot count on the file length being aligned.
    SCOPED_TRACE(tail);
    auto g = base_file();
    g.rii_type = 1;
    for (int i = 0; i < 3; ++i) g.frames.push_back({static_cast<std::uint64_t>(i + 1), 0, 0, {w::i32(0x3B, 100)}});
    auto data = w::build(g);
    media_metadata::io::OwnedMemReader first(data);
    // The position is taken before the tail is added and serves as the reference for the search in
    // the longer file.
    auto rii_at = chunk::find_rii_chunk(first);
    ASSERT_TRUE(rii_at && *rii_at);
    data.resize(data.size() + tail, 0);
    media_metadata::io::OwnedMemReader zr(data);
    auto found = chunk::find_rii_chunk(zr);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->first, (*rii_at)->first);
    EXPECT_EQ(chunk::read_rii_index(zr)->size(), 3u);
    // An RDI chunk head at a block of the tail.
    std::size_t block = (data.size() - 64 - tail / 2) / 4096 * 4096;
    // The block is about the middle of the tail, rounded down to a multiple of 4096. With the
    // 100-byte tail the sum lands 14 bytes before the end of the original data, so the block may
    // be the index itself or lie before it; the step is then skipped to keep the index intact.
    if (block > (*rii_at)->first) {
      // A chunk head is a big-endian size, here 0x1000 or 4096, followed by the chunk name and
      // version byte.
      const std::uint8_t head[8] = {0, 0, 0x10, 0, 'R', 'D', 'I', 1};
      std::copy(std::begin(head), std::end(head), data.begin() + static_cast<std::ptrdiff_t>(block));
      media_metadata::io::OwnedMemReader rr(data);
      // The index is still in the file, but a frame chunk now comes after it, so the backward
      // search must stop there and report none.
      EXPECT_FALSE(*chunk::find_rii_chunk(rr));
    }
  }

  // The first payload byte is the entry type, and four bytes are the least that is accepted.
  // Exactly four means a valid index without entries.
  EXPECT_TRUE(chunk::parse_rii_payload(mm_test::Bytes{1, 0, 0, 0})->empty());
  EXPECT_EQ(chunk::parse_rii_payload(mm_test::Bytes{1, 0}).error().display(), "RII payload too small: 2 bytes");
  EXPECT_EQ(chunk::parse_rii_payload(mm_test::Bytes{3, 0, 0, 0, 1}).error().display(),
            "Unsupported RII entry type 0x03");
}

// Reads a complete clip from disk and checks the JSON built from it, in the general, video,
// device, timecode, maker and first-frame parts.
TEST(R3dNative, ClipRecord) {
  test_support::TempDir dir;
  w::ClipSpec spec;
  auto clip = dir / "A001_C002_0101AB_001.R3D";
  w::write_file(clip, w::native_file(spec));
  auto m = r3d::r3d_read_metadata_native(clip);
  ASSERT_TRUE(m) << m.error().display();
  auto j = json::parse(mm::to_json(*m));
  EXPECT_EQ(j["general"]["format"], "REDcode 5:1");
  // In milliseconds: 240 frames / 24 fps = 10 s.
  EXPECT_EQ(j["general"]["duration"], 10000);
  // This is the GMT time. The clip also carries a local time of 16:15:30, which is used only when
  // the GMT date is missing.
  EXPECT_EQ(j["general"]["createTime"], "2024-03-05T08:15:30");
  EXPECT_EQ(j["video"]["codec"], "RED");
  EXPECT_EQ(j["video"]["frameCount"], 240);
  EXPECT_EQ(j["video"]["frameRate"], 24.0);
  EXPECT_EQ(j["video"]["width"], 8192);
  EXPECT_EQ(j["video"]["bitDepth"], 16);
  EXPECT_EQ(j["video"]["gamma"], "Log 3G10");
  EXPECT_EQ(j["video"]["colorGamut"], "REDWideGamutRGB");
  EXPECT_EQ(j["device"], json::parse(R"({"manufacturer":"RED Digital Cinema","model":"V-RAPTOR 8K VV",
      "firmware":"1.4.3","serialNo":"130-0D8-1A2","lensModel":"S4/i 32mm","lensSerialNo":"CK-3211"})"));
  EXPECT_EQ(j["timecode"]["timecode"]["timeAddress"], "01:00:00:00");
  EXPECT_EQ(j["timecode"]["frame_rate"], 24.0);
  const auto& red = j["maker"]["red"];
  EXPECT_EQ(red["clipUuid"], "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF");
  EXPECT_EQ(red["reelId"], "A001_C002_0101AB");
  EXPECT_EQ(red["whiteBalanceKelvin"], 5600.0);
  EXPECT_EQ(red["gammaCurveLabel"], "Log 3G10");
  EXPECT_EQ(red["recordFramerate"], 24.0);
  // No sidecar was written next to the clip.
  EXPECT_EQ(red["hasRmd"], false);
  EXPECT_TRUE(red["imagePipelineMode"].is_null());
  const auto& frame0 = j["timedMeta"]["data"]["red"];
  EXPECT_EQ(frame0["iso"], 800);
  // The aperture is a float, and 2.8 is not exact once widened to double, hence the tolerance.
  EXPECT_NEAR(frame0["lensAperture"].get<double>(), 2.8, 1e-6);
  EXPECT_EQ(frame0["shutterFraction"], "1/48");
  EXPECT_EQ(j["timedMeta"]["timecode"]["timeAddress"], "01:00:00:00");
}

TEST(R3dNative, EachByteRangeIsReadOnce) {
  // The header, the frame index and the first frame's metadata are found in several passes over the file.
  test_support::TempDir dir;
  auto bytes = w::build(w::native_file(w::ClipSpec{}));
  auto clip = dir / "A001_C002_0101AB_001.R3D";  // not written: only its sidecar is looked for
  mm_test::CountingReader plain(bytes);
  ASSERT_TRUE(r3d::r3d_read_metadata_native(plain, clip));
  mm_test::CountingReader counted(bytes);
  // The keeping reader sits on top of the counting one, so the counter sees only the requests that
  // were not answered from kept bytes.
  media_metadata::io::KeepingReader kept(counted);
  auto m = r3d::r3d_read_metadata_native(kept, clip);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->video.frame_count, 240u);
  // Guards the test itself: if the plain reader never read a byte twice, the check on the kept
  // reader would prove nothing.
  EXPECT_GT(plain.most(), 1u);  // what keeping saves
  EXPECT_EQ(counted.most(), 1u);
}

TEST(R3dNative, AReadByPathFetchesEachByteOnce) {
  // The native read from the clip's path, recorded where the bytes come from the operating system: the
  // passes over the header, the frame index and the first frame fetch no byte twice. Read through the
  // file's own buffer alone they do.
  test_support::TempDir dir;
  auto bytes = w::build(w::native_file(w::ClipSpec{}));
  auto clip = dir / "A001_C002_0101AB_001.R3D";
  // The stream is a temporary and closes at the end of this statement, so the bytes are in the
  // file before it is opened for reading.
  std::ofstream(clip, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  {
    auto opened = media_metadata::io::FileReader::open(clip);
    ASSERT_TRUE(opened);
    // The record is not passed to the reader; it covers what is fetched while it exists. The inner
    // scope ends this one before the second record starts, which keeps the two counts apart.
    media_metadata::io::FetchRecord plain;
    ASSERT_TRUE(r3d::r3d_read_metadata_native(*opened, clip));
    ASSERT_GT(plain.most(), 1u) << "the fixture needs no keeping";
  }
  media_metadata::io::FetchRecord record;
  // The overload taking a path does its own keeping, in contrast to the plain FileReader above.
  auto m = r3d::r3d_read_metadata_native(clip);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->video.frame_count, 240u);
  EXPECT_GT(record.bytes(), 0u);
  EXPECT_EQ(record.most(), 1u);
  // Follows from fetching each byte at most once, and also catches a read that would run beyond
  // the file.
  EXPECT_LE(record.bytes(), bytes.size());
}

// Each row changes one thing in an otherwise complete clip and checks which fallback or override
// takes effect in the JSON.
TEST(R3dNative, ClipRules) {
  test_support::TempDir dir;
  struct Case {
    const char* what;
    std::function<void(w::File&)> edit;
    std::function<void(const json&)> check;
  };
  // Rows that push an entry rely on later entries replacing earlier ones with the same tag; rows
  // that erase a tag test the fallback. Without the GMT date the local time is used, without the
  // header's start timecode that of frame 0 is, and a record rate numerator of 24000 implies the
  // denominator 1001.
  std::vector<Case> cases = {
      {"no index: no frame count, duration or frame values", [](w::File& f) { f.rii_type = 0; },
       [](const json& j) {
         // The frame count comes from the index, and the duration needs the count, so both go
         // together. Values from the header, such as the camera model, are not affected.
         EXPECT_TRUE(j["video"]["frameCount"].is_null());
         EXPECT_TRUE(j["general"]["duration"].is_null());
         EXPECT_TRUE(j["timedMeta"].is_null());
         EXPECT_EQ(j["maker"]["red"]["cameraModel"], "V-RAPTOR 8K VV");
       }},
      // The timecode's rate as the clip's, not the header's float (23.976024627685547).
      {"a frame rate of 23.976023", [](w::File& f) { f.rate_num = 24000, f.rate_den = 1001; },
       [](const json& j) {
         // 24000 / 1001 = 23.976023..., given to three decimals. The timecode must carry exactly
         // the same number as the video part.
         EXPECT_EQ(j["video"]["frameRate"], 23.976);
         EXPECT_EQ(j["timecode"]["frame_rate"], 23.976);
       }},
      {"no header rate but a FrameRateFloat of 25",
       [](w::File& f) {
         // A zero denominator makes the header's rational rate unusable, so the float entry is the
         // only rate left.
         f.rate_den = 0;
         f.header.push_back(w::f32(0x66, 25.0f));
       },
       [](const json& j) {
         // 240 frames / 25 fps = 9.6 s. The fallback feeds the clip and record rates, while the
         // header's own framerate stays null.
         EXPECT_EQ(j["general"]["duration"], 9600);
         EXPECT_EQ(j["video"]["frameRate"], 25.0);
         EXPECT_TRUE(j["maker"]["red"]["framerate"].is_null());
         EXPECT_EQ(j["maker"]["red"]["recordFramerate"], 25.0);
       }},
      {"N-RAW", [](w::File& f) { f.header.push_back(w::text(0xBE, "N-RAW")); },
       [](const json& j) {
         // The single quality text decides the format, the codec and the bit depth together.
         EXPECT_EQ(j["general"]["format"], "N-RAW");
         EXPECT_EQ(j["video"]["codec"], "Nikon RAW");
         EXPECT_EQ(j["video"]["bitDepth"], 12);
       }},
      {"no REDcode", [](w::File& f) { std::erase_if(f.header, [](const w::Entry& e) { return e.tag == 0x87; }); },
       [](const json& j) {
         EXPECT_EQ(j["general"]["format"], "R3D");
         EXPECT_EQ(j["video"]["codec"], "RED");
       }},
      {"an unknown lens", [](w::File& f) { f.header.push_back(w::text(0x70, " UNKNOWN ")); },
       [](const json& j) {
         // The name is compared without the spaces around it and without regard to case. It is
         // dropped from both the device and the maker part.
         EXPECT_TRUE(j["device"]["lensModel"].is_null());
         EXPECT_TRUE(j["maker"]["red"]["lensName"].is_null());
       }},
      {"no GMT date", [](w::File& f) { std::erase_if(f.header, [](const w::Entry& e) { return e.tag == 0x30; }); },
       [](const json& j) { EXPECT_EQ(j["general"]["createTime"], "2024-03-05T16:15:30"); }},
      {"the start timecode from frame 0",
       [](w::File& f) { std::erase_if(f.header, [](const w::Entry& e) { return e.tag == 0x01; }); },
       [](const json& j) { EXPECT_EQ(j["timecode"]["timecode"]["timeAddress"], "01:00:00:00"); }},
      {"a record rate numerator", [](w::File& f) { f.header.push_back(w::i32(0xBF, 24000)); },
       [](const json& j) { EXPECT_EQ(j["maker"]["red"]["recordFramerateDenominator"], 1001); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    w::ClipSpec spec;
    // Set explicitly because the expected durations above depend on 240 frames.
    spec.frames = 24 * 10;
    auto f = w::native_file(spec);
    c.edit(f);
    auto clip = dir / "CASE.R3D";
    w::write_file(clip, f);
    auto m = r3d::r3d_read_metadata_native(clip);
    ASSERT_TRUE(m) << m.error().display();
    c.check(json::parse(mm::to_json(*m)));
  }
  // Only "unknown" itself, in any case, counts as no lens.
  w::ClipSpec spec;
  spec.lens_name = "Unknown Zeiss";
  w::write_file(dir / "Z.R3D", w::native_file(spec));
  EXPECT_EQ(r3d::r3d_read_metadata_native(dir / "Z.R3D")->device->lens_model, "Unknown Zeiss");
}

TEST(R3dNative, FrameRecords) {
  // Rotation and colour temperature alone do not make a frame record, and neither does an aperture
  // of zero. The records further down all carry an ISO, so that they are not rejected for that
  // reason.
  EXPECT_FALSE(r3d::native_record_to_timed_meta(frame_record({w::f32(0x80, {1, 2, 3}), w::f32(0x0D, 5600)})));
  EXPECT_FALSE(r3d::native_record_to_timed_meta(frame_record({w::f32(0x6A, 0.0f)})));

  auto t = r3d::native_record_to_timed_meta(frame_record({w::f32(0x08, 20833), w::i32(0x3B, 800),
                                                          w::u16(0x37, {500, 0, 100, 100})},
                                                         1000, 1000));
  ASSERT_TRUE(t);
  auto red = red_of(*t);
  EXPECT_NEAR(red["shutterMs"].get<double>(), 20.833, 1e-4);
  EXPECT_EQ(red["shutterFraction"], "1/48");
  EXPECT_EQ(red["shutterFractions"], "48");
  // Guide positions are scaled to 0..65535: 500 / 1000 * 65535 = 32767.5, cut to 32767.
  EXPECT_EQ(red["userActionGuideTopleftX"], 32767);
  // 1200 lies outside the width of 1000, so the scaled value is held at 65535 and does not wrap
  // around.
  t = r3d::native_record_to_timed_meta(frame_record({w::i32(0x3B, 800), w::u16(0x37, {1200, 0, 100, 100})}, 1000, 1000));
  EXPECT_EQ(red_of(*t)["userActionGuideTopleftX"], 65535);

  t = r3d::native_record_to_timed_meta(
      frame_record({w::i32(0x3B, 800), w::text(0x01, "01:00:00:00"), w::text(0xAE, "01:00:00:05")}));
  red = red_of(*t);
  // The frame's own timecode wins over the start timecode, which is still reported under its
  // separate key. The parsed timecode follows the frame's.
  EXPECT_EQ(red["absoluteTimecode"], "01:00:00:05");
  EXPECT_EQ(red["startAbsoluteTimecode"], "01:00:00:00");
  EXPECT_EQ(t->timecode->time_address, "01:00:00:05");

  t = r3d::native_record_to_timed_meta(frame_record({w::i32(0x3B, 800), w::text(0xAE, "not a timecode")}));
  // Text that does not parse is still passed on as it was written; only the structured timecode is
  // left out.
  EXPECT_EQ(red_of(*t)["absoluteTimecode"], "not a timecode");
  EXPECT_FALSE(t->timecode);
  // Checks the writer's helper that other expectations build on: at 24 fps, frame 25 is one second
  // and one frame after the start.
  EXPECT_EQ(w::frame_timecode(w::ClipSpec{}, 25), "01:00:01:01");
}

TEST(R3dNative, SessionAndParseWithoutKit) {
  // Must exist before the parse below, whose fallback message it has to catch.
  test_support::LogCapture log;
  test_support::TempDir dir;
  w::ClipSpec spec;
  auto clip = dir / "A001_C002_0101AB_001.R3D";
  w::write_file(clip, w::native_file(spec));
  auto s = media_metadata::session::open_timed_meta_session(clip);
  auto sampling = s->sampling();
  EXPECT_EQ(sampling.source, "r3d");
  EXPECT_EQ(sampling.frame_count, 240u);
  EXPECT_EQ(sampling.frame_rate, 24.0f);
  auto last = s->frame(239);
  ASSERT_TRUE(last) << last.error().display();
  // Frame 239 = 9 * 24 + 23, so nine seconds and 23 frames after 01:00:00:00.
  EXPECT_EQ(last->timecode->time_address, "01:00:09:23");
  auto past = s->frame(240);
  // At session level a frame past the end is an error, whereas read_frame_metadata returns an
  // empty value for it.
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(), "Frame 240 超出 RII 索引范围");

  // The metadata parse falls back to the native reader, and says why.
  auto m = mm::Metadata::parse(clip);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->video.frame_count, 240u);
  EXPECT_TRUE(log.has("media_metadata::r3d R3D SDK 读取失败，退到自研解析: R3D SDK 动态库 (libREDR3D.so) 不可用"));

  // Without an index there is no per-frame session.
  auto f = w::native_file(spec);
  f.rii_type = 0;
  w::write_file(dir / "NOINDEX.R3D", f);
  auto n = media_metadata::session::R3dNativeSession::open(dir / "NOINDEX.R3D");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().display(), "R3D 无 RII 索引，无法逐帧");
  // The general opener does not pass the native session's error on; it returns a session whose
  // source is "none".
  EXPECT_EQ(media_metadata::session::open_timed_meta_session(dir / "NOINDEX.R3D")->sampling().source, "none");
}

TEST(R3dRules, BitDepthAndDates) {
  // The camera model is matched without regard to case, and text after "red one" does not prevent
  // the match.
  EXPECT_EQ(r3d::r3d_bit_depth(std::nullopt, std::string("red one mx")), 12);
  EXPECT_EQ(r3d::r3d_bit_depth(std::nullopt, std::string("RED ONE")), 12);
  EXPECT_EQ(r3d::r3d_bit_depth(std::nullopt, std::string("KOMODO 6K")), 16);
  // The first argument takes precedence: KOMODO 6K alone gives 16 bits. With neither value known,
  // the depth is 16.
  EXPECT_EQ(r3d::r3d_bit_depth(std::string("R3D NE"), std::string("KOMODO 6K")), 12);
  EXPECT_EQ(r3d::r3d_bit_depth(std::nullopt, std::nullopt), 16);
  struct Case {
    std::optional<std::string> date, time;
    std::optional<std::string> want;
  };
  // The date decides whether there is a result at all: a missing date, 30 February or a day-first
  // order gives none. The time is optional, so a missing or unreadable one such as 25:00 only
  // falls back to midnight. 07:05:09PM becomes 19:05:09, and a fraction of .25 is written as .250.
  for (const auto& c : std::vector<Case>{{"20240131", std::nullopt, "2024-01-31T00:00:00"},
                                         {"2024:01:31", "07:05:09PM", "2024-01-31T19:05:09"},
                                         {"2024-1-5", "12:00:00.25", "2024-01-05T12:00:00.250"},
                                         {"2024/02/30", "000000", std::nullopt},
                                         {"31.01.2024", "000000", std::nullopt},
                                         {"20240131", "25:00", "2024-01-31T00:00:00"},
                                         {std::nullopt, "120000", std::nullopt}}) {
    auto d = r3d::parse_r3d_datetime(c.date, c.time);
    SCOPED_TRACE(c.date.value_or("-"));
    // Has to stop the test on a mismatch, because the expected value is dereferenced next.
    ASSERT_EQ(d.has_value(), c.want.has_value());
    if (d) {
      EXPECT_EQ(mm::to_json(*d), "\"" + *c.want + "\"");
    }
  }
}

namespace {

// Rates from a clip's header far outside any camera's: the duration, count and rate are none, never a
// wrapped or undefined number.
TEST(R3dNative, ExtremeRatesGiveNoDurationOrRate) {
  test_support::TempDir dir;
  // The first row is an ordinary rate for comparison. At 1e-30 fps, 240 frames would last 2.4e32
  // seconds, far more than a 64-bit count of milliseconds can hold. At 3e38 fps the duration is a
  // valid 0 and the rate is kept.
  struct Case {
    float fps;
    std::optional<std::int64_t> duration;
    std::optional<double> rate;
  } cases[] = {
      {24.0f, 10000, 24.0},
      {1e-30f, std::nullopt, std::nullopt},
      {std::numeric_limits<float>::infinity(), std::nullopt, std::nullopt},
      {std::numeric_limits<float>::quiet_NaN(), std::nullopt, std::nullopt},
      {-24.0f, std::nullopt, std::nullopt},
      {3e38f, 0, 3e38f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    w::ClipSpec spec;
    spec.rate_den = 0;  // no rational rate: the header's float rate is the clip's
    w::File f = w::native_file(spec);
    // Replaces the rate entry that the writer already put into the header, so the file holds just
    // the one under test.
    for (auto& e : f.header)
      if (e.tag == 0x66) e = w::f32(0x66, c.fps);
    auto clip = dir / "A001_C002_0101AB_001.R3D";
    w::write_file(clip, f);
    auto m = r3d::r3d_read_metadata_native(clip);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->general.duration, c.duration);
    // The count comes from the index and does not depend on the rate, so it stays 240 in every
    // row.
    EXPECT_EQ(m->video.frame_count, 240u);
    if (c.rate) {
      ASSERT_TRUE(m->video.frame_rate);
      // The tolerance is relative because the rates span so many magnitudes: 3e38f widened to
      // double differs from 3e38 by far more than any fixed small tolerance.
      EXPECT_NEAR(*m->video.frame_rate, *c.rate, *c.rate * 1e-6);
    } else {
      EXPECT_EQ(m->video.frame_rate, std::nullopt);
    }
  }
}

}  // namespace

}  // namespace r3d_native_test
