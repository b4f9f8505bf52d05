// `tavrin invoke get_media_metadata` the way a user runs it: on files under an MXF name that are not MXF files,
// long-GOP essence, and OP-Atom copies of pictures and sound cut short.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <nlohmann/json.hpp>

#include "fixtures.hpp"
#include "test_support/support.hpp"

namespace mxf_process_test {

using nlohmann::json;
using test_support::shell_quote;

namespace {

TEST(MxfProcess, OtherFilesUnderAnMxfNameAnswerThatTheyAreNotMxf) {
  const auto dir = mm_test::temp_dir() / "not-mxf";
  std::filesystem::create_directories(dir);
  // An MP4 renamed, and random bytes.
  auto mp4 = dir / "movie.mxf";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 1 -c:v mpeg4 -f mp4 " +
                         shell_quote(mp4))
                            .c_str()),
            0);
  auto noise = dir / "noise.MXF";
  {
    std::mt19937 gen(64);
    std::string bytes(70000, '\0');
    for (auto& c : bytes) c = static_cast<char>(gen());
    std::ofstream(noise, std::ios::binary) << bytes;
  }
  const auto home = dir / "home";
  for (const auto& file : {mp4, noise}) {
    auto r = test_support::run_shell(test_support::isolated_env(home) + test_support::shell_quote(TAVRIN_BIN) + " invoke get_media_metadata " +
                                     test_support::shell_quote(json{{"p", file.string()}}.dump()) + " 2>" +
                                     shell_quote(home / "stderr.txt"));
    // The failure is written to the standard error.
    std::string err = test_support::read_file(home / "stderr.txt");
    EXPECT_EQ(r.status, 1) << file << ": " << r.out << err;
    json a = json::parse(err.substr(0, err.rfind('}') + 1), nullptr, false);
    ASSERT_TRUE(a.is_object()) << file << ": " << r.out << err;
    EXPECT_EQ(a["kind"], "metadata") << file << ": " << err;
    EXPECT_NE(a["message"].get<std::string>().find("not an MXF file"), std::string::npos) << file << ": " << err;
  }
}

// Long-GOP essence without sound: the bit rate is the mean of the coded pictures ffprobe reads, not the
// first (intra) picture's size at the frame rate.
TEST(MxfProcess, LongGopBitRateIsThePicturesMean) {
  const auto dir = mm_test::temp_dir() / "long-gop";
  std::filesystem::create_directories(dir);
  auto file = dir / "xdcam.mxf";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -vf "
                         "noise=alls=30:allf=t -c:v mpeg2video -b:v 8M -g 12 -pix_fmt yuv422p -f mxf " + shell_quote(file))
                            .c_str()),
            0);
  std::istringstream sizes(mm_test::run_capture("ffprobe -v error -select_streams v -show_entries packet=size -of "
                                                "csv=p=0 " + shell_quote(file)));
  double sum = 0, n = 0;
  for (double x; sizes >> x;) sum += x, n += 1;
  ASSERT_EQ(n, 50);
  const double expected = sum * 8.0 * 25.0 / n;
  const auto home = dir / "home";
  auto r = test_support::run_shell(test_support::isolated_env(home) + test_support::shell_quote(TAVRIN_BIN) + " invoke get_media_metadata " +
                                   test_support::shell_quote(json{{"p", file.string()}}.dump()) + " 2>/dev/null");
  ASSERT_EQ(r.status, 0) << r.out;
  json m = json::parse(r.out.substr(0, r.out.rfind('}') + 1));
  EXPECT_EQ(m["video"]["frameCount"], 50) << r.out;
  EXPECT_NEAR(m["video"]["bitRate"].get<double>(), expected, expected * 0.03) << r.out;
}

// An interrupted copy of Avid-style OP-Atom media (the clip in one element, its footer and index lost): the
// frames whose bytes are there, as ffprobe decodes them, their duration and their bit rate.
TEST(MxfProcess, AnOpAtomCopyCutShortAnswersTheFramesPresent) {
  const auto dir = mm_test::temp_dir() / "op-atom-cut";
  std::filesystem::create_directories(dir);
  auto whole = dir / "whole.mxf", cut = dir / "V01A23BC.mxf";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 60 -c:v dnxhd "
                         "-profile:v dnxhr_lb -pix_fmt yuv422p -f mxf_opatom " + shell_quote(whole))
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("head -c 250000 " + shell_quote(whole) + " > " + shell_quote(cut)).c_str()), 0);
  const int decoded = std::stoi(mm_test::run_capture("ffprobe -v quiet -count_frames -select_streams v -show_entries "
                                                     "stream=nb_read_frames -of csv=p=0 " + shell_quote(cut)));
  ASSERT_GT(decoded, 0);
  ASSERT_LT(decoded, 60);
  // DNxHR's frames are all of one size: the bit rate is the first packet's at 25 a second.
  const int frame_bytes = std::stoi(mm_test::run_capture("ffprobe -v error -select_streams v -read_intervals %+#1 "
                                                         "-show_entries packet=size -of csv=p=0 " + shell_quote(whole)));
  const auto home = dir / "home";
  for (const auto& [file, frames] : {std::pair{whole, 60}, {cut, decoded}}) {
    SCOPED_TRACE(file.filename().string());
    auto r = test_support::run_shell(test_support::isolated_env(home) + test_support::shell_quote(TAVRIN_BIN) + " invoke get_media_metadata " +
                                     test_support::shell_quote(json{{"p", file.string()}}.dump()) + " 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    json m = json::parse(r.out.substr(0, r.out.rfind('}') + 1));
    EXPECT_EQ(m["video"]["frameCount"], frames) << r.out;
    EXPECT_EQ(m["general"]["duration"], frames * 40) << r.out;
    EXPECT_EQ(m["video"]["bitRate"], frame_bytes * 8 * 25) << r.out;
  }
}

