// The real `tavrin` program at start-up and under slow peers: the work that start-up does runs in the
// process it belongs to, a database that cannot be opened is told as such, and commands that wait on
// Resolve or the cloud never hold up the others.
#include <gtest/gtest.h>

#include <fake_bridge/fake_bridge.hpp>
#include <fake_cloud/fake_cloud.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_support/support.hpp"

namespace startup_work_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test_support::shell_quote;

std::string slurp(const fs::path& p) { return test_support::read_file(p); }

using Result = test_support::CommandResult;

// A command line through /bin/sh: its standard output and standard error together in `out`.
Result run_shell(const std::string& cmd) { return test_support::run_command({"sh", "-c", cmd + " 2>&1"}); }

// The first "id" of a JSON answer.
std::string id_of(const std::string& answer) {
  static const std::regex re(R"re("id":"([^"]+)")re");
  std::smatch m;
  return std::regex_search(answer, m, re) ? m[1].str() : std::string();
}

class StartupWork : public ::testing::Test {
 protected:
  fs::path home;
  std::string extra_env;  // further variables for every process of the test
  FILE* run_out = nullptr;
  pid_t run_pid = -1;

  void SetUp() override {
    home = test_support::new_shared_dir("tavrin-startup");  // one test runs the program as another user
    fs::create_directory(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
  }
  void TearDown() override {
    stop_instance();
    std::error_code ec;
    fs::permissions(home, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(home, ec);
  }

  fs::path data_dir() const { return home / ".local/share/app.tavrin.desktop"; }
  fs::path log_dir() const { return home / ".local/state/app.tavrin.desktop/logs"; }

  std::string env() const {
    return "env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS " + test_support::isolated_env(home) + extra_env + " ";
  }

  Result tavrin(const std::string& args) { return run_shell(env() + test_support::shell_quote(TAVRIN_BIN) + " " + args); }

  // `tavrin run` in the background, until it prints its address; false when it ended first.
  // `launcher`: a command that prints the pid of the process that becomes `tavrin run`, then starts it.
  bool start_instance(const std::string& launcher = "sh -c " + test_support::shell_quote("echo $$; exec " + test_support::shell_quote(TAVRIN_BIN) + " run")) {
    run_out = ::popen((env() + launcher + " 2>&1").c_str(), "r");
    char line[2048];
    if (!run_out) return false;
    // The pid is the first line of digits alone (a launcher's helpers may say something first).
    while (run_pid <= 0 && std::fgets(line, sizeof line, run_out))
      if (static const std::regex digits(R"(\s*[0-9]+\s*)"); std::regex_match(line, digits)) run_pid = std::atoi(line);
    if (run_pid <= 0) return false;
    while (std::fgets(line, sizeof line, run_out))
      if (std::string(line).find("http://127.0.0.1:") != std::string::npos) return true;
    return false;
  }
  void stop_instance() {
    if (run_pid <= 0) return;
    ::kill(run_pid, SIGKILL);
    ::pclose(run_out);
    run_pid = -1;
  }

  // Every log file the processes of this test wrote.
  std::string logs() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(log_dir(), ec))
      if (e.is_regular_file()) all += slurp(e.path());
    return all;
  }

  // A short AVI that only the FFmpeg program turns into a picture.
  fs::path make_avi(const fs::path& folder) {
    fs::create_directories(folder);
    fs::path avi = folder / "clip.avi";
    auto r = run_shell("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=5 -t 1 -c:v mpeg4 " +
                       shell_quote(avi.string()));
    return r.status == 0 && fs::exists(avi) ? avi : fs::path();
  }
};

bool have_ffmpeg() { return run_shell("command -v ffmpeg").status == 0; }

}  // namespace

// A fresh instance finds the FFmpeg program at start-up (the log line says what it found), so the
// media library's last thumbnail fallback works without anyone opening the settings page; a single
// command run in its own process looks for the program when the fallback first needs it.
TEST_F(StartupWork, FfmpegIsFoundForTheThumbnailFallback) {
  if (!have_ffmpeg()) GTEST_SKIP() << "no ffmpeg program on this machine";
  const fs::path footage = home / "footage";
  ASSERT_FALSE(make_avi(footage).empty());
  const std::string scan = "invoke media_library_scan_path " +
                           shell_quote(R"({"path":")" + footage.string() + R"(","extractThumbnail":true,"onProgress":1})");

  // Indexed (the scan runs in the background of its command) and without a missing thumbnail.
  auto indexed_with_thumbnail = [&] {
    test_support::wait_until(
        [&] {
          return tavrin("invoke media_library_get_scan_status").out == "false\n" &&
                 tavrin("invoke media_library_get_statistics '{}'").out.find("\"totalAssets\":1,") != std::string::npos;
        },
        100ms);
    auto count = tavrin("invoke media_library_count_assets_without_thumbnail");
    EXPECT_EQ(count.status, 0) << count.out;
    return count.out.find("\"total\":0") != std::string::npos;
  };

  // In a process of its own (no instance running): the scan's last message says what it missed.
  auto in_process = tavrin(scan);
  ASSERT_EQ(in_process.status, 0) << in_process.out;
  EXPECT_NE(in_process.out.find("\"needsFfmpegCli\":0"), std::string::npos) << in_process.out;
  EXPECT_TRUE(indexed_with_thumbnail());

  // Through a fresh instance, with a new data folder.
  fs::remove_all(home / ".local");
  ASSERT_TRUE(start_instance());
  auto scanned = tavrin(scan);
  ASSERT_EQ(scanned.status, 0) << scanned.out;
  EXPECT_TRUE(indexed_with_thumbnail());
  auto status = tavrin("invoke check_ffmpeg");
  EXPECT_NE(status.out.find("\"available\":true"), std::string::npos) << status.out;

  std::string log;
  test_support::wait_until([&] { return (log = logs()).find("[Setup] FFmpeg:") != std::string::npos; }, 50ms);
  static const std::regex line(R"(\[Setup\] FFmpeg: available=true source=Path path=Some\("[^"]*ffmpeg"\))");
  EXPECT_TRUE(std::regex_search(log, line)) << log;
}

// A drama video task that another process has running is that process's: a command run in a process
// of its own leaves it alone, and only the application's start (the holder of the single-instance
// lock) marks what an exit interrupted.
TEST_F(StartupWork, OnlyTheApplicationsStartRepairsInterruptedTasks) {
  auto call = [&](const std::string& name, const std::string& args) {
    auto r = tavrin("invoke " + name + " " + shell_quote(args));
    EXPECT_EQ(r.status, 0) << name << ": " << r.out;
    return r.out;
  };
  const std::string project = id_of(call("drama_create_project",
                                         R"({"draft":{"name":"P","scriptRaw":"","aspectRatio":"9:16","mode":"drama"}})"));
  const std::string episode = id_of(call("drama_create_episode", R"({"projectId":")" + project + R"(","title":"E1","sortOrder":1})"));
  const std::string beat = id_of(call("drama_create_beat",
                                      R"({"draft":{"episodeId":")" + episode + R"(","title":"B","scriptText":"","sortOrder":1}})"));
  const std::string plan = id_of(call("drama_create_plan", R"({"beatId":")" + beat + R"(","skillParams":"{}"})"));
  const std::string task = id_of(call("drama_add_task", R"({"planId":")" + plan + R"(","prompt":"p","model":"m","params":"{}"})"));
  ASSERT_FALSE(task.empty());
  call("drama_set_task_status", R"({"id":")" + task + R"(","status":"running"})");

  const fs::path db = data_dir() / "data.db";
  auto outputs = [&] {
    return run_shell("sqlite3 " + shell_quote(db.string()) + " \"SELECT status || '|' || COALESCE(error_message, '') FROM drama_task_outputs WHERE task_id = '" +
                     task + "'\"").out;
  };
  auto task_status = [&] {
    return run_shell("sqlite3 " + shell_quote(db.string()) + " \"SELECT status FROM drama_video_tasks WHERE id = '" + task + "'\"").out;
  };

  // Another command in a process of its own, which opens the same database.
  call("drama_load_beat_pipeline", R"({"beatId":")" + beat + R"("})");
  EXPECT_EQ(task_status(), "running\n");
  EXPECT_EQ(outputs(), "");

  // The application starts: the task no live process owns now is marked interrupted, once.
  ASSERT_TRUE(start_instance());
  EXPECT_EQ(outputs(), "failed|生成被应用退出中断\n");
}

// A data.db that cannot be opened is a storage failure: one explanation, nothing offered for rebuild,
// nothing moved, whichever way the program was started.
TEST_F(StartupWork, ADatabaseThatCannotBeOpenedIsNeverRebuilt) {
  fs::create_directories(data_dir() / "data.db");
  fs::path inside = data_dir() / "data.db" / "keep.txt";
  std::ofstream(inside) << "mine";
  extra_env = "TAVRIN_DIALOG_ANSWER=rebuild";

  struct Case {
    const char* how;
    std::string args;
  };
  for (const Case& c : {Case{"invoke", "invoke db_get_migration_info"}, Case{"invoke", "invoke drama_list_projects"},
                        Case{"run", "run"}}) {
    auto r = tavrin(c.args);
    EXPECT_EQ(r.status, 1) << c.args << ": " << r.out;
    EXPECT_NE(r.out.find("cannot be read or written"), std::string::npos) << c.args << ": " << r.out;
    EXPECT_NE(r.out.find("nothing was changed"), std::string::npos) << c.args << ": " << r.out;
    EXPECT_EQ(r.out.find("does not match"), std::string::npos) << c.args << ": " << r.out;
    EXPECT_EQ(r.out.find("not initialized"), std::string::npos) << c.args << ": " << r.out;
    EXPECT_EQ(r.out.find("http://127.0.0.1:"), std::string::npos) << c.args << ": " << r.out;
    // One line of explanation.
    std::size_t lines = 0;
    for (char ch : r.out) lines += ch == '\n';
    EXPECT_EQ(lines, 1u) << c.args << ": " << r.out;
  }
  // The folder in the database's place and what it holds are untouched; no backup was made.
  EXPECT_TRUE(fs::is_directory(data_dir() / "data.db"));
  EXPECT_EQ(slurp(inside), "mine");
  for (const auto& e : fs::directory_iterator(data_dir()))
    EXPECT_EQ(e.path().filename().string().find("backup"), std::string::npos) << e.path();
  EXPECT_EQ(logs().find("Backed up"), std::string::npos);
}

// The database another user's run left behind (`sudo tavrin run`): the user's own start says that it
// cannot be read or written and leaves it exactly as it is, rebuild answer or not.
TEST_F(StartupWork, AnotherUsersDatabaseIsToldAsSuchAndLeftAlone) {
  if (::geteuid() != 0 || run_shell("command -v setpriv").status != 0)
    GTEST_SKIP() << "needs root and setpriv to act as a second user";
  const auto program = test_support::binary_for_uid(TAVRIN_BIN);
  if (program.empty()) GTEST_SKIP() << "no copy of " TAVRIN_BIN " that another user can run";
  auto made = tavrin("invoke db_get_migration_info");
  ASSERT_EQ(made.status, 0) << made.out;
  const fs::path db = data_dir() / "data.db";
  ASSERT_TRUE(fs::is_regular_file(db));
  const std::string before = slurp(db);
  // Everything is the other user's (nobody) but the database, which stays root's and private.
  ASSERT_EQ(run_shell("chown -R 65534:65534 " + shell_quote(home.string()) + " && chown 0:0 " + shell_quote(db.string()) + " && chmod 600 " +
                      shell_quote(db.string())).status,
            0);
  extra_env = "TAVRIN_DIALOG_ANSWER=rebuild";
  auto r = run_shell("setpriv --reuid=65534 --regid=65534 --clear-groups " + env() + shell_quote(program) + " invoke db_get_migration_info");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("cannot be read or written"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("nothing was changed"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("does not match"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("not initialized"), std::string::npos) << r.out;
  EXPECT_EQ(slurp(db), before);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(data_dir()))
    files += e.path().filename().string().starts_with("data.db");
  EXPECT_EQ(files, 1u) << "a backup or a new database was made";
}

// A store.bin that cannot be read ends the start as a database that cannot be read does: `tavrin run`
// and a command that needs the settings each end with one line that names the file, the system's reason
// and the way out, and the file stays exactly as it is; a command that needs no settings still runs.
// Another user's private file (as `sudo tavrin run` leaves it; made only where the test is root), one of
// theirs that the user can read, a folder in its place, and a link in its place (to a file of the user's
// or to nothing), which is neither read through nor replaced.
TEST_F(StartupWork, ASettingsFileThatCannotBeReadEndsTheStartAndIsKept) {
  const bool as_another = ::geteuid() == 0 && run_shell("command -v setpriv").status == 0;
  const fs::path program = as_another ? test_support::binary_for_uid(TAVRIN_BIN) : fs::path();
  const fs::path store = data_dir() / "store.bin";
  const fs::path target = home / "elsewhere.json";  // what a link in its place leads to
  enum class Kind { Folder, Link, DanglingLink, Theirs };
  struct Case {
    const char* what;
    Kind kind;
    unsigned mode;     // of another user's file
    std::string line;  // what the program says, whole
  };
  const std::string cannot = "tavrin: cannot start: the settings file " + store.string() + " cannot be read ";
  const std::string move_away = "move it out of the way, and the settings start empty\n";
  const Case cases[] = {
      {"a folder in its place", Kind::Folder, 0, cannot + "(it is not a regular file; nothing was changed): " + move_away},
      {"a link in its place", Kind::Link, 0, cannot + "(it is a link, not a file of its own; nothing was changed): " + move_away},
      {"a link to nothing in its place", Kind::DanglingLink, 0,
       cannot + "(it is a link, not a file of its own; nothing was changed): " + move_away},
      // Last: the home is the other user's from here on.
      {"another user's", Kind::Theirs, 0600,
       cannot + "(Permission denied; nothing was changed): it belongs to user 0 (root); make it this user's own again: "
                "sudo chown 65534:65534 " + shell_quote(store.string()) + "\n"},
      {"another user's that the user can read", Kind::Theirs, 0644,
       cannot + "(it is not this user's own; nothing was changed): it belongs to user 0 (root); make it this user's own again: "
                "sudo chown 65534:65534 " + shell_quote(store.string()) + "\n"},
  };
  const std::string kept = R"({"theme":"dark","storage:user-data-dir":"/srv/footage"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool another_users = c.kind == Kind::Theirs;
    if (another_users && program.empty()) {
      std::cout << "[   NOTE   ] " << c.what << ": needs root, setpriv and a copy of the program another user can run\n";
      continue;
    }
    std::error_code ec;
    fs::remove_all(store, ec);
    fs::remove(target, ec);
    fs::create_directories(data_dir());
    if (another_users) {
      test_support::write_file(store, kept);
      ASSERT_EQ(run_shell("chown -R 65534:65534 " + shell_quote(home.string()) + " " + shell_quote(test_support::sockets_of(home).string()) +
                          " && chown 0:0 " + shell_quote(store.string()) + " && chmod " + (c.mode == 0644 ? "644 " : "600 ") +
                          shell_quote(store.string()))
                    .status,
                0);
    } else if (c.kind == Kind::Folder) {
      fs::create_directory(store);
      test_support::write_file(store / "keep.txt", "mine");
    } else {
      if (c.kind == Kind::Link) test_support::write_file(target, kept);
      fs::create_symlink(target, store);
    }
    const std::string as = another_users ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    const std::string bin = shell_quote(another_users ? program.string() : std::string(TAVRIN_BIN));
    for (const char* args : {"run", "invoke get_user_data_dir"}) {
      auto r = run_shell(as + env() + "timeout 120 " + bin + " " + args);
      EXPECT_EQ(r.status, 1) << args << ": " << r.out;
      EXPECT_EQ(r.out, c.line) << args;
    }
    auto stat = run_shell(as + env() + bin + " invoke fs_stat " + shell_quote(R"({"path":")" + home.string() + R"("})"));
    EXPECT_EQ(stat.status, 0) << stat.out;
    EXPECT_NE(logs().find("[Settings] Start-up refused: the settings file " + store.string()), std::string::npos);
    if (another_users) {
      EXPECT_EQ(slurp(store), kept);
      struct stat st {};
      ASSERT_EQ(::stat(store.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 0777, c.mode);
    } else if (c.kind == Kind::Folder) {
      EXPECT_TRUE(fs::is_directory(store));
      EXPECT_EQ(slurp(store / "keep.txt"), "mine");
    } else {
      EXPECT_TRUE(fs::is_symlink(store));
      EXPECT_EQ(fs::read_symlink(store), target);
      if (c.kind == Kind::Link) EXPECT_EQ(slurp(target), kept);
      else EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    }
    for (const auto& e : fs::directory_iterator(data_dir()))
      EXPECT_FALSE(e.path().filename().string().starts_with("store.bin.")) << e.path() << " was made";
  }
}

// Commands that wait on Resolve or on the cloud wait on the blocking pool: with five Resolve calls
// of two kinds hung on the Bridge and five cloud calls of two kinds that the cloud answers only after
// 40 s, a database command through the same instance answers at once.
TEST_F(StartupWork, HungResolveAndCloudCallsHoldUpNoOtherCommand) {
  // The wallet needs a signed-in user, and the sign-in lives in a keyring: the instance runs in a
  // private D-Bus session with its own keyring, which holds a refresh token.
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"})
    if (run_shell(std::string("command -v ") + tool + " >/dev/null").status != 0) GTEST_SKIP() << tool << " is not installed";
  fake_bridge::FakeBridge bridge;
  bridge.fault("hang", true);
  auto cloud = fake_cloud::FakeCloud::start();
  ASSERT_TRUE(cloud) << cloud.error();
  // A token that expires in 2100.
  ASSERT_TRUE((*cloud)->script("DesktopAuthService/RefreshToken",
                               {fake_cloud::Reply::message(R"({"accessToken":"eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.)"
                                                           R"(eyJzdWIiOiJhY2N0LTEiLCJleHAiOjQxMDI0NDQ4MDAsImlhdCI6MX0.c2ln",)"
                                                           R"("expiresIn":"3600"})")}));
  auto slow_redirect = fake_cloud::Reply::message(R"({"redirectUri":"https://login.example/cb"})");
  slow_redirect.delay = 40s;
  ASSERT_TRUE((*cloud)->script("DesktopAuthService/GetOAuthRedirectUri", {slow_redirect}));
  auto slow_wallet = fake_cloud::Reply::message(R"({"balance":"1000"})");
  slow_wallet.delay = 40s;
  ASSERT_TRUE((*cloud)->script("DesktopWalletService/GetWalletInfo", {slow_wallet}));
  extra_env = "TAVRIN_BRIDGE_SOCKET=" + shell_quote(bridge.socket_path()) + " GRPC_SERVER_URL=" + shell_quote((*cloud)->url());
  {
    std::ofstream script(home / "signed-in-run.sh");
    script << "echo $$\n"
              "printf %s refresh-acct-1 | secret-tool store --label=tavrin service TavrinApp account refresh-token || exit 1\n"
              "export HOME="
           << shell_quote(home) << " XDG_RUNTIME_DIR=" << shell_quote(home / "run")
           << "\nunset XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME XDG_CONFIG_HOME\n"
              "exec " + test_support::shell_quote(TAVRIN_BIN) + " run\n";
  }
  // Never the keyring of a session the test itself may run in.
  ASSERT_TRUE(start_instance("env -u TAVRIN_KEYRING_SESSION " + shell_quote(TAVRIN_WITH_KEYRING) + " sh " + shell_quote(home / "signed-in-run.sh")));
  // The same call before anything hangs: what a process start and the answer cost on this machine
  // (seconds in a sanitizer build on a loaded machine), so the bound below measures only waiting.
  const auto idle_start = std::chrono::steady_clock::now();
  ASSERT_EQ(tavrin("invoke db_get_migration_info").status, 0);
  const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - idle_start);

  // Five of each peer, of two kinds each.
  const std::vector<std::string> calls = {
      "get_resolve_version", "get_resolve_version", "get_resolve_version", "get_project_summary", "get_project_summary",
      "get_wallet_info",     "get_wallet_info",     "get_wallet_info",     "get_oauth_redirect_uri '{\"provider\":1}'",
      "get_oauth_redirect_uri '{\"provider\":1}'",
  };
  std::vector<FILE*> waiting;
  for (const auto& invocation : calls)
    waiting.push_back(::popen((env() + test_support::shell_quote(TAVRIN_BIN) + " invoke " + invocation + " >/dev/null 2>&1").c_str(), "r"));
  auto in_flight = [&] {
    return std::array<std::size_t, 4>{static_cast<std::size_t>(bridge.count("Resolve.GetVersionString")),
                                      static_cast<std::size_t>(bridge.count("Resolve.GetProjectManager")),
                                      (*cloud)->calls("DesktopWalletService/GetWalletInfo").size(),
                                      (*cloud)->calls("DesktopAuthService/GetOAuthRedirectUri").size()};
  };
  const std::array<std::size_t, 4> expected{3, 2, 3, 2};
  test_support::wait_until([&] { return in_flight() == expected; }, 50ms);
  ASSERT_EQ(in_flight(), expected) << "GetVersionString, GetProjectManager, GetWalletInfo, GetOAuthRedirectUri";

  const auto started = std::chrono::steady_clock::now();
  auto info = tavrin("invoke db_get_migration_info");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::cout << "db_get_migration_info with 5 hung Resolve calls (get_resolve_version x3, get_project_summary x2) and "
               "5 slow cloud calls (get_wallet_info x3, get_oauth_redirect_uri x2): "
            << took.count() << " ms (process start included; " << idle.count() << " ms with nothing hung)\n";
  RecordProperty("answer_ms", static_cast<int>(took.count()));
  RecordProperty("idle_ms", static_cast<int>(idle.count()));
  EXPECT_EQ(info.status, 0) << info.out;
  // A command thread held by a hung call costs the Bridge's time-out or the cloud's 40 s, far beyond this.
  EXPECT_LT(took, idle + 2s);

  // The instance goes; the waiting terminals get their end of the connection.
  bridge.fault("hang", false);
  stop_instance();
  for (FILE* f : waiting) ::pclose(f);
}

}  // namespace startup_work_test
