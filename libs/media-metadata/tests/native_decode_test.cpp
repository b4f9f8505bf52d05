// The system decoders' stand-ins (Debian's FFmpeg): first frames, movie thumbnails and still pictures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <webp/decode.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "media_metadata/io.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/mp4/mp4.hpp"
#include "media_metadata/native_thumbnail/codec.hpp"
#include "media_metadata/native_thumbnail/macos.hpp"
#include "media_metadata/native_thumbnail/native_thumbnail.hpp"
#include "media_metadata/native_thumbnail/vt_decode.hpp"
#include "media_metadata/parse.hpp"
#include "native_thumbnail/frames.hpp"
#include "test_support/support.hpp"
#include "thumb_fixtures.hpp"
#include "test_support/log_capture.hpp"

namespace native_decode_test {

namespace nt = media_metadata::native_thumbnail;
namespace tn = media_metadata::thumbnail_norm;
using mm_test::thumb_clip;
using Bytes = std::vector<std::uint8_t>;

namespace {
struct Decoded {
  int width = 0, height = 0;
  Bytes rgba;
};
Decoded decode_webp(const Bytes& webp) {
  Decoded d;
  std::uint8_t* px = WebPDecodeRGBA(webp.data(), webp.size(), &d.width, &d.height);
  if (!px) return d;
  d.rgba.assign(px, px + static_cast<std::size_t>(d.width) * d.height * 4);
  WebPFree(px);
  return d;
}

// webpinfo's verdict on the bytes.
bool webpinfo_accepts(const Bytes& webp) {
  test_support::TempDir dir;
  auto p = dir.path() / "t.webp";
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(webp.data()), static_cast<std::streamsize>(webp.size()));
  return std::system(("webpinfo -quiet '" + p.string() + "' >/dev/null 2>&1").c_str()) == 0;
}

// The mean absolute difference of two RGB pictures of one size.
double mean_difference(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); i += 4)
    for (int c = 0; c < 3; ++c, ++n) sum += std::abs(int(a[i + c]) - int(b[i + c]));
  return sum / static_cast<double>(n);
}

// ffmpeg's own picture of the file at 1 s (turned as ffmpeg turns it), as RGBA of the given size.
Bytes ffmpeg_reference(const std::filesystem::path& p, int w, int h) {
  std::string cmd = "ffmpeg -nostdin -v error -ss 1 -i '" + p.string() + "' -frames:v 1 -vf scale=" + std::to_string(w) +
                    ":" + std::to_string(h) + " -f rawvideo -pix_fmt rgba - 2>/dev/null";
  Bytes out;
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
  ::pclose(f);
  return out;
}

std::optional<media_metadata::mp4::first_sample::FirstFrame> first_frame_of(const std::filesystem::path& p) {
  auto f = media_metadata::io::FileReader::open(p);
  if (!f) return std::nullopt;
  return media_metadata::mp4::first_sample::read_first_frame_essence(*f);
}
}  // namespace

