// The parse entry's dispatch and post-processing, the thumbnail chain and the WebP normaliser.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <webp/decode.h>

#include <fstream>

#include "media_metadata/library.hpp"
#include "media_metadata/parse.hpp"
#include "media_metadata/thumbnail_norm.hpp"
#include "media_test/hostile_pictures.hpp"
#include "test_support/support.hpp"

namespace parse_rules_test {

namespace mm = media_metadata::metadata;
namespace tn = media_metadata::thumbnail_norm;
using test_support::run_shell;
using test_support::shell_quote;
using test_support::TempDir;

namespace {
// A picture of w×h written by ffmpeg in the format of the file's extension.
std::vector<std::uint8_t> picture(const TempDir& dir, const std::string& name, int w, int h) {
  auto p = dir / name;
  auto r = run_shell("ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) +
                     " -frames:v 1 " + shell_quote(p.string()) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  return test_support::read_bytes(p);
}
std::pair<int, int> webp_size(const std::optional<std::vector<std::uint8_t>>& b) {
  int w = 0, h = 0;
  if (!b || !WebPGetInfo(b->data(), b->size(), &w, &h)) return {0, 0};
  return {w, h};
}
bool is_webp(const std::vector<std::uint8_t>& b) {
  return b.size() >= 12 && std::string(b.begin(), b.begin() + 4) == "RIFF" && std::string(b.begin() + 8, b.begin() + 12) == "WEBP";
}
void touch(const std::filesystem::path& p, std::string_view content = "") { test_support::write_file(p, content); }
}  // namespace

TEST(ThumbnailNorm, FitsDecodesAndPassesWebP) {
  TempDir dir;
  EXPECT_EQ(webp_size(tn::normalize(picture(dir, "a.jpg", 4000, 3000))), std::pair(384, 288));
  EXPECT_EQ(webp_size(tn::normalize(picture(dir, "b.png", 300, 200))), std::pair(300, 200));
  EXPECT_EQ(webp_size(tn::normalize(picture(dir, "c.png", 385, 10))), std::pair(384, 10));
  EXPECT_EQ(webp_size(tn::normalize(picture(dir, "d.bmp", 10000, 10))), std::pair(384, 1));
  // Sizes where the resampler's weights of a pixel sum outside 0.9..1.1 before it scales them.
  EXPECT_EQ(webp_size(tn::normalize(picture(dir, "f.png", 521, 300))), std::pair(384, 221));
  EXPECT_EQ(webp_size(tn::normalize(picture(dir, "g.bmp", 16, 521))), std::pair(12, 384));
  EXPECT_EQ(webp_size(tn::normalize(picture(dir, "e.gif", 64, 48))), std::pair(64, 48));
  EXPECT_EQ(tn::fit_size(0, 10), std::pair(0u, 0u));

  auto big = picture(dir, "f.png", 1920, 1080);
  std::vector<std::uint8_t> rgba(1920 * 1080 * 4, 200);
  auto webp = tn::encode_rgba_to_webp(rgba, 1920, 1080);
  ASSERT_TRUE(webp);
  EXPECT_EQ(tn::normalize(*webp), webp);  // byte for byte
  tn::ThumbnailTransform turn{std::nullopt, 6};
  EXPECT_EQ(webp_size(tn::normalize_with(*webp, turn)), std::pair(216, 384));

  struct CropCase {
    tn::Crop crop;
    std::pair<int, int> size;
  };
  const CropCase crops[] = {
      {tn::AspectRatio{1.7778}, {384, 216}},      {tn::AspectRatio{1.0}, {384, 384}},
      {tn::AspectRatio{-1.0}, {384, 216}},        {tn::ThumbnailCrop{0, 0, 0, 100}, {384, 216}},
      {tn::ThumbnailCrop{1900, 0, 100, 10}, {384, 216}}, {tn::ThumbnailCrop{10, 10, 300, 100}, {300, 100}},
  };
  for (const auto& c : crops) EXPECT_EQ(webp_size(tn::normalize_with(big, {c.crop, std::nullopt})), c.size);

  std::vector<std::uint8_t> junk{'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e'};
  EXPECT_FALSE(tn::normalize(junk));
  EXPECT_FALSE(tn::encode_rgba_to_webp(std::vector<std::uint8_t>(15), 2, 2));

  // Packed RGB rows (as a program hands them over) make the file their opaque RGBA would, at any size;
  // a length that is not w*h*3 makes none.
  for (auto [w, h] : {std::pair{1u, 1u}, std::pair{17u, 9u}, std::pair{384u, 216u}}) {
    std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3), opaque;
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7 + i / 5);
    for (std::size_t i = 0; i < rgb.size(); i += 3) opaque.insert(opaque.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
    auto from_rgb = tn::encode_rgb_to_webp(rgb, w, h);
    ASSERT_TRUE(from_rgb) << w << "x" << h;
    EXPECT_EQ(from_rgb, tn::encode_rgba_to_webp(opaque, w, h)) << w << "x" << h;
    EXPECT_EQ(webp_size(from_rgb), std::pair(static_cast<int>(w), static_cast<int>(h)));
  }
  EXPECT_FALSE(tn::encode_rgb_to_webp(std::vector<std::uint8_t>(11), 2, 2));
  EXPECT_FALSE(tn::encode_rgb_to_webp(std::vector<std::uint8_t>(16), 2, 2));
}

// JPEG (libjpeg-turbo), PNG (libpng), GIF and BMP (FFmpeg's decoders) in the pixel formats writers use:
// colours come out as ffmpeg wrote them (full-range BT.601 for a JPEG), a cut-off file gives no crash,
// and the GIF screen size is bounded like a JPEG frame.
TEST(ThumbnailNorm, FfmpegDecodedColoursAndBounds) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* pix_fmt;  // ffmpeg's choice when empty
    int r, g, b;
  };
  const Case cases[] = {
      {"solid.jpg", "", 0xC0, 0x80, 0x40},        {"solid.gif", "", 0xC0, 0x80, 0x40},
      {"solid.png", "", 0xC0, 0x80, 0x40},        {"solid.bmp", "", 0xC0, 0x80, 0x40},
      {"422.jpg", "yuvj422p", 0xC0, 0x80, 0x40},  {"deep.png", "rgb48be", 0xC0, 0x80, 0x40},
      {"alpha.png", "rgba", 0xC0, 0x80, 0x40},    {"grey-alpha.png", "ya8", 0x8C, 0x8C, 0x8C},
      {"grey.png", "gray", 0x8C, 0x8C, 0x8C},     {"444.jpg", "yuvj444p", 0xC0, 0x80, 0x40},
  };
  for (const auto& k : cases) {
    const char* name = k.name;
    auto p = dir / name;
    auto r = run_shell("ffmpeg -v error -y -f lavfi -i color=c=0xC08040:s=640x480 -frames:v 1 " +
                       (*k.pix_fmt ? std::string("-pix_fmt ") + k.pix_fmt + " " : std::string()) + shell_quote(p.string()) +
                       " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    auto webp = tn::normalize(test_support::read_bytes(p));
    ASSERT_TRUE(webp) << name;
    int w = 0, h = 0;
    std::uint8_t* px = WebPDecodeRGBA(webp->data(), webp->size(), &w, &h);
    ASSERT_TRUE(px) << name;
    EXPECT_EQ(std::pair(w, h), std::pair(384, 288)) << name;
    const std::uint8_t* c = px + (static_cast<std::size_t>(h / 2) * static_cast<std::size_t>(w) + static_cast<std::size_t>(w / 2)) * 4;
    EXPECT_NEAR(c[0], k.r, 10) << name;
    EXPECT_NEAR(c[1], k.g, 10) << name;
    EXPECT_NEAR(c[2], k.b, 10) << name;
    EXPECT_EQ(c[3], 255) << name;
    WebPFree(px);
  }
  auto jpeg = test_support::read_bytes(dir / "solid.jpg");
  for (std::size_t keep : {std::size_t{3}, std::size_t{200}, jpeg.size() / 2, jpeg.size() - 2}) {
    std::vector<std::uint8_t> cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(keep));
    auto webp = tn::normalize(cut);  // a partial picture or none, never a crash
    if (webp) {
      EXPECT_EQ(webp_size(webp), std::pair(384, 288));
    }
  }
  auto gif = test_support::read_bytes(dir / "solid.gif");
  ASSERT_GE(gif.size(), 10u);
  gif[6] = gif[7] = gif[8] = gif[9] = 0xFF;  // a 65535 × 65535 screen: 4.3 gigapixels
  EXPECT_EQ(tn::probe_size(gif), std::pair(65535u, 65535u));
  EXPECT_FALSE(tn::normalize(gif));
}

