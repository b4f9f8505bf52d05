#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include <common/clock.hpp>
#include <common/log.hpp>
#include <media_metadata/thumbnail_norm.hpp>

#include "fixtures.hpp"
#include "media_index/thumbnail_chain.hpp"
#include "media_index/thumbnail_ffmpeg.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/support.hpp"

namespace {

using namespace media_index;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct SlotGuard {
  ~SlotGuard() { thumbnail_ffmpeg::inject_ffmpeg_path(std::nullopt); }
};

std::pair<std::uint32_t, std::uint32_t> webp_size(const std::vector<std::uint8_t>& bytes) {
  EXPECT_GE(bytes.size(), 12u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "WEBP");
  return media_metadata::thumbnail_norm::probe_size(bytes).value_or(std::pair<std::uint32_t, std::uint32_t>{0, 0});
}

TEST(ThumbnailChain, DebianFfmpegOnClips) {
  if (test_support::run_shell("command -v ffmpeg").status != 0) GTEST_SKIP() << "ffmpeg is not installed";
  SlotGuard guard;
  thumbnail_ffmpeg::inject_ffmpeg_path("/usr/bin/ffmpeg");
  test_support::TempDir dir;
  for (const char* name : {"h264.mp4", "prores.mov", "mpeg4.avi", "clip.mkv"}) {
    SCOPED_TRACE(name);
    auto pic = thumbnail_chain::thumbnail_only(mi_test::clip(name));
    ASSERT_TRUE(pic);
    auto [w, h] = webp_size(*pic);
    EXPECT_GT(w, 0u);
    EXPECT_LE(std::max(w, h), 384u);
    if (std::string(name) == "mpeg4.avi") {
      test_support::write_file(dir / "avi.webp", std::string(pic->begin(), pic->end()));
      if (test_support::run_shell("command -v webpinfo").status == 0) {
        EXPECT_EQ(test_support::run_shell("webpinfo -quiet " + test_support::shell_quote(dir / "avi.webp")).status, 0);
      }
      EXPECT_EQ(std::pair(w, h), (std::pair<std::uint32_t, std::uint32_t>{384, 216}));
    }
  }
  // A parsed file: the record never carries the picture; the picture is the pair's second half.
  auto parsed = thumbnail_chain::parse_with_thumbnail_chain(mi_test::clip("h264.mp4"));
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_FALSE(parsed->first.thumbnail);
  EXPECT_TRUE(parsed->second);
  EXPECT_EQ(parsed->first.video.width, 640);
  // MXF with H.264 essence: the file itself already works for Debian's ffmpeg.
  EXPECT_TRUE(thumbnail_chain::ffmpeg_fallback(mi_test::clip("h264.mxf")));
}

TEST(ThumbnailChain, EmptySlotStartsNothing) {
  test_support::TempDir dir;
  const auto avi = mi_test::clip("mpeg4.avi"), mxf = mi_test::clip("h264.mxf");
  const auto marker = dir / "started";
  // A program named ffmpeg on PATH must not be run for want of a configured one.
  mi_test::script(dir / "bin" / "ffmpeg", "touch " + test_support::shell_quote(marker.string()) + "\nexit 1\n");
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);
  thumbnail_ffmpeg::inject_ffmpeg_path(std::nullopt);
  EXPECT_FALSE(thumbnail_ffmpeg::ffmpeg_available());
  EXPECT_FALSE(thumbnail_chain::thumbnail_only(avi));
  EXPECT_FALSE(thumbnail_ffmpeg::extract_essence_with_system_ffmpeg(mxf));
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ThumbnailChain, UnreadableFileFailsParseWithoutFfmpegButThumbnailOnlyFallsBack) {
  test_support::TempDir dir;
  SlotGuard guard;
  const auto marker = dir / "runs";
  const auto jpeg = mi_test::clip("frame.jpg");
  auto fake = mi_test::script(dir / "ffmpeg", "echo run >> " + test_support::shell_quote(marker.string()) + "\ncat " +
                                                  test_support::shell_quote(jpeg.string()) + "\n");
  thumbnail_ffmpeg::inject_ffmpeg_path(fake.string());
  auto avi = mi_test::clip("mpeg4.avi");
  auto parsed = thumbnail_chain::parse_with_thumbnail_chain(avi);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind(), error::Error::Kind::MetadataParse);
  EXPECT_FALSE(fs::exists(marker));

  test_support::LogCapture log(common::log::Level::Debug);
  auto pic = thumbnail_chain::thumbnail_only(avi);
  ASSERT_TRUE(pic);
  EXPECT_EQ(webp_size(*pic), (std::pair<std::uint32_t, std::uint32_t>{384, 216}));
  EXPECT_TRUE(log.has("media_index::thumbnail_chain [ThumbnailChain] "));
  EXPECT_TRUE(log.has("解析失败（可能是无解析器/文件损坏/SDK 缺失，Metadata parse error: "));
  EXPECT_EQ(test_support::read_file(marker), "run\n");
}

