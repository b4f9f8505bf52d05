// PCM windows cut out of ffmpeg-made clips against ffmpeg's own decoding of the same samples.
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/smpte/sound.hpp"

namespace sound_test {

using namespace media_metadata;

namespace {

// Interleaved s24le samples of [first, first + count) as ffmpeg decodes them.
std::vector<std::uint8_t> ffmpeg_window(const std::filesystem::path& clip, std::uint64_t first, std::uint64_t count) {
  // end_sample is the first sample dropped, so first + count gives exactly count samples per
  // channel. The path stands in single quotes for the shell and must not contain one itself.
  return mm_test::run_capture_bytes("ffmpeg -nostdin -v error -i '" + clip.string() +
                                    "' -map 0:a -af atrim=start_sample=" + std::to_string(first) +
                                    ":end_sample=" + std::to_string(first + count) + " -f s24le -");
}

// Samples are three bytes wide, so channel 1 of 2 is made of bytes 3 to 5, 9 to 11 and so on. An
// incomplete sample at the end is left out.
std::vector<std::uint8_t> channel_of(const std::vector<std::uint8_t>& interleaved, std::size_t channels,
                                     std::size_t ch) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = ch * 3; i + 3 <= interleaved.size(); i += channels * 3)
    out.insert(out.end(), interleaved.begin() + static_cast<std::ptrdiff_t>(i),
               interleaved.begin() + static_cast<std::ptrdiff_t>(i + 3));
  return out;
}

// A clip by its fixture name, the channel count it has to yield, and the window in seconds.
struct Window {
  const char* clip;
  std::size_t channels;
  double start, duration;
};

class PcmWindow : public ::testing::TestWithParam<Window> {};

TEST_P(PcmWindow, MatchesFfmpeg) {
  const Window w = GetParam();
  auto path = mm_test::clip_path(w.clip);
  // Rounded, not truncated: a product that lands just below a whole number would otherwise shift
  // the window by one sample. 1.2345 s becomes sample 59256.
  auto first = static_cast<std::uint64_t>(std::llround(w.start * 48000));
  auto count = static_cast<std::uint64_t>(std::llround(w.duration * 48000));
  auto expected = ffmpeg_window(path, first, count);
  // Makes sure the reference itself is complete: 0.4 s of two channels is 19200 * 2 * 3 = 115200
  // bytes. A window reaching past the clip's end would stop here.
  ASSERT_EQ(expected.size(), count * w.channels * 3);

  auto file = io::FileReader::open(path);
  ASSERT_TRUE(file);
  auto all = smpte::sound::read_all_channels_range(*file, w.start, w.duration);
  // Two levels to check: the outer result holds a read error, the inner optional is empty for a
  // clip without sound.
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_TRUE(*all);
  EXPECT_EQ((*all)->sample_rate, 48000u);
  EXPECT_EQ((*all)->bits_per_sample, 24u);
  // An ASSERT, as the loop below indexes the channels by this count.
  ASSERT_EQ((*all)->channels.size(), w.channels);
  for (std::size_t ch = 0; ch < w.channels; ++ch) EXPECT_EQ((*all)->channels[ch], channel_of(expected, w.channels, ch)) << ch;

  // One channel alone gives the same bytes.
  std::size_t last = w.channels - 1;
  // The last channel lies furthest into each group of samples, so a wrong stride or channel offset
  // shows up here.
  auto one = smpte::sound::read_range(*file, last, w.start, w.duration);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->bytes, channel_of(expected, w.channels, last));
}

INSTANTIATE_TEST_SUITE_P(Clips, PcmWindow,
                         ::testing::Values(Window{"sd422", 2, 0.5, 0.4}, Window{"sd422", 2, 0.0, 1.0},
                                           Window{"dnxhd", 8, 0.1, 0.25}, Window{"bodyparts", 2, 10.05, 1.2},
                                           // D-10: AES3 subframes in eight slots, four of them used.
                                           Window{"d10", 4, 0.33, 0.5},
                                           // OP-Atom: the whole clip in one element.
                                           Window{"opatom_pcm", 1, 0.0, 0.3}, Window{"opatom_pcm", 1, 1.2345, 0.6}));