TEST(ThumbnailNorm, OrientationFromExifToolAndSizeBound) {
  TempDir dir;
  picture(dir, "o.jpg", 300, 200);
  auto r = run_shell("exiftool -q -overwrite_original -Orientation=6 -n " + shell_quote((dir / "o.jpg").string()));
  ASSERT_EQ(r.status, 0);
  auto tagged = test_support::read_bytes(dir / "o.jpg");
  EXPECT_EQ(webp_size(tn::normalize_with(tagged, {std::nullopt, 6})), std::pair(200, 300));
  EXPECT_EQ(webp_size(tn::normalize_with(tagged, {std::nullopt, 9})), std::pair(300, 200));
  EXPECT_EQ(webp_size(tn::normalize_with(tagged, {std::nullopt, 3})), std::pair(300, 200));

  // A JPEG whose frame header declares 60000 × 60000 pixels is refused before any pixel is decoded.
  auto jpeg = tagged;
  std::size_t sof = 0;
  for (std::size_t i = 0; i + 9 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      sof = i;
      break;
    }
  ASSERT_NE(sof, 0u);
  jpeg[sof + 5] = 0xEA;  // height 60000
  jpeg[sof + 6] = 0x60;
  jpeg[sof + 7] = 0xEA;  // width 60000
  jpeg[sof + 8] = 0x60;
  // A Huffman table whose code counts sum above 256 is refused (the decoder would write past its tables).
  auto huge_table = tagged;
  for (std::size_t i = 0; i + 21 < huge_table.size(); ++i)
    if (huge_table[i] == 0xFF && huge_table[i + 1] == 0xC4) {
      for (std::size_t k = 0; k < 16; ++k) huge_table[i + 5 + k] = 0xFF;
      break;
    }
  EXPECT_FALSE(tn::normalize(huge_table));

  auto size = tn::probe_size(jpeg);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, 60000u);
  EXPECT_FALSE(tn::normalize(jpeg));
}

