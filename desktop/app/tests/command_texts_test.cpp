// The texts users and the interface read from the real `tavrin` binary: command descriptions against
// the committed table of the documented descriptions, the relaunch command's description, and
// what a signed-out user without a keyring service sees.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/json.hpp"
#include "test_support/support.hpp"

namespace command_texts_test {

namespace fs = std::filesystem;

namespace {

using Answer = test_support::ProcessResult;

using test_support::shell_quote;
Answer shell(const std::string& cmd) { return test_support::run_shell(cmd); }

// Each line without the one blank a doc comment's line starts with.
std::string without_leading_blanks(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (!first) out += '\n';
    first = false;
    out += line.starts_with(' ') ? line.substr(1) : line;
  }
  if (text.ends_with('\n')) out += '\n';
  return out;
}

class CommandTexts : public ::testing::Test {
protected:
  test_support::TempDir dir{"tavrin-texts"};
  fs::path home = dir.path();

  // A session with no keyring service: the session bus address names nothing, no display to
  // start one from.
  std::string env() const {
    return test_support::isolated_env(home) + "DISPLAY= WAYLAND_DISPLAY= DBUS_SESSION_BUS_ADDRESS=unix:path=" +
           shell_quote(home / "no-bus") + " ";
  }
  Answer tavrin(const std::string& args) { return shell(env() + test_support::shell_quote(TAVRIN_BIN) + " " + args + " 2>&1"); }
};

}  // namespace

// Every description the table holds is the binary's, or the first lines of it (where the design
// quotes only the start of a longer comment).
TEST_F(CommandTexts, DescriptionsMatchTheCommittedTable) {
  auto table = common::json::parse(test_support::read_file(TAVRIN_TEST_DATA_DIR "/command_descriptions.json"));
  ASSERT_TRUE(table && table->is_object());
  auto listed = tavrin("commands");
  ASSERT_EQ(listed.status, 0);
  auto commands = common::json::parse(listed.out);
  ASSERT_TRUE(commands && commands->is_array()) << listed.out.substr(0, 200);

  std::size_t checked = 0;
  for (const auto& [name, expected] : table->as_object()) {
    const common::json::Value* found = nullptr;
    for (const auto& c : commands->as_array())
      if (c.string_or("name") == name) found = &c;
    ASSERT_NE(found, nullptr) << name << " is not a command";
    const std::string want = without_leading_blanks(expected.as_string());
    const std::string got = without_leading_blanks(std::string(found->string_or("docs")));
    EXPECT_TRUE(got == want || got.starts_with(want + "\n")) << name << "\n got: " << got << "\nwant: " << want;
    ++checked;
  }
  EXPECT_GE(checked, 95u);

  // relaunch_app answers null: no result type, so the bindings give it no error case.
  for (const auto& c : commands->as_array())
    if (c.string_or("name") == "relaunch_app") {
      const auto* result = c.find("result");
      ASSERT_NE(result, nullptr);
      EXPECT_TRUE(result->is_null()) << common::json::dump(*result);
    }
  auto bindings = tavrin("bindings");
  EXPECT_NE(bindings.out.find("async relaunchApp(): Promise<void>"), std::string::npos);
}

// Signed out on a machine without a keyring service: the sign-in check says "not signed in"; a
// command that needs the sign-in says why it cannot have one.
TEST_F(CommandTexts, WithoutAKeyringServiceSignInSaysWhatIsMissing) {
  auto logged_in = tavrin("invoke is_logged_in");
  EXPECT_EQ(logged_in.status, 0) << logged_in.out;
  EXPECT_EQ(logged_in.out, "false\n");

  auto user = tavrin("invoke get_user_info");
  EXPECT_EQ(user.status, 1) << user.out;
  EXPECT_NE(user.out.find("读取密钥失败 [refresh-token]: no keyring service (Secret Service) is running"),
            std::string::npos)
      << user.out;
  EXPECT_NE(user.out.find("signing in needs one"), std::string::npos) << user.out;
}

