// The FFmpeg operations of the real program given files that only claim to be clips: a frame or a cut
// is taken of a real clip, and a "clip" that is really a concat list fails instead of reading the file
// it names, and a FIFO is refused instead of waited on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "test_support/support.hpp"

namespace ffmpeg_inputs_process_test {

namespace fs = std::filesystem;

namespace {

using test_support::shell_quote;

TEST(FfmpegInputs, AConcatListNamedLikeAClipIsNotFollowed) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  test_support::TempDir dir{"tavrin-ffin"};
  const fs::path home = dir.path(), media = home / "media";
  fs::create_directories(media);
  // The decoy it points at: a real clip, 3 s of it, and so are the frames at 1 s.
  const fs::path secret = media / "secret.mp4", clip = media / "clip.mp4", innocent = media / "innocent.mp4";
  for (const auto& p : {secret, clip})
    ASSERT_EQ(test_support::run_shell("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -t 3 -pix_fmt yuv420p -y " +
                                      shell_quote(p.string()))
                  .status,
              0);
  test_support::write_file(innocent, "ffconcat version 1.0\nfile secret.mp4\n");

  const auto call = [&](const std::string& name, const nlohmann::json& args) {
    const auto r = test_support::run_shell("timeout 60 " + test_support::isolated_env(home) + " " + test_support::shell_quote(TAVRIN_BIN) + " invoke " + name + " " +
                                           shell_quote(args.dump()) + " 2>&1");
    // The answer is the last line: a path on success, the error's object on failure.
    auto text = r.out.substr(0, r.out.find_last_not_of('\n') + 1);
    return std::pair{r.status, nlohmann::json::parse(text.substr(text.find_last_of('\n') + 1), nullptr, false)};
  };
  const auto frame = [&](const fs::path& p) {
    return call("ffmpeg_extract_frame", {{"inputPath", p.string()}, {"timestampSec", 1}});
  };
  const auto trim = [&](const fs::path& p) {
    return call("ffmpeg_trim_video", {{"inputPath", p.string()}, {"startSec", 0.5}, {"endSec", 2}});
  };

  // A real clip: the frame and the cut are made, the cut a playable MP4 of the range's length.
  const auto [frame_status, frame_out] = frame(clip);
  ASSERT_EQ(frame_status, 0) << frame_out.dump();
  EXPECT_TRUE(fs::exists(frame_out.get<std::string>()));
  const auto [trim_status, trim_out] = trim(clip);
  ASSERT_EQ(trim_status, 0) << trim_out.dump();
  const auto duration = test_support::run_shell("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                                shell_quote(trim_out.get<std::string>()));
  ASSERT_EQ(duration.status, 0) << duration.out;
  EXPECT_NEAR(std::stod(duration.out), 1.5, 0.2);

  // The concat list: both fail, and nothing is made of the file it names.
  for (const auto& [status, out] : {frame(innocent), trim(innocent)}) {
    EXPECT_NE(status, 0) << out.dump();
    ASSERT_TRUE(out.is_object()) << "made " << out.dump();
    EXPECT_NE(out.value("message", std::string()).find("whitelist"), std::string::npos) << out.dump();  // FFmpeg's cause
  }

  // A FIFO, named itself or through a link, on which FFmpeg would wait for ever: both are refused at once.
  const fs::path fifo = media / "fifo.mp4", link = media / "link.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, link);
  for (const auto& p : {fifo, link}) {
    SCOPED_TRACE(p.filename().string());
    for (const auto& [status, out] : {frame(p), trim(p)}) {
      EXPECT_EQ(status, 1) << out.dump();  // not timeout's 124
      ASSERT_TRUE(out.is_object()) << out.dump();
      EXPECT_NE(out.value("message", std::string()).find("输入不是普通文件"), std::string::npos) << out.dump();
    }
  }
}

}  // namespace

}  // namespace ffmpeg_inputs_process_test
