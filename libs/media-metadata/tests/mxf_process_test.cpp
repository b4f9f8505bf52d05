// `tavrin invoke get_media_metadata` the way a user runs it: on files under an MXF name that are not MXF files,
// long-GOP essence, and an OP-Atom copy cut short.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <nlohmann/json.hpp>

#include "fixtures.hpp"
#include "test_support/support.hpp"

namespace mxf_process_test {

using nlohmann::json;
using test_support::quote_path;

namespace {

TEST(MxfProcess, OtherFilesUnderAnMxfNameAnswerThatTheyAreNotMxf) {
  const auto dir = mm_test::temp_dir() / "not-mxf";
  std::filesystem::create_directories(dir);
  // An MP4 renamed, and random bytes.
  auto mp4 = dir / "movie.mxf";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 1 -c:v mpeg4 -f mp4 " +
                         quote_path(mp4))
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
                                     quote_path(home / "stderr.txt"));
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
                         "noise=alls=30:allf=t -c:v mpeg2video -b:v 8M -g 12 -pix_fmt yuv422p -f mxf " + quote_path(file))
                            .c_str()),
            0);
  std::istringstream sizes(mm_test::run_capture("ffprobe -v error -select_streams v -show_entries packet=size -of "
                                                "csv=p=0 " + quote_path(file)));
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
                         "-profile:v dnxhr_lb -pix_fmt yuv422p -f mxf_opatom " + quote_path(whole))
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("head -c 250000 " + quote_path(whole) + " > " + quote_path(cut)).c_str()), 0);
  const int decoded = std::stoi(mm_test::run_capture("ffprobe -v quiet -count_frames -select_streams v -show_entries "
                                                     "stream=nb_read_frames -of csv=p=0 " + quote_path(cut)));
  ASSERT_GT(decoded, 0);
  ASSERT_LT(decoded, 60);
  // DNxHR's frames are all of one size: the bit rate is the first packet's at 25 a second.
  const int frame_bytes = std::stoi(mm_test::run_capture("ffprobe -v error -select_streams v -read_intervals %+#1 "
                                                         "-show_entries packet=size -of csv=p=0 " + quote_path(whole)));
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

}  // namespace

}  // namespace mxf_process_test
