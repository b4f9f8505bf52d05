// The commands that write a setting for the user, run as `tavrin invoke` processes with the data
// folder on a full file system: each one refuses, or what it answered as done is there for the next
// process. And a write past the file-size limit is answered, not ended by SIGXFSZ.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "test_support/support.hpp"

namespace full_disk_process_test {

namespace {

namespace fs = std::filesystem;
using test_support::shell_quote;

class FullDisk : public ::testing::Test {
protected:
  test_support::TempDir home{"tavrin-full-disk"};
  bool mounted = false;

  fs::path data() const { return home.path() / ".local/share/app.tavrin.desktop"; }
  test_support::ProcessResult tavrin(const std::string& args) {
    return test_support::run_shell(test_support::isolated_env(home.path()) + shell_quote(TAVRIN_BIN) + " " + args + " 2>&1");
  }
  test_support::ProcessResult invoke(const std::string& name, const std::string& json) {
    return tavrin("invoke " + name + " " + shell_quote(json));
  }

  void SetUp() override {
    fs::create_directories(data());
    // A small file system of its own as the data folder; where mounting is not allowed the test is skipped.
    if (::mount("tavrin-full-disk", data().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0700") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here";
    mounted = true;
  }
  void TearDown() override {
    if (mounted) ::umount2(data().c_str(), MNT_DETACH);
  }
  // Fills the file system to the last block.
  void fill() {
    test_support::run_shell("dd if=/dev/zero of=" + shell_quote((data() / "filler").string()) + " bs=64k 2>/dev/null");
    auto probe = test_support::run_shell("printf x > " + shell_quote((data() / "probe").string()) + " 2>/dev/null");
    ASSERT_NE(probe.status, 0) << "the file system is not full";
  }
  // Gives the room back, as a user does before starting the program again.
  void free_room() {
    std::error_code ec;
    fs::remove(data() / "filler", ec);
    fs::remove(data() / "probe", ec);
  }
};

std::string jstr(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string sherpa(const std::string& id) {
  return R"({"endpoint":{"id":")" + id + R"(","displayName":")" + id +
         R"(","endpoint":"ws://127.0.0.1:9","timeoutMs":1000,"connectTimeoutMs":1000,"modelKind":"senseVoice","supportedLanguages":["auto"],"hasEmotion":false,"hasEvent":false}})";
}
std::string llm(const std::string& id) {
  return R"({"endpoint":{"id":")" + id + R"(","name":")" + id + R"(","baseUrl":"http://127.0.0.1:9/v1","apiKey":null,"models":[]}})";
}
std::string webhook(const std::string& account) {
  return R"({"config":{"accountId":")" + account + R"(","webhookUrl":"https://hooks.example/)" + account +
         R"(","webhookMethod":"POST","customHeaders":[]}})";
}

// Every command that writes a setting: on a full data folder each answers an error, or the next
// process reads what it answered as done. The table is printed with each outcome.
TEST_F(FullDisk, EverySettingWriterRefusesOrKeepsItsChange) {
  const fs::path before_dir = home.path() / "Before";
  const fs::path chosen_dir = home.path() / "Chosen";
  // What the deletions and the reset take away, made while there is room.
  for (const auto& [name, json] : std::vector<std::pair<std::string, std::string>>{
           {"set_ffmpeg_custom_path", R"({"path":"/opt/old/ffmpeg"})"},
           {"asr_save_sherpa_endpoint", sherpa("old-asr")},
           {"llm_save_custom_endpoint", llm("old-llm")},
           {"db_save_webhook_config", webhook("old-account")},
           {"media_library_create_saved_filter", R"({"name":"old filter","filter":{"mountedOnly":false}})"},
           {"set_user_data_dir", "{\"newPath\":" + jstr(before_dir.string()) + "}"}}) {
    auto r = invoke(name, json);
    ASSERT_EQ(r.status, 0) << name << ": " << r.out;
  }
  auto version = tavrin("--version");
  ASSERT_EQ(version.status, 0);
  std::string app_version = version.out.substr(version.out.rfind(' ') + 1);
  app_version.erase(app_version.find_last_not_of("\r\n") + 1);

  struct Case {
    std::string command, args;
    std::string getter, getter_args;
    std::string mark;    // in the getter's answer once the change is made
    bool mark_absent;    // the change takes the mark away
  };
  const std::vector<Case> cases = {
      {"set_ffmpeg_custom_path", R"({"path":"/opt/new/ffmpeg"})", "get_ffmpeg_custom_path", "{}", "/opt/new/ffmpeg", false},
      {"set_ffmpeg_custom_path", R"({"path":null})", "get_ffmpeg_custom_path", "{}", "ffmpeg", true},
      {"asr_save_sherpa_endpoint", sherpa("new-asr"), "asr_list_sherpa_endpoints", "{}", "new-asr", false},
      {"asr_delete_sherpa_endpoint", R"({"id":"old-asr"})", "asr_list_sherpa_endpoints", "{}", "old-asr", true},
      {"llm_save_custom_endpoint", llm("new-llm"), "llm_list_custom_endpoints", "{}", "new-llm", false},
      {"llm_delete_custom_endpoint", R"({"id":"old-llm"})", "llm_list_custom_endpoints", "{}", "old-llm", true},
      {"set_user_data_dir", "{\"newPath\":" + jstr(chosen_dir.string()) + "}", "get_user_data_dir", "{}", "Chosen", false},
      {"reset_user_data_dir", "{}", "get_user_data_dir", "{}", "\"isDefault\":true", false},
      {"refresh_bridge_status", "{}", "get_bridge_record", "{}", "\"checkedAppVersion\":\"" + app_version + "\"", false},
      {"db_save_webhook_config", webhook("new-account"), "db_get_webhook_config", R"({"accountId":"new-account"})",
       "hooks.example/new-account", false},
      {"db_delete_webhook_config", R"({"accountId":"old-account"})", "db_get_webhook_config",
       R"({"accountId":"old-account"})", "hooks.example/old-account", true},
      {"media_library_create_saved_filter", R"({"name":"new filter","filter":{"mountedOnly":false}})",
       "media_library_list_saved_filters", "{}", "new filter", false},
      {"media_library_rename_saved_filter", R"({"id":1,"name":"renamed filter"})", "media_library_list_saved_filters", "{}",
       "renamed filter", false},
      {"media_library_delete_saved_filter", R"({"id":1})", "media_library_list_saved_filters", "{}", "filter\"", true},
  };
  std::string table = "\n| command | outcome on a full data folder |\n|---|---|\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    fill();
    if (HasFatalFailure()) return;
    auto r = invoke(c.command, c.args);
    // The next process starts with room again: a program that cannot open its data on a full disk
    // refuses every command, which tells nothing of what the change left.
    free_room();
    auto after = invoke(c.getter, c.getter_args);
    ASSERT_EQ(after.status, 0) << c.getter << ": " << after.out;
    const bool marked = after.out.find(c.mark) != std::string::npos;
    const bool changed = c.mark_absent ? !marked : marked;
    if (r.status == 0) {
      EXPECT_TRUE(changed) << "answered as done but not kept: " << r.out << "\nthe next process reads: " << after.out;
      table += "| " + c.command + " | done, kept |\n";
    } else {
      EXPECT_FALSE(r.out.empty());
      EXPECT_FALSE(changed) << "refused but changed: " << r.out << "\nthe next process reads: " << after.out;
      std::string first = r.out.substr(0, r.out.find('\n'));
      table += "| " + c.command + " | refused: " + first + " |\n";
    }
  }
  std::printf("%s", table.c_str());
  // The settings file cannot be written on a full disk: that change is refused, never lost.
  fill();
  if (HasFatalFailure()) return;
  auto again = invoke("set_ffmpeg_custom_path", R"({"path":"/opt/third/ffmpeg"})");
  EXPECT_NE(again.status, 0) << again.out;
}

