// Sony real-time metadata, N-RAW samples and the timed-metadata sessions, on files made by the box writer.
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures.hpp"
#include "media_metadata/maker_formats/sony.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/mp4/mp4.hpp"
#include "media_metadata/mp4/nrmt.hpp"
#include "media_metadata/session.hpp"
#include "media_metadata/smpte/mxf.hpp"
#include "media_test/box_writer.hpp"
#include "media_test/klv_builder.hpp"

namespace mp4_session_test {

using namespace media_metadata;
using namespace mm_test;

namespace {

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the path goes back to a reader. An existing file of the same name is overwritten.
std::filesystem::path write_file(const std::string& name, const Bytes& b) {
  auto p = temp_dir() / name;
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return p;
}

// Lens set: iris F4 for frame 0, and a focus ring position.
Bytes lens_set(std::uint16_t iris) {
  // Two items make up the set: 0x8000 takes the caller's iris word, and 0x800A is fixed at 65535,
  // the top of the 16-bit range, which the clip test expects to read as 100%.
  return klv(acquisition_key(0x01), LocalSetWriter{}.item(0x8000, be(iris, 2)).item(0x800A, be(65535, 2)).body);
}

// A Sony-like clip: 6 video frames at 25 and an rtmd track whose sample i carries frame i's timecode.
Bytes sony_clip(const std::string& major = "XAVC") {
  TrackSpec video;
  video.samples.assign(6, Bytes(32, 0xAB));
  TrackSpec rtmd;
  rtmd.handler = "meta";
  rtmd.entry = "rtmd";
  rtmd.entry_body = meta_entry_body();
  rtmd.id = 2;
  rtmd.samples_per_chunk = 2;  // two samples per chunk: the resolver must add the first one's size
  // The iris word also moves with the frame, from 0xC000 for frame 0 to 0xC500 for frame 5, so a
  // reader that mixes one sample's timecode with another's lens set gives different JSON.
  for (std::uint16_t f = 0; f < 6; ++f)
    rtmd.samples.push_back(rtmd_sample(10, 0, 0, f, 25, lens_set(static_cast<std::uint16_t>(0xC000 + f * 0x100))));
  return build_movie(MovieSpec{.major = major, .compatible = {"XAVC", "mp42"}, .tracks = {video, rtmd}});
}

TEST(SonyRtmd, SampleEdgeCases) {
  struct Case {
    const char* name;
    Bytes sample;
    std::uint32_t size;  // 0: the sample's own size
    // Holds the expected time address when the read succeeds and the expected error text when it
    // fails.
    std::string timecode_or_error;
    std::size_t sets;
  };
  // Kept as a named object because the cut case below needs both of its iterators from the same
  // vector.
  const Bytes whole = rtmd_sample(1, 2, 3, 4, 25, {});
  // Rate 25 prints the frame after a colon, while rates 30, 120 and 0 use a semicolon, and 120
  // widens the frame field to three digits. In the last row, size 50 leaves 22 bytes after the
  // 28-byte header, too few for the lens set. Its bytes are all in the file, so the declared size
  // has to be the limit.
  const Case cases[] = {
      {"28 bytes", rtmd_sample(1, 2, 3, 4, 25, {}), 0, "01:02:03:04", 0},
      {"rate 25", rtmd_sample(10, 20, 30, 5, 25, lens_set(0xC000)), 0, "10:20:30:05", 1},
      {"rate 30", rtmd_sample(10, 20, 30, 5, 30, {}), 0, "10:20:30;05", 0},
      {"rate 120", rtmd_sample(10, 20, 30, 7, 120, {}), 0, "10:20:30;007", 0},
      {"rate 0", rtmd_sample(0, 0, 1, 2, 0, {}), 0, "00:00:01;02", 0},
      {"marker 00 1C 01 01", rtmd_sample(1, 2, 3, 4, 25, {}, 0x001C0101), 0, "Not sony rtmd data", 0},
      {"size 20", rtmd_sample(1, 2, 3, 4, 25, {}), 20, "sample_size 20 小于 28 字节头部", 0},
      {"cut inside the header", Bytes(whole.begin(), whole.begin() + 22),
       28, "failed to fill whole buffer", 0},
      {"set longer than the sample", rtmd_sample(1, 2, 3, 4, 25, lens_set(0xC000)), 50,
       "acquisition set length exceeds available bytes", 0},
  };
  for (const auto& c : cases) {
    Bytes file = cat({Bytes(5, 0), c.sample});  // the sample does not start the file
    io::MemReader r(file);
    // The offset 5 must match the padding put in front of the sample. A size of 0 in the table is
    // replaced by the real length, so only the rows with their own size disagree with the data.
    auto got = maker_formats::sony::read_sony_rtmd(r, c.size ? c.size : static_cast<std::uint32_t>(c.sample.size()), 5);
    if (got) {
      EXPECT_EQ(got->timecode.time_address, c.timecode_or_error) << c.name;
      EXPECT_EQ(got->sets.size(), c.sets) << c.name;
    } else {
      // Both branches compare with the same column, so a read that succeeds where an error is
      // expected, or the reverse, fails on the text.
      EXPECT_EQ(got.error().display(), c.timecode_or_error) << c.name;
    }
  }
}

TEST(SonyRtmd, ClipMetadataFrameReadersAndSession) {
  auto path = write_file("sony.mp4", sony_clip());
  auto m = metadata::Metadata::parse(path);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->device->manufacturer, "Sony");
  EXPECT_EQ(m->video.frame_count, 6u);
  EXPECT_EQ(m->video.frame_rate, 25.0);
  ASSERT_TRUE(m->timed_meta);
  // The whole-file parse reports the first sample: timecode frame 00 and iris word 0xC000, shown
  // as F4. Lists without items are still written, as empty arrays.
  EXPECT_EQ(metadata::to_json(*m->timed_meta),
            R"J({"timecode":{"timeAddress":"10:00:00:00"},"data":{"acquisition":{)J"
            R"J("lens":[{"tag":"Iris F-Number","valueDisplay":"F4"},{"tag":"Focus Ring Position","valueDisplay":"100%"}],)J"
            R"J("camera":[],"userDefinedList":[],"udamSections":[]}}})J");

