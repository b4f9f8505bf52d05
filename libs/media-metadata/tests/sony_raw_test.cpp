// Sony X-OCN thumbnails against the stand-in of Sony's RAW development library.
#include <gtest/gtest.h>
#include <webp/decode.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "media_metadata/library.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/sony_raw.hpp"
#include "media_metadata/thumbnail_norm.hpp"
#include "media_test/klv_builder.hpp"
#include "shims/sony_raw.hpp"
#include "test_support/support.hpp"

namespace sony_raw_test {

namespace fs = std::filesystem;
namespace sr = media_metadata::sony_raw;
using Bytes = std::vector<std::uint8_t>;

namespace {
// Both paths are macros filled in by the build, so the libraries have to be built before these
// tests can load them.
const fs::path kKit = SONY_STANDIN;
const fs::path kKitWithoutLastError = SONY_STANDIN_NO_LAST_ERROR;

// A frame header: "SBR", width at 8, half the height at 10, then some payload.
Bytes xocn_frame(std::uint16_t width, std::uint16_t half_height, std::size_t size = 256) {
  Bytes f(size, 0x11);
  // Copies exactly eight bytes, and the fields below reach byte 11, so a size under 12 would write
  // past the buffer.
  std::memcpy(f.data(), "SBR\x01\x00\x00\x00\x00", 8);
  // Both fields are big-endian: a width of 4096 (0x1000) is stored as 10 00, a half height of 1080
  // (0x0438) as 04 38.
  f[8] = static_cast<std::uint8_t>(width >> 8);
  f[9] = static_cast<std::uint8_t>(width);
  f[10] = static_cast<std::uint8_t>(half_height >> 8);
  f[11] = static_cast<std::uint8_t>(half_height);
  return f;
}

fs::path write_mxf(const fs::path& dir, const std::string& name, const Bytes& picture) {
  mm_test::ClipSpec spec;
  spec.picture_payload = picture;
  Bytes file = mm_test::build_clip(spec);
  fs::path p = dir / name;
  // The string is built from an iterator range, so zero bytes inside the clip do not cut it short.
  test_support::write_file(p, std::string(file.begin(), file.end()));
  return p;
}

// The stand-in's record of loads and calls, one a line.
struct KitLog {
  test_support::TempDir dir;
  // Initialised from dir, so it has to stay declared after it.
  fs::path file = dir / "kit.log";
  // The variable belongs to the whole process and is overwritten here, so two logs cannot be alive
  // at once.
  KitLog() { ::setenv("TAVRIN_KIT_LOG", file.c_str(), 1); }
  ~KitLog() { ::unsetenv("TAVRIN_KIT_LOG"); }
  // Keeps the first word of each line: "getBitstreamGroup 300" becomes "getBitstreamGroup", and a
  // line without a space stays whole. If no log was written the stream does not open and the list
  // is empty, which is how tests show that nothing was loaded.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(0, l.find(' ')));
    return out;
  }
  std::string text() const { return test_support::read_file(file); }
  void clear() const { fs::remove(file); }
};

// The library held as the kits hold it: loaded at the first frame that needs it, closed with the holder.
struct Holder {
  fs::path path;
  std::shared_ptr<const sony_raw::Library> lib;
  explicit Holder(fs::path p) : path(std::move(p)) {}
  // Passes a callback instead of a library, so the decoder decides whether loading happens at all.
  // A loaded library is kept for the next frame; a null result leaves lib empty, and the next call
  // that asks tries again.
  Bytes decode(const Bytes& frame, std::uint32_t w, std::uint32_t h) {
    return sony_raw::decode_xocn_thumbnail(
        [this] {
          if (!lib) lib = sony_raw::load_library(path.string());
          return lib;
        },
        frame, w, h);
  }
};

using Calls = std::vector<std::string>;
}  // namespace

TEST(SonyRaw, ConversionOfDevelopedSamples) {
  // 512 is the black end and 6080 the white end; values outside them are clamped. Between them the
  // expected numbers follow a power of 1/2.2: 1904 lies a quarter of the way, and 255 *
  // 0.25^(1/2.2) is 135.8, hence 136; 3296 lies halfway and gives 186.
  struct Case {
    double v;
    int out;
  } cases[] = {{0, 0}, {512, 0}, {1904, 136}, {6080, 255}, {65535, 255}, {3296, 186}};
  for (const auto& c : cases) EXPECT_EQ(sony_raw::sample_to_8bit(c.v), c.out) << c.v;
  // Green is the mean of two samples before the curve, not the mean of two converted values.
  std::uint16_t red[1] = {512}, blue[1] = {6080}, green[2] = {512, 3296};
  // A 2 by 2 block has one red, one blue and two green samples and yields one pixel. The greens
  // average to 1904, which converts to 136; averaging the converted values 0 and 186 would give
  // 93.
  auto px = sony_raw::planes_to_bgra(red, green, blue, 2, 2);
  EXPECT_EQ(px, (Bytes{255, sony_raw::sample_to_8bit(1904), 0, 255}));
}