// Pictures made to break their decoders answer no thumbnail, never a crash or a write past a table: a
// Huffman table of more codes than it may hold hidden behind a fake table header, tables a frame names
// that were never defined, pictures cut short, PNG chunks that run past the data, and headers declaring
// far more pixels than their data could hold.
TEST(ThumbnailNorm, HostilePicturesAnswerNone) {
  TempDir dir;
  const auto jpeg = picture(dir, "h.jpg", 64, 48);
  const auto png = picture(dir, "h.png", 64, 48);
  ASSERT_TRUE(tn::normalize(jpeg));
  ASSERT_TRUE(tn::normalize(png));
  auto find = [](const std::vector<std::uint8_t>& b, std::uint8_t marker) {
    for (std::size_t i = 0; i + 1 < b.size(); ++i)
      if (b[i] == 0xFF && b[i + 1] == marker) return i;
    return b.size();
  };
  auto cut = [](const std::vector<std::uint8_t>& b, std::size_t keep) {
    return std::vector<std::uint8_t>(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(keep, b.size())));
  };
  auto be32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
  };
  // The frame's first component names quantisation table 3, never defined.
  auto undefined_table = jpeg;
  const std::size_t sof = find(undefined_table, 0xC0);
  ASSERT_LT(sof + 12, undefined_table.size());
  undefined_table[sof + 12] = 3;
  // A PNG whose header declares 15,000 × 15,000 pixels over its few hundred bytes of data.
  auto huge_png = png;
  be32(huge_png, 16, 15000);
  be32(huge_png, 20, 15000);
  // A JPEG whose frame declares more pixels than its small picture's data, its end marker in place: the
  // scan's data ends long before its last block (12 megapixels: more than such data could ever hold;
  // 640 × 480: a size its data could hold).
  auto declaring = [&](std::uint16_t width, std::uint16_t height) {
    auto b = jpeg;
    const std::size_t frame = find(b, 0xC0);
    EXPECT_LT(frame + 8, b.size());
    if (frame + 8 >= b.size()) return b;
    b[frame + 5] = static_cast<std::uint8_t>(height >> 8), b[frame + 6] = static_cast<std::uint8_t>(height);
    b[frame + 7] = static_cast<std::uint8_t>(width >> 8), b[frame + 8] = static_cast<std::uint8_t>(width);
    return b;
  };
  // A PNG whose first chunk after the header declares two gigabytes.
  auto long_chunk = png;
  be32(long_chunk, 33, 0x7FFFFFF0u);
  // A progressive 8 × 8 grey picture of `scans` scans: its DC scan, then the same refinement again and
  // again (each scan passes over every block: a few bytes a scan, minutes for a large picture).
  auto progressive = [](int scans) {
    std::vector<std::uint8_t> b{0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
    b.insert(b.end(), 64, 1);
    b.insert(b.end(), {0xFF, 0xC2, 0x00, 0x0B, 0x08, 0x00, 0x08, 0x00, 0x08, 0x01, 0x01, 0x11, 0x00});
    b.insert(b.end(), {0xFF, 0xC4, 0x00, 0x14, 0x00, 0x01});
    b.insert(b.end(), 15, 0);
    b.push_back(0);
    for (int i = 0; i < scans; ++i) {
      b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(i ? 0x10 : 0x00)});
      b.push_back(0x7F);
    }
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
  };
  ASSERT_TRUE(tn::normalize(progressive(20)));
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"progressive JPEG of 600 scans", progressive(600)},
      {"hidden Huffman table", mm_test::hostile::jpeg_with_hidden_huffman_table(jpeg)},
      {"hidden Huffman table after a fill byte", mm_test::hostile::jpeg_with_hidden_huffman_table(jpeg, true)},
      {"undefined quantisation table", undefined_table},
      {"JPEG cut in its header", cut(jpeg, find(jpeg, 0xDA))},
      {"JPEG cut in its scan", cut(jpeg, jpeg.size() / 2 + find(jpeg, 0xDA) / 2)},
      {"PNG cut in its data", cut(png, png.size() / 2)},
      {"PNG cut in its last chunk of data", cut(png, png.size() - 20)},
      {"PNG of 225 megapixels in a few hundred bytes", huge_png},
      {"JPEG of 12 megapixels in the data of a small one", declaring(4000, 3000)},
      {"JPEG of 640 x 480 in the data of a small one", declaring(640, 480)},
      {"PNG chunk longer than the data", long_chunk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(tn::normalize(c.bytes));
    EXPECT_FALSE(tn::normalize_with(c.bytes, {tn::AspectRatio{1.0}, 6}));
  }
  EXPECT_FALSE(tn::normalize_written_jpeg(mm_test::hostile::jpeg_with_hidden_huffman_table(jpeg)));
  EXPECT_FALSE(tn::normalize_written_jpeg(png));
  EXPECT_TRUE(tn::normalize_written_jpeg(jpeg));
}

