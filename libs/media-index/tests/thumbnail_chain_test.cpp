#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include <common/clock.hpp>
#include <common/log.hpp>
#include <media_metadata/thumbnail_norm.hpp>
#include <webp/decode.h>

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

// A PAM image as the program writes it: RGB, 8 bits, `fill` in every sample unless `rgb` gives them.
std::string pam_image(std::uint32_t w, std::uint32_t h, std::string rgb = {}, std::uint8_t fill = 90) {
  if (rgb.empty()) rgb.assign(static_cast<std::size_t>(w) * h * 3, static_cast<char>(fill));
  return "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
         "\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n" + rgb;
}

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
    auto pic = thumbnail_chain::thumbnail_only(mi_test::clip(name)).picture;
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
  const auto pam = mi_test::clip("first_answer.pam");
  auto fake = mi_test::script(dir / "ffmpeg", "echo run >> " + test_support::shell_quote(marker.string()) + "\ncat " +
                                                  test_support::shell_quote(pam.string()) + "\n");
  thumbnail_ffmpeg::inject_ffmpeg_path(fake.string());
  auto avi = mi_test::clip("mpeg4.avi");
  auto parsed = thumbnail_chain::parse_with_thumbnail_chain(avi);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind(), error::Error::Kind::MetadataParse);
  EXPECT_FALSE(fs::exists(marker));

  test_support::LogCapture log(common::log::Level::Debug);
  auto pic = thumbnail_chain::thumbnail_only(avi).picture;
  ASSERT_TRUE(pic);
  EXPECT_EQ(webp_size(*pic), (std::pair<std::uint32_t, std::uint32_t>{384, 216}));
  EXPECT_TRUE(log.has("media_index::thumbnail_chain [ThumbnailChain] "));
  EXPECT_TRUE(log.has("解析失败（可能是无解析器/文件损坏/SDK 缺失，Metadata parse error: "));
  EXPECT_EQ(test_support::read_file(marker), "run\n");
}

// What stood in the way of a picture is the chain's answer, and the program is not run again for it: a
// FIFO at the path fails at once, a JPEG cut short is refused by its decoder without the program, and a
// run out of time is a failure said so, tried once.
TEST(ThumbnailChain, WhatStoodInThePicturesWayIsTheAnswer) {
  if (test_support::run_shell("command -v ffmpeg").status != 0) GTEST_SKIP() << "ffmpeg is not installed";
  test_support::TempDir dir;
  SlotGuard guard;
  const auto runs = dir / "runs";
  auto slow = mi_test::script(dir / "ffmpeg", "echo run >> " + test_support::shell_quote(runs.string()) + "\nsleep 5\n");
  thumbnail_ffmpeg::inject_ffmpeg_path(slow.string());
  const fs::path fifo = dir / "fifo.avi", cut = dir / "cut.jpg", whole = dir / "whole.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(test_support::run_shell("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240 -frames:v 1 " +
                                    test_support::shell_quote(whole.string()))
                .status,
            0);
  const std::string bytes = test_support::read_file(whole);
  test_support::write_file(cut, bytes.substr(0, bytes.size() / 2));

  auto at_fifo = thumbnail_chain::ffmpeg_fallback(fifo);
  EXPECT_EQ(at_fifo.lack, error::PictureLack::Failed);
  EXPECT_NE(at_fifo.why.find("不是普通文件"), std::string::npos) << at_fifo.why;
  auto refused = thumbnail_chain::thumbnail_only(cut);
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.lack, error::PictureLack::Refused);
  EXPECT_NE(refused.why.find("Premature end of JPEG file"), std::string::npos) << refused.why;
  EXPECT_FALSE(fs::exists(runs));

  thumbnail_ffmpeg::testing::set_time_limit(200ms);
  auto late = thumbnail_chain::ffmpeg_fallback(mi_test::clip("mpeg4.avi"));
  thumbnail_ffmpeg::testing::set_time_limit(std::nullopt);
  EXPECT_FALSE(late);
  EXPECT_EQ(late.lack, error::PictureLack::Failed);
  EXPECT_EQ(late.why, "ffmpeg 抽帧超时（>0.2s），已终止子进程");
  EXPECT_EQ(test_support::read_file(runs), "run\n");
}

