// The real `tavrin` program when the settings cannot be used: with another user's private store.bin that
// moves the user data folder, every command that needs the settings is refused before it does anything,
// and one that needs none runs; and the folders that another user made first, where their parent is
// open to everyone, are not taken as the user's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "test_support/support.hpp"

namespace unread_settings_process_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test_support::shell_quote;

namespace {

constexpr unsigned kUser = 65534;  // the user the program runs as (nobody)

bool can_act_as_others() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

std::string as(unsigned uid) {
  return "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) + " --clear-groups ";
}

// What a tree holds: each entry's path with its kind, size and modification time; the folders `skipped`
// left out (the log, where the program says why it refused, and the runtime folder of its lock).
std::map<std::string, std::string> tree_state(const fs::path& root, const std::vector<fs::path>& skipped) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    if (std::ranges::find(skipped, p) != skipped.end()) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
    if (!S_ISDIR(st.st_mode))
      what += " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    out[p.string()] = what;
  }
  return out;
}

// Every table's row count.
std::string row_counts(const fs::path& db) {
  const std::string tables = test_support::sqlite3(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;");
  std::string query;
  std::size_t at = 0;
  while (at < tables.size()) {
    std::size_t end = tables.find('\n', at);
    if (end == std::string::npos) end = tables.size();
    const std::string name = tables.substr(at, end - at);
    if (!name.empty()) query += "SELECT '" + name + "', count(*) FROM \"" + name + "\";";
    at = end + 1;
  }
  return test_support::sqlite3(db, query);
}

}  // namespace