namespace {
// Fake readers: each hands back what the test put in `g_next`.
mm::Metadata g_next;
int g_decoder_calls = 0;
mm::Metadata take() { return g_next; }
media_metadata::Result<mm::Metadata> fake_io(media_metadata::io::Reader&) { return take(); }
media_metadata::Result<mm::Metadata> fake_io_thumb(media_metadata::io::Reader&, bool) { return take(); }
// The folders of the kits the last kit reader was handed.
media_metadata::SdkPaths g_kit_folders;
media_metadata::Result<mm::Metadata> fake_path(const std::filesystem::path&, bool, const media_metadata::Kits& kits) {
  g_kit_folders = kits.paths();
  return take();
}
std::optional<std::vector<std::uint8_t>> counting_decoder(const std::filesystem::path&, const media_metadata::Kits&) {
  ++g_decoder_calls;
  return std::nullopt;
}
mm::ReaderTable fakes() {
  mm::ReaderTable t = mm::default_readers();
  t.isobmff = fake_io_thumb;
  t.mxf = fake_io;
  t.ari = fake_io;
  t.dng = fake_io_thumb;
  t.braw = fake_path;
  t.r3d = fake_path;
  t.xocn_thumbnail = counting_decoder;
  t.arriraw_thumbnail = counting_decoder;
  return t;
}
}  // namespace

