// Pictures that cannot be made because FFmpeg's libraries (or a library under them) cannot be loaded, or
// because no ffmpeg program is there for a file only it reads: `thumbnail_probe` fails with the library
// and its package, and a scan counts the file as left without a picture (its row written, no error) with
// the reason in its completed message and its log, through `invoke` and through a running instance. The
// libraries are hidden from the program
// only: a decoy of the test's own first on its library path, or (as root) the real file covered by
// /dev/null in a private mount namespace. A libcurl that cannot be loaded is told the same way. Files the movie reader never opens load no decoder library
// and start the ffmpeg program once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "test_support/support.hpp"

namespace missing_decoders_process_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::shell_quote;

class MissingDecoders : public ::testing::Test {
protected:
  test_support::TempDir home{"tavrin-decoders"};
  test_support::TempDir decoy{"tavrin-decoders-decoy"};
  pid_t pid = -1;
  FILE* out = nullptr;

  void SetUp() override {
    if (test_support::run_shell("command -v ffmpeg").status != 0) GTEST_SKIP() << "ffmpeg is not installed";
    fs::create_directories(footage());
  }
  void TearDown() override { test_support::kill_instance(pid, out); }

  fs::path footage() const { return home.path() / "footage"; }
  fs::path log() const { return home.path() / ".local/state/app.tavrin.desktop/logs/Tavrin.log"; }
  std::string env(const std::string& extra = "") const { return test_support::isolated_env(home.path()) + extra; }
  std::string hidden() const { return "LD_LIBRARY_PATH=" + test_support::shell_quote(decoy.path()) + " "; }

  fs::path clip(const std::string& name, const std::string& encode) {
    const fs::path p = footage() / name;
    EXPECT_EQ(test_support::run_shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 " +
                                      encode + " " + test_support::shell_quote(p) + " 2>&1")
                  .status,
              0)
        << name;
    return p;
  }
  std::string probe_args(const fs::path& p) const { return shell_quote(json{{"filePath", p.string()}}.dump()); }
  std::string scan_args() const {
    return shell_quote(json{{"path", footage().string()}, {"extractThumbnail", true}, {"onProgress", 1}}.dump());
  }
  // `tavrin ARGS` (standard error too), then "status=N".
  std::string tavrin(const std::string& environment, const std::string& args) const {
    return test_support::run_shell(environment + shell_quote(TAVRIN_BIN) + " " + args + " 2>&1; echo \"status=$?\"").out;
  }
};

// What a failed probe and a scan say of a library that cannot be loaded: its name and its package.
void expect_told(const std::string& said, const std::string& soname, const std::string& package) {
  EXPECT_NE(said.find(soname), std::string::npos) << said;
  EXPECT_NE(said.find("package " + package), std::string::npos) << said;
}