TEST(ThumbnailFfmpeg, FakeProgramsAndTheirFailures) {
  test_support::TempDir dir;
  SlotGuard guard;
  const auto args_log = dir / "args";
  const auto avi = mi_test::clip("mpeg4.avi");
  test_support::write_file(dir / "plain.pam", pam_image(384, 216));

  // The first filter fails, the plain one works.
  auto plain = mi_test::script(dir / "plain", "echo \"$@\" >> " + test_support::shell_quote(args_log.string()) +
                                                  "\ncase \"$*\" in *split=2*) echo 'unsupported pixel format' >&2; exit 1;; "
                                                  "*) cat " + test_support::shell_quote(dir / "plain.pam") + ";; esac\n");
  thumbnail_ffmpeg::inject_ffmpeg_path(plain.string());
  auto pic = thumbnail_chain::ffmpeg_fallback(avi).picture;
  ASSERT_TRUE(pic);
  EXPECT_EQ(webp_size(*pic), (std::pair<std::uint32_t, std::uint32_t>{384, 216}));
  auto runs = test_support::read_file(args_log);
  // No banner, no keyboard: a failure's kept standard error holds the cause. Local files only, read
  // by the demuxers of movie containers.
  EXPECT_NE(runs.find("-hide_banner -nostdin -v error -filter_threads 1 -protocol_whitelist file -format_whitelist "
                      "mov,mp4,"),
            std::string::npos)
      << runs;
  EXPECT_NE(runs.find(",avi,"), std::string::npos) << runs;
  EXPECT_EQ(runs.find("concat"), std::string::npos) << runs;
  // The program is given the descriptor of the file opened and checked here, never its name.
  EXPECT_NE(runs.find(" -i file:/proc/self/fd/0 -frames:v 1 -vf split=2[picture][probe];"), std::string::npos) << runs;
  EXPECT_EQ(runs.find(fs::absolute(avi).string()), std::string::npos) << runs;
  // Pixels, not a JPEG: the second run converts with the stream's own matrix and range.
  EXPECT_NE(runs.find(" -frames:v 1 -vf scale=w='max(1,round(iw*sar*"), std::string::npos) << runs;
  EXPECT_NE(runs.find(":in_color_matrix=auto:in_range=auto,format=rgb24 -c:v pam -f image2pipe pipe:1"), std::string::npos)
      << runs;
  EXPECT_EQ(runs.find("mjpeg"), std::string::npos) << runs;
  // A failure other than the matrix filter's refusal skips the attempt made for that refusal.
  EXPECT_EQ(runs.find("split=3"), std::string::npos) << runs;

  // A relative path is opened here: "concat:a|b" is a file name, and never reaches the program.
  fs::copy_file(avi, dir / "concat:a|b.avi");
  fs::remove(args_log);
  auto cwd = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_TRUE(thumbnail_chain::ffmpeg_fallback("concat:a|b.avi"));
  fs::current_path(cwd);
  EXPECT_EQ(test_support::read_file(args_log).find("concat:a"), std::string::npos);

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

// The picture is encoded as soon as the program has written it, but it is the answer only where the
// program then ends well having written nothing more.
TEST(ThumbnailFfmpeg, AWholePictureCountsOnlyWhereTheRunEndsWell) {
  test_support::TempDir dir;
  SlotGuard guard;
  const auto avi = mi_test::clip("mpeg4.avi");
  struct Case {
    const char* name;
    const char* after;  // what the program does once the real one has written the picture
    bool picture;
  };
  const Case cases[] = {
      {"ends well", "exit 0", true},
      {"fails after", "echo 'late failure' >&2; exit 1", false},
      {"writes more", "printf x; exit 0", false},
      {"killed after", "kill -9 $$", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto program = mi_test::script(dir / (std::string("program ") + c.name),
                                   std::string("/usr/bin/ffmpeg \"$@\" || exit $?\n") + c.after + "\n");
    thumbnail_ffmpeg::inject_ffmpeg_path(program.string());
    auto got = thumbnail_ffmpeg::extract_frame_with_system_ffmpeg(avi);
    EXPECT_EQ(got.has_value(), c.picture) << (got ? "" : got.error().last);
  }
}

// A stream that names its matrix as unspecified is refused by the first filter's matrix check; the second
// attempt, without the decoder's stand-in matrix, reads it as a stream that names none.
TEST(ThumbnailFfmpeg, MatrixRefusalTakesTheSecondAttempt) {
  test_support::TempDir dir;
  SlotGuard guard;
  const auto log = dir / "runs";
  test_support::write_file(dir / "three.pam", pam_image(384, 3 * 216 + 2));
  auto fake = mi_test::script(
      dir / "ffmpeg",
      "echo \"$@\" >> " + test_support::shell_quote(log.string()) +
          "\ncase \"$*\" in *colorspace:v*) echo '[Parsed_colormatrix_9 @ 0x1] Input frame does not specify a "
          "supported colorspace' >&2; exit 1;; *split=3*) cat " +
          test_support::shell_quote(dir / "three.pam") + ";; *) exit 1;; esac\n");
  thumbnail_ffmpeg::inject_ffmpeg_path(fake.string());
  auto pic = thumbnail_chain::ffmpeg_fallback(mi_test::clip("mpeg4.avi")).picture;
  ASSERT_TRUE(pic);
  EXPECT_EQ(webp_size(*pic), (std::pair<std::uint32_t, std::uint32_t>{384, 216}));
  const auto runs = test_support::read_file(log);
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 2) << runs;
}

TEST(ThumbnailFfmpeg, MxfEssenceGoesInRawOnlyForH264AndHevc) {
  test_support::TempDir dir;
  SlotGuard guard;
  const auto log = dir / "runs";
  const auto pam = test_support::shell_quote(mi_test::clip("first_answer.pam").string());
  // Fails on files, answers on standard input (and records how many bytes it was given).
  auto fake = mi_test::script(dir / "ffmpeg", "echo \"$@\" >> " + test_support::shell_quote(log.string()) +
                                                  "\ncase \"$*\" in *pipe:0*) echo \"stdin $(wc -c)\" >> " +
                                                  test_support::shell_quote(log.string()) + "; cat " + pam +
                                                  ";; *) exit 1;; esac\n");
  thumbnail_ffmpeg::inject_ffmpeg_path(fake.string());

  auto pic = thumbnail_chain::ffmpeg_fallback(mi_test::clip("h264.mxf")).picture;
  ASSERT_TRUE(pic);
  auto runs = test_support::read_file(log);
  EXPECT_NE(runs.find("-v error -filter_threads 1 -colorspace:v fcc -protocol_whitelist pipe -format_whitelist h264,hevc -f h264 "
                      "-i pipe:0 -frames:v 1 "
                      "-vf split=2[picture]"),
            std::string::npos)
      << runs;
  EXPECT_EQ(runs.find("stdin 0"), std::string::npos) << runs;

  fs::remove(log);
  EXPECT_FALSE(thumbnail_chain::ffmpeg_fallback(mi_test::clip("dnxhd.mxf")));
  runs = test_support::read_file(log);
  EXPECT_EQ(runs.find("pipe:0"), std::string::npos) << runs;  // two runs on the file, none on the essence
}

// The picture the product takes from a program whose answer to the attempt of `answer` (the first's,
// after a refusal by the matrix filter the second's, after any other failure the last's) is `bytes`; the
// other attempts fail. Its first pixel and size, or none.
struct Taken {
  std::uint32_t width = 0, height = 0;
  std::uint8_t first = 0;
};
enum class Attempt { first, second, last };
std::optional<Taken> picture_taken(const fs::path& dir, const std::string& bytes, Attempt answer) {
  static int n = 0;
  const fs::path answer_file = dir / ("answer" + std::to_string(++n));
  test_support::write_file(answer_file, bytes);
  const std::string cat = "cat " + test_support::shell_quote(answer_file.string());
  const std::string script =
      answer == Attempt::first    ? "case \"$*\" in *colorspace:v*) " + cat + ";; *) exit 1;; esac\n"
      : answer == Attempt::second ? "case \"$*\" in *colorspace:v*) echo 'Parsed_colormatrix_9: no colorspace' >&2; "
                                    "exit 1;; *split=3*) " + cat + ";; *) exit 1;; esac\n"
                                  : "case \"$*\" in *split=*) echo 'unsupported pixel format' >&2; exit 1;; *) " + cat +
                                        ";; esac\n";
  thumbnail_ffmpeg::inject_ffmpeg_path(mi_test::script(dir / ("ffmpeg" + std::to_string(n)), script).string());
  auto got = thumbnail_ffmpeg::extract_frame_with_system_ffmpeg(mi_test::clip("mpeg4.avi"));
  if (!got) return std::nullopt;
  int w = 0, h = 0;
  std::uint8_t* px = WebPDecodeRGBA(got->data(), got->size(), &w, &h);
  if (!px) return std::nullopt;
  Taken t{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), px[0]};
  WebPFree(px);
  return t;
}