TEST(ParseRules, DispatchTable) {
  const char* exts[] = {"insv", "braw", "mp4", "mov", "m4v", "crm", "osv", "mxf", "r3d", "nev", "ari", "arx", "dng"};
  for (const char* e : exts) EXPECT_TRUE(mm::has_metadata_parser(e)) << e;
  for (const char* e : {"MOV", "ts", "mkv", "", "jpg"}) EXPECT_FALSE(mm::has_metadata_parser(e)) << e;

  TempDir dir;
  touch(dir / "a.ts", "x");
  touch(dir / "noext", "x");
  touch(dir / "b.braw", "x");
  touch(dir / "c.dng", "x");
  auto ts = mm::Metadata::parse(dir / "a.ts");
  ASSERT_FALSE(ts);
  EXPECT_EQ(ts.error().display(), "ts");
  EXPECT_EQ(mm::Metadata::parse(dir / "noext").error().display(), "No file extension");
  // Blackmagic RAW has no reader of ours: without its kit the file is refused as such.
  EXPECT_EQ(mm::Metadata::parse(dir / "b.braw").error().kind(), media_metadata::error::Kind::NotFound);
  EXPECT_NE(mm::Metadata::parse(dir / "b.braw").error().display().find("BRAW SDK 不可用"), std::string::npos);
  // The DNG reader walks the file: one byte is too short for a TIFF header.
  EXPECT_EQ(mm::Metadata::parse(dir / "c.dng").error().display(), "failed to fill whole buffer");
  EXPECT_EQ(mm::Metadata::parse(dir / "missing.mov").error().kind(), media_metadata::error::Kind::IoError);
  // A FIFO or a folder with a media extension is refused without being opened (a FIFO would block).
  ASSERT_EQ(mkfifo((dir / "pipe.mov").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder.mp4");
  EXPECT_EQ(mm::Metadata::parse(dir / "pipe.mov").error().kind(), media_metadata::error::Kind::IoError);
  EXPECT_EQ(mm::Metadata::parse(dir / "folder.mp4").error().kind(), media_metadata::error::Kind::IoError);
  EXPECT_EQ(media_metadata::extract_gamma_gamut(dir / "pipe.mov").error().kind(), media_metadata::error::Kind::IoError);

  // Capital extensions dispatch like lower-case ones.
  touch(dir / "D.MOV", "x");
  g_next = {};
  g_next.general.format = "fake";
  auto upper = mm::parse_with(fakes(), dir / "D.MOV", false);
  ASSERT_TRUE(upper) << upper.error().display();
  EXPECT_EQ(upper->general.format, "fake");

  // The kit readers are handed the kits of the parse; without any, kits without folders.
  touch(dir / "E.R3D", "x");
  const media_metadata::Kits kits(media_metadata::SdkPaths{std::filesystem::path("/opt/r3d"), {}, {}, {}, {}});
  ASSERT_TRUE(mm::parse_with(fakes(), dir / "E.R3D", false, kits));
  EXPECT_EQ(g_kit_folders.r3d_sdk_dir, std::filesystem::path("/opt/r3d"));
  ASSERT_TRUE(mm::parse_with(fakes(), dir / "E.R3D", false));
  EXPECT_FALSE(g_kit_folders.r3d_sdk_dir);
}

// Owners of kits: each answers its own folders and its copies share them; folders found on demand are looked
// for once, at the first read, and never when nothing reads them; a setting hands out the kits current at
// each call, while kits taken before a change keep their folders.
TEST(ParseRules, KitOwnersKeepTheirOwnFolders) {
  namespace mmd = media_metadata;
  const mmd::Kits kits(mmd::SdkPaths{std::filesystem::path("/opt/r3d"), {}, {}, {}, {}});
  const mmd::Kits copy = kits;
  EXPECT_EQ(copy.paths().r3d_sdk_dir, std::filesystem::path("/opt/r3d"));
  EXPECT_EQ(copy.state(), kits.state());
  EXPECT_FALSE(mmd::Kits().paths().r3d_sdk_dir);
  EXPECT_EQ(mmd::Kits().state(), nullptr);

  int found = 0;
  { auto never = mmd::Kits::found_by([&] { ++found; return mmd::SdkPaths{}; }); }
  auto lazy = mmd::Kits::found_by([&] {
    ++found;
    return mmd::SdkPaths{{}, {}, {}, std::filesystem::path("/ffmpeg"), {}};
  });
  EXPECT_EQ(found, 0);
  EXPECT_EQ(lazy.paths().ffmpeg_lib_dir, std::filesystem::path("/ffmpeg"));
  EXPECT_EQ(lazy.paths().ffmpeg_lib_dir, std::filesystem::path("/ffmpeg"));
  EXPECT_EQ(found, 1);

  mmd::KitsSetting setting{kits};
  mmd::Kits before = setting.current();
  setting.set(mmd::Kits(mmd::SdkPaths{{}, {}, std::filesystem::path("/braw"), {}, {}}));
  EXPECT_EQ(before.paths().r3d_sdk_dir, std::filesystem::path("/opt/r3d"));
  EXPECT_FALSE(before.paths().braw_sdk_dir);
  EXPECT_FALSE(setting.current().paths().r3d_sdk_dir);
  EXPECT_EQ(setting.current().paths().braw_sdk_dir, std::filesystem::path("/braw"));
  EXPECT_FALSE(mmd::KitsSetting().current().paths().r3d_sdk_dir);
}

TEST(ParseRules, SequenceCountManufacturerAndProduction) {
  TempDir dir;
  auto seq = dir / "seq";
  for (int i = 0; i < 120; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "A001_%04d.dng", i);
    touch(seq / name, "x");
  }
  g_next = {};
  g_next.video.frame_rate = 24.0;
  g_next.device = mm::Device{" Nikon Corporation ", {}, {}, {}, {}, {}};
  auto m = mm::parse_with(fakes(), seq, false);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->video.frame_count, 120u);
  EXPECT_EQ(m->general.duration, 5000);
  EXPECT_EQ(m->device->manufacturer, "Nikon");

  touch(dir / "a.mxf", "x");
  struct ArriCase {
    std::optional<std::uint32_t> clip;
    std::optional<std::string> want;
  };
  for (const auto& c : {ArriCase{12, "C012"}, ArriCase{1234, "C1234"}, ArriCase{0, std::nullopt}}) {
    g_next = {};
    mm::ArriMeta a;
    a.clip_number = c.clip;
    a.reel_name = " A001 ";
    a.scene = "  ";
    g_next.maker = mm::MakerMeta(a);
    g_next.device = mm::Device{"NIKON", {}, {}, {}, {}, {}};
    auto r = mm::parse_with(fakes(), dir / "a.mxf", false);
    ASSERT_TRUE(r && r->production);
    EXPECT_EQ(r->production->clip_number, c.want);
    EXPECT_EQ(r->production->reel, "A001");
    EXPECT_EQ(r->production->scene, std::nullopt);
    EXPECT_EQ(r->device->manufacturer, "NIKON");
  }

  touch(dir / "b.braw", "x");
  g_next = {};
  g_next.general.format = "BRAW";
  g_next.image = {{"camera_number", "A"}, {"take", ""}, {"scene", " 12 "}, {"take", "9"}};
  auto braw = mm::parse_with(fakes(), dir / "b.braw", false);
  ASSERT_TRUE(braw && braw->production);
  EXPECT_EQ(braw->production->camera_index, "A");
  EXPECT_EQ(braw->production->scene, "12");
  EXPECT_EQ(braw->production->take, std::nullopt);

  g_next = {};
  auto none = mm::parse_with(fakes(), dir / "b.braw", false);
  EXPECT_FALSE(none->production);
}