TEST(PcmWindowLimits, RejectsBadWindowsAndClipsAtTheEnd) {
  auto path = mm_test::clip_path("sd422");
  auto file = io::FileReader::open(path);
  ASSERT_TRUE(file);
  // The messages are compared whole, including how NaN, -1 and inf are printed. A negative
  // duration is an error, whereas a negative start is accepted further down.
  struct Case {
    double start, duration;
    std::string error;
  } bad[] = {
      {std::nan(""), 1.0, "音频窗口起点不合法：start_sec=NaN"},
      {0.0, -1.0, "音频窗口时长不合法：dur_sec=-1"},
      {0.0, INFINITY, "音频窗口时长不合法：dur_sec=inf"},
  };
  for (const auto& c : bad) {
    auto r = smpte::sound::read_all_channels_range(*file, c.start, c.duration);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
  // The clip is two seconds long. At 25 frames a second, 5 s converts to frame 125, which the
  // message names along with the underlying error.
  auto beyond = smpte::sound::read_range(*file, 0, 5.0, 1.0);
  ASSERT_FALSE(beyond);
  // rfind with position 0 tests for a prefix, so text after it may change freely.
  EXPECT_EQ(beyond.error().display().rfind("音频窗口起点超出素材范围：start_sec=5（换算 start_frame=125），源错误: invalid frame number", 0), 0u)
      << beyond.error().display();
  // Channels count from 0, so 2 is the first index beyond a two-channel clip.
  auto channel = smpte::sound::read_range(*file, 2, 0, 1.0);
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().display(), "音轨 2 越界或布局不自洽：该文件有 2 声道、1 个 element");
  // A negative start reads from 0; an empty window is empty; a window past the end is cut short.
  auto empty = smpte::sound::read_range(*file, 0, -3.0, 0.0);
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->bytes.empty());
  auto tail = smpte::sound::read_range(*file, 0, 1.5, 2.0);
  ASSERT_TRUE(tail && *tail);
  // Half a second is left from 1.5 s to the end: 24000 samples of three bytes, not the 96000
  // samples asked for.
  EXPECT_EQ((*tail)->bytes.size(), 24000u * 3);
}

TEST(PcmWindowLimits, ClipWrappedSoundEndsWithTheClip) {
  // Two seconds of one channel in a single element.
  auto file = io::FileReader::open(mm_test::clip_path("opatom_pcm"));
  ASSERT_TRUE(file);
  // The same numbers as for the frame-wrapped clip, though here no element border marks the end:
  // the cut has to come from the length of the one element.
  auto tail = smpte::sound::read_range(*file, 0, 1.5, 2.0);
  ASSERT_TRUE(tail && *tail) << (tail ? "" : tail.error().display());
  EXPECT_EQ((*tail)->bytes.size(), 24000u * 3);
  auto beyond = smpte::sound::read_all_channels_range(*file, 5.0, 1.0);
  ASSERT_FALSE(beyond);
  // Only the start of the message is fixed here, without the frame number and cause checked for
  // the frame-wrapped clip.
  EXPECT_EQ(beyond.error().display().rfind("音频窗口起点超出素材范围：start_sec=5", 0), 0u) << beyond.error().display();
  auto channel = smpte::sound::read_range(*file, 1, 0, 1.0);
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().display(), "音轨 1 越界或布局不自洽：该文件有 1 声道、1 个 element");
}

TEST(PcmWindowLimits, NoSoundIsNoResult) {
  auto file = io::FileReader::open(mm_test::clip_path("hd420"));
  ASSERT_TRUE(file);
  auto r = smpte::sound::read_all_channels_range(*file, 0, 0.5);
  // Having no sound is a success with an empty optional, which callers can tell apart from a
  // failed read.
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(*r);
}

}  // namespace

}  // namespace sound_test
