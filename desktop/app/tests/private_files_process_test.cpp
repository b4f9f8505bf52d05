// What the real `tavrin` program keeps of the user's (thumbnails of their footage, the log, the database,
// settings) is the user's alone: in a home laid out as a desktop leaves it (the home and its XDG folders
// open to others, as Debian makes them), every folder the program makes below the data, cache, state,
// config and runtime folders is 0700 and every file 0600, and another user cannot open a thumbnail. The
// desktop's own files (the desktop entry, the icon, mimeapps.list) are read by other programs and stay
// as the desktop expects them. What an earlier version left open is closed at the next start.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/support.hpp"

namespace private_files_process_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::shell_quote;

constexpr const char* kId = "app.tavrin.desktop";

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
}

std::string octal(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

bool can_act_as_another_user() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

// Runs a shell line as uid and gid 65534 with no other group.
test_support::ProcessResult as_nobody(const std::string& line) {
  return test_support::run_shell("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c " + shell_quote(line) + " 2>&1");
}

class PrivateFiles : public ::testing::Test {
protected:
  // Below /tmp whatever TMPDIR is, so that another user can reach the home as on a real machine; with a
  // space and a letter that is not ASCII in its path.
  fs::path top = test_support::new_shared_dir("tavrin-private");
  fs::path home = top / "ho me é";
  test_support::StartedInstance instance;

  void SetUp() override {
    ::chmod(top.c_str(), 0711);
    // A home as the desktop leaves it: the home and its XDG folders readable by others.
    for (const char* dir : {"", ".cache", ".config", ".local", ".local/share", ".local/state", "Documents"}) {
      fs::create_directories(home / dir);
      ::chmod((home / dir).c_str(), 0755);
    }
    test_support::isolated_env(home);  // makes the runtime folder, 0700 as the system makes it
  }
  void TearDown() override {
    test_support::kill_instance(instance.pid, instance.out);
    std::error_code ec;
    fs::remove_all(top, ec);
  }

  fs::path data() const { return home / ".local/share" / kId; }
  fs::path cache() const { return home / ".cache" / kId; }
  fs::path state() const { return home / ".local/state" / kId; }
  fs::path thumbnails() const { return cache() / "media-library/thumbnails"; }
  std::string env() const {
    return "env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS " + test_support::isolated_env(home);
  }
  test_support::ProcessResult tavrin(const std::string& name, const std::string& args) {
    return test_support::run_shell(env() + shell_quote(TAVRIN_BIN) + " invoke " + name + " " + shell_quote(args) + " 2>&1");
  }

  // Every entry below the XDG folders (not the folders themselves, which are the desktop's) that another
  // user could read: a folder with any bit for group or others, anything else beyond 0600. Links carry no
  // mode of their own; the desktop's files are passed over.
  std::vector<std::string> open_to_others() const {
    const std::vector<fs::path> desktop = {home / ".local/share/applications", home / ".local/share/icons",
                                           home / ".config/mimeapps.list"};
    std::vector<std::string> open;
    for (const fs::path& base : {home / ".local/share", home / ".cache", home / ".local/state", home / ".config",
                                 test_support::sockets_of(home) / "run"}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        bool theirs = false;
        for (const fs::path& d : desktop) theirs = theirs || p == d || p.native().starts_with(d.native() + "/");
        if (theirs) {
          if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
          continue;
        }
        const auto status = it->symlink_status();
        if (fs::is_symlink(status)) continue;
        const unsigned mode = mode_of(p);
        const bool too_open = fs::is_directory(status) ? (mode & 077) != 0 : (mode & 0177) != 0;
        if (too_open) open.push_back(octal(mode) + " " + p.string());
      }
    }
    return open;
  }

  // One encoded frame as an MP4 clip, of the size given ("64x48"): clips of other sizes are other files.
  bool make_clip(const fs::path& clip, const std::string& size) {
    fs::create_directories(clip.parent_path());
    return test_support::run_shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + size +
                                   ":rate=25 -frames:v 1 -c:v libx264 -pix_fmt yuv420p " + shell_quote(clip))
                   .status == 0;
  }
  // The pictures in the media library's cache.
  std::vector<fs::path> pictures() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(thumbnails(), ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file() && it->path().extension() == ".webp") out.push_back(it->path());
    return out;
  }
  std::string scan_args(const fs::path& folder) const {
    return R"({"path":")" + folder.string() + R"(","extractThumbnail":true,"onProgress":null})";
  }
};

}  // namespace

