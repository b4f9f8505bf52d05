// Resolve's FFmpeg libraries, stood in for by a folder of symbolic links to Debian's.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <webp/decode.h>

extern "C" {
#include <libavcodec/version.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/version.h>
#include <libswscale/version.h>
#include <libavformat/version.h>
#include <libswresample/version.h>
}

#include <cstddef>

#include "media_metadata/av_borrow/av_borrow.hpp"
#include "media_metadata/av_borrow/loader.hpp"
#include "media_metadata/library.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/parse.hpp"
#include "test_support/support.hpp"
#include "thumb_fixtures.hpp"
#include "test_support/log_capture.hpp"

namespace av_borrow_test {

namespace ab = media_metadata::av_borrow;
namespace mm = media_metadata::metadata;
using mm_test::thumb_clip;
namespace fs = std::filesystem;

namespace {
// Two levels are needed because # stops its argument from being expanded. STR passes the expanded
// value on to STR_, so STR(LIBAVUTIL_VERSION_MAJOR) gives the number in quotes; calling STR_
// directly would give the macro's name as text.
#define STR_(x) #x
#define STR(x) STR_(x)

// Where the dynamic loader finds one of Debian's libraries.
fs::path system_library(const std::string& soname, const char* symbol) {
  // Opening by bare soname leaves the search to the dynamic loader, so no distribution or
  // architecture path is written here. A library that cannot be opened gives an empty path.
  void* h = ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!h) return {};
  Dl_info info{};
  void* s = ::dlsym(h, symbol);
  // dladdr names the file that holds the address, which turns the handle into a path. The symbol
  // must therefore belong to the library itself: one found in a dependency would give the
  // dependency's path. A failed lookup also ends in an empty path.
  fs::path p = s && ::dladdr(s, &info) && info.dli_fname ? fs::path(info.dli_fname) : fs::path();
  return p;
}

// A folder laid out as Resolve's libs: avutil, swscale, avcodec and companions under their Linux names.
struct LinkFolder {
  test_support::TempDir dir;
  // Passing false leaves out the avcodec link alone, which gives a folder that exists but is
  // incomplete.
  explicit LinkFolder(bool with_avcodec = true) {
    // The version numbers come from the headers the test is built with, so with an avcodec major
    // of 59 the link is named libavcodec.so.59. The symbol beside each name is used just to locate
    // the file.
    struct Lib {
      std::string name;
      const char* symbol;
    } libs[] = {
        {"libavutil.so." STR(LIBAVUTIL_VERSION_MAJOR), "av_frame_alloc"},
        {"libswscale.so." STR(LIBSWSCALE_VERSION_MAJOR), "sws_scale"},
        {"libavcodec.so." STR(LIBAVCODEC_VERSION_MAJOR), "avcodec_version"},
        {"libavformat.so." STR(LIBAVFORMAT_VERSION_MAJOR), "avformat_version"},
        {"libswresample.so." STR(LIBSWRESAMPLE_VERSION_MAJOR), "swresample_version"},
        {"libz.so.1", "zlibVersion"},
    };
    for (const auto& l : libs) {
      if (!with_avcodec && l.name.starts_with("libavcodec")) continue;
      fs::path target = system_library(l.name, l.symbol);
      // A fatal ASSERT cannot be used in a constructor, as it returns a value. The failure is
      // recorded with the library's name before the link is attempted.
      EXPECT_FALSE(target.empty()) << l.name;
      fs::create_symlink(target, dir.path() / l.name);
    }
  }
  const fs::path& path() const { return dir.path(); }
};

// Reads the size from the WebP header without decoding the pixels. Bytes that are not WebP leave 0
// by 0, which fails the size comparisons in the tests.
std::pair<int, int> webp_size(const std::vector<std::uint8_t>& b) {
  int w = 0, h = 0;
  WebPGetInfo(b.data(), b.size(), &w, &h);
  return {w, h};
}

// The chain with the system's decoders off: only Resolve's FFmpeg can give the picture.
mm::ReaderTable without_native() {
  // Starts from the default table and replaces one entry, so containers and metadata are still
  // read as usual. The replacement answers nullopt, meaning no picture, and the chain goes on to
  // its next source.
  mm::ReaderTable t = mm::default_readers();
  t.native_thumbnail = [](const fs::path&, const std::optional<std::string>&, const std::optional<std::string>&,
                          const media_metadata::Kits&)
      -> std::optional<std::vector<std::uint8_t>> { return std::nullopt; };
  return t;
}
}  // namespace