  // With two samples per chunk, frame 3 is the second sample of the second chunk, so its offset is
  // that chunk's start plus the size of sample 2.
  auto by_path = smpte::mxf::read_frame_timed_meta_at_path(path, 3);
  ASSERT_TRUE(by_path) << by_path.error().display();
  EXPECT_EQ(by_path->timecode->time_address, "10:00:00:03");

  auto s = session::open_timed_meta_session(path);
  ASSERT_NE(dynamic_cast<session::Mp4Session*>(s.get()), nullptr);
  EXPECT_EQ(session::to_json(s->sampling()), R"({"source":"mp4","frameCount":6,"frameRate":25.0})");
  // The order 3, 0, 5 goes backwards and then forwards, so a frame's result may not depend on
  // which one was read before it. Each is also compared with the reader that opens the path
  // afresh.
  for (std::uint32_t f : {3u, 0u, 5u}) {
    auto tm = s->frame(f);
    ASSERT_TRUE(tm) << tm.error().display();
    EXPECT_EQ(tm->timecode->time_address, "10:00:00:0" + std::to_string(f));
    auto direct = smpte::mxf::read_frame_timed_meta_at_path(path, f);
    EXPECT_EQ(metadata::to_json(*tm), metadata::to_json(*direct));
  }
  // Frames count from 0, so 6 is the first index past the end of the six-sample clip.
  EXPECT_EQ(s->frame(6).error().display(), "not valid frame");

  // The fallback session of an MP4 path reads the same frames.
  session::FallbackSession fb(path);
  EXPECT_EQ(metadata::to_json(*fb.frame(3)), metadata::to_json(*s->frame(3)));
  EXPECT_EQ(session::FallbackSession("clip.mkv").frame(0).error().display(), "Not supported file extension");
}

TEST(Mp4Writer, RotationBrandsAndTimecodeTrack) {
  TrackSpec v;
  v.samples.assign(3, Bytes(8, 1));
  // The values are 16.16 fixed point, with 0x10000 as 1.0. This matrix is 0, 1, -1, 0, a pure
  // quarter turn, reported as 90. The mirror track's -1, 0, 0, 1 has a negative determinant, so no
  // rotation describes it and the result is empty.
  v.matrix = {0, 0x10000, -0x10000, 0};
  TrackSpec mirror = v;
  mirror.id = 2;
  mirror.matrix = {-0x10000, 0, 0, 0x10000};
  TrackSpec tc;
  tc.handler = "tmcd";
  tc.entry = "tmcd";
  tc.entry_body = tmcd_entry_body(1, 30000, 1001, 30);
  tc.id = 3;
  // One hour at 30 counts per second is 108000. Drop-frame skips 2 numbers in 54 of the 60
  // minutes, which is 108, leaving 107892.
  tc.samples = {be(107892, 4)};  // 01:00:00;00 in drop-frame counting
  tc.timescale = 30000;
  // Three frames of 1001 ticks, so the single timecode sample spans the same three frames as the
  // video tracks.
  tc.sample_delta = 3003;
  // The movie box is written after the media data here, so the parser has to get past the samples
  // to find it. The "pana" compatible brand is what the Panasonic check below rests on.
  auto path = write_file("rot.mov", build_movie(MovieSpec{.major = "qt  ", .compatible = {"qt  ", "pana"},
                                                          .tracks = {v, mirror, tc}, .moov_first = false}));
  auto m = metadata::Metadata::parse(path);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->general.format, "QuickTime");
  EXPECT_EQ(m->device->manufacturer, "Panasonic");
  // Three tracks were written, but the timecode track must not count as video.
  ASSERT_EQ(m->video.tracks.size(), 2u);
  EXPECT_EQ(m->video.rotation, 90);
  EXPECT_EQ(m->video.tracks[1].rotation, std::nullopt);
  ASSERT_TRUE(m->timecode);
  EXPECT_EQ(m->timecode->timecode->time_address, "01:00:00;00");