// A day's use: a scan that makes pictures, a render notification, a setting and a diagnostics export
// through a running instance, then a scan and a frame extracted by FFmpeg in processes of their own;
// every command logs. Nothing the
// program made is open to another user, and another user cannot open a picture of the footage though
// the home and its cache folder let them in.
TEST_F(PrivateFiles, WhatTheProgramMakesIsTheUsersAlone) {
  if (test_support::run_shell("command -v ffmpeg >/dev/null").status != 0) GTEST_SKIP() << "no ffmpeg program on this machine";
  ASSERT_TRUE(make_clip(home / "footage/a/clip.mp4", "64x48"));
  ASSERT_TRUE(make_clip(home / "footage/b/other.mp4", "80x60"));
  std::string ffmpeg = test_support::run_shell("command -v ffmpeg").out;
  while (!ffmpeg.empty() && ffmpeg.back() == '\n') ffmpeg.pop_back();

  instance = test_support::start_instance(env() + "sh -c " + shell_quote("echo $$; exec " + shell_quote(TAVRIN_BIN) + " run") + " 2>&1");
  ASSERT_TRUE(instance.failure.empty()) << instance.failure;
  auto scanned = tavrin("media_library_scan_path", scan_args(home / "footage/a"));
  ASSERT_EQ(scanned.status, 0) << scanned.out;
  ASSERT_TRUE(test_support::wait_until([&] { return !pictures().empty(); }, 50ms)) << "the scan made no picture";
  auto notified = tavrin("send_render_notification", R"({"notificationConfig":{"mode":"none"},"jobId":"1","jobName":"Job",)"
                                                     R"("isSuccess":true,"completionPercentage":100})");
  EXPECT_EQ(notified.status, 0) << notified.out;
  auto set = tavrin("set_ffmpeg_custom_path", R"({"path":")" + ffmpeg + R"("})");
  EXPECT_EQ(set.status, 0) << set.out;
  const fs::path archive = home / "Documents/diagnostics.zip";
  auto exported = tavrin("export_diagnostics", R"({"outputPath":")" + archive.string() + R"("})");
  ASSERT_EQ(exported.status, 0) << exported.out;
  test_support::kill_instance(instance.pid, instance.out);

  // In a process of its own: it makes its pictures itself.
  const std::size_t before = pictures().size();
  scanned = tavrin("media_library_scan_path", scan_args(home / "footage/b"));
  ASSERT_EQ(scanned.status, 0) << scanned.out;
  EXPECT_TRUE(test_support::wait_until([&] { return pictures().size() > before; }, 50ms)) << "the second scan made no picture";
  // A frame the FFmpeg program extracts into the private temporary folder, which without a runtime
  // folder is in the cache.
  auto frame = test_support::run_shell(env() + "env -u XDG_RUNTIME_DIR " + shell_quote(TAVRIN_BIN) + " invoke ffmpeg_extract_frame " +
                                       shell_quote(R"({"inputPath":")" + (home / "footage/a/clip.mp4").string() +
                                                   R"(","timestampSec":0})") + " 2>&1");
  ASSERT_EQ(frame.status, 0) << frame.out;
  EXPECT_NE(frame.out.find((cache() / "tmp").string()), std::string::npos) << frame.out;

  // What was made is there: the pictures, the database, the settings, the log.
  const fs::path log = state() / "logs/Tavrin.log";
  for (const fs::path& p : {data() / "data.db", data() / "store.bin", log}) EXPECT_TRUE(fs::is_regular_file(p)) << p;
  EXPECT_FALSE(test_support::read_file(log).empty());

  const auto open = open_to_others();
  std::string listed;
  for (const auto& line : open) listed += line + "\n";
  EXPECT_TRUE(open.empty()) << "open to other users:\n" << listed;
  // The archive carries the logs: it is as private as they are, wherever the user puts it.
  EXPECT_EQ(octal(mode_of(archive)), "0600");
  // The desktop's own files stay readable by the programs of the desktop.
  if (fs::exists(home / ".config/mimeapps.list")) {
    EXPECT_EQ(octal(mode_of(home / ".config/mimeapps.list")), "0644");
  }

  if (!can_act_as_another_user()) GTEST_SKIP() << "opening a picture as another user needs root and setpriv";
  const fs::path picture = pictures().front();
  // The home and the cache folder let the other user through, as on a desktop; the program's folder does not.
  auto reach = as_nobody("cd " + shell_quote(home / ".cache") + " && ls >/dev/null");
  ASSERT_EQ(reach.status, 0) << "the test's home is closed to the other user: " << reach.out;
  auto opened = as_nobody("cat " + shell_quote(picture) + " >/dev/null");
  EXPECT_NE(opened.status, 0) << "another user read " << picture;
  EXPECT_NE(opened.out.find("Permission denied"), std::string::npos) << opened.out;
}