TEST(ThumbnailFfmpeg, FakeProgramsAndTheirFailures) {
  test_support::TempDir dir;
  SlotGuard guard;
  const auto jpeg = test_support::shell_quote(mi_test::clip("frame.jpg").string());
  const auto args_log = dir / "args";
  const auto avi = mi_test::clip("mpeg4.avi");

  // The plain filter fails, the BT.709 one works.
  auto bt709 = mi_test::script(dir / "bt709", "echo \"$@\" >> " + test_support::shell_quote(args_log.string()) +
                                                  "\ncase \"$*\" in *setparams*) cat " + jpeg +
                                                  ";; *) echo 'unsupported pixel format' >&2; exit 1;; esac\n");
  thumbnail_ffmpeg::inject_ffmpeg_path(bt709.string());
  auto pic = thumbnail_chain::ffmpeg_fallback(avi);
  ASSERT_TRUE(pic);
  auto runs = test_support::read_file(args_log);
  // No banner, no keyboard: a failure's kept standard error holds the cause. Local files only, read
  // by the demuxers of movie containers.
  EXPECT_NE(runs.find("-hide_banner -nostdin -v error -protocol_whitelist file -format_whitelist mov,mp4,"), std::string::npos)
      << runs;
  EXPECT_NE(runs.find(",avi,"), std::string::npos) << runs;
  EXPECT_EQ(runs.find("concat"), std::string::npos) << runs;
  EXPECT_NE(runs.find(" -i file:" + fs::absolute(avi).string() + " -frames:v 1 -vf scale=w='min(384,iw)'"),
            std::string::npos)
      << runs;
  EXPECT_NE(runs.find("-vf setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709,scale="), std::string::npos);
  EXPECT_NE(runs.find(",format=yuv420p -q:v 3 -f mjpeg pipe:1"), std::string::npos);

  // A relative path reaches the program made absolute: "concat:a|b" is a file name, not a protocol.
  fs::copy_file(avi, dir / "concat:a|b.avi");
  fs::remove(args_log);
  auto cwd = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_TRUE(thumbnail_chain::ffmpeg_fallback("concat:a|b.avi"));
  fs::current_path(cwd);
  EXPECT_NE(test_support::read_file(args_log).find("-i file:" + (dir / "concat:a|b.avi").string()), std::string::npos);

  // Exit 0 with nothing written, twice: none, and the debug line names the reason.
  thumbnail_ffmpeg::inject_ffmpeg_path(mi_test::script(dir / "silent", "exit 0\n").string());
  {
    test_support::LogCapture log(common::log::Level::Debug);
    EXPECT_FALSE(thumbnail_ffmpeg::extract_frame_with_system_ffmpeg(avi));
    EXPECT_TRUE(log.has("[MediaIndex] ffmpeg 缩略图兜底失败 " + avi.string() + ": ffmpeg 抽帧输出为空"));
  }

  // 2,000 characters on standard error: the failure text keeps the first 500 characters.
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "é";
  auto noisy = mi_test::script(dir / "noisy", "printf '" + many + "' >&2\nexit 1\n");
  auto r = thumbnail_ffmpeg::run_ffmpeg(noisy.string(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ffmpeg 抽帧失败: " + many.substr(0, 1000));

  auto missing = thumbnail_ffmpeg::run_ffmpeg((dir / "nope").string(), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("ffmpeg 启动失败: ")) << missing.error();

  // A program that outlives the limit on the injected clock is killed, with its children.
  auto clock = std::make_shared<common::ManualClock>();
  thumbnail_ffmpeg::testing::set_clock(clock);
  auto sleeper = mi_test::script(dir / "sleeper", "sleep 600 &\necho $! > " +
                                                      test_support::shell_quote((dir / "child").string()) + "\nwait\n");
  auto run = std::async(std::launch::async, [&] { return thumbnail_ffmpeg::run_ffmpeg(sleeper.string(), {}); });
  test_support::wait_until([&] { return fs::exists(dir / "child"); }, 1ms);
  EXPECT_EQ(run.wait_for(100ms), std::future_status::timeout);
  clock->advance(31s);
  auto timed_out = run.get();
  thumbnail_ffmpeg::testing::set_clock(nullptr);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "ffmpeg 抽帧超时（>30s），已终止子进程");
  auto child = test_support::read_file(dir / "child");
  while (!child.empty() && child.back() == '\n') child.pop_back();
  // Killed with its process group: gone once its zombie is reaped.
  const bool gone = test_support::wait_until([&] {
    auto stat = test_support::read_file("/proc/" + child + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  });
  EXPECT_TRUE(gone) << "the sleeping child survived";
}

TEST(ThumbnailFfmpeg, MxfEssenceGoesInRawOnlyForH264AndHevc) {
  test_support::TempDir dir;
  SlotGuard guard;
  const auto log = dir / "runs";
  const auto jpeg = test_support::shell_quote(mi_test::clip("frame.jpg").string());
  // Fails on files, answers on standard input (and records how many bytes it was given).
  auto fake = mi_test::script(dir / "ffmpeg", "echo \"$@\" >> " + test_support::shell_quote(log.string()) +
                                                  "\ncase \"$*\" in *pipe:0*) echo \"stdin $(wc -c)\" >> " +
                                                  test_support::shell_quote(log.string()) + "; cat " + jpeg +
                                                  ";; *) exit 1;; esac\n");
  thumbnail_ffmpeg::inject_ffmpeg_path(fake.string());

  auto pic = thumbnail_chain::ffmpeg_fallback(mi_test::clip("h264.mxf"));
  ASSERT_TRUE(pic);
  auto runs = test_support::read_file(log);
  EXPECT_NE(runs.find("-v error -protocol_whitelist pipe -format_whitelist h264,hevc -f h264 -i pipe:0 -frames:v 1 -vf scale="),
            std::string::npos)
      << runs;
  EXPECT_EQ(runs.find("stdin 0"), std::string::npos) << runs;

  fs::remove(log);
  EXPECT_FALSE(thumbnail_chain::ffmpeg_fallback(mi_test::clip("dnxhd.mxf")));
  runs = test_support::read_file(log);
  EXPECT_EQ(runs.find("pipe:0"), std::string::npos) << runs;  // two runs on the file, none on the essence
}

}  // namespace