// The loader reaches into AVFrame through its own constants. This compares them with the layout in
// the headers, so a build against headers that move one of these fields fails here and not as
// wrong pixels or a bad pointer later.
TEST(AvBorrow, FrameOffsetsAreFfmpegs) {
  EXPECT_EQ(offsetof(AVFrame, data), ab::loader::kFrameData);
  EXPECT_EQ(offsetof(AVFrame, linesize), ab::loader::kFrameLinesize);
  EXPECT_EQ(offsetof(AVFrame, width), ab::loader::kFrameWidth);
  EXPECT_EQ(offsetof(AVFrame, height), ab::loader::kFrameHeight);
  EXPECT_EQ(offsetof(AVFrame, format), ab::loader::kFrameFormat);
}

TEST(AvBorrow, LibraryNames) {
  test_support::TempDir dir;
  // The files hold one byte, so the checks below can pass or fail on names alone.
  auto touch = [&](const char* n) { test_support::write_file(dir / n, "x"); };
  EXPECT_FALSE(ab::loader::dir_has_libraries(dir.path()));
  touch("libavcodec.so");
  touch("libavutil.so.57.2");
  // Three near misses: no version at all, a version with a second part, and a version that does
  // not start with a digit. None of them may count as a library.
  touch("libswscale.so.x6");
  EXPECT_FALSE(ab::loader::dir_has_libraries(dir.path()));
  EXPECT_FALSE(ab::loader::find_library(dir.path(), "avutil"));
  // With these three names the set is complete. The near misses stay in the folder, so they must
  // be passed over and not merely be absent.
  touch("libavutil.so.57");
  touch("libswscale.so.6");
  touch("libavcodec.so.59");
  EXPECT_TRUE(ab::loader::dir_has_libraries(dir.path()));
  // The bare libavcodec.so is still there; the versioned name has to win.
  EXPECT_EQ(ab::loader::find_library(dir.path(), "avcodec"), dir / "libavcodec.so.59");
  // A folder that does not exist is answered with false, not with an exception.
  EXPECT_FALSE(ab::loader::dir_has_libraries(dir / "missing"));
  LinkFolder links;
  EXPECT_TRUE(ab::loader::dir_has_libraries(links.path()));
}

