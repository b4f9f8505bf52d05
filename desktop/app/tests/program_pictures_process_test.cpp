// The pictures the ffmpeg program makes for `tavrin invoke thumbnail_probe`, as a player shows the clip:
// the displayed area (IMX D-10 without its 32 blanking lines) at its display aspect, and the colours of
// the stream's matrix, the same as the picture this process decodes itself of the same stream in MOV.
// The clips are made by ffmpeg at test time, a frame or two each.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support/support.hpp"

namespace program_pictures_process_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::shell_quote;

class ProgramPictures : public ::testing::Test {
protected:
  test_support::TempDir home{"tavrin-program-pictures"};

  void SetUp() override {
    if (test_support::run_shell("command -v ffmpeg && command -v ffprobe").status != 0)
      GTEST_SKIP() << "ffmpeg is not installed";
    fs::create_directories(footage());
  }

  fs::path footage() const { return home.path() / "footage"; }

  fs::path clip(const std::string& name, const std::string& args) {
    const fs::path p = footage() / name;
    const auto made = test_support::run_shell("ffmpeg -nostdin -v error -y " + args + " " + shell_quote(p) + " 2>&1");
    EXPECT_EQ(made.status, 0) << name << ": " << made.out;
    return p;
  }

  // The cached picture `thumbnail_probe` answers for the file, or an empty path.
  fs::path probe(const fs::path& file) {
    const auto r = test_support::run_shell(test_support::isolated_env(home.path()) + shell_quote(TAVRIN_BIN) +
                                           " invoke thumbnail_probe " +
                                           shell_quote(json{{"filePath", file.string()}}.dump()) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    const auto start = r.out.find('{');
    if (start == std::string::npos) return {};
    auto answer = json::parse(r.out.substr(start), nullptr, false);
    if (!answer.is_object() || !answer.contains("path")) return {};
    return answer["path"].get<std::string>();
  }
};

std::string size_of(const fs::path& picture) {
  auto out = test_support::run_shell("ffprobe -v error -show_entries stream=width,height -of csv=p=0:s=x " +
                                     shell_quote(picture))
                 .out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The picture's pixels as packed RGB rows, decoded by ffmpeg.
std::string rgb_of(const fs::path& picture) {
  return test_support::run_shell("ffmpeg -nostdin -v error -i " + shell_quote(picture) + " -f rawvideo -pix_fmt rgb24 -")
      .out;
}

// Each kind of anamorphic or blanking-line picture at 384 on its long side with the display aspect the
// metadata gives (16:9), not the stored pixels scaled (384 × 288, 384 × 306, 384 × 324).
TEST_F(ProgramPictures, TheDisplayedAreaAtItsDisplayAspect) {
  // D-10: black picture lines below 32 white blanking lines, which no player shows.
  const std::string d10 =
      "-f lavfi -i color=c=0x101010:s=720x576:r=25 -f lavfi -i sine=sample_rate=48000 -t 0.08 "
      "-vf pad=720:608:0:32:color=white -aspect 16:9 -c:v mpeg2video -pix_fmt yuv422p -b:v 50M -minrate 50M "
      "-maxrate 50M -bufsize 2000000 -rc_init_occupancy 2000000 -g 1 -flags +ildct+ilme -top 1 -intra_vlc 1 "
      "-non_linear_quant 1 -qmin 1 -qmax 12 -dc 10 -ps 1 -threads 4 -c:a pcm_s24le -ac 4 -f mxf_d10";
  struct Kind {
    const char* name;
    std::string args;
  };
  const Kind kinds[] = {
      {"xdcam_hd.mxf", "-f lavfi -i testsrc=size=1440x1080:rate=25 -t 0.08 -aspect 16:9 -c:v mpeg2video "
                       "-pix_fmt yuv422p -b:v 20M -f mxf"},
      {"dvcpro_hd.mxf", "-f lavfi -i testsrc=size=960x720:rate=50 -t 0.04 -c:v dvvideo -pix_fmt yuv422p -f mxf"},
      {"imx_d10.mxf", d10},
      {"dv_pal.mxf", "-f lavfi -i testsrc=size=720x576:rate=25 -t 0.08 -aspect 16:9 -c:v dvvideo -pix_fmt yuv420p -f mxf"},
      {"dv_wide.avi", "-f lavfi -i testsrc=size=720x576:rate=25 -t 0.08 -aspect 16:9 -c:v dvvideo -pix_fmt yuv420p"},
      {"anamorphic.mkv", "-f lavfi -i testsrc=size=720x576:rate=25 -t 0.08 -aspect 16:9 -c:v libx264 -preset ultrafast "
                         "-pix_fmt yuv420p"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const fs::path picture = probe(clip(k.name, k.args));
    ASSERT_FALSE(picture.empty());
    EXPECT_EQ(size_of(picture), "384x216");
    if (std::string(k.name) != "imx_d10.mxf") continue;
    // The top rows are the picture's, not the blanking lines'.
    const std::string rgb = rgb_of(picture);
    ASSERT_EQ(rgb.size(), 384u * 216 * 3);
    for (std::size_t row : {0u, 4u, 8u}) {
      const auto at = (row * 384 + 192) * 3;
      EXPECT_LT(static_cast<unsigned char>(rgb[at]), 80) << "row " << row;
    }
  }
}

// A red picture pictured by the program, and the same stream copied into MOV or MP4, decoded by this
// process: the red of one is the red of the other within a few levels. A BT.709 MPEG-2 stream in MXF (read
// as BT.601, it would be (233, 0, 3) beside (250, 0, 0)); a camera's 720p Motion JPEG in AVI, which names
// BT.601 as JPEG is (read as BT.709 for its size, it would be (254, 23, 0) beside (253, 0, 0)); an H.264 stream
// in Matroska whose own description leaves its matrix unspecified, read as BT.709 for its size.
TEST_F(ProgramPictures, TheStreamsMatrixAsInProcess) {
  struct Kind {
    const char* name;
    const char* copy;
    std::string args;
  };
  const Kind kinds[] = {
      {"red709.mxf", "red709.mov",
       "-f lavfi -i color=c=red:s=1280x720:r=25 -t 0.08 -vf scale=out_color_matrix=bt709:out_range=tv "
       "-c:v mpeg2video -pix_fmt yuv422p -b:v 20M -colorspace bt709 -color_primaries bt709 -color_trc bt709 -f mxf"},
      {"camera_mjpeg.avi", "camera_mjpeg.mov",
       "-f lavfi -i color=c=red:s=1280x720:r=25 -t 0.08 -c:v mjpeg -q:v 2"},
      {"unspecified.mkv", "unspecified.mp4",
       "-f lavfi -i color=c=red:s=1920x1080:r=25 -frames:v 1 -vf scale=out_color_matrix=bt709 -c:v libx264 "
       "-preset ultrafast -x264opts colorprim=bt709 -pix_fmt yuv420p"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const fs::path made = clip(k.name, k.args), copy = footage() / k.copy;
    const auto copied = test_support::run_shell("ffmpeg -nostdin -v error -y -i " + shell_quote(made) + " -c copy " +
                                                shell_quote(copy) + " 2>&1");
    ASSERT_EQ(copied.status, 0) << copied.out;
    const std::string program = rgb_of(probe(made)), here = rgb_of(probe(copy));
    ASSERT_EQ(program.size(), 384u * 216 * 3);
    ASSERT_EQ(here.size(), program.size());
    const auto at = (108u * 384 + 192) * 3;
    for (int c = 0; c < 3; ++c) {
      const int a = static_cast<unsigned char>(program[at + c]), b = static_cast<unsigned char>(here[at + c]);
      EXPECT_LE(std::abs(a - b), 4) << "channel " << c << ": " << a << " beside " << b;
    }
    EXPECT_GE(static_cast<unsigned char>(program[at]), 245);
  }
}

// A picture the cache cannot keep (its folder on a full file system: a tmpfs in a private mount
// namespace) fails the probe with why, for a file the program pictures and one pictured in this process,
// where it answered no picture at all; with room again the same probe answers the picture.
TEST_F(ProgramPictures, APictureTheFullCacheCannotKeepFailsTheProbeWithWhy) {
  const fs::path avi = clip("a.avi", "-f lavfi -i testsrc=size=640x360:rate=25 -t 1 -c:v mpeg4");
  const fs::path mp4 = clip("a.mp4", "-f lavfi -i testsrc=size=640x360:rate=25 -t 2 -c:v libx264 -pix_fmt yuv420p");
  const fs::path cache = home.path() / ".cache";
  fs::create_directories(cache);
  const std::string env = test_support::isolated_env(home.path());
  const auto probes = [&] {
    std::string lines;
    for (const fs::path& file : {avi, mp4})
      lines += env + shell_quote(TAVRIN_BIN) + " invoke thumbnail_probe " +
               shell_quote(json{{"filePath", file.string()}}.dump()) + " 2>&1; echo \"status $?\"\n";
    return lines;
  };
  const std::string script = "mount -t tmpfs -o size=64k tmpfs " + shell_quote(cache) + " || exit 97\n" +
                             "dd if=/dev/zero of=" + shell_quote(cache / "fill") + " bs=4k count=64 2>/dev/null\n" +
                             probes() + "rm " + shell_quote(cache / "fill") + "\n" + probes();
  const auto r = test_support::run_shell((::geteuid() == 0 ? "unshare -m sh -c " : "unshare -rm sh -c ") +
                                         shell_quote(script));
  if (r.status == 97) GTEST_SKIP() << "no private tmpfs here (needs unshare and mount)";
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < r.out.size();) {
    const auto nl = r.out.find('\n', at);
    lines.push_back(r.out.substr(at, nl - at));
    at = nl == std::string::npos ? r.out.size() : nl + 1;
  }
  ASSERT_EQ(lines.size(), 8u) << r.out;
  for (int i : {0, 2}) {
    EXPECT_NE(lines[i].find(R"("message":"缩略图无法生成: 写缩略图缓存失败: )"), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i + 1], "status 1");
  }
  for (int i : {4, 6}) {
    EXPECT_NE(lines[i].find(R"({"path":")"), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i + 1], "status 0");
  }
}

}  // namespace

}  // namespace program_pictures_process_test