// Folders and files an earlier version made with the umask's modes: the next start closes the
// program's folders (the data, cache, state and logs folders, and the web view's folders of the windows
// under WebKit's own names, and what lies directly in them) without following a link out of them, and
// another user can no longer open an old picture.
TEST_F(PrivateFiles, AStartClosesWhatAnEarlierVersionLeftOpen) {
  const std::string hash(64, 'a');
  const fs::path old_picture = thumbnails() / "aa" / (hash + ".webp");
  const fs::path decoy = home / "decoy.txt";
  test_support::write_file(old_picture, "RIFF picture");
  test_support::write_file(data() / "store.bin", "{}");
  test_support::write_file(state() / "logs/Tavrin.log", "[old] line\n");
  test_support::write_file(decoy, "the user's own file");
  const fs::path old_web_data = home / ".local/share/tavrin";
  const fs::path old_web_cache = home / ".cache/tavrin";
  test_support::write_file(old_web_data / "hsts-storage.sqlite", "SQLite");
  test_support::write_file(old_web_cache / "WebKitCache/salt", "salt");
  for (const fs::path& d : {cache(), cache() / "media-library", thumbnails(), thumbnails() / "aa", data(), state(), state() / "logs",
                            old_web_data, old_web_cache, old_web_cache / "WebKitCache"})
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0) << d;
  for (const fs::path& f : {old_picture, data() / "store.bin", state() / "logs/Tavrin.log", decoy, old_web_data / "hsts-storage.sqlite"})
    ASSERT_EQ(::chmod(f.c_str(), 0644), 0) << f;
  // A link the user put in the cache folder, to a file of theirs elsewhere.
  fs::create_symlink(decoy, cache() / "link");

  auto r = tavrin("get_gpu_info", "{}");
  ASSERT_EQ(r.status, 0) << r.out;

  struct Case {
    fs::path path;
    const char* mode;
  };
  const Case cases[] = {
      {cache(), "0700"},      {cache() / "media-library", "0700"}, {data(), "0700"},       {data() / "store.bin", "0600"},
      {state(), "0700"},      {state() / "logs", "0700"},          {state() / "logs/Tavrin.log", "0600"},
      {old_web_data, "0700"}, {old_web_data / "hsts-storage.sqlite", "0600"}, {old_web_cache, "0700"},
      {old_web_cache / "WebKitCache", "0700"},
      {decoy, "0644"},  // reached only through a link: left as it is
  };
  for (const auto& c : cases) EXPECT_EQ(octal(mode_of(c.path)), c.mode) << c.path;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(cache() / "link")));

  if (!can_act_as_another_user()) GTEST_SKIP() << "opening a picture as another user needs root and setpriv";
  auto opened = as_nobody("cat " + shell_quote(old_picture) + " >/dev/null");
  EXPECT_NE(opened.status, 0) << "another user read " << old_picture;
  EXPECT_NE(opened.out.find("Permission denied"), std::string::npos) << opened.out;
}

}  // namespace private_files_process_test