  // A text file with the name of a movie: no box structure, so no record but the reader's error.
  auto text = write_file("x.mp4", ascii("just some words, not a movie\n"));
  auto t = metadata::Metadata::parse(text);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().display(), "moov not found");
}

// An N-RAW sample: "NRAW" at 4, then an NRFH atom holding NRMT records.
Bytes nraw_sample(bool with_records) {
  // The size field counts itself: 4 for the size, 4 for "NRMT", 4 for the tag, 1 separate byte and
  // 4 for the value make 17.
  auto rec32 = [](std::uint32_t tag, std::uint32_t v) { return cat({be(17, 4), ascii("NRMT"), be(tag, 4), Bytes{0}, be(v, 4)}); };
  Bytes records;
  if (with_records) {
    // Exposure, f-number and focal length are the bits of 32-bit floats, while ISO is a plain
    // integer. White balance has a 2-byte value, so its record is 15 bytes long instead of 17.
    records = cat({rec32(0x0110829A, 0x3C088889),   // 1/120 s
                   rec32(0x0110829D, 0x40333333),   // 2.8
                   rec32(0x01108832, 800),          // ISO 800
                   rec32(0x0110920A, 0x42480000),   // 50 mm
                   cat({be(15, 4), ascii("NRMT"), be(0x01900010, 4), Bytes{0}, be(5600, 2)})});
  } else {
    // This record ends right after its tag, 12 bytes in all, so the frame header is present but
    // yields no value.
    records = cat({be(12, 4), ascii("NRMT"), be(0x0110829A, 4)});
  }
  // NRHD comes first, so the search has to step over one atom to reach NRFH. The outer size adds 8
  // for its own field and "NRAW", and leaves the 40 trailing zero bytes outside.
  Bytes atoms = cat({box("NRHD", Bytes(4, 0)), box("NRFH", records)});
  return cat({be(atoms.size() + 8, 4), ascii("NRAW"), atoms, Bytes(40, 0)});
}

TEST(NikonRaw, SessionFramesAndRecords) {
  TrackSpec v;
  v.entry = "NRAW";
  v.samples = {nraw_sample(true), nraw_sample(true), nraw_sample(false), nraw_sample(true)};
  auto path = write_file("clip.nev", build_movie(MovieSpec{.major = "niko", .compatible = {"niko"}, .tracks = {v}}));
  auto s = session::open_timed_meta_session(path);
  ASSERT_NE(dynamic_cast<session::NikonRawSession*>(s.get()), nullptr);
  EXPECT_EQ(s->sampling().source, "nikonRaw");
  auto f3 = s->frame(3);
  ASSERT_TRUE(f3) << f3.error().display();
  EXPECT_EQ(metadata::to_json(*f3),
            R"({"timecode":null,"data":{"nikonRaw":{"exposureTimeSecs":0.008333334,"fNumber":2.799999952316284,)"
            R"("iso":800,"focalLengthMm":50.0,"whiteBalanceKelvin":5600}}})");
  // Sample 2 exists but has no usable record, whereas index 4 is past the end. The two cases must
  // give different errors.
  EXPECT_EQ(s->frame(2).error().display(), "Frame 2 has no NRMT metadata");
  EXPECT_EQ(s->frame(4).error().display(), "not valid frame");
  // The fallback reader of "nev" paths answers a frame without data instead of an error.
  auto fb = session::FallbackSession(path).frame(2);
  ASSERT_TRUE(fb) << fb.error().display();
  EXPECT_FALSE(fb->data);

  // The parse entry reads Nikon's ISO-BMFF "nev" files with the MP4 reader; other R3D files are not its own.
  auto meta = metadata::Metadata::parse(path);
  ASSERT_TRUE(meta) << meta.error().display();
  EXPECT_EQ(meta->device->manufacturer, "Nikon");
  EXPECT_EQ(meta->video.frame_count, 4u);
  auto red = metadata::Metadata::parse(write_file("clip.R3D", ascii("RED2 not an ISO-BMFF file")));
  ASSERT_FALSE(red);
  // Without RED's kit the clip goes to the native reader, which does not take it either.
  EXPECT_NE(red.error().display().find("R3D SDK"), std::string::npos) << red.error().display();

  // The records themselves.
  Bytes h = cat({be(16, 4), ascii("NRMT"), be(0x0110829A, 4), Bytes{0, 0, 0, 0}});  // size 16: absent
  EXPECT_TRUE(mp4::box::nrmt::parse_records(h).empty());
  // This record is complete at 17 bytes, but an f-number of 0 is treated as absent.
  Bytes zero_f = cat({be(17, 4), ascii("NRMT"), be(0x0110829D, 4), Bytes{0}, be(0, 4)});
  EXPECT_FALSE(mp4::box::nrmt::parse_records(zero_f).f_number);
  // At 14 bytes only one byte of the 2-byte white balance is there, so no value may be built from
  // it.
  Bytes wb14 = cat({be(14, 4), ascii("NRMT"), be(0x01900010, 4), Bytes{0, 0x15}});
  EXPECT_FALSE(mp4::box::nrmt::parse_records(wb14).white_balance_kelvin);
  EXPECT_FALSE(mp4::box::nrmt::find_frame_header(Bytes(15, 0)));
  // NRFH declares 100 bytes but only 2 follow its header, and the finder returns those 2 instead
  // of running past the buffer.
  Bytes long_header = cat({be(0, 4), ascii("NRAW"), be(100, 4), ascii("NRFH"), Bytes{1, 2}});
  EXPECT_EQ(mp4::box::nrmt::find_frame_header(long_header)->size(), 2u);
  io::MemReader r(long_header);
  // The NRFH tag occupies bytes 12 to 15, so a 15-byte sample cuts off its last letter. The read
  // itself succeeds and carries an empty result, hence the dereference before the check.
  EXPECT_FALSE(*mp4::box::nrmt::read_nikon_raw_sample(r, 0, 15));
}

