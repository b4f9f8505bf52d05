// The real `tavrin` program on camera files as they come: a recording cut short, a UMID of another
// writer, and thumbnails that must leave the terminal alone.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_support/support.hpp"

namespace media_files_process_test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using test_support::shell_quote;

std::string slurp(const fs::path& p) { return test_support::read_file(p); }

using Outcome = test_support::CommandResult;

class MediaFiles : public ::testing::Test {
 protected:
  fs::path home;

  void SetUp() override {
    home = test_support::new_socket_dir("tavrin-media");
    fs::create_directory(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(home); }

  // A PATH whose ffmpeg is /usr/bin/ffmpeg that first writes its arguments, one run a line, to `ran`.
  std::string recording_ffmpeg(const fs::path& bin, const fs::path& ran) {
    fs::create_directory(bin);
    {
      std::ofstream script(bin / "ffmpeg");
      script << "#!/bin/sh\necho \"$@\" >> " << shell_quote(ran.string()) << "\nexec /usr/bin/ffmpeg \"$@\"\n";
    }
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    return "PATH=" + shell_quote(bin.string() + ":" + std::getenv("PATH"));
  }

  // `tavrin invoke` without a running instance: standard output and standard error kept apart.
  Outcome invoke(const std::string& command, const json& args, const std::string& extra_env = "") {
    const std::string env = extra_env + " env -u DISPLAY -u WAYLAND_DISPLAY " + test_support::isolated_env(home);
    std::string cmd = env + test_support::shell_quote(TAVRIN_BIN) + " invoke " + command + " " + shell_quote(args.dump());
    return test_support::run_command({"sh", "-c", cmd});
  }

  void ffmpeg(const std::string& args) {
    ASSERT_EQ(std::system(("ffmpeg -nostdin -hide_banner -v error -y " + args).c_str()), 0) << args;
  }
};

// A camera's recording cut short: the header partition is left open, the random index pack never written,
// and the writer's UMIDs are of the registry version 01. The record has the clip, its duration from the
// index segments the footer links back to, and the UMID and creation date of the material package.
TEST_F(MediaFiles, ARecordingCutShortIsRead) {
  fs::path whole = home / "whole.mxf", clip = home / "A001C003.mxf";
  ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 12 -c:v mpeg2video -g 12 "
         "-c:a pcm_s16le -timecode 10:00:00:00 -metadata creation_time=2024-05-06T07:08:09Z -f mxf pipe:1 > " +
         shell_quote(whole.string()));
  std::string bytes = slurp(whole);
  ASSERT_GT(bytes.size(), 4u);
  auto b = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(bytes[i])); };
  std::size_t n = bytes.size();
  std::size_t rip = (b(n - 4) << 24) | (b(n - 3) << 16) | (b(n - 2) << 8) | b(n - 1);
  ASSERT_LT(rip, n);
  bytes.resize(n - rip);
  const std::string v05("\x06\x0A\x2B\x34\x01\x01\x01\x05\x01\x01", 10);
  int patched = 0;
  for (std::size_t at = bytes.find(v05); at != std::string::npos && at < 65536; at = bytes.find(v05, at + 1)) {
    bytes[at + 7] = '\x01';
    ++patched;
  }
  ASSERT_GT(patched, 0);
  std::ofstream(clip, std::ios::binary) << bytes;

  auto r = invoke("get_media_metadata", {{"p", clip.string()}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto m = json::parse(r.out);
  EXPECT_EQ(m["general"]["format"], "MXF");
  EXPECT_EQ(m["general"]["duration"], 12000);
  EXPECT_EQ(m["video"]["frameCount"], 300);
  EXPECT_EQ(m["video"]["width"], 320);
  EXPECT_EQ(m["video"]["codec"], "MPEG-2");
  EXPECT_EQ(m["timecode"]["timecode"]["timeAddress"], "10:00:00:00");
  ASSERT_TRUE(m["general"]["umid"].is_string()) << r.out;
  EXPECT_EQ(m["general"]["umid"].get<std::string>().substr(0, 20), "060A2B34010101010101");
  ASSERT_TRUE(m["general"]["createTime"].is_string()) << r.out;
  EXPECT_TRUE(m["general"]["createTime"].get<std::string>().starts_with("2024-05-06T07:08:09")) << r.out;
}

// FFmpeg's messages (a format the movie reader is told not to open, among others) go to the application
// log, never to the user's terminal.
TEST_F(MediaFiles, ThumbnailsWriteNothingToStandardError) {
  fs::path mxf = home / "clip.mxf", png = home / "still.png";
  ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v mpeg2video " + shell_quote(mxf.string()));
  ffmpeg("-f lavfi -i testsrc=size=320x240 -frames:v 1 " + shell_quote(png.string()));
  for (const auto& file : {mxf, png}) {
    auto r = invoke("thumbnail_probe", {{"filePath", file.string()}});
    EXPECT_EQ(r.status, 0) << file << ": " << r.out << r.err;
    EXPECT_EQ(r.err, "") << file;
  }
}

// A thumbnail made in process needs no FFmpeg program: a one-shot `invoke` does not start the program's
// discovery (`ffmpeg -version`) for it, while a command that needs the program does.
TEST_F(MediaFiles, AThumbnailStartsNoFfmpegProgram) {
  fs::path clip = home / "clip.mp4", bin = home / "bin", ran = home / "ffmpeg-ran.txt";
  ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v libx264 -preset ultrafast " + shell_quote(clip.string()));
  const std::string path_env = recording_ffmpeg(bin, ran);
  auto r = invoke("thumbnail_probe", {{"filePath", clip.string()}}, path_env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto answer = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(answer.is_object() && answer["path"].is_string()) << r.out;
  EXPECT_TRUE(fs::exists(answer["path"].get<std::string>())) << r.out;
  EXPECT_FALSE(fs::exists(ran)) << slurp(ran);
  // The program on this PATH is the one a command that needs FFmpeg finds.
  auto c = invoke("check_ffmpeg", json::object(), path_env);
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_EQ(slurp(ran), "-version\n");
}

// The decoder in the program makes the picture of each kind of clip, with no FFmpeg program started: the
// frame at 1 s of intra-only clips (ProRes, DNxHR) and of a long-GOP clip whose key frame comes just after
// 1 s, and the last frame of clips that end before the window around 1 s (one frame, three frames). One
// frame of each clip is blue, the others red: the picture's middle tells which frame it is.
TEST_F(MediaFiles, EachKindOfClipGetsItsFrameFromTheDecoder) {
  fs::path bin = home / "bin", ran = home / "ffmpeg-ran.txt";
  const std::string path_env = recording_ffmpeg(bin, ran);
  struct Case {
    const char* file;
    int blue;            // the frame that is blue
    const char* length;  // and how much of the source is encoded
    const char* encode;
    bool picture_blue;   // the picture is that frame (else a red one)
  };
  const Case cases[] = {
      {"prores.mov", 25, "-t 1.5", "-s 128x96 -c:v prores_ks -profile:v 2 -pix_fmt yuv422p10le", true},
      {"dnxhr.mov", 25, "-t 1.5", "-s 256x144 -c:v dnxhd -profile:v dnxhr_lb -pix_fmt yuv422p", true},
      {"late-key.mp4", 25, "-t 2",
       "-s 128x96 -c:v libx264 -pix_fmt yuv420p -bf 3 -x264-params keyint=26:min-keyint=26:scenecut=0", true},
      {"one-frame.mp4", 25, "-frames:v 1", "-s 128x96 -c:v libx264 -pix_fmt yuv420p", false},
      {"three-frames.mp4", 2, "-frames:v 3", "-s 128x96 -c:v libx264 -pix_fmt yuv420p -bf 2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path clip = home / c.file;
    const std::string n = std::to_string(c.blue);
    ffmpeg("-f lavfi -i " + shell_quote("nullsrc=s=256x144:r=25,geq=r='if(eq(N\\," + n + ")\\,0\\,255)':g=0:b='if(eq(N\\," + n +
                                  ")\\,255\\,0)'") +
           " " + c.length + " " + c.encode + " " + shell_quote(clip.string()));
    auto r = invoke("thumbnail_probe", {{"filePath", clip.string()}}, path_env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto answer = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(answer.is_object() && answer["path"].is_string()) << r.out;
    auto middle = test_support::run_shell("ffmpeg -nostdin -v error -i " + shell_quote(answer["path"].get<std::string>()) +
                                          " -vf crop=2:2:iw/2:ih/2 -frames:v 1 -f rawvideo -pix_fmt rgb24 - | od -An -tu1 -N3");
    unsigned red = 0, green = 0, blue = 0;
    ASSERT_EQ(std::sscanf(middle.out.c_str(), "%u %u %u", &red, &green, &blue), 3) << middle.out;
    const bool is_blue = blue > 160 && red < 96, is_red = red > 160 && blue < 96;
    EXPECT_TRUE(c.picture_blue ? is_blue : is_red) << red << " " << green << " " << blue;
    EXPECT_FALSE(fs::exists(ran)) << slurp(ran);
  }
}

// A clip only the ffmpeg program reads gets its picture from one run of the program, started while the
// file's identity and row are made; a copy whose picture is already made stops the run started for it, and
// the next probe of the first clip starts nothing.
TEST_F(MediaFiles, AClipOnlyTheProgramReadsRunsItOnce) {
  fs::path clip = home / "clip.avi", copy = home / "copy.avi", bin = home / "bin", ran = home / "ffmpeg-ran.txt";
  ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v mpeg4 " + shell_quote(clip.string()));
  fs::copy_file(clip, copy);
  const std::string path_env = recording_ffmpeg(bin, ran);
  auto picture_of = [&](const fs::path& file) {
    auto r = invoke("thumbnail_probe", {{"filePath", file.string()}}, path_env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto answer = json::parse(r.out, nullptr, false);
    if (!answer.is_object() || !answer["path"].is_string()) {
      ADD_FAILURE() << file << ": " << r.out << r.err;
      return std::string();
    }
    const std::string path = answer["path"].get<std::string>();
    EXPECT_TRUE(test_support::read_file(path).starts_with("RIFF")) << path;
    return path;
  };
  const std::string made = picture_of(clip);
  const std::string runs = slurp(ran);
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 1) << runs;
  EXPECT_NE(runs.find("pipe:1"), std::string::npos) << runs;
  // From now on the program takes 20 s to begin. The copy's picture is found by its identity, and the
  // clip's row turns out current with its picture cached: the run started for each (before the database
  // is opened) is stopped, and the cached picture answered; no run goes on to its end.
  const fs::path slow = home / "slow-bin", ended = home / "ffmpeg-ended.txt";
  fs::create_directory(slow);
  test_support::write_file(slow / "ffmpeg", "#!/bin/sh\necho \"$@\" >> " + shell_quote(ran.string()) +
                                                "\nsleep 20\n/usr/bin/ffmpeg \"$@\"\necho ended >> " +
                                                shell_quote(ended.string()) + "\n");
  fs::permissions(slow / "ffmpeg", fs::perms::owner_all);
  const std::string slow_env = "PATH=" + shell_quote(slow.string() + ":" + std::getenv("PATH"));
  auto c = invoke("thumbnail_probe", {{"filePath", copy.string()}}, slow_env);
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_TRUE(test_support::read_file(made).starts_with("RIFF")) << made;
  fs::remove(ran);
  auto again = invoke("thumbnail_probe", {{"filePath", clip.string()}}, slow_env);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  auto answer = json::parse(again.out, nullptr, false);
  EXPECT_TRUE(answer.is_object() && answer["path"] == made) << again.out;
  EXPECT_FALSE(fs::exists(ended)) << slurp(ended);
}

// The pictures (WebP files) the program's cache holds under the test's home.
int cached_pictures(const fs::path& home) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".webp") ++n;
  return n;
}

// What the ffmpeg program is handed is the file checked, and what it cannot picture is told: a FIFO at the
// path fails at once; a JPEG or PNG cut short is refused by its decoder with its reason, never pictured by
// the program (whose decoders paint what is missing) and never cached; whole ones and clips only the
// program reads are still pictured.
TEST_F(MediaFiles, AProbeTellsWhatCouldNotBePictured) {
  if (test_support::run_shell("command -v ffmpeg").status != 0) GTEST_SKIP() << "ffmpeg is not installed";
  const fs::path bin = home / "bin", ran = home / "ffmpeg-ran.txt";
  const std::string path_env = recording_ffmpeg(bin, ran);
  const fs::path jpg = home / "whole.jpg", png = home / "whole.png", mxf = home / "clip.mxf", avi = home / "clip.avi";
  ffmpeg("-f lavfi -i testsrc=size=320x240 -frames:v 1 " + shell_quote(jpg.string()));
  ffmpeg("-f lavfi -i testsrc=size=320x240 -frames:v 1 " + shell_quote(png.string()));
  ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v mpeg2video " + shell_quote(mxf.string()));
  ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v mpeg4 " + shell_quote(avi.string()));
  auto cut = [&](const fs::path& whole, const std::string& name) {
    const std::string bytes = slurp(whole);
    test_support::write_file(home / name, bytes.substr(0, bytes.size() / 2));
    return home / name;
  };
  const fs::path cut_jpg = cut(jpg, "cut.jpg"), cut_png = cut(png, "cut.png"), fifo = home / "fifo.avi";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Refused {
    fs::path file;
    const char* said;  // in the error
  };
  for (const Refused& c : {Refused{fifo, "不是普通文件"}, Refused{cut_jpg, "JPEG"}, Refused{cut_png, "PNG"}}) {
    SCOPED_TRACE(c.file.filename().string());
    auto r = invoke("thumbnail_probe", {{"filePath", c.file.string()}}, path_env);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.out << r.err;
    EXPECT_EQ(cached_pictures(home), 0);
  }
  EXPECT_FALSE(fs::exists(ran)) << slurp(ran);
  for (const auto& file : {jpg, png, mxf, avi}) {
    SCOPED_TRACE(file.filename().string());
    auto r = invoke("thumbnail_probe", {{"filePath", file.string()}}, path_env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto answer = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(answer.is_object() && answer["path"].is_string()) << r.out;
    EXPECT_TRUE(slurp(answer["path"].get<std::string>()).starts_with("RIFF")) << r.out;
  }
  // The program read only the descriptor it was handed.
  const std::string runs = slurp(ran);
  EXPECT_NE(runs.find("-i file:/proc/self/fd/0"), std::string::npos) << runs;
  EXPECT_EQ(runs.find(home.string()), std::string::npos) << runs;
}

// A run of the program that does not finish within its limit is a failure that says so, not a file without
// a picture, and is not tried again with another filter.
TEST_F(MediaFiles, AProgramOutOfTimeIsAFailure) {
  if (test_support::run_shell("command -v ffmpeg").status != 0) GTEST_SKIP() << "ffmpeg is not installed";
  const fs::path avi = home / "clip.avi", slow = home / "slow-bin", ran = home / "ffmpeg-ran.txt";
  ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v mpeg4 " + shell_quote(avi.string()));
  fs::create_directory(slow);
  test_support::write_file(slow / "ffmpeg", "#!/bin/sh\necho \"$@\" >> " + shell_quote(ran.string()) +
                                                "\ncase \"$*\" in -version) ;; *) sleep 5;; esac\nexec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(slow / "ffmpeg", fs::perms::owner_all);
  const std::string env = "TAVRIN_FFMPEG_TIME_LIMIT_MS=300 PATH=" + shell_quote(slow.string() + ":" + std::getenv("PATH"));
  auto r = invoke("thumbnail_probe", {{"filePath", avi.string()}}, env);
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("超时（>0.3s）"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(cached_pictures(home), 0);
  const std::string runs = slurp(ran);
  std::size_t pictures = 0;
  for (auto at = runs.find("pipe:1"); at != std::string::npos; at = runs.find("pipe:1", at + 1)) ++pictures;
  EXPECT_EQ(pictures, 1u) << runs;
}

// In a scan, a file whose picture the program's run failed on (out of time) is counted as a file without
// a picture for a reason, the reason told, and not as one that needs the program.
TEST_F(MediaFiles, AScanCountsAProgramOutOfTime) {
  if (test_support::run_shell("command -v ffmpeg").status != 0) GTEST_SKIP() << "ffmpeg is not installed";
  const fs::path drive = home / "drive", slow = home / "slow-bin";
  fs::create_directories(drive);
  ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v mpeg4 " + shell_quote((drive / "clip.avi").string()));
  fs::create_directory(slow);
  test_support::write_file(slow / "ffmpeg", "#!/bin/sh\ncase \"$*\" in -version) ;; *) sleep 5;; esac\nexec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(slow / "ffmpeg", fs::perms::owner_all);
  const std::string env = "TAVRIN_FFMPEG_TIME_LIMIT_MS=300 PATH=" + shell_quote(slow.string() + ":" + std::getenv("PATH"));
  auto r = invoke("media_library_scan_path", {{"path", drive.string()}, {"extractThumbnail", true}, {"onProgress", true}}, env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The channel's messages, one a line, on standard error.
  json end;
  for (std::size_t at = 0; at < r.err.size();) {
    const std::size_t nl = std::min(r.err.find('\n', at), r.err.size());
    auto j = json::parse(r.err.substr(at, nl - at), nullptr, false);
    if (j.is_object() && j.value("event", "") == "completed") end = j["data"];
    at = nl + 1;
  }
  ASSERT_TRUE(end.is_object()) << r.out << r.err;
  EXPECT_EQ(end["indexed"], 1) << end.dump();
  EXPECT_EQ(end["errors"], 0) << end.dump();
  EXPECT_EQ(end["unpictured"], 1) << end.dump();
  EXPECT_EQ(end["needsFfmpegCli"], 0) << end.dump();
  EXPECT_EQ(end["unpicturedReason"], "ffmpeg 抽帧超时（>0.3s），已终止子进程") << end.dump();
  EXPECT_EQ(cached_pictures(home), 0);
}

// Another user offers a clip in a folder every user may write to (mode 1777) and puts a FIFO in its place
// 20 to 120 ms after the probe began. Whatever the moment, the probe answers at once: the picture of the
// file it opened, or an error; never `null` after the program waited on the FIFO.
TEST_F(MediaFiles, AFifoSwappedInUnderAProbeIsAnError) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  if (test_support::run_shell("command -v ffmpeg && command -v setpriv").status != 0)
    GTEST_SKIP() << "needs ffmpeg and setpriv";
  const fs::path shared = test_support::new_shared_dir("tavrin-swap"), drop = shared / "drop";
  fs::create_directory(drop);
  fs::permissions(drop, fs::perms::all | fs::perms::sticky_bit);
  for (int delay_ms : {20, 45, 70, 95, 120}) {
    SCOPED_TRACE(delay_ms);
    // A clip of its own each time (its own path and bytes): no picture of an earlier one answers for it.
    const fs::path clip = drop / ("clip" + std::to_string(delay_ms) + ".avi");
    ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -t 1 -metadata comment=" + std::to_string(delay_ms) +
           " -c:v mpeg4 " + shell_quote(clip.string()));
    ASSERT_EQ(::chown(clip.c_str(), 65534, 65534), 0);
    const fs::path swapped = shared / ("swapped" + std::to_string(delay_ms));
    const std::string swap = "sleep " + std::to_string(delay_ms / 1000.0) + "; rm -f " + shell_quote(clip.string()) +
                             " && mkfifo " + shell_quote(clip.string()) + "; touch " + shell_quote(swapped.string());
    fs::permissions(shared, fs::perms::all);
    test_support::run_shell("(setpriv --reuid=65534 --regid=65534 --clear-groups sh -c " + shell_quote(swap) +
                            ") >/dev/null 2>&1 &");
    auto r = invoke("thumbnail_probe", {{"filePath", clip.string()}}, "TAVRIN_FFMPEG_TIME_LIMIT_MS=20000");
    EXPECT_TRUE(test_support::wait_until([&] { return fs::exists(swapped); }));
    auto answer = json::parse(r.out, nullptr, false);
    if (r.status == 0) {
      EXPECT_TRUE(answer.is_object() && answer["path"].is_string()) << r.out << r.err;
    } else {
      EXPECT_EQ(r.err.find("超时"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("不是普通文件"), std::string::npos) << r.err;
    }
  }
  fs::remove_all(shared);
}

}  // namespace

}  // namespace media_files_process_test
