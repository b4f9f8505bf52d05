// A running instance makes a scan's pictures in child processes of its own program: the pictures are
// those a one-command process makes itself, the instance never loads the decoders' libraries, and the
// children are gone a few seconds after the scan. A child killed in the middle of a scan costs at most
// the picture it was making.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test_support/support.hpp"

namespace picture_child_process_test {

namespace {

namespace fs = std::filesystem;
using test_support::shell_quote;

class PictureChildren : public ::testing::Test {
protected:
  test_support::TempDir home{"tavrin-pictures"};
  pid_t pid = -1;
  FILE* out = nullptr;

  void TearDown() override { test_support::kill_instance(pid, out); }

  fs::path footage() const { return home.path() / "footage"; }
  fs::path cache() const { return home.path() / ".cache/app.tavrin.desktop/media-library/thumbnails"; }
  fs::path db() const { return home.path() / ".local/share/app.tavrin.desktop/data.db"; }
  fs::path log() const { return home.path() / ".local/state/app.tavrin.desktop/logs/Tavrin.log"; }
  std::string env() const { return test_support::isolated_env(home.path()); }
  std::string scan_command() const {
    return env() + TAVRIN_BIN " invoke media_library_scan_path " +
           shell_quote(R"({"path":")" + footage().string() + R"(","extractThumbnail":true,"onProgress":1})") + " 2>&1";
  }
  test_support::ProcessResult tavrin(const std::string& args) const {
    return test_support::run_shell(env() + TAVRIN_BIN " " + args + " 2>&1");
  }
  void ffmpeg(const std::string& args) {
    ASSERT_EQ(test_support::run_shell("ffmpeg -nostdin -v error -y " + args + " 2>&1").status, 0) << args;
  }
  void start() {
    auto started = test_support::start_instance(env() + "sh -c 'echo $$; exec " TAVRIN_BIN " run --browser' 2>&1");
    pid = started.pid;
    out = started.out;
    ASSERT_TRUE(started.failure.empty()) << started.failure;
  }

  // The cached pictures by their path under the cache.
  std::map<std::string, std::string> pictures() const {
    std::map<std::string, std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(cache(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file()) found[fs::relative(it->path(), cache()).string()] = test_support::read_file(it->path());
    return found;
  }
  // The instance's children that make pictures.
  std::vector<pid_t> picture_children() const {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream in(task.path() / "children");
      for (pid_t c; in >> c;) {
        const std::string cmdline = test_support::read_file("/proc/" + std::to_string(c) + "/cmdline");
        if (cmdline.find(std::string("picture-child\0", 14)) != std::string::npos) found.push_back(c);
      }
    }
    return found;
  }
  // The scan asked of the instance, to its end: the instance answers at once and scans in the background.
  void scan_to_the_end(int rows) {
    auto asked = test_support::run_shell(scan_command());
    ASSERT_EQ(asked.status, 0) << asked.out;
    const bool ended = test_support::wait_until(
        [&] {
          return tavrin("invoke media_library_get_scan_status").out == "false\n" &&
                 test_support::sqlite3(db(), "SELECT COUNT(*) FROM media_assets") == std::to_string(rows) + "\n";
        },
        std::chrono::milliseconds(50));
    ASSERT_TRUE(ended) << test_support::sqlite3(db(), "SELECT COUNT(*) FROM media_assets");
  }
  bool maps_hold(std::string_view library) const {
    return test_support::read_file("/proc/" + std::to_string(pid) + "/maps").find(library) != std::string::npos;
  }
};

// Clips of two codecs' worth of pictures (decoded frames of H.264 in MP4 and MOV, one with a cover
// picture) and a still beside them: the instance caches the same pictures, byte for byte, as a
// one-command scan of the same tree in another home, one for every asset.
TEST_F(PictureChildren, AnInstancesPicturesAreThoseMadeInProcess) {
  if (test_support::run_shell("command -v ffmpeg").status != 0) GTEST_SKIP() << "ffmpeg is not installed";
  fs::create_directories(footage());
  const std::string f = footage().string() + "/";
  ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v libx264 -pix_fmt yuv420p " + shell_quote(f + "a.mp4"));
  ffmpeg("-f lavfi -i smptebars=size=640x360:rate=25 -t 1 -c:v libx264 -pix_fmt yuv420p " + shell_quote(f + "b.mov"));
  ffmpeg("-f lavfi -i mandelbrot=size=320x240 -frames:v 1 " + shell_quote(f + "still.jpg"));
  ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25 -i " + shell_quote(f + "still.jpg") +
         " -map 0 -map 1 -t 1 -c:v:0 libx264 -pix_fmt yuv420p -c:v:1 mjpeg -disposition:v:1 attached_pic " +
         shell_quote(f + "cover.mp4"));