TEST(NativeDecode, FirstFramesOfEachCodec) {
  // Annex B as ffmpeg writes it (x264 puts an SEI first, so the bytes alone do not tell: the name does).
  for (auto [name, codec] : {std::pair{"annexb.h264", "AVC"}, std::pair{"hevc.hevc", "HEVC"}}) {
    Bytes frame = test_support::read_bytes(thumb_clip(name));
    auto kind = nt::codec::detect_codec(std::string(codec), frame);
    ASSERT_TRUE(kind) << name;
    auto rgba = nt::vt_decode::decode_first_frame(frame, static_cast<std::uint8_t>(kind->kind), kind->fourcc);
    ASSERT_TRUE(rgba) << name;
    EXPECT_EQ(rgba->width, 384u);
    EXPECT_EQ(rgba->height, 216u);
    EXPECT_EQ(rgba->pixels.size(), 384u * 216 * 4);
  }
  auto prores = first_frame_of(thumb_clip("prores.mov"));
  ASSERT_TRUE(prores);
  ASSERT_EQ(prores->codec.kind, nt::codec::Kind::ProRes);
  auto rgba = nt::vt_decode::decode_first_frame(prores->essence, 2, prores->codec.fourcc);
  ASSERT_TRUE(rgba);
  EXPECT_EQ(rgba->width, 384u);
  EXPECT_EQ(rgba->height, 216u);

  // What the decoder never sees: DNx, a ProRes frame of 19 bytes, H.264 without a slice, HEVC without VPS.
  EXPECT_FALSE(nt::vt_decode::decode_first_frame(prores->essence, 3, 0));
  EXPECT_FALSE(nt::vt_decode::decode_first_frame(std::span(prores->essence).first(19), 2, prores->codec.fourcc));
  Bytes h264 = test_support::read_bytes(thumb_clip("annexb.h264"));
  Bytes sets_only;
  for (auto nal : nt::vt_decode::split_annex_b(h264))
    if ((nal[0] & 0x1F) == 7 || (nal[0] & 0x1F) == 8) {
      sets_only.insert(sets_only.end(), {0, 0, 0, 1});
      sets_only.insert(sets_only.end(), nal.begin(), nal.end());
    }
  test_support::LogCapture log(common::log::Level::Debug);
  EXPECT_FALSE(nt::vt_decode::decode_first_frame(sets_only, 0, 0));
  EXPECT_TRUE(log.matching({"vt_decode"}).empty());  // refused before any decoder
  Bytes hevc = test_support::read_bytes(thumb_clip("hevc.hevc"));
  Bytes no_vps;
  for (auto nal : nt::vt_decode::split_annex_b(hevc))
    if (((nal[0] >> 1) & 0x3F) != 32) {
      no_vps.insert(no_vps.end(), {0, 0, 0, 1});
      no_vps.insert(no_vps.end(), nal.begin(), nal.end());
    }
  EXPECT_FALSE(nt::vt_decode::decode_first_frame(no_vps, 1, 0));
  // Garbage after a valid-looking ProRes header reaches the decoder, which refuses it.
  Bytes broken(200, 0x5A);
  std::copy(prores->essence.begin(), prores->essence.begin() + 20, broken.begin());
  EXPECT_FALSE(nt::vt_decode::decode_first_frame(broken, 2, prores->codec.fourcc));
}

TEST(NativeDecode, MovieThumbnails) {
  struct Case {
    const char* clip;
    int width, height;
  } cases[] = {{"h264.mp4", 384, 216}, {"hevc.mp4", 384, 216}, {"prores.mov", 384, 216},
               {"short.mp4", 384, 216}, {"rotated.mp4", 216, 384}};
  for (const auto& c : cases) {
    auto webp = nt::macos::system_thumbnail(thumb_clip(c.clip));
    ASSERT_TRUE(webp) << c.clip;
    EXPECT_TRUE(webpinfo_accepts(*webp)) << c.clip;
    auto d = decode_webp(*webp);
    EXPECT_EQ(d.width, c.width) << c.clip;
    EXPECT_EQ(d.height, c.height) << c.clip;
  }
  // The turned picture is the one ffmpeg shows: upright, not mirrored or upside down.
  auto d = decode_webp(*nt::macos::system_thumbnail(thumb_clip("rotated.mp4")));
  Bytes reference = ffmpeg_reference(thumb_clip("rotated.mp4"), 216, 384);
  EXPECT_LT(mean_difference(d.rgba, reference), 12.0);
  auto plain = decode_webp(*nt::macos::system_thumbnail(thumb_clip("h264.mp4")));
  EXPECT_LT(mean_difference(plain.rgba, ffmpeg_reference(thumb_clip("h264.mp4"), 384, 216)), 12.0);

  // Not the QuickTime family: the movie reader leaves MXF and AVI to later steps.
  EXPECT_FALSE(nt::macos::system_thumbnail(thumb_clip("prores.mxf")));
  EXPECT_FALSE(nt::macos::system_thumbnail(thumb_clip("clip.avi")));
}