// Every command of the program, each run as the user with `{}` for its arguments (and once more with
// arguments that would write, for a few), while store.bin is root's and private and names a moved user
// data folder: each command that needs the settings says the one line of the refusal and exits 1; each
// that runs without them runs; and none of them has written, made or removed a file in the home or the
// moved folder, nor a row of the database. `tavrin run` the same.
TEST(UnreadSettings, NoCommandChangesAnythingWhileTheSettingsCannotBeRead) {
  if (!can_act_as_others()) GTEST_SKIP() << "acting as another user needs root and setpriv";
  const fs::path program = test_support::binary_for_uid(TAVRIN_BIN);
  if (program.empty()) GTEST_SKIP() << "no copy of the program that another user can run";
  const fs::path home = test_support::new_shared_dir("tavrin-unread");
  const fs::path moved = home / "Footage" / "Tavrin";
  const fs::path data = home / ".local/share/app.tavrin.desktop";
  const fs::path logs = home / ".local/state/app.tavrin.desktop/logs";
  const fs::path store = data / "store.bin";
  const std::vector<fs::path> skipped{logs, test_support::sockets_of(home) / "run"};
  const std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS " + test_support::isolated_env(home) +
                          " https_proxy=http://127.0.0.1:1 HTTPS_PROXY=http://127.0.0.1:1 ";
  // The user's database, made by the program, and the moved folder with something in it.
  fs::create_directories(moved / "asr_results");
  test_support::write_file(moved / "asr_results" / "earlier.json", "{}");
  const fs::path picture = home / "still.png";
  ASSERT_EQ(test_support::run_shell("ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=red:s=16x16 -frames:v 1 " +
                                    shell_quote(picture) + " 2>&1")
                .status,
            0);
  ASSERT_EQ(test_support::run_shell("chown -R " + std::to_string(kUser) + ":" + std::to_string(kUser) + " " + shell_quote(home) + " " +
                                    shell_quote(test_support::sockets_of(home)))
                .status,
            0);
  auto made = test_support::run_shell(as(kUser) + env + shell_quote(program) + " invoke db_get_migration_info 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  const std::string kept = Json{{"theme", "dark"}, {"storage:user-data-dir", moved.string()}}.dump();
  test_support::write_file(store, kept);
  ASSERT_EQ(::chown(store.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(store.c_str(), 0600), 0);

  auto listed = test_support::run_shell(shell_quote(program) + " commands");
  ASSERT_EQ(listed.status, 0);
  const Json commands = Json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(commands.is_array());
  // Each command's declaration says whether it needs the settings; the program's own listing tells.
  std::set<std::string> names, without_settings;
  for (const auto& c : commands) {
    names.insert(c.at("name").get<std::string>());
    ASSERT_TRUE(c.contains("needsSettings") && c.at("needsSettings").is_boolean()) << c.at("name");
    if (!c.at("needsSettings").get<bool>()) without_settings.insert(c.at("name").get<std::string>());
  }
  ASSERT_FALSE(without_settings.empty());

  const std::string refusal = "tavrin: cannot start: the settings file " + store.string() +
                              " cannot be read (Permission denied; nothing was changed): it belongs to user 0 (root); "
                              "make it this user's own again: sudo chown " +
                              std::to_string(kUser) + ":" + std::to_string(kUser) + " " + shell_quote(store.string()) + "\n";
  // Arguments that would write into the user data folder or the database, for commands that need them.
  const std::map<std::string, std::string> writing = {
      {"asr_save_transcription", R"({"filename":"talk","doc":{"segments":[],"durationMs":0,"language":"zh","speakerCount":0,"modelName":"m","words":[]}})"},
      {"assets_create", R"({"draft":{"name":"a","assetType":"character","description":"","tags":[]},"images":[")" + picture.string() +
                            R"("],"look":{"name":"base","genSpec":null}})"},
      {"tts_get_local_audio", R"({"taskId":"t1"})"},
      {"media_library_add_watched_folder", R"({"path":")" + home.string() + R"("})"},
      {"set_ffmpeg_custom_path", R"({"path":"/bin/true"})"},
  };
  auto last_files = tree_state(home, skipped);
  std::string last_rows = row_counts(data / "data.db");
  ASSERT_NE(last_rows.find("drama"), std::string::npos) << last_rows;
  int refused = 0, ran = 0;
  std::vector<std::string> changed_by, database_written;
  const auto run = [&](const std::string& name, const std::string& args) {
    auto r = test_support::run_shell(as(kUser) + env + "timeout 60 " + shell_quote(program) + " invoke " + name + " " + shell_quote(args) +
                                     " </dev/null 2>&1");
    const bool needs = !without_settings.count(name);
    if (name == "relaunch_app") {
      // Refused for its own reason: no running application to relaunch.
      EXPECT_EQ(r.status, 1) << r.out;
      ++refused;
    } else if (needs) {
      EXPECT_EQ(r.status, 1) << name;
      EXPECT_EQ(r.out, refusal) << name;
      refused += r.out == refusal;
    } else {
      EXPECT_EQ(r.out.find("the settings file"), std::string::npos) << name << " reached the settings: " << r.out;
      ++ran;
    }
    auto files = tree_state(home, skipped);
    auto rows = row_counts(data / "data.db");
    // A command that runs without the settings does what it is asked: clearing the (empty) event log
    // writes the database file, and no row changes.
    if (!needs && rows == last_rows) {
      const std::string db = (data / "data.db").string();
      for (const std::string& f : {db, db + "-wal", db + "-shm"}) {
        const auto now = files.find(f), was = last_files.find(f);
        const bool same = (now == files.end()) == (was == last_files.end()) && (now == files.end() || now->second == was->second);
        if (!same && (database_written.empty() || database_written.back() != name)) database_written.push_back(name);
        if (now == files.end()) last_files.erase(f);
        else last_files[f] = now->second;
      }
    }
    if (files != last_files || rows != last_rows) {
      changed_by.push_back(name);
      for (const auto& [path, what] : files)
        if (last_files[path] != what) ADD_FAILURE() << name << " changed " << path;
      for (const auto& [path, what] : last_files)
        if (!files.count(path)) ADD_FAILURE() << name << " removed " << path;
      if (rows != last_rows) ADD_FAILURE() << name << " changed the rows:\n" << last_rows << "\nto\n" << rows;
      last_files = std::move(files);
      last_rows = std::move(rows);
    }
  };
  for (const std::string& name : names) run(name, "{}");
  const int refused_by_name = refused, ran_by_name = ran;
  for (const auto& [name, args] : writing) {
    ASSERT_TRUE(names.count(name)) << name;
    run(name, args);
  }
  // The application's own start: refused before its desktop entry, its folders or its database.
  auto started = test_support::run_shell(as(kUser) + env + "timeout 60 " + shell_quote(program) + " run </dev/null 2>&1");
  EXPECT_EQ(started.status, 1) << started.out;
  EXPECT_EQ(started.out, refusal);
  for (const auto& [path, what] : tree_state(home, skipped))
    if (last_files[path] != what) ADD_FAILURE() << "run changed " << path;
  if (row_counts(data / "data.db") != last_rows) ADD_FAILURE() << "run changed the rows";
  EXPECT_TRUE(changed_by.empty()) << "changed by " << testing::PrintToString(changed_by);
  EXPECT_EQ(test_support::read_file(store), kept);
  EXPECT_FALSE(fs::exists(home / "Documents")) << "the default user data folder was made";
  std::cout << "[   NOTE   ] " << names.size() << " commands: " << refused_by_name << " refused, " << ran_by_name << " ran, "
            << writing.size() << " more calls that would write refused; "
            << changed_by.size() << " changed something; the database file written by "
            << testing::PrintToString(database_written) << ", no row changed\n";
  std::error_code ec;
  fs::remove_all(home, ec);
}

