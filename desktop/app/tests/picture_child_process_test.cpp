// A running instance makes a scan's pictures in child processes of its own program: the pictures are
// those a one-command process makes itself, the instance never loads the decoders' libraries, and the
// children are gone a few seconds after the scan. A child killed in the middle of a scan costs at most
// the picture it was making. The programs a child runs end with it and with the instance however either
// ends, a cancelled scan ends them at once, and a file that names another (a concat list) costs FFmpeg a
// failed open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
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

// Whether the process is there and has not ended (a zombie waits only to be reaped).
bool running(pid_t p) {
  const std::string stat = test_support::read_file("/proc/" + std::to_string(p) + "/stat");
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

class PictureChildren : public ::testing::Test {
protected:
  test_support::TempDir home{"tavrin-pictures"};
  fs::path at = home.path();  // the instance's home
  std::string path_first;     // a folder the instance's PATH begins with, when not empty
  std::string launcher;       // what the program is started through (taskset), when not empty
  std::string extra_env;      // more of the environment ("NAME=value "), when not empty
  pid_t pid = -1;
  FILE* out = nullptr;

  void TearDown() override { test_support::kill_instance(pid, out); }

  fs::path footage() const { return at / "footage"; }
  fs::path cache() const { return at / ".cache/app.tavrin.desktop/media-library/thumbnails"; }
  fs::path db() const { return at / ".local/share/app.tavrin.desktop/data.db"; }
  fs::path log() const { return at / ".local/state/app.tavrin.desktop/logs/Tavrin.log"; }
  std::string env() const {
    std::string e = test_support::isolated_env(at);
    if (!path_first.empty()) e += "PATH=" + shell_quote(path_first + ":" + std::getenv("PATH")) + " ";
    return e + extra_env;
  }
  std::string scan_command() const {
    return env() + shell_quote(TAVRIN_BIN) + " invoke media_library_scan_path " +
           shell_quote(R"({"path":")" + footage().string() + R"(","extractThumbnail":true,"onProgress":1})") + " 2>&1";
  }
  test_support::ProcessResult tavrin(const std::string& args) const {
    return test_support::run_shell(env() + shell_quote(TAVRIN_BIN) + " " + args + " 2>&1");
  }
  void ffmpeg(const std::string& args) {
    ASSERT_EQ(test_support::run_shell("ffmpeg -nostdin -v error -y " + args + " 2>&1").status, 0) << args;
  }
  void start() {
    auto started =
        test_support::start_instance(env() + "sh -c " + shell_quote("echo $$; exec " + launcher + " " + shell_quote(TAVRIN_BIN) + " run --browser") + " 2>&1");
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
  // The processes that run with the instance's home, whichever started them: the instance, its children
  // and the programs they run, as "PID NAME" lines.
  std::string processes_of_home() const {
    const std::string mark = "HOME=" + at.string() + std::string(1, '\0');
    std::string found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      const pid_t p = static_cast<pid_t>(std::stol(name));
      if (!running(p) || ("\0" + test_support::read_file(e.path() / "environ")).find("\0" + mark) == std::string::npos)
        continue;
      found += name + " " + test_support::read_file(e.path() / "comm");
    }
    return found;
  }
  // An `ffmpeg` program first on the instance's PATH: it answers `-version`, and any other run does
  // what `body` says.
  void fake_ffmpeg(const std::string& body) {
    const fs::path bin = at / "bin";
    fs::create_directories(bin);
    test_support::write_file(bin / "ffmpeg", "#!/bin/sh\ncase \"$1\" in -version) echo 'ffmpeg version 6.0'; exit 0;; esac\n" + body);
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    path_first = bin.string();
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
  auto here = test_support::run_shell(test_support::isolated_env(other.path()) + shell_quote(TAVRIN_BIN) + " invoke media_library_scan_path " +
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

// A concat list named as a clip beside a FIFO, with the real FFmpeg program: the program never opens
// what the list names (a reader of the FIFO would let this test open its write end without waiting),
// the scan ends, and the real clip beside them has its picture.
TEST_F(PictureChildren, AFileThatNamesAnotherIsNotFollowed) {
  if (test_support::run_shell("command -v ffmpeg").status != 0) GTEST_SKIP() << "ffmpeg is not installed";
  fs::create_directories(footage());
  ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25 -frames:v 1 -c:v libx264 -pix_fmt yuv420p " +
         shell_quote((footage() / "clip.mp4").string()));
  const fs::path fifo = footage() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const char* name : {"list1.mp4", "list2.mp4", "list3.mp4"})
    test_support::write_file(footage() / name, "ffconcat version 1.0\nfile pipe\n");

  start();
  std::atomic<bool> scanned{false}, opened{false};
  std::thread reader_check([&] {
    while (!scanned) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        opened = true;
        ::close(fd);  // the program reads the end of its input and goes on
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  scan_to_the_end(4);
  scanned = true;
  reader_check.join();
  EXPECT_FALSE(opened) << "the FFmpeg program opened the FIFO a concat list names";
  EXPECT_EQ(pictures().size(), 1u);
}

// While a picture child's FFmpeg program runs (a stand-in that never ends), the child is killed, the
// instance is killed or told to end, or the scan is cancelled: the program ends with them, a cancelled
// scan ends at once, and no process with the instance's home is left. The child goes by the
// application's name.
TEST_F(PictureChildren, TheProgramsOfAChildEndWithItHoweverItEnds) {
  enum class End { KillChild, KillInstance, EndInstance, CancelScan };
  const std::pair<End, const char*> ends[] = {
      {End::KillChild, "kill-child"}, {End::KillInstance, "kill-instance"}, {End::EndInstance, "sigterm-instance"},
      {End::CancelScan, "cancel"}};
  for (const auto& [end, name] : ends) {
    SCOPED_TRACE(name);
    at = home.path() / name;
    fs::create_directories(footage());
    test_support::write_file(footage() / "not-a-clip.mp4", "not a clip\n");
    const fs::path ran = at / "ffmpeg.pid";
    fake_ffmpeg("echo $$ >> " + shell_quote(ran.string()) + "\nexec sleep 600\n");
    start();
    auto asked = test_support::run_shell(scan_command());
    ASSERT_EQ(asked.status, 0) << asked.out;
    ASSERT_TRUE(test_support::wait_until([&] { return !test_support::read_file(ran).empty(); }));
    const std::string first_run = test_support::read_file(ran);
    const pid_t program = static_cast<pid_t>(std::stol(first_run));
    const auto children = picture_children();
    ASSERT_EQ(children.size(), 1u);
    const std::string child = "/proc/" + std::to_string(children.front());
    EXPECT_EQ(test_support::read_file(child + "/comm"), "tavrin\n");
    EXPECT_EQ(test_support::read_file(child + "/cmdline"), std::string("tavrin\0picture-child\0", 21) + std::to_string(pid) + '\0');

    switch (end) {
      case End::KillChild: ::kill(children.front(), SIGKILL); break;
      case End::KillInstance: test_support::kill_instance(pid, out); break;
      case End::EndInstance: ::kill(pid, SIGTERM); break;
      case End::CancelScan: EXPECT_EQ(tavrin("invoke media_library_cancel_scan").status, 0); break;
    }
    EXPECT_TRUE(test_support::wait_until([&] { return !running(program); })) << "the FFmpeg program runs on";
    if (end == End::KillChild || end == End::CancelScan) {
      EXPECT_TRUE(test_support::wait_until([&] { return tavrin("invoke media_library_get_scan_status").out == "false\n"; }));
      EXPECT_TRUE(test_support::wait_until([&] { return picture_children().empty(); }));
      EXPECT_EQ(test_support::sqlite3(db(), "SELECT COUNT(*) FROM media_assets"), "1\n");
    }
    if (end == End::CancelScan) {
      // The scan ended with the program's first run: not once the run's own time limit had passed and
      // the next filter had been tried. A new scan is taken at once.
      EXPECT_EQ(test_support::read_file(ran), first_run);
      auto again = test_support::run_shell(scan_command());
      EXPECT_EQ(again.status, 0) << again.out;
    }
    if (end == End::EndInstance) {
      EXPECT_TRUE(test_support::wait_until([&] { return !running(pid); }));
    }
    test_support::kill_instance(pid, out);
    EXPECT_TRUE(test_support::wait_until([&] { return processes_of_home().empty(); })) << processes_of_home();
  }
}

// What stood in a picture's way in a child comes across to the caller of a running instance: a JPEG cut
// short is refused with its decoder's reason, and a run of the program out of time is a failure said so.
TEST_F(PictureChildren, AChildTellsWhyAPictureIsNotThere) {
  if (test_support::run_shell("command -v ffmpeg").status != 0) GTEST_SKIP() << "ffmpeg is not installed";
  fs::create_directories(footage());
  const fs::path whole = footage() / "whole.jpg", cut = footage() / "cut.jpg", avi = footage() / "clip.avi";
  ffmpeg("-f lavfi -i testsrc=size=320x240 -frames:v 1 " + shell_quote(whole.string()));
  ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v mpeg4 " + shell_quote(avi.string()));
  const std::string bytes = test_support::read_file(whole);
  test_support::write_file(cut, bytes.substr(0, bytes.size() / 2));
  fake_ffmpeg("sleep 5\n");
  extra_env = "TAVRIN_FFMPEG_TIME_LIMIT_MS=300 ";
  start();
  auto probe = [&](const fs::path& file) {
    return tavrin("invoke thumbnail_probe " + shell_quote(R"({"filePath":")" + file.string() + R"("})"));
  };
  const auto refused = probe(cut);
  EXPECT_NE(refused.status, 0) << refused.out;
  EXPECT_NE(refused.out.find("Premature end of JPEG file"), std::string::npos) << refused.out;
  const auto late = probe(avi);
  EXPECT_NE(late.status, 0) << late.out;
  EXPECT_NE(late.out.find("ffmpeg 抽帧超时（>0.3s）"), std::string::npos) << late.out;
  EXPECT_TRUE(pictures().empty());
}

// Pictures asked for at once by more callers than the instance has cores (one here) are made by as many
// children as it has cores; the others wait for one, and every caller is answered.
TEST_F(PictureChildren, ChildrenAreNoMoreThanTheCores) {
  if (test_support::run_shell("command -v taskset").status != 0) GTEST_SKIP() << "taskset is not installed";
  fs::create_directories(footage());
  fake_ffmpeg("sleep 0.3\nexit 1\n");
  launcher = "taskset -c 0";
  start();
  std::string probes;
  for (int i = 0; i < 4; ++i) {
    const fs::path file = footage() / ("not-a-clip" + std::to_string(i) + ".mp4");
    test_support::write_file(file, "not a clip " + std::to_string(i) + "\n");
    probes += env() + shell_quote(TAVRIN_BIN) + " invoke thumbnail_probe " + shell_quote(R"({"filePath":")" + file.string() + R"("})") +
              " >/dev/null 2>&1 & pids=\"$pids $!\"; ";
  }
  std::atomic<bool> answered{false};
  std::size_t most = 0;
  std::thread counter([&] {
    while (!answered) {
      most = std::max(most, picture_children().size());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto asked = test_support::run_shell(probes + "ok=0; for p in $pids; do wait $p || ok=1; done; exit $ok");
  answered = true;
  counter.join();
  EXPECT_EQ(asked.status, 0) << asked.out;
  EXPECT_EQ(most, 1u);
}

}  // namespace

}  // namespace picture_child_process_test