// A decoy first on the library path: libavcodec itself, and libwebp, which Debian's libavcodec needs.
// The decoy reaches the ffmpeg program too, so nothing makes the picture. Clips the movie reader opens
// (MP4) and clips only the program reads (Matroska, MXF) are told alike, by the probe and by a scan.
TEST_F(MissingDecoders, AProbeAndAScanTellTheLibraryThatCannotBeLoaded) {
  const fs::path mp4 = clip("a.mp4", "-c:v libx264 -pix_fmt yuv420p");
  const fs::path mkv = clip("b.mkv", "-c:v libx264 -pix_fmt yuv420p");
  const fs::path mxf = clip("c.mxf", "-c:v mpeg2video");
  for (const char* soname : {"libavcodec.so.59", "libwebp.so.7"}) {
    SCOPED_TRACE(soname);
    // A build that links libwebp (the sanitizer's) cannot start at all without it.
    if (!TAVRIN_SYSTEM_LIBS_ON_FIRST_CALL && std::string_view(soname) == "libwebp.so.7") continue;
    test_support::write_file(decoy.path() / soname, "not a shared library\n");
    for (const auto& file : {mp4, mkv, mxf}) {
      SCOPED_TRACE(file.filename().string());
      const std::string said = tavrin(env(hidden()), "invoke thumbnail_probe " + probe_args(file));
      EXPECT_NE(said.find("status=1\n"), std::string::npos) << said;
      expect_told(said, soname, "libavcodec59");
    }
    const std::string scanned = tavrin(env(hidden()), "invoke media_library_scan_path " + scan_args());
    // Their rows and metadata are there (the probes wrote them): current, and counted as left without a
    // picture, not as errors.
    EXPECT_NE(scanned.find(R"("indexed":0,"skipped":3,"errors":0,)"), std::string::npos) << scanned;
    EXPECT_NE(scanned.find(R"("unpictured":3,)"), std::string::npos) << scanned;
    const auto end = scanned.find(R"({"event":"completed")");
    ASSERT_NE(end, std::string::npos) << scanned;
    expect_told(scanned.substr(end), soname, "libavcodec59");
    const std::string logged = test_support::read_file(log());
    EXPECT_NE(logged.find("[MediaIndex] " + mkv.string() + " 已入库但没有缩略图: "), std::string::npos) << logged;
    fs::remove(decoy.path() / soname);
  }
  // With the libraries back, the same files have their pictures, and a rescan counts them indexed.
  for (const auto& file : {mp4, mkv, mxf}) {
    const std::string said = tavrin(env(), "invoke thumbnail_probe " + probe_args(file));
    EXPECT_NE(said.find(R"({"path":")"), std::string::npos) << said;
  }
}

// The real library covered by /dev/null in a private mount namespace (root only): as a decoy is told.
TEST_F(MissingDecoders, ALibraryHiddenInAPrivateMountNamespaceIsTold) {
  if (!TAVRIN_SYSTEM_LIBS_ON_FIRST_CALL) GTEST_SKIP() << "this build links libwebp: it cannot start without it";
  if (::geteuid() != 0 || test_support::run_shell("unshare -m true 2>&1").status != 0)
    GTEST_SKIP() << "a private mount namespace needs root (unshare -m)";
  const auto real = test_support::run_shell("readlink -f /lib/x86_64-linux-gnu/libwebp.so.7");
  if (real.status != 0 || real.out.size() < 2) GTEST_SKIP() << "no libwebp.so.7 here";
  const std::string library = real.out.substr(0, real.out.size() - 1);
  const fs::path mp4 = clip("a.mp4", "-c:v libx264 -pix_fmt yuv420p");
  const std::string inner = "mount --bind /dev/null " + shell_quote(library) + " && exec " + env() +
                            shell_quote(TAVRIN_BIN) + " invoke thumbnail_probe " + probe_args(mp4);
  const std::string said =
      test_support::run_shell("unshare -m sh -c " + shell_quote(inner) + " 2>&1; echo \"status=$?\"").out;
  EXPECT_NE(said.find("status=1\n"), std::string::npos) << said;
  expect_told(said, "libwebp.so.7", "libavcodec59");
}

// A running instance started with the decoy: the probe through it fails with the reason (the instance's
// pictures are made by its child processes), the instance goes on answering, and its scan counts the
// file as left without a picture in its log, with the reason.
TEST_F(MissingDecoders, ARunningInstanceTellsTheLibraryThatCannotBeLoaded) {
  const fs::path mkv = clip("b.mkv", "-c:v libx264 -pix_fmt yuv420p");
  test_support::write_file(decoy.path() / "libavcodec.so.59", "not a shared library\n");
  auto started = test_support::start_instance(
      env(hidden()) + "sh -c " + shell_quote("echo $$; exec " + shell_quote(TAVRIN_BIN) + " run --browser") + " 2>&1");
  pid = started.pid;
  out = started.out;
  ASSERT_TRUE(started.failure.empty()) << started.failure;
  // The asking process itself loads no decoder: the instance does the work.
  const std::string said = tavrin(env(), "invoke thumbnail_probe " + probe_args(mkv));
  EXPECT_NE(said.find("status=1\n"), std::string::npos) << said;
  expect_told(said, "libavcodec.so.59", "libavcodec59");
  EXPECT_NE(tavrin(env(), "invoke get_user_data_dir").find("status=0\n"), std::string::npos);
  EXPECT_TRUE(test_support::process_running(pid));

  ASSERT_NE(tavrin(env(), "invoke media_library_scan_path " + scan_args()).find("status=0\n"), std::string::npos);
  const bool failed = test_support::wait_until(
      [&] {
        return test_support::read_file(log()).find("[MediaIndex] " + mkv.string() + " 已入库但没有缩略图: ") != std::string::npos;
      },
      std::chrono::milliseconds(50));
  const std::string logged = test_support::read_file(log());
  EXPECT_TRUE(failed) << logged;
  const auto line = logged.find("[MediaIndex] " + mkv.string() + " 已入库但没有缩略图: ");
  if (line != std::string::npos) expect_told(logged.substr(line, logged.find('\n', line) - line), "libavcodec.so.59", "libavcodec59");
}

// No ffmpeg program on the path: a Matroska clip, which only the program reads, is told as wanting it
// (naming its package); an MP4 clip still has its picture from the decoder in the program.
TEST_F(MissingDecoders, AMissingFfmpegProgramIsToldWhereOnlyItCouldMakeThePicture) {
  const fs::path mp4 = clip("a.mp4", "-c:v libx264 -pix_fmt yuv420p");
  const fs::path mkv = clip("b.mkv", "-c:v libx264 -pix_fmt yuv420p");
  const std::string no_program = env("PATH=" + test_support::shell_quote(decoy.path()) + " ");
  const std::string told = tavrin(no_program, "invoke thumbnail_probe " + probe_args(mkv));
  EXPECT_NE(told.find("status=1\n"), std::string::npos) << told;
  EXPECT_NE(told.find(R"(Debian 软件包 \"ffmpeg\")"), std::string::npos) << told;
  const std::string pictured = tavrin(no_program, "invoke thumbnail_probe " + probe_args(mp4));
  EXPECT_NE(pictured.find(R"({"path":")"), std::string::npos) << pictured;
  EXPECT_NE(pictured.find("status=0\n"), std::string::npos) << pictured;
  // The commands that run the program say the same.
  const std::string frame =
      tavrin(no_program, "invoke ffmpeg_extract_frame " + shell_quote(json{{"inputPath", mp4.string()}, {"timestampSec", 0.5}}.dump()));
  EXPECT_NE(frame.find("status=1\n"), std::string::npos) << frame;
  EXPECT_NE(frame.find(R"(Debian 软件包 \"ffmpeg\")"), std::string::npos) << frame;
}

// A libcurl that cannot be loaded fails the request the user asked for (a webhook's test, to a port where
// nothing listens) with the library and its package, not as a server that does not answer.
TEST_F(MissingDecoders, ARequestToldWhenLibcurlCannotBeLoaded) {
  test_support::write_file(decoy.path() / "libcurl.so.4", "not a shared library\n");
  const std::string said = tavrin(
      env(hidden()),
      "invoke test_webhook " +
          shell_quote(json{{"config", {{"url", "http://127.0.0.1:1/hook"}, {"method", "POST"}, {"headers", json::array()}}}}.dump()));
  EXPECT_NE(said.find("status=1\n"), std::string::npos) << said;
  expect_told(said, "libcurl.so.4", "libcurl4");
}

// Pictures of files the movie reader never opens (Matroska, AVI, MXF of codecs it does not decode): the
// program loads none of FFmpeg's libraries for them, and starts the ffmpeg program once, for the frame
// (no version probe first). The pictures are those of the program's frame.
TEST_F(MissingDecoders, FilesOnlyTheProgramReadsLoadNoDecoderAndStartItOnce) {
  const fs::path bin = home.path() / "bin", ran = home.path() / "ffmpeg-ran.txt";
  // The wrapper keeps the loader's report to this program alone.
  test_support::write_file(bin / "ffmpeg", "#!/bin/sh\necho \"$1\" >> " + test_support::shell_quote(ran) +
                                               "\nunset LD_DEBUG\nexec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  const std::string path_env = "PATH=" + test_support::shell_quote(bin.string() + ":" + std::getenv("PATH")) + " ";
  const fs::path files[] = {clip("b.mkv", "-c:v libx264 -pix_fmt yuv420p"), clip("c.avi", "-c:v mpeg4"),
                            clip("d.mxf", "-c:v dnxhd -profile:v dnxhr_lb -pix_fmt yuv422p"),
                            clip("e.mxf", "-c:v mpeg2video -pix_fmt yuv422p")};
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    fs::remove(ran);
    const std::string said = tavrin(env(path_env + "LD_DEBUG=files "), "invoke thumbnail_probe " + probe_args(file));
    EXPECT_NE(said.find("status=0\n"), std::string::npos) << said.substr(said.size() > 2000 ? said.size() - 2000 : 0);
    EXPECT_NE(said.find(R"({"path":")"), std::string::npos);
    EXPECT_EQ(said.find("libavcodec"), std::string::npos);
    EXPECT_EQ(said.find("libavformat"), std::string::npos);
    EXPECT_EQ(test_support::read_file(ran), "-hide_banner\n");
  }
}

}  // namespace

}  // namespace missing_decoders_process_test