TEST(ParseRules, NikonRawAndInsta360Rules) {
  mm::Metadata m;
  mm::NikonMeta n;
  n.frame_width = 6048;
  n.frame_height = 3402;
  n.original_filename = "A001C001.R3D";
  m.maker = mm::MakerMeta(n);
  m.video.codec = "N-RAW";
  m.video.frame_rate = 23.976;
  m.general.create_time = mm::Datetime::parse("2025-01-02T10:20:30+09:00");
  mm::nikon_raw_postprocess(m);
  EXPECT_EQ(m.general.format, "N-RAW");
  EXPECT_EQ(m.video.codec, "Nikon RAW");
  EXPECT_EQ(m.video.width, 6048);
  EXPECT_EQ(m.general.file, "A001C001.R3D");
  ASSERT_TRUE(m.timecode);
  EXPECT_EQ(m.timecode->timecode->time_address, "10:20:30:00");
  EXPECT_EQ(m.timecode->frame_rate, 24.0);

  media_metadata::maker_formats::insta360::Insta360Trailer t;
  t.camera_model = "X4";
  t.color_mode = "standard";
  t.local_time = 20240601080000ull;
  mm::Metadata a;
  a.general.create_time = mm::Datetime::parse("2020-01-01T00:00:00Z");
  a.apply_insta360_meta(t);
  EXPECT_EQ(a.general.create_time->to_string(), "2024-06-01T08:00:00");
  EXPECT_EQ(a.device->manufacturer, "Insta360");
  EXPECT_FALSE(a.maker);
  EXPECT_FALSE(a.video.gamma);
  t.source_path = "/DCIM/Camera01/VID.insv";
  mm::Metadata b;
  b.apply_insta360_meta(t);
  EXPECT_EQ(mm::to_json(b).find(R"("maker":{"insta360":{"colorMode":null,"sourcePath":"/DCIM/Camera01/VID.insv"}})") !=
                std::string::npos,
            true);
  t.color_mode = "I_Log";
  mm::Metadata c;
  c.apply_insta360_meta(t);
  EXPECT_EQ(c.video.gamma, "I-Log");
}

