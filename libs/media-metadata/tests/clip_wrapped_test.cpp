// Clip-wrapped picture essence: one element holds every frame of the clip.
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures.hpp"
#include "media_test/klv_builder.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/smpte/mxf.hpp"

namespace clip_wrapped_test {

using namespace media_metadata;
using namespace mm_test;

namespace {

const Bytes kDnxhdLabel = {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0A, 0x04, 0x01, 0x02, 0x02, 0x71, 0x03, 0x00, 0x00};

Bytes pattern(std::size_t n) {
  Bytes b;
  for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  return b;
}

TEST(ClipWrapped, FirstPictureAndBitRateComeFromOneFrame) {
  struct Case {
    const char* what;
    ClipWrappedSpec spec;
    std::optional<std::size_t> picture;  // bytes of the first picture, none when the index does not tell
    std::optional<std::uint64_t> bit_rate;
  } cases[] = {
      {"constant frame size", {.frames = 4, .frame_bytes = 1000}, 1000, 1000u * 8 * 25},
      {"an index entry per frame", {.frames = 4, .frame_bytes = 1000, .constant_size = false, .index_entries = true},
       1000, 1000u * 8 * 25},
      // The index tells neither the frame's extent nor the count; the timecode track's length gives the count.
      {"the label alone", {.frames = 4, .frame_bytes = 1000, .constant_size = false, .label_says_clip = true},
       std::nullopt, 1000u * 8 * 25},
  };
  for (const auto& c : cases) {
    ClipSpec header;
    header.picture_coding = kDnxhdLabel;
    Bytes file = build_clip_wrapped(c.spec, header).whole();
    io::MemReader r(file);
    auto m = smpte::mxf::mxf_read_metadata(r);
    ASSERT_TRUE(m) << c.what << ": " << m.error().display();
    // Compression ID 1237 at 25 frames a second: Avid's class 120.
    EXPECT_EQ(m->video.codec, "DNxHD") << c.what;
    EXPECT_EQ(m->video.codec_profile, "120") << c.what;
    EXPECT_EQ(m->video.bit_rate, c.bit_rate) << c.what;
    auto first = smpte::mxf::read_first_picture_essence_with_codec(r);
    ASSERT_EQ(first.has_value(), c.picture.has_value()) << c.what;
    if (!first) continue;
    EXPECT_EQ(first->first.size(), *c.picture) << c.what;
    EXPECT_EQ(Bytes(first->first.begin(), first->first.begin() + 256), pattern(256)) << c.what;
    EXPECT_EQ(first->second, "DNxHD 120") << c.what;
  }
}

TEST(ClipWrapped, LargeFileReadsOneFrameAndLittleElse) {
  // 2.1 GB of DNxHD at 183.5 Mb/s, written as a sparse file: only the head and the tail take space.
  ClipWrappedSpec spec{.frames = 2290, .frame_bytes = 917504, .head_value_bytes = 4096};
  ClipSpec header;
  header.picture_coding = kDnxhdLabel;
  ClipWrappedFile parts = build_clip_wrapped(spec, header);
  auto path = temp_dir() / "large-opatom.mxf";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(parts.head.data()), static_cast<std::streamsize>(parts.head.size()));
    out.seekp(static_cast<std::streamoff>(parts.head.size() + parts.hole));
    out.write(reinterpret_cast<const char*>(parts.tail.data()), static_cast<std::streamsize>(parts.tail.size()));
    ASSERT_TRUE(out.good());
  }
  ASSERT_GT(std::filesystem::file_size(path), 2'000'000'000u);

  auto file = io::FileReader::open(path);
  ASSERT_TRUE(file);
  auto m = smpte::mxf::mxf_read_metadata(*file);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->video.frame_count, 2290u);
  EXPECT_EQ(m->video.bit_rate, 917504u * 8 * 25);
  EXPECT_EQ(m->general.duration, 91600);
  EXPECT_LT(file->bytes_fetched(), 100u * 1024);

  auto again = io::FileReader::open(path);
  ASSERT_TRUE(again);
  auto first = smpte::mxf::read_first_picture_essence_with_codec(*again);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first.size(), 917504u);
  EXPECT_EQ(Bytes(first->first.begin(), first->first.begin() + 4096), pattern(4096));
  // One frame and the header; the reader fetches what lies around them in blocks of its 8 KiB
  // buffer: the header partition, its index table and the end of the file.
  std::uint64_t header_bytes = parts.head.size() - spec.head_value_bytes;
  EXPECT_LT(again->bytes_fetched(), 917504u + header_bytes + 3 * 8192) << again->bytes_fetched();
  std::filesystem::remove(path);
}

}  // namespace

}  // namespace clip_wrapped_test