TEST(NativeDecode, StillPicturesAndBadPaths) {
  // The decode of the large picture is what is checked here, not the wait: give it time on a slow or
  // instrumented build.
  nt::testing::set_still_image_wait(std::chrono::minutes(2));
  auto webp = nt::macos::system_thumbnail(thumb_clip("big.png"));
  nt::testing::set_still_image_wait(std::chrono::seconds(4));
  ASSERT_TRUE(webp);
  auto d = decode_webp(*webp);
  EXPECT_EQ(d.width, 384);
  EXPECT_EQ(d.height, 203);

  test_support::TempDir dir;
  // Not valid UTF-8: refused without asking anything.
  std::filesystem::path bad = dir.path() / std::string("clip\xFF.mp4");
  std::filesystem::copy_file(thumb_clip("h264.mp4"), bad);
  EXPECT_FALSE(nt::macos::system_thumbnail(bad));
  // A FIFO, a folder and /dev/zero answer nothing at once.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.mp4").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path() / "folder.mov");
  nt::testing::set_bound(std::chrono::seconds(20));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(nt::extract_full(dir.path() / "pipe.mp4"));
  EXPECT_FALSE(nt::extract_full(dir.path() / "folder.mov"));
  EXPECT_FALSE(nt::extract_full("/dev/zero"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // A truncated movie and a truncated picture give nothing and do not crash.
  for (const char* name : {"h264.mp4", "big.png"}) {
    Bytes all = test_support::read_bytes(thumb_clip(name));
    auto cut = dir.path() / (std::string("cut-") + name);
    std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(all.data()), 2000);
    EXPECT_FALSE(nt::extract_full(cut)) << name;
  }
}

TEST(NativeDecode, MxfBranchOfTheFullExtraction) {
  test_support::LogCapture log(common::log::Level::Debug);
  auto webp = nt::extract_full(thumb_clip("prores.mxf"));
  ASSERT_TRUE(webp);
  EXPECT_TRUE(webpinfo_accepts(*webp));
  auto d = decode_webp(*webp);
  EXPECT_EQ(d.width, 384);
  EXPECT_EQ(d.height, 216);
}

TEST(NativeDecode, ColourRules) {
  namespace fr = nt::frames;
  struct Case {
    std::optional<int> stream;
    int w, h, expected;
  } cases[] = {{std::nullopt, 720, 480, 5}, {2, 720, 480, 5}, {std::nullopt, 1920, 1080, 1},
               {std::nullopt, 1280, 480, 1}, {std::nullopt, 720, 720, 1}, {6, 1920, 1080, 6}, {1, 720, 480, 1}};
  for (const auto& c : cases) EXPECT_EQ(fr::conversion_colorspace(c.stream, c.w, c.h), c.expected) << c.w << "x" << c.h;
  // A full-range grey and a limited-range grey both come out at their level.
  for (const char* clip : {"fullrange.mp4", "limited.mp4"}) {
    auto webp = nt::macos::system_thumbnail(thumb_clip(clip));
    ASSERT_TRUE(webp) << clip;
    auto d = decode_webp(*webp);
    ASSERT_FALSE(d.rgba.empty());
    std::size_t mid = (static_cast<std::size_t>(d.height / 2) * d.width + d.width / 2) * 4;
    EXPECT_NEAR(d.rgba[mid], 0x80, 3) << clip;
  }
}

TEST(NativeDecode, ParseChainGivesThePicture) {
  auto m = media_metadata::metadata::Metadata::parse_with_thumbnail(thumb_clip("h264.mp4"));
  ASSERT_TRUE(m) << m.error().display();
  ASSERT_TRUE(m->thumbnail);
  auto d = decode_webp(*m->thumbnail);
  EXPECT_EQ(d.width, 384);
  EXPECT_EQ(d.height, 216);
  auto mxf = media_metadata::metadata::Metadata::parse_with_thumbnail(thumb_clip("prores.mxf"));
  ASSERT_TRUE(mxf) << mxf.error().display();
  ASSERT_TRUE(mxf->thumbnail);
  EXPECT_EQ(decode_webp(*mxf->thumbnail).width, 384);
}

}  // namespace native_decode_test