TEST(AvBorrow, ChainDecodesThroughTheLinkedFolder) {
  LinkFolder links;
  // The paths are given by position, and the fourth is the folder of FFmpeg libraries. Reordering
  // the fields of SdkPaths would send it elsewhere without a compile error.
  const media_metadata::Kits kits(media_metadata::SdkPaths{{}, {}, {}, links.path(), {}});
  // Capture has to begin before the first parse, because the message about loading the libraries
  // is counted below.
  test_support::LogCapture log(common::log::Level::Debug);
  for (const char* clip : {"prores.mxf", "h264.mp4", "hevc.mp4", "prores.mov"}) {
    auto m = mm::parse_with(without_native(), thumb_clip(clip), true, kits);
    ASSERT_TRUE(m) << m.error().display();
    ASSERT_TRUE(m->thumbnail) << clip;
    EXPECT_EQ(webp_size(*m->thumbnail), std::make_pair(384, 216)) << clip;
  }
  // Four clips were read with the same kits, yet one loading message is expected: the libraries
  // are loaded once and then reused.
  EXPECT_EQ(log.matching({"DEBUG", "media_metadata::av_borrow::loader", "[av_borrow] 已加载 " + links.path().string() +
                                                                          "，avcodec " STR(LIBAVCODEC_VERSION_MAJOR)})
                .size(),
            1u);
  // The rotated clip comes out upright (orientation 6).
  auto rotated = mm::parse_with(without_native(), thumb_clip("rotated.mp4"), true, kits);
  ASSERT_TRUE(rotated && rotated->thumbnail);
  EXPECT_EQ(webp_size(*rotated->thumbnail), std::make_pair(216, 384));
  // DNx frames have a decoder; garbage does not decode.
  std::vector<std::uint8_t> junk(500, 0x33);
  // Junk bytes, an empty buffer and junk with 7 as the third argument must each come back as an
  // empty result, with the libraries already loaded.
  EXPECT_FALSE(ab::decode_frame(kits, junk, 0, 0, false, 1));
  EXPECT_FALSE(ab::decode_frame(kits, {}, 2, 0, false, 1));
  EXPECT_FALSE(ab::decode_frame(kits, junk, 7, 0, false, 1));

  // FFmpeg's own messages: info at debug level, verbose not at all.
  void* avutil = ::dlopen((links.path() / ("libavutil.so." STR(LIBAVUTIL_VERSION_MAJOR))).c_str(), RTLD_LAZY);
  // Opening the same file again gives the copy already in the process, so this av_log shares its
  // log settings with the loaded decoder. A second copy would have settings of its own and prove
  // nothing.
  auto av_log = reinterpret_cast<void (*)(void*, int, const char*, ...)>(::dlsym(avutil, "av_log"));
  ASSERT_TRUE(av_log);
  // Drops what the decodes above logged, so the counts below cover just the four messages that
  // follow.
  log.clear();
  av_log(nullptr, AV_LOG_INFO, "info line %d  \n", 7);
  av_log(nullptr, AV_LOG_VERBOSE, "verbose line\n");
  av_log(nullptr, AV_LOG_WARNING, "warning line\n");
  av_log(nullptr, AV_LOG_ERROR, "error line\n");
  EXPECT_EQ(log.matching({"DEBUG", "[av_borrow][ffmpeg] info line 7"}).size(), 1u);
  EXPECT_TRUE(log.matching({"verbose line"}).empty());
  EXPECT_EQ(log.matching({"WARN", "[av_borrow][ffmpeg] warning line"}).size(), 1u);
  EXPECT_EQ(log.matching({"ERROR", "[av_borrow][ffmpeg] error line"}).size(), 1u);
}

TEST(AvBorrow, FolderWithoutAvcodecDisablesThePath) {
  LinkFolder links(false);
  const media_metadata::Kits kits(media_metadata::SdkPaths{{}, {}, {}, links.path(), {}});
  test_support::LogCapture log(common::log::Level::Debug);
  // The second parse shows that the failure is remembered: after two reads the warning must still
  // appear once.
  for (int i = 0; i < 2; ++i) {
    auto m = mm::parse_with(without_native(), thumb_clip("h264.mp4"), true, kits);
    ASSERT_TRUE(m);
    // A folder that cannot be used costs the thumbnail and nothing else; the parse itself
    // succeeds.
    EXPECT_FALSE(m->thumbnail);
  }
  EXPECT_EQ(log.matching({"WARN", "[av_borrow] 目录 " + links.path().string() + " 里缺 avcodec，本臂不可用"}).size(), 1u);
  EXPECT_FALSE(ab::init_ffmpeg_state(kits));
}

TEST(AvBorrow, NoFolderNoPath) {
  test_support::LogCapture log(common::log::Level::Debug);
  auto m = mm::parse_with(without_native(), thumb_clip("h264.mp4"), true);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->thumbnail);
  // Without a folder nothing is tried, so even at debug level the log stays silent. That differs
  // from an incomplete folder, which is warned about.
  EXPECT_TRUE(log.matching({"av_borrow"}).empty());
}

}  // namespace av_borrow_test