TEST(SonyRaw, DevelopsTheFirstFrameAtHalfSize) {
  KitLog log;
  const media_metadata::Kits kits(media_metadata::SdkPaths{{}, kKit, {}, {}, {}});
  test_support::TempDir dir;
  // 300 bytes instead of the default 256, so that the size in the log can only come from this
  // frame.
  Bytes frame = xocn_frame(4096, 1080, 300);
  auto jpeg = sr::xocn_extract_thumbnail(write_mxf(dir.path(), "A001C001.MXF", frame), kits);
  ASSERT_TRUE(jpeg);
  auto size = media_metadata::thumbnail_norm::probe_size(*jpeg);
  ASSERT_TRUE(size);
  // The width is halved from 4096 to 2048. The header's 1080 already is half of the full height of
  // 2160, so it is the output height as it stands.
  EXPECT_EQ(*size, std::make_pair(2048u, 1080u));
  EXPECT_EQ(log.calls(), (Calls{"load", "create", "getBitstreamGroup", "getAttribute", "initialize", "develop",
                                "deinitialize", "destroy"}));
  // The whole element, header included, went to the library.
  EXPECT_NE(log.text().find("getBitstreamGroup 300"), std::string::npos);

  // Through the metadata parse: the picture is normalised to a 384-pixel WebP of the developed colours.
  log.clear();
  auto m = media_metadata::metadata::Metadata::parse_with_thumbnail(dir / "A001C001.MXF", kits);
  ASSERT_TRUE(m) << m.error().display();
  ASSERT_TRUE(m->thumbnail);
  int w = 0, h = 0;
  // The decoder allocates the pixels and the test owns them. The checks between here and WebPFree
  // are EXPECTs, which carry on after a failure, so the buffer is released either way.
  std::uint8_t* px = WebPDecodeRGBA(m->thumbnail->data(), m->thumbnail->size(), &w, &h);
  ASSERT_TRUE(px);
  EXPECT_EQ(w, 384);
  // 1080 * 384 / 2048 is 202.5, rounded up.
  EXPECT_EQ(h, 203);
  // The offset of the middle pixel at four bytes each: row 101, column 192. The tolerance of 4
  // below leaves room for compression loss.
  std::size_t mid = (static_cast<std::size_t>(h / 2) * w + w / 2) * 4;
  EXPECT_NEAR(px[mid], 0, 4);        // red 512
  EXPECT_NEAR(px[mid + 1], 136, 4);  // green 1800 and 2008, mean 1904
  EXPECT_NEAR(px[mid + 2], 255, 4);  // blue 6080
  WebPFree(px);
}

TEST(SonyRaw, FramesTheLibraryNeverSees) {
  KitLog log;
  const media_metadata::Kits kits(media_metadata::SdkPaths{{}, kKit, {}, {}, {}});
  test_support::TempDir dir;
  // 0x0FFF is an odd width. The short frame has 11 bytes and so lacks the low byte of its half
  // height, and the last one does not start with "SBR". The zero sizes are refused even though
  // their headers are complete.
  struct Case {
    const char* name;
    Bytes picture;
  } cases[] = {
      {"odd.mxf", xocn_frame(0x0FFF, 1080)},
      {"zero-width.mxf", xocn_frame(0, 1080)},
      {"zero-height.mxf", xocn_frame(4096, 0)},
      {"short.mxf", Bytes{'S', 'B', 'R', 0, 0, 0, 0, 0, 0x10, 0, 4}},
      {"other.mxf", Bytes(64, 0x42)},
  };
  for (const auto& c : cases) EXPECT_FALSE(sr::xocn_extract_thumbnail(write_mxf(dir.path(), c.name, c.picture), kits)) << c.name;
  EXPECT_FALSE(sr::xocn_extract_thumbnail(dir / "missing.mxf", kits));
  EXPECT_TRUE(log.calls().empty());  // never loaded

  // Plane sizes beyond 32 bits are refused before the library is asked anything.
  EXPECT_TRUE(Holder(kKit).decode(xocn_frame(65534, 65535), 65534, 131070).empty());
  // The width is even and both sizes agree with the header, so only their product, about 8.6
  // billion, is a reason to refuse. The holder's callback was not run, or a "load" line would
  // stand here.
  EXPECT_TRUE(log.calls().empty());
}