TEST(ParseRules, SidecarThumbnailsOnTheMxfRoad) {
  TempDir dir;
  auto clip = dir / "clip.mxf";
  auto r = run_shell("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 0.2 -c:v mpeg2video -f mxf " +
                     shell_quote(clip.string()) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  auto before = mm::Metadata::parse(clip);
  ASSERT_TRUE(before) << before.error().display();

  // A 3-byte THM is passed over; with the flag off no source is asked.
  touch(dir / "clip.THM", "\xFF\xD8\xFF");
  auto small = mm::Metadata::parse_with_thumbnail(clip);
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->thumbnail);
  EXPECT_EQ(mm::to_json(*small), mm::to_json(*before));

  picture(dir, "big.jpg", 1280, 720);
  std::filesystem::rename(dir / "big.jpg", dir / "clip.THM");
  g_decoder_calls = 0;
  auto off = mm::parse_with(fakes(), clip, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->thumbnail);
  EXPECT_EQ(g_decoder_calls, 0);
  auto with = mm::Metadata::parse_with_thumbnail(clip);
  ASSERT_TRUE(with && with->thumbnail);
  EXPECT_TRUE(is_webp(*with->thumbnail));
  auto [w, h] = webp_size(with->thumbnail);
  EXPECT_EQ(w, 384);
  EXPECT_EQ(h, 216);

  // XDCAM layout: CLIP/NAME.MXF with THMBNL/NAMET01.JPG beside the CLIP folder.
  auto xd = dir / "XDROOT";
  std::filesystem::create_directories(xd / "Clip");
  std::filesystem::copy_file(clip, xd / "Clip" / "C0001.MXF");
  std::filesystem::create_directories(xd / "THMBNL");
  std::filesystem::copy_file(dir / "clip.THM", xd / "THMBNL" / "C0001T01.JPG");
  EXPECT_TRUE(mm::Metadata::read_sidecar_thumbnail(xd / "Clip" / "C0001.MXF"));
  EXPECT_FALSE(mm::Metadata::read_sidecar_thumbnail(dir / "clip.mxf.other"));
}

}  // namespace parse_rules_test