// Under a file-size limit, a write past it fails with EFBIG and the command answers its failure; the
// process is not ended by SIGXFSZ (exit 153).
TEST(FileSizeLimit, AWritePastTheLimitIsAnsweredNotKilled) {
  test_support::TempDir home{"tavrin-fsize"};
  if (test_support::run_shell("command -v prlimit >/dev/null").status != 0) GTEST_SKIP() << "no prlimit";
  const std::string env = test_support::isolated_env(home.path());
  ASSERT_EQ(test_support::run_shell(env + shell_quote(TAVRIN_BIN) + " invoke get_ffmpeg_custom_path '{}' >/dev/null 2>&1").status, 0);
  // The settings file is written whole through a temporary file: a path longer than the limit fails there.
  const std::string path = "/opt/" + std::string(3000, 'a');
  auto r = test_support::run_shell(env + "prlimit --fsize=2048 " + shell_quote(TAVRIN_BIN) + " invoke set_ffmpeg_custom_path " +
                                   shell_quote("{\"path\":\"" + path + "\"}") + " 2>&1");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("store"), std::string::npos) << r.out;
}

// Without a runtime folder, an in-process command that writes a temporary file writes it in a private
// folder of the user's cache: the file it answers with outlives the process, and nothing is left under
// TMPDIR however many commands run.
TEST(PrivateTemporaryFolder, AnInvokeLeavesNoFolderUnderTmpdirAndKeepsItsAnswer) {
  test_support::TempDir home{"tv"};
  const fs::path tmp = home.path() / "tmp";
  fs::create_directories(tmp);
  if (test_support::run_shell("command -v sox >/dev/null").status != 0) GTEST_SKIP() << "no sox";
  const fs::path wav = home.path() / "tone.wav";
  ASSERT_EQ(test_support::run_shell("sox -n -r 8000 -c 1 " + test_support::shell_quote(wav) + " synth 1 sine 440").status, 0);
  // Without a runtime folder the instance channel is looked for below the cache folder: a short one
  // keeps that socket's name within bounds under a long TMPDIR.
  const fs::path cache = home.path() / "c";
  const std::string env = test_support::isolated_env(home.path()) + "env -u XDG_RUNTIME_DIR XDG_CACHE_HOME=" +
                          test_support::shell_quote(cache) + " TMPDIR=" + test_support::shell_quote(tmp) + " ";
  std::set<fs::path> folders;
  for (int i = 0; i < 2; ++i) {
    auto r = test_support::run_shell(env + shell_quote(TAVRIN_BIN) + " invoke audio_trim_to_wav " +
                                     shell_quote("{\"inputPath\":\"" + wav.string() + "\",\"startSec\":0,\"endSec\":0.5}") +
                                     " 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    auto answer = common::json::parse(r.out);
    ASSERT_TRUE(answer && answer->is_string()) << r.out;
    const fs::path written = answer->as_string();
    EXPECT_TRUE(fs::is_regular_file(written)) << written;  // still there after the process ended
    EXPECT_EQ(written.string().rfind(cache.string() + "/", 0), 0u) << written;
    folders.insert(written.parent_path());
  }
  EXPECT_EQ(folders.size(), 1u);
  EXPECT_EQ(test_support::run_shell("ls -A " + test_support::shell_quote(tmp)).out, "");
}

}  // namespace

}  // namespace full_disk_process_test