TEST(Opener, ChoosesTheSessionAndNeverFails) {
  // Failure to open is not reported by the opener itself: the caller still gets a session, and the
  // error appears only when a frame is requested.
  auto missing = session::open_timed_meta_session(temp_dir() / "missing.mp4");
  ASSERT_NE(dynamic_cast<session::FallbackSession*>(missing.get()), nullptr);
  EXPECT_FALSE(missing->frame(0));
  EXPECT_EQ(session::to_json(missing->sampling()), R"({"source":"none","frameCount":null,"frameRate":null})");
  auto text = session::open_timed_meta_session(write_file("t.mov", ascii("text\n")));
  ASSERT_NE(dynamic_cast<session::FallbackSession*>(text.get()), nullptr);
  // A movie without a timed-metadata track.
  TrackSpec v;
  v.samples = {Bytes(4, 0)};
  auto plain = session::open_timed_meta_session(write_file("plain.mp4", build_movie(MovieSpec{.tracks = {v}})));
  ASSERT_NE(dynamic_cast<session::FallbackSession*>(plain.get()), nullptr);
  EXPECT_FALSE(plain->frame(0));

  // DNG sequences: one frame per file.
  auto dir = temp_dir() / "seq";
  // The directory must exist before the loop, because an output file stream does not create
  // missing parents.
  std::filesystem::create_directories(dir);
  // Each file holds a single byte, so choosing the session and counting its frames cannot depend
  // on valid DNG content. Adding 1000 keeps the numbers at four digits.
  for (int i = 1; i <= 3; ++i) write_file("seq/A001_" + std::to_string(1000 + i) + ".dng", Bytes{1});
  auto dng = session::open_timed_meta_session(dir);
  ASSERT_NE(dynamic_cast<session::DngSequenceSession*>(dng.get()), nullptr);
  EXPECT_EQ(dng->sampling().frame_count, 3u);
  EXPECT_FALSE(dng->frame(3));
}

TEST(Opener, MxfSessionFramesCountFromTheStart) {
  auto path = clip_path("sd422");  // ffmpeg MXF, timecode 01:00:00:00 at 25
  auto s = session::open_timed_meta_session(path);
  ASSERT_NE(dynamic_cast<session::MxfSession*>(s.get()), nullptr);
  EXPECT_EQ(s->sampling().source, "mxf");
  EXPECT_EQ(s->sampling().frame_count, 50u);
  // Frame 12 counts from the clip's start timecode, so at 25 frames per second it lands on
  // 01:00:00:12.
  auto f12 = s->frame(12);
  ASSERT_TRUE(f12) << f12.error().display();
  EXPECT_EQ(f12->timecode->time_address, "01:00:00:12");
}

}  // namespace

}  // namespace mp4_session_test