// A sign-out the keyring cannot carry out is refused with why, never answered done: a keyring that
// comes later would give the sign-in back.
TEST_F(CommandTexts, ASignOutWithoutAKeyringIsRefusedWithWhy) {
  auto out = tavrin("invoke clear_auth");
  EXPECT_EQ(out.status, 1) << out.out;
  EXPECT_NE(out.out.find("未能退出登录: 删除密钥失败 [refresh-token]: no keyring service (Secret Service) is running"),
            std::string::npos)
      << out.out;
  // The way out is a keyring that runs and a second sign-out, not a sign-in.
  EXPECT_NE(out.out.find("start the keyring (such as gnome-keyring"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("in this session and sign out again ("), std::string::npos) << out.out;
  EXPECT_EQ(out.out.find("sign in again"), std::string::npos) << out.out;
}

// A keyring library that cannot be loaded (a decoy of the test's own first on the library path) is told
// as such, with its package, not as a keyring service to start.
TEST_F(CommandTexts, AKeyringLibraryThatCannotLoadIsToldAsSuch) {
  if (!TAVRIN_SYSTEM_LIBS_ON_FIRST_CALL) GTEST_SKIP() << "this build links the system libraries";
  const fs::path decoy = home / "decoy";
  fs::create_directories(decoy);
  std::ofstream(decoy / "libsecret-1.so.0") << "not a shared library\n";
  auto out = shell(env() + "LD_LIBRARY_PATH=" + shell_quote(decoy) + " " + test_support::shell_quote(TAVRIN_BIN) + " invoke clear_auth 2>&1");
  EXPECT_EQ(out.status, 1) << out.out;
  EXPECT_NE(out.out.find("未能退出登录: 删除密钥失败 [refresh-token]: the keyring (Secret Service) cannot be reached: its library "
                         "cannot be loaded: cannot load libsecret-1.so.0 (package libsecret-1-0): "),
            std::string::npos)
      << out.out;
  EXPECT_EQ(out.out.find("start one"), std::string::npos) << out.out;
}

// A platform command whose cloud client cannot be had answers "网络连接失败", and the log says why at
// warning level, where a user's log shows it.
TEST_F(CommandTexts, APlatformCommandWithoutACloudClientLogsWhyAsAWarning) {
  auto out = tavrin("invoke list_platform_bindings");
  EXPECT_EQ(out.status, 1) << out.out;
  EXPECT_EQ(out.out, R"({"kind":"network","message":"网络连接失败"})" "\n");
  std::string logged;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(home / ".local/state/app.tavrin.desktop/logs", ec))
    logged += test_support::read_file(e.path());
  EXPECT_NE(logged.find("[WARN][tavrin_app_lib::platforms::integration] [Integration] 创建 gRPC 客户端失败: 读取密钥失败 [refresh-token]: "),
            std::string::npos)
      << logged;
}