// The program's answer is taken as the picture asked for or not at all: a header that lies about its
// size, another image type, samples cut short or trailing, a size beyond the picture asked for.
TEST(ThumbnailFfmpeg, TakesOnlyThePictureItAskedFor) {
  test_support::TempDir dir;
  SlotGuard guard;
  const std::string header = "P7\nWIDTH 4\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n";
  const std::string samples(4 * 2 * 3, 'x');
  struct Case {
    const char* what;
    std::string bytes;
    bool read;
  };
  const Case cases[] = {
      {"as written", header + samples, true},
      {"keys in another order", "P7\nHEIGHT 2\nTUPLTYPE RGB\nWIDTH 4\nMAXVAL 255\nDEPTH 3\nENDHDR\n" + samples, true},
      {"samples cut short", header + samples.substr(1), false},
      {"samples trailing", header + samples + "x", false},
      {"no end of header", "P7\nWIDTH 4\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\n" + samples, false},
      {"another magic", "P6\n4 2\n255\n" + samples, false},
      {"four channels", "P7\nWIDTH 4\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" + samples, false},
      {"sixteen bits", "P7\nWIDTH 4\nHEIGHT 2\nDEPTH 3\nMAXVAL 65535\nTUPLTYPE RGB\nENDHDR\n" + samples + samples, false},
      {"a key twice", "P7\nWIDTH 4\nWIDTH 4\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n" + samples, false},
      {"a number beyond any size", "P7\nWIDTH 4294967300\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n" + samples,
       false},
      {"a sign", "P7\nWIDTH -4\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n" + samples, false},
      {"zero rows", "P7\nWIDTH 4\nHEIGHT 0\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", false},
      {"wider than asked", pam_image(385, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto picture = picture_taken(dir.path(), c.bytes, Attempt::last);
    ASSERT_EQ(picture.has_value(), c.read);
    if (!picture) continue;
    EXPECT_EQ(std::pair(picture->width, picture->height), (std::pair<std::uint32_t, std::uint32_t>{4, 2}));
    EXPECT_NEAR(picture->first, 'x', 3);
  }
}

// The stacked answers: the picture in the stream's own matrix (and, in the first attempt's, in the
// matrix the decoder gave a stream that names none), BT.601 and BT.709, over a strip of one row (a frame
// smaller than 1280 × 720) or two. The stream's own is taken, except for a stream that names none, which
// the decoders of this process read as BT.709 in a large frame: in the first answer the one whose own
// picture is that of the given matrix, in the second the one whose own reads as BT.601 (so that a large
// frame naming BT.601, as a JPEG does, is told apart only by the first).
TEST(ThumbnailFfmpeg, StackedAnswerGivesTheStreamsColours) {
  test_support::TempDir dir;
  SlotGuard guard;
  // Each letter a grey far from the others, so that the lossy picture still tells which was taken.
  auto grey = [](char c) -> std::uint8_t {
    switch (c) {
      case 'b': return 40;
      case 'c': return 100;
      case 'f': return 160;
      case 'z': return 220;
      default: return 128;
    }
  };
  auto stacked = [&](std::string pictures, std::uint32_t strip) {
    const std::size_t n = 2 * 2 * 3;
    std::string rgb;
    for (char c : pictures) rgb += std::string(n, static_cast<char>(grey(c)));
    rgb += std::string(2 * strip * 3, 's');
    return pam_image(2, 2 * static_cast<std::uint32_t>(pictures.size()) + strip, rgb);
  };
  struct Case {
    const char* what;
    Attempt answer;
    const char* pictures;  // own, [unnamed,] BT.601, BT.709
    std::uint32_t strip;
    char taken;
  };
  const Case cases[] = {
      {"a large frame naming BT.709", Attempt::second, "cbc", 2, 'c'},
      {"a large frame naming none", Attempt::second, "bbc", 2, 'c'},
      {"a large frame naming BT.2020", Attempt::second, "zbc", 2, 'z'},
      {"a small frame naming none", Attempt::second, "bbc", 1, 'b'},
      {"a small frame naming BT.709", Attempt::second, "cbc", 1, 'c'},
      {"first: a large frame naming BT.601", Attempt::first, "bfbc", 2, 'b'},
      {"first: a large frame naming none", Attempt::first, "ffbc", 2, 'c'},
      {"first: a small frame naming none", Attempt::first, "ffbc", 1, 'b'},
      {"first: a small frame naming BT.709", Attempt::first, "cfbc", 1, 'c'},
      {"first: a grey frame, the same in every matrix", Attempt::first, "gggg", 2, 'g'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto picture = picture_taken(dir.path(), stacked(c.pictures, c.strip), c.answer);
    ASSERT_TRUE(picture);
    EXPECT_EQ(std::pair(picture->width, picture->height), (std::pair<std::uint32_t, std::uint32_t>{2, 2}));
    EXPECT_NEAR(picture->first, grey(c.taken), 6);
  }
  // Stacked pictures with no strip, or a plain picture, are not the answer to a stacked filter; nor is a
  // first answer read as a second's.
  for (auto answer : {Attempt::second, Attempt::first})
    EXPECT_FALSE(picture_taken(dir.path(), pam_image(2, answer == Attempt::second ? 6 : 8), answer));
  EXPECT_FALSE(picture_taken(dir.path(), stacked("ffbc", 1), Attempt::second));
}

// IMX D-10 as ffmpeg writes it: 608 stored lines (304 a field), of which 576 are shown from the 32nd
// (16 a field). Descriptors whose displayed area is not a part of the stored picture (lengths beyond any
// picture, beyond the stored one once added to the offset) cut nothing, and the picture still comes.
TEST(ThumbnailFfmpeg, TheDescriptorsDisplayedAreaIsCutOutWhereItIsOne) {
  if (test_support::run_shell("command -v ffmpeg").status != 0) GTEST_SKIP() << "ffmpeg is not installed";
  SlotGuard guard;
  thumbnail_ffmpeg::inject_ffmpeg_path("/usr/bin/ffmpeg");
  test_support::TempDir dir;
  const fs::path d10 = dir / "d10.mxf";
  ASSERT_EQ(test_support::run_shell(
                "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x608:rate=25 -t 0.04 -aspect 16:9 "
                "-c:v mpeg2video -pix_fmt yuv422p -b:v 50M -minrate 50M -maxrate 50M -bufsize 2000000 "
                "-rc_init_occupancy 2000000 -g 1 -flags +ildct+ilme -top 1 -intra_vlc 1 -non_linear_quant 1 -qmin 1 "
                "-qmax 12 -dc 10 -ps 1 -threads 4 -f mxf_d10 " + test_support::shell_quote(d10))
                .status,
            0);
  EXPECT_EQ(thumbnail_ffmpeg::displayed_area(d10), (thumbnail_ffmpeg::DisplayedArea{720, 304, 720, 288, 0, 16}));
  // A copy whose 4-byte item with local tag `tag` holds `value`.
  const std::string bytes = test_support::read_file(d10);
  auto with = [&](std::uint16_t tag, std::uint32_t value) {
    std::string b = bytes;
    const std::string key = {static_cast<char>(tag >> 8), static_cast<char>(tag & 0xFF), '\0', '\4'};
    for (auto at = b.find(key); at != std::string::npos; at = b.find(key, at + 8))
      for (int i = 0; i < 4; ++i) b[at + 4 + i] = static_cast<char>(value >> (24 - 8 * i));
    const fs::path p = dir / ("tag" + std::to_string(tag) + "-" + std::to_string(value) + ".mxf");
    test_support::write_file(p, b);
    return p;
  };
  struct Case {
    const char* what;
    std::uint16_t tag;
    std::uint32_t value;
  };
  const Case cases[] = {
      {"a displayed height that wraps past the offset", 0x3208, 0xFFFFFFFFu},
      {"an offset that pushes the area past the stored lines", 0x320B, 17},
      {"a displayed width beyond the stored one", 0x3209, 721},
      {"a stored width beyond any picture", 0x3203, 0x7FFFFFFFu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = with(c.tag, c.value);
    EXPECT_FALSE(thumbnail_ffmpeg::displayed_area(p));
    auto pic = thumbnail_chain::ffmpeg_fallback(p).picture;
    ASSERT_TRUE(pic);
    EXPECT_EQ(webp_size(*pic), (std::pair<std::uint32_t, std::uint32_t>{384, 216}));
  }
  EXPECT_FALSE(thumbnail_ffmpeg::displayed_area(mi_test::clip("h264.mxf")));  // the whole picture is shown
  EXPECT_FALSE(thumbnail_ffmpeg::displayed_area(mi_test::clip("mpeg4.avi")));
}

}  // namespace