// The same for OP-Atom sound, whose element ffmpeg writes after the header and the body partition's pack:
// PCM is of one size per sample, so the duration is that of the whole samples present, which is also what
// ffprobe reads as packets (its format duration, like mediainfo's, stays the header's), and none where the
// file ends before the element. A whole file answers the header's duration.
TEST(MxfProcess, AnOpAtomSoundCopyCutShortAnswersTheSamplesPresent) {
  const auto dir = mm_test::temp_dir() / "op-atom-sound-cut";
  std::filesystem::create_directories(dir);
  struct Source {
    const char* name;
    const char* options;
    int seconds, bytes_per_sample;
    std::int64_t whole_ms;
  };
  const auto home = dir / "home";
  for (const Source& s : {Source{"s24-ntsc", "-c:a pcm_s24le -mxf_audio_edit_rate 30000/1001", 4, 3, 4004},
                          Source{"s16-pal", "-c:a pcm_s16le", 3, 2, 3000}}) {
    auto whole = dir / (std::string(s.name) + " whole.mxf");
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=48000:frequency=700 -t " +
                           std::to_string(s.seconds) + " -ar 48000 " + s.options + " -f mxf_opatom " + shell_quote(whole))
                              .c_str()),
              0);
    const std::string bytes = test_support::read_file(whole);
    // The element's value, after its key (the first generic-container sound element) and its long-form length.
    const std::size_t key = bytes.find(std::string("\x06\x0e\x2b\x34\x01\x02\x01\x01\x0d\x01\x03\x01\x16", 13));
    ASSERT_NE(key, std::string::npos);
    ASSERT_GT(bytes.size(), key + 17);
    ASSERT_TRUE(static_cast<unsigned char>(bytes[key + 16]) & 0x80);
    const std::size_t value = key + 17 + (static_cast<unsigned char>(bytes[key + 16]) & 0x7F);
    // The body partition after the header, which ffprobe finds no essence in when the file ends there.
    const std::size_t body = bytes.find(std::string("\x06\x0e\x2b\x34\x02\x05\x01\x01\x0d\x01\x02\x01\x01\x03", 14));
    ASSERT_LT(body, key);
    std::size_t length = 0;
    for (std::size_t i = key + 17; i < value; ++i) length = length << 8 | static_cast<unsigned char>(bytes[i]);
    ASSERT_EQ(length, static_cast<std::size_t>(48 * s.whole_ms * s.bytes_per_sample));
    // The whole file, the footer alone lost (the element whole), the element cut, and the file ending before it.
    const std::size_t cuts[] = {bytes.size(), value + length, bytes.size() * 90 / 100, bytes.size() * 45 / 100,
                                bytes.size() / 4, value + 4800, value, body + 50, body};
    for (std::size_t cut : cuts) {
      auto file = dir / (std::string(s.name) + " " + std::to_string(cut) + ".mxf");
      std::ofstream(file, std::ios::binary) << bytes.substr(0, cut);
      SCOPED_TRACE(file.filename().string());
      const std::int64_t samples = cut > value ? static_cast<std::int64_t>(cut - value) / s.bytes_per_sample : 0;
      // A cut element: ffprobe's packets are its bytes present (a sample cut through included).
      std::int64_t expected = s.whole_ms;
      if (cut < value + length) {
        expected = (samples * 1000 + 24000) / 48000;
        if (cut > value) {
          const double packets = std::stod(mm_test::run_capture(
              "ffprobe -v error -select_streams a -show_entries packet=duration_time -of csv=p=0 " + shell_quote(file) +
              " | awk '{s+=$1} END {printf \"%.6f\", s}'"));
          EXPECT_NEAR(packets * 1000.0, static_cast<double>(expected), 1.0);
        }
      }
      auto r = test_support::run_shell(test_support::isolated_env(home) + test_support::shell_quote(TAVRIN_BIN) + " invoke get_media_metadata " +
                                       test_support::shell_quote(json{{"p", file.string()}}.dump()) + " 2>/dev/null");
      ASSERT_EQ(r.status, 0) << r.out;
      json m = json::parse(r.out.substr(0, r.out.rfind('}') + 1));
      EXPECT_EQ(m["general"]["duration"], expected) << r.out;
      EXPECT_EQ(m["audio"]["sampleRate"], 48000) << r.out;
      EXPECT_EQ(m["audio"]["tracks"][0]["bitDepth"], 8 * s.bytes_per_sample) << r.out;
    }
  }
}

}  // namespace

}  // namespace mxf_process_test