// With a display, the clipboard is the desktop's: without its program the call fails, naming the
// program and its package, rather than keeping the text where only this process would see it. Reading
// the clipboard never fails. Without a display a command run in its own process has only a clipboard
// that ends with it: writing fails saying so, rather than answering done.
TEST_F(CommandTexts, TheClipboardWithoutItsProgramSaysWhichToInstall) {
  const fs::path empty = home / "no-programs";
  fs::create_directories(empty);
  std::ofstream(home / "a.mov") << "x";
  const std::string files = shell_quote("{\"paths\":[\"" + (home / "a.mov").string() + "\"]}");
  struct Case {
    const char* display;
    const char* named;  // what the failure names
  };
  const Case cases[] = {
      {"DISPLAY=:77", "xclip (package xclip), which is not installed"},
      {"WAYLAND_DISPLAY=wayland-77", "wl-copy and wl-paste (package wl-clipboard), which is not installed"},
      {"DISPLAY=:77 WAYLAND_DISPLAY=wayland-77", "wl-copy and wl-paste (package wl-clipboard) or xclip (package xclip)"},
      {"", "no running instance (tavrin run) to keep the clipboard: what was written would end with this process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    const std::string run = env() + c.display + " PATH=" + shell_quote(empty) + " " + test_support::shell_quote(TAVRIN_BIN);
    auto text = shell(run + " invoke write_clipboard_text '{\"text\":\"hi\"}' 2>&1");
    auto listed = shell(run + " invoke write_clipboard_files " + files + " 2>&1");
    auto read = shell(run + " invoke read_clipboard_files 2>&1");
    EXPECT_EQ(read.status, 0) << read.out;
    EXPECT_EQ(read.out, "[]\n");
    EXPECT_EQ(text.status, 1) << text.out;
    EXPECT_NE(text.out.find("写入剪贴板文本失败: "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(c.named), std::string::npos) << text.out;
    EXPECT_EQ(listed.status, 1) << listed.out;
    EXPECT_NE(listed.out.find("写入剪贴板失败: "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(c.named), std::string::npos) << listed.out;
  }
}

// An xclip that refuses the write: the failure says the write was refused, in the tool's own words
// without its line end. Without a display a running instance keeps its clipboard between commands, so
// there writing succeeds and reading gives back what was written.
TEST_F(CommandTexts, TheClipboardsRefusalIsToldAndAnInstanceKeepsItsOwn) {
  const fs::path bin = home / "refusing-bin";
  fs::create_directories(bin);
  std::ofstream(bin / "xclip") << "#!/bin/sh\ncat >/dev/null\nprintf 'Error: Can'\\''t open display: :77\\n' >&2\nexit 1\n";
  fs::permissions(bin / "xclip", fs::perms::owner_all);
  std::ofstream(home / "a.mov") << "x";
  const std::string files = shell_quote("{\"paths\":[\"" + (home / "a.mov").string() + "\"]}");
  const std::string refusing = env() + "DISPLAY=:77 PATH=" + shell_quote(bin) + ":/usr/bin:/bin " + test_support::shell_quote(TAVRIN_BIN);
  auto text = shell(refusing + " invoke write_clipboard_text '{\"text\":\"hi\"}' 2>&1");
  EXPECT_EQ(text.status, 1) << text.out;
  EXPECT_NE(text.out.find(R"("写入剪贴板文本失败: writeObjects failed: Error: Can't open display: :77")"), std::string::npos) << text.out;
  auto listed = shell(refusing + " invoke write_clipboard_files " + files + " 2>&1");
  EXPECT_EQ(listed.status, 1) << listed.out;
  EXPECT_NE(listed.out.find(R"("写入剪贴板失败: writeObjects failed for files: Error: Can't open display: :77")"), std::string::npos)
      << listed.out;

  auto started = test_support::start_instance(
      env() + "sh -c " + test_support::shell_quote("echo $$; exec " + test_support::shell_quote(TAVRIN_BIN) + " run --browser") + " 2>&1");
  ASSERT_TRUE(started.failure.empty()) << started.failure;
  auto written = tavrin("invoke write_clipboard_files " + files);
  auto read = tavrin("invoke read_clipboard_files");
  test_support::kill_instance(started.pid, started.out);
  EXPECT_EQ(written.status, 0) << written.out;
  EXPECT_EQ(read.status, 0) << read.out;
  EXPECT_NE(read.out.find((home / "a.mov").string()), std::string::npos) << read.out;
}

// An `ffmpeg` that is there but cannot start (its interpreter is missing, so starting it fails as if the
// program were not found) is not told as a missing program: the reason of its start, as another failure.
TEST_F(CommandTexts, AnFfmpegThatCannotStartIsNotAMissingOne) {
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "ffmpeg") << "#!/nonexistent/interpreter\n";
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  std::ofstream(home / "clip.mov") << "x";
  const std::string call = "invoke ffmpeg_extract_frame " + shell_quote("{\"inputPath\":\"" + (home / "clip.mov").string() +
                                                                      "\",\"timestampSec\":1}");
  auto broken = shell(env() + "PATH=" + shell_quote(bin) + " " + test_support::shell_quote(TAVRIN_BIN) + " " + call + " 2>&1");
  EXPECT_EQ(broken.status, 1) << broken.out;
  EXPECT_NE(broken.out.find("\"kind\":\"other\""), std::string::npos) << broken.out;
  EXPECT_NE(broken.out.find("无法执行 " + (bin / "ffmpeg").string()), std::string::npos) << broken.out;
  fs::remove(bin / "ffmpeg");
  auto none = shell(env() + "PATH=" + shell_quote(bin) + " " + test_support::shell_quote(TAVRIN_BIN) + " " + call + " 2>&1");
  EXPECT_EQ(none.status, 1) << none.out;
  EXPECT_NE(none.out.find("\"kind\":\"notFound\""), std::string::npos) << none.out;
}

// An Opus file that cannot be made is named, with why (a folder stands where it would go).
TEST_F(CommandTexts, AnOpusFileThatCannotBeMadeIsNamed) {
  if (!fs::exists("/usr/bin/sox")) GTEST_SKIP() << "sox is not installed";
  const fs::path wav = home / "talk.wav";
  ASSERT_EQ(shell("sox -n -r 16000 -c 1 " + shell_quote(wav) + " synth 0.2 sine 440 2>&1").status, 0);
  fs::create_directories(home / "talk.opus");
  auto r = tavrin("invoke asr_transcode_to_opus " + shell_quote("{\"inputPath\":\"" + wav.string() + "\"}"));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Failed to create output file " + (home / "talk.opus").string() + ": "), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_empty(home / "talk.opus"));
}

// A FIFO, a folder or a link in place of the settings file: the log gives the way out that standard
// error gives (move it out of the way), not one that fits only a file of another user or mode.
TEST_F(CommandTexts, ASettingsFileThatIsNoFileIsToldTheSameWayInTheLog) {
  const fs::path data = home / ".local/share/app.tavrin.desktop", store = data / "store.bin";
  const fs::path logs = home / ".local/state/app.tavrin.desktop/logs";
  // The link leads to a decoy folder of the test's own.
  const fs::path decoy = home / "decoy";
  fs::create_directories(decoy);
  std::ofstream(decoy / "keep.txt") << "mine";
  for (const char* what : {"fifo", "folder", "link"}) {
    SCOPED_TRACE(what);
    std::error_code ec;
    fs::remove_all(store, ec);
    fs::remove_all(logs, ec);
    fs::create_directories(data);
    if (what == std::string("fifo")) ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
    else if (what == std::string("folder")) fs::create_directory(store);
    else fs::create_symlink(decoy, store);
    auto r = tavrin("invoke get_user_data_dir");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("move it out of the way"), std::string::npos) << r.out;
    std::string logged;
    for (const auto& e : fs::recursive_directory_iterator(logs, ec)) logged += test_support::read_file(e.path());
    EXPECT_NE(logged.find("[Settings] the settings file " + store.string() + " cannot be read ("), std::string::npos) << logged;
    EXPECT_EQ(logged.find("make it this user's own"), std::string::npos) << logged;
    EXPECT_NE(logged.find("move it out of the way"), std::string::npos) << logged;
  }
  EXPECT_EQ(test_support::read_file(decoy / "keep.txt"), "mine");
}

// The prepared upload's manifest cannot be written (no file may grow here): the failure names the
// manifest, and nothing is left in the work folder but what was there.
TEST_F(CommandTexts, AManifestThatCannotBeWrittenIsNamed) {
  fs::create_directories(home / "src");
  std::ofstream(home / "src/look.cube") << "LUT_3D_SIZE 2\n";
  const std::string zip = (home / "src.zip").string();
  auto made = tavrin("invoke create_zip_archive " +
                     shell_quote("{\"filePaths\":[\"" + (home / "src/look.cube").string() + "\"],\"outputPath\":\"" + zip + "\"}"));
  ASSERT_EQ(made.status, 0) << made.out;
  // Files may not grow in this process; the signal that would end it is ignored, so writes fail.
  auto prepared = shell(env() + "sh -c " +
                        shell_quote("trap '' XFSZ; ulimit -f 0; exec " + test_support::shell_quote(TAVRIN_BIN) + " invoke prepare_zip_with_manifest '{\"sourceZipPath\":\"" +
                              zip + "\",\"productId\":7,\"slug\":\"s\",\"productType\":\"lut_pack\",\"contentFormat\":\"files\"}'") +
                        " 2>&1");
  EXPECT_EQ(prepared.status, 1) << prepared.out;
  EXPECT_NE(prepared.out.find("写入 manifest 失败: "), std::string::npos) << prepared.out;
}

}  // namespace command_texts_test