  // In process first, in a home of its own.
  test_support::TempDir other{"tavrin-pictures-here"};
  auto here = test_support::run_shell(test_support::isolated_env(other.path()) + TAVRIN_BIN
                                      " invoke media_library_scan_path " +
                                      shell_quote(R"({"path":")" + footage().string() + R"(","extractThumbnail":true,"onProgress":false})") +
                                      " 2>&1");
  ASSERT_EQ(here.status, 0) << here.out;
  const fs::path other_cache = other.path() / ".cache/app.tavrin.desktop/media-library/thumbnails";
  std::map<std::string, std::string> made_here;
  for (const auto& e : fs::recursive_directory_iterator(other_cache))
    if (e.is_regular_file()) made_here[fs::relative(e.path(), other_cache).string()] = test_support::read_file(e.path());

  start();
  scan_to_the_end(3);
  const auto made = pictures();
  EXPECT_EQ(made.size(), 3u);
  EXPECT_TRUE(made == made_here) << made.size() << " pictures, " << made_here.size() << " made in process";
  const std::string hashes = test_support::sqlite3(db(), "SELECT file_hash FROM media_assets ORDER BY file_hash");
  for (const auto& [name, bytes] : made) EXPECT_NE(hashes.find(fs::path(name).stem().string()), std::string::npos) << name;

  EXPECT_FALSE(maps_hold("libavcodec"));
  EXPECT_TRUE(test_support::wait_until([&] { return picture_children().empty(); }));
  EXPECT_EQ(tavrin("invoke get_gpu_info").status, 0);
}

// One child killed with SIGKILL while the scan makes pictures: the scan completes, every other file
// has its picture, the instance answers, and the next pictures come from new children.
TEST_F(PictureChildren, AChildKilledMidScanCostsAtMostItsPicture) {
  if (test_support::run_shell("command -v ffmpeg").status != 0) GTEST_SKIP() << "ffmpeg is not installed";
  constexpr int kClips = 150;
  const fs::path seed = home.path() / "seed.mp4";
  ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25 -frames:v 1 -c:v libx264 -pix_fmt yuv420p " + shell_quote(seed.string()));
  ASSERT_TRUE(test_support::write_numbered_copies(test_support::read_file(seed), kClips, [&](int i) {
    return footage() / ("c" + std::to_string(i) + ".mp4");
  }));

  start();
  std::vector<pid_t> children;
  std::atomic<bool> scanned{false};
  std::thread killer([&] {
    test_support::wait_until([&] { return scanned || !(children = picture_children()).empty(); }, std::chrono::milliseconds(1));
    if (!children.empty()) ::kill(children.front(), SIGKILL);
  });
  scan_to_the_end(kClips);
  scanned = true;
  killer.join();
  ASSERT_FALSE(children.empty());
  const auto made = pictures().size();
  EXPECT_GE(made, static_cast<std::size_t>(kClips - 1));
  if (made < kClips) {
    EXPECT_NE(test_support::read_file(log()).find("[PictureChild] "), std::string::npos);
  }
  EXPECT_EQ(tavrin("invoke get_gpu_info").status, 0);
  EXPECT_FALSE(maps_hold("libavcodec"));
  EXPECT_TRUE(test_support::wait_until([&] { return picture_children().empty(); }));
}

}  // namespace

}  // namespace picture_child_process_test