TEST(SonyRaw, NoConfiguredLibrary) {
  test_support::TempDir dir;
  // A clip that develops when a library is configured, so the empty result below is due to the
  // missing path alone.
  fs::path clip = write_mxf(dir.path(), "a.mxf", xocn_frame(4096, 1080));
  EXPECT_FALSE(sr::configured_library_path({}));
  EXPECT_FALSE(sr::xocn_extract_thumbnail(clip, {}));
}

TEST(SonyRaw, MissingLibraryFile) {
  test_support::TempDir dir;
  const media_metadata::Kits kits(media_metadata::SdkPaths{{}, dir / "libSonyRawDev.so", {}, {}, {}});
  // A configured path counts only when a file is there; this one names a file that was never
  // written.
  EXPECT_FALSE(sr::configured_library_path(kits));
  EXPECT_FALSE(sr::xocn_extract_thumbnail(write_mxf(dir.path(), "a.mxf", xocn_frame(4096, 1080)), kits));
}

TEST(SonyRaw, FailingStepsReleaseTheDeveloper) {
  KitLog log;
  Bytes frame = xocn_frame(64, 32);
  // The calls expected when the named step fails. A failed create leaves no developer, so nothing
  // is asked or destroyed. From getBitstreamGroup on, the error text is fetched before the
  // release. deinitialize is called once getAttribute was reached, even if initialize was not.
  struct Case {
    const char* step;
    Calls calls;
  } cases[] = {
      {"create", {"create"}},
      {"getBitstreamGroup", {"create", "getBitstreamGroup", "getLastError", "destroy"}},
      {"getAttribute", {"create", "getBitstreamGroup", "getAttribute", "getLastError", "deinitialize", "destroy"}},
      {"initialize",
       {"create", "getBitstreamGroup", "getAttribute", "initialize", "getLastError", "deinitialize", "destroy"}},
      {"develop",
       {"create", "getBitstreamGroup", "getAttribute", "initialize", "develop", "getLastError", "deinitialize",
        "destroy"}},
  };
  // One holder serves all cases, so "load" is logged by the first decode only, and the lists above
  // can begin with "create".
  Holder kit(kKit);
  ::setenv("XOCN_DEBUG", "1", 1);
  EXPECT_FALSE(kit.decode(frame, 64, 64).empty());  // loads the kit
  for (const auto& c : cases) {
    log.clear();
    ::setenv("TAVRIN_SONY_FAIL", c.step, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(kit.decode(frame, 64, 64).empty()) << c.step;
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.calls(), c.calls) << c.step;
    // After a failed create getLastError is not called, so there is no library text to look for.
    if (std::string(c.step) != "create") {
      EXPECT_NE(err.find(std::string("[xocn] FAIL @ ") + c.step + " : getLastError=\"stand-in: " + c.step + " failed\""),
                std::string::npos)
          << err;
    }
  }
  ::unsetenv("TAVRIN_SONY_FAIL");
  ::testing::internal::CaptureStderr();
  // The same loaded library develops again once the failure is switched off: a failed frame leaves
  // nothing behind that spoils the next one. The debug line gives the full frame size, not the
  // halved one.
  EXPECT_FALSE(kit.decode(frame, 64, 64).empty());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[xocn] group=3  64x64\n"), std::string::npos);

  // A library without getLastError: failures still answer empty, the printed text is empty.
  ::setenv("TAVRIN_SONY_FAIL", "develop", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(Holder(kKitWithoutLastError).decode(frame, 64, 64).empty());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[xocn] FAIL @ develop : getLastError=\"\""), std::string::npos);
  ::unsetenv("TAVRIN_SONY_FAIL");
  ::unsetenv("XOCN_DEBUG");
}

TEST(SonyRaw, ALibraryThatFailedToLoadIsTriedAgain) {
  KitLog log;
  test_support::TempDir dir;
  fs::path lib = dir / "libSonyRawDev.so";
  // The file exists, so the path passes as configured and it is the loading itself that fails.
  test_support::write_file(lib, "not a library");
  const media_metadata::Kits kits(media_metadata::SdkPaths{{}, lib, {}, {}, {}});
  const fs::path clip = write_mxf(dir.path(), "a.mxf", xocn_frame(64, 32));
  EXPECT_FALSE(sr::xocn_extract_thumbnail(clip, kits));
  EXPECT_FALSE(sr::xocn_extract_thumbnail(clip, kits));
  // The path stays the same and only its content changes, so the same Kits object has to try the
  // file again to succeed.
  fs::copy_file(kKit, lib, fs::copy_options::overwrite_existing);
  EXPECT_TRUE(sr::xocn_extract_thumbnail(clip, kits));
  EXPECT_TRUE(sr::xocn_extract_thumbnail(clip, kits));
  auto calls = log.calls();
  // The two failed tries log nothing, and the two successful ones share one loaded library.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "load"), 1);
}

}  // namespace sony_raw_test