// Tavrin's folders in folders open to everyone (a kiosk's XDG_DATA_HOME and XDG_CACHE_HOME in a 1777
// folder), made first by another user with a store.bin naming their own ffmpeg, or pictures of theirs;
// and a database another user made in the user's own folder. The user's `tavrin invoke` and `tavrin run`
// are refused with the folder, its owner and the way out, and the other user's program never runs.
TEST(UnreadSettings, FoldersAnotherUserMadeFirstAreNotTaken) {
  if (!can_act_as_others()) GTEST_SKIP() << "acting as another user needs root and setpriv";
  const fs::path program = test_support::binary_for_uid(TAVRIN_BIN);
  if (program.empty()) GTEST_SKIP() << "no copy of the program that another user can run";
  constexpr unsigned kOther = 65533;  // the user who made the folders first
  const std::string user = std::to_string(kUser), other = std::to_string(kOther);
  struct Case {
    const char* what;
    const char* variable;  // the folder open to everyone that it names
    const char* made;      // what the other user made first, under that folder
    std::string line;      // the start of what the program says
  };
  const std::string theirs = " belongs to user " + other + ", not to user " + user + " (nobody) who runs this program: another user made it first; ";
  const Case cases[] = {
      {"the data folder", "XDG_DATA_HOME", "app.tavrin.desktop", "tavrin: cannot start: the data folder "},
      {"the cache folder", "XDG_CACHE_HOME", "app.tavrin.desktop", "tavrin: cannot start: the cache folder "},
      {"the state folder", "XDG_STATE_HOME", "app.tavrin.desktop", "tavrin: cannot start: the state folder "},
      {"the configuration folder", "XDG_CONFIG_HOME", "app.tavrin.desktop", "tavrin: cannot start: the configuration folder "},
      {"a link to the other user's folder", "XDG_DATA_HOME", "", "tavrin: cannot start: the data folder "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path top = test_support::new_shared_dir("tavrin-kiosk");
    const fs::path home = top / "home", open = top / "open";
    fs::create_directories(home);
    fs::create_directories(open);
    ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
    const std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS " + test_support::isolated_env(home) + " " +
                            c.variable + "=" + shell_quote(open) + " ";
    const fs::path mine = open / "app.tavrin.desktop";
    // The other user's program, which leaves a mark where it runs.
    const fs::path mark = top / "ran";
    const fs::path decoy = top / "their-ffmpeg";
    test_support::write_file(decoy, "#!/bin/sh\ntouch " + shell_quote(mark) + "\necho 'ffmpeg version 6.0'\n");
    ASSERT_EQ(::chmod(decoy.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
    if (*c.made) {
      fs::create_directories(mine);
      test_support::write_file(mine / "store.bin", Json{{"systemTools:ffmpeg-path", decoy.string()}}.dump());
    } else {
      fs::create_directories(top / "elsewhere");
      test_support::write_file(top / "elsewhere" / "store.bin", Json{{"systemTools:ffmpeg-path", decoy.string()}}.dump());
      fs::create_directory_symlink(top / "elsewhere", mine);
    }
    ASSERT_EQ(test_support::run_shell("chown -R " + user + ":" + user + " " + shell_quote(home) + " " +
                                      shell_quote(test_support::sockets_of(home)) + " && chown -hR " + other + ":" + other + " " +
                                      shell_quote(mine) + " " + shell_quote(top / "elsewhere") + " 2>/dev/null; chmod -R a+rwX " +
                                      shell_quote(mine) + "/ 2>/dev/null; true")
                  .status,
              0);
    const std::string expected = c.line + mine.string() + theirs + "move it out of the way, or set " + c.variable + " to a folder of your own\n";
    for (const char* args : {"invoke check_ffmpeg", "invoke fs_stat '{\"path\":\"/\"}'", "run"}) {
      auto r = test_support::run_shell(as(kUser) + env + "timeout 60 " + shell_quote(program) + " " + args + " </dev/null 2>&1");
      EXPECT_EQ(r.status, 1) << args << ": " << r.out;
      EXPECT_EQ(r.out, expected) << args;
    }
    EXPECT_FALSE(fs::exists(mark)) << "the other user's program ran";
    EXPECT_FALSE(fs::exists(mine / "data.db"));
    EXPECT_FALSE(fs::exists(mine / "logs"));
    std::error_code ec;
    fs::remove_all(top, ec);
  }
}

// A database another user left in the user's own data folder, open to everyone: not used, its owner named.
TEST(UnreadSettings, AnotherUsersDatabaseOpenToEveryoneIsNotUsed) {
  if (!can_act_as_others()) GTEST_SKIP() << "acting as another user needs root and setpriv";
  const fs::path program = test_support::binary_for_uid(TAVRIN_BIN);
  if (program.empty()) GTEST_SKIP() << "no copy of the program that another user can run";
  const fs::path home = test_support::new_shared_dir("tavrin-theirdb");
  const std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS " + test_support::isolated_env(home) + " ";
  const fs::path db = home / ".local/share/app.tavrin.desktop/data.db";
  auto made = test_support::run_shell(env + shell_quote(program) + " invoke db_get_migration_info 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  const std::string before = test_support::read_file(db);
  ASSERT_EQ(test_support::run_shell("chown -R " + std::to_string(kUser) + ":" + std::to_string(kUser) + " " + shell_quote(home) + " " +
                                    shell_quote(test_support::sockets_of(home)) + " && chown 65533:65533 " + shell_quote(db) +
                                    " && chmod 666 " + shell_quote(db))
                .status,
            0);
  auto r = test_support::run_shell(as(kUser) + env + shell_quote(program) + " invoke db_get_migration_info 2>&1");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("the database cannot be read or written (" + db.string() + "; nothing was changed): " + db.string() +
                       " belongs to user 65533, not to user 65534 (nobody) who runs this program; make it this user's own again"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(test_support::read_file(db), before);
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace unread_settings_process_test
