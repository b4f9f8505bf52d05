// What the real program says it did, file by file: a scan of a drive with a locked sub-folder (its
// lost+found) indexes the rest and names what it skipped (a watched folder keeps it in its record until
// a scan reads it; a terminal shows the outcome whole), a scan that cannot start says it failed, a
// file only the ffmpeg program pictures is told as wanting it, a thumbnail probe answers a copy of a
// pictured clip and refuses a FIFO, and the frame commands read the clip they checked, not what its name
// leads to by the time ffmpeg opens it. Where the test is root, the program runs as another user, for
// whom a root-owned 0700 folder is closed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "test_support/support.hpp"
#include "test_support/terminal.hpp"

namespace scan_counts_process_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::shell_quote;

constexpr uid_t kOther = 65534;

bool have_ffmpeg() { return test_support::run_shell("command -v ffmpeg").status == 0; }

// How a test acts as another user: as root, a copy of the program uid 65534 can run, run through
// setpriv; otherwise the build's own program as the user it is (the folders closed to their owner
// stand in). `why` says what is missing where that cannot be had.
struct OtherUser {
  bool root = ::geteuid() == 0;
  fs::path program;
  std::string as;
  std::string why;
};
OtherUser other_user() {
  OtherUser u;
  if (u.root && test_support::run_shell("command -v setpriv").status != 0) {
    u.why = "acting as another user needs setpriv";
    return u;
  }
  u.program = u.root ? test_support::binary_for_uid(TAVRIN_BIN) : fs::path(TAVRIN_BIN);
  if (u.program.empty()) u.why = "no copy of the program that another user can run";
  u.as = u.root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  return u;
}

// "00" to "ff": the names of the picture cache's shards.
std::string fmt_hex(int i) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[(i >> 4) & 15], kDigits[i & 15]};
}

void make_clip(const fs::path& p, const std::string& encode) {
  fs::create_directories(p.parent_path());
  ASSERT_EQ(test_support::run_shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 1 " + encode +
                                    " " + shell_quote(p) + " 2>&1")
                .status,
            0)
      << p;
}

// The messages of a scan's channel (one JSON object a line), from what `invoke` printed.
std::vector<json> messages_in(const std::string& out) {
  std::vector<json> all;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = std::min(out.find('\n', at), out.size());
    auto j = json::parse(out.substr(at, end - at), nullptr, false);
    if (j.is_object() && j.contains("event")) all.push_back(std::move(j));
    at = end + 1;
  }
  return all;
}

// A drive as the other user has it: its files and a sub-folder of its own, and root's 0700 lost+found
// (for a test that is not root, a folder closed to its owner stands in). A scan of it, by path and as a
// watched folder, indexes every file it can read, names the locked folder in its completed message and
// the log, and exits 0; a watched folder whose own folder is then closed fails with "failed" and exit 1.
TEST(ScanCounts, ALockedSubFolderIsSkippedAndNamedAndTheRestIndexed) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const OtherUser other = other_user();
  if (!other.why.empty()) GTEST_SKIP() << other.why;
  const bool root = other.root;
  const fs::path& program = other.program;
  const std::string& as = other.as;
  const fs::path home = test_support::new_shared_dir("tavrin-locked");
  const fs::path drive = home / "drive", lost = drive / "lost+found";
  make_clip(drive / "A001.mp4", "-c:v libx264 -pix_fmt yuv420p");
  make_clip(drive / "day2" / "B001.mp4", "-c:v libx264 -pix_fmt yuv420p -g 5");
  fs::create_directories(lost);
  fs::copy_file(drive / "A001.mp4", lost / "#1234.mp4");
  const std::string env = test_support::isolated_env(home);
  if (root) {
    ASSERT_EQ(test_support::run_shell("chown -R " + std::to_string(kOther) + ":" + std::to_string(kOther) + " " +
                                      shell_quote(home) + " " + shell_quote(test_support::sockets_of(home)) +
                                      " && chown -R 0:0 " + shell_quote(lost))
                  .status,
              0);
    fs::permissions(lost, fs::perms::owner_all);
  } else {
    fs::permissions(lost, fs::perms::none);
  }
  const auto tavrin = [&](const std::string& name, const json& args) {
    return test_support::run_shell(as + env + shell_quote(program.string()) + " invoke " + name + " " +
                                   shell_quote(args.dump()) + " 2>&1");
  };
  const fs::path log = home / ".local/state/app.tavrin.desktop/logs/Tavrin.log";

  const auto expect_completed = [&](const test_support::ProcessResult& r, std::uint32_t indexed) {
    EXPECT_EQ(r.status, 0) << r.out;
    const auto all = messages_in(r.out);
    ASSERT_FALSE(all.empty()) << r.out;
    const json& end = all.back();
    ASSERT_EQ(end["event"], "completed") << r.out;
    EXPECT_EQ(end["data"]["indexed"], indexed) << end.dump();
    EXPECT_EQ(end["data"]["errors"], 0) << end.dump();
    EXPECT_EQ(end["data"]["unreadableFolders"], 1) << end.dump();
    EXPECT_EQ(end["data"]["unreadableFolderPaths"], json::array({lost.string()})) << end.dump();
  };
  const json scan_args = {{"path", drive.string()}, {"extractThumbnail", false}, {"onProgress", true}};
  expect_completed(tavrin("media_library_scan_path", scan_args), 2);
  EXPECT_NE(test_support::read_file(log).find("跳过无法读取的子目录 " + lost.string() + ": Permission denied"), std::string::npos)
      << test_support::read_file(log);

  // On an 80-column terminal the outcome, wider than that, is written whole: the last text drawn runs
  // from the last carriage return before the last "clear to the end of the line".
  const auto tty = test_support::run_shell(
      "script -qec " +
      shell_quote("stty cols 80 rows 24 && " + as + env + shell_quote(program.string()) + " invoke media_library_scan_path " +
                  shell_quote(scan_args.dump())) +
      " /dev/null");
  EXPECT_EQ(tty.status, 0) << tty.out;
  const auto drawn = test_support::last_drawn_line(tty.out);
  ASSERT_TRUE(drawn) << tty.out;
  const std::string& outcome = *drawn;
  EXPECT_TRUE(outcome.starts_with("completed: ")) << outcome;
  EXPECT_TRUE(outcome.ends_with(", 1 unreadable folders; unreadable folder paths: " + lost.string())) << outcome;
  EXPECT_GT(outcome.size(), 80u) << outcome;

  // As a watched folder, in the database as a build without the record of unreadable sub-folders left
  // it: only the schema's migration in its ledger, no table of the record, and the folder's row written
  // there. The program opens it with the row as it was, the ledger untouched, and the record kept from
  // its scan on.
  const fs::path db = home / ".local/share/app.tavrin.desktop/data.db";
  const auto sqlite = [&](const std::string& statements) {
    return test_support::run_shell(as + "sqlite3 " + shell_quote(db) + " " + shell_quote(statements) + " 2>&1");
  };
  const std::string ledger = "SELECT version, description, hex(checksum) FROM _migrations;";
  const auto before = sqlite(ledger);
  ASSERT_EQ(before.status, 0) << before.out;
  ASSERT_TRUE(before.out.starts_with("1|schema|")) << before.out;
  ASSERT_EQ(std::count(before.out.begin(), before.out.end(), '\n'), 1) << before.out;
  std::string quoted = "'";
  for (char c : drive.string()) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  quoted += "'";
  ASSERT_EQ(sqlite("DROP TABLE watched_folder_unreadable; INSERT INTO watched_folders (path, label) VALUES (" + quoted +
                   ", 'Day 1');")
                .status,
            0);
  const auto listed = [&] {
    auto r = tavrin("media_library_list_watched_folders", json::object());
    auto j = json::parse(r.out.substr(r.out.find('[')), nullptr, false);
    return j.is_array() && !j.empty() ? j[0] : json();
  };
  const json folder = listed();
  ASSERT_TRUE(folder.is_object());
  EXPECT_EQ(folder["path"], drive.string()) << folder.dump();
  EXPECT_EQ(folder["label"], "Day 1") << folder.dump();
  EXPECT_EQ(folder["scanState"], "never") << folder.dump();
  EXPECT_EQ(folder["unreadableFolders"], 0) << folder.dump();
  EXPECT_EQ(folder["unreadableFolderPaths"], json::array()) << folder.dump();
  const json folder_scan = {{"folderId", folder["id"]}, {"extractThumbnail", false}, {"onProgress", true}};
  expect_completed(tavrin("media_library_scan_watched_folder", folder_scan), 0);
  // Complete, with what it could not read kept in its record, which the list of watched folders shows.
  json record = listed();
  EXPECT_EQ(record["scanState"], "complete");
  EXPECT_EQ(record["unreadableFolders"], 1) << record.dump();
  EXPECT_EQ(record["unreadableFolderPaths"], json::array({lost.string()})) << record.dump();
  // The record is in the table beside the schema; the ledger still holds the one migration, as it was,
  // which is all a build without the table compares.
  EXPECT_EQ(sqlite("SELECT folder_id, unreadable_folders FROM watched_folder_unreadable;").out,
            folder["id"].dump() + "|1\n");
  EXPECT_EQ(sqlite(ledger).out, before.out);

  // Clearing the folder's assets, or the whole library, clears its record with its statistics; the next
  // scan keeps it again.
  const std::string records = "SELECT COUNT(*) FROM watched_folder_unreadable;";
  for (const auto& [clear, args] : {std::pair<std::string, json>{"media_library_clear_folder_assets", {{"folderId", folder["id"]}}},
                                    std::pair<std::string, json>{"media_library_clear_all", json::object()}}) {
    SCOPED_TRACE(clear);
    const auto cleared = tavrin(clear, args);
    ASSERT_EQ(cleared.status, 0) << cleared.out;
    record = listed();
    EXPECT_EQ(record["scanState"], "never") << record.dump();
    EXPECT_EQ(record["unreadableFolders"], 0) << record.dump();
    EXPECT_EQ(record["unreadableFolderPaths"], json::array()) << record.dump();
    EXPECT_EQ(sqlite(records).out, "0\n");
    expect_completed(tavrin("media_library_scan_watched_folder", folder_scan), 2);
    EXPECT_EQ(listed()["unreadableFolders"], 1);
  }

  // Once the folder can be read, the next scan reads it and the record names nothing skipped.
  fs::permissions(lost, root ? fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec
                             : fs::perms::owner_all);
  const auto reread = tavrin("media_library_scan_watched_folder", folder_scan);
  EXPECT_EQ(reread.status, 0) << reread.out;
  const auto reread_messages = messages_in(reread.out);
  ASSERT_FALSE(reread_messages.empty()) << reread.out;
  EXPECT_EQ(reread_messages.back()["event"], "completed") << reread.out;
  EXPECT_EQ(reread_messages.back()["data"]["unreadableFolders"], 0) << reread.out;
  record = listed();
  EXPECT_EQ(record["scanState"], "complete");
  EXPECT_EQ(record["unreadableFolders"], 0) << record.dump();
  EXPECT_EQ(record["unreadableFolderPaths"], json::array()) << record.dump();

  // The folder itself closed: the scan says it failed, naming it, and the process fails.
  if (root) {
    ASSERT_EQ(test_support::run_shell("chown 0:0 " + shell_quote(drive)).status, 0);
  }
  fs::permissions(drive, root ? fs::perms::owner_all : fs::perms::none);
  const auto failed = tavrin("media_library_scan_watched_folder",
                             {{"folderId", folder["id"]}, {"extractThumbnail", false}, {"onProgress", true}});
  EXPECT_EQ(failed.status, 1) << failed.out;
  const auto all = messages_in(failed.out);
  ASSERT_FALSE(all.empty()) << failed.out;
  EXPECT_EQ(all.back()["event"], "failed") << failed.out;
  EXPECT_NE(all.back()["data"]["error"].get<std::string>().find(drive.string()), std::string::npos) << failed.out;

  fs::permissions(drive, fs::perms::owner_all);
  fs::permissions(lost, fs::perms::owner_all);

  // Removed, the folder takes its record with it.
  ASSERT_EQ(sqlite("INSERT INTO watched_folder_unreadable VALUES (" + folder["id"].dump() + ", 1, '[]');").status, 0);
  const auto removed = tavrin("media_library_remove_watched_folder", {{"folderId", folder["id"]}, {"deleteAssets", false}});
  ASSERT_EQ(removed.status, 0) << removed.out;
  EXPECT_EQ(sqlite(records).out, "0\n");
  std::error_code ec;
  fs::remove_all(home, ec);
}

// Locked sub-folders whose names collide as text, a Latin-1 name and a UTF-8 name that reads like its
// escaped form, and one whose name holds a terminal's control characters (ESC and C1's CSI). The
// completed message names each as the library's paths are written, so that each text leads back to its
// own folder, not as U+FFFD that no folder has; on a terminal the controls are shown as their codes,
// never written for the terminal to act on.
TEST(ScanCounts, LockedFoldersWithNamesThatAreNotUtf8AreNamedSoTheyLeadBack) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const OtherUser other = other_user();
  if (!other.why.empty()) GTEST_SKIP() << other.why;
  const bool root = other.root;
  const fs::path& program = other.program;
  const std::string& as = other.as;
  const fs::path home = test_support::new_shared_dir("tavrin-locked-names");
  const fs::path drive = home / "drive";
  const fs::path latin1 = drive / "keep\xE9", utf8 = drive / "keep\xEF\xBF\xBD" "E9",
                 controls = drive / "keep\x1b[2J\xC2\x9B" "0m";
  const std::vector<fs::path> locked_folders = {latin1, utf8, controls};
  make_clip(drive / "A001.mp4", "-c:v libx264 -pix_fmt yuv420p");
  for (const fs::path& locked : locked_folders) fs::create_directories(locked);
  const std::string env = test_support::isolated_env(home);
  if (root) {
    ASSERT_EQ(test_support::run_shell("chown -R " + std::to_string(kOther) + ":" + std::to_string(kOther) + " " +
                                      shell_quote(home) + " " + shell_quote(test_support::sockets_of(home)) +
                                      " && chown 0:0 " + shell_quote(latin1) + " " + shell_quote(utf8) + " " +
                                      shell_quote(controls))
                  .status,
              0);
  }
  for (const fs::path& locked : locked_folders) fs::permissions(locked, root ? fs::perms::owner_all : fs::perms::none);
  const std::string scan = as + env + shell_quote(program.string()) + " invoke media_library_scan_path " +
                           shell_quote(json{{"path", drive.string()}, {"extractThumbnail", false}, {"onProgress", true}}.dump());
  const auto r = test_support::run_shell(scan + " 2>&1");
  const auto tty = test_support::run_shell("script -qec " + shell_quote("stty cols 80 rows 24 && " + scan) + " /dev/null");
  for (const fs::path& locked : locked_folders) fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(r.status, 0) << r.out;
  const auto all = messages_in(r.out);
  ASSERT_FALSE(all.empty()) << r.out;
  ASSERT_EQ(all.back()["event"], "completed") << r.out;
  EXPECT_EQ(all.back()["data"]["indexed"], 1) << r.out;
  std::set<std::string> named;
  for (const auto& p : all.back()["data"]["unreadableFolderPaths"]) named.insert(p.get<std::string>());
  EXPECT_EQ(named, (std::set<std::string>{common::path_text(latin1.native()), common::path_text(utf8.native()),
                                          controls.string()}))
      << r.out;
  for (const std::string& text : named) EXPECT_TRUE(fs::is_directory(common::path_bytes(text))) << text;

  EXPECT_EQ(tty.status, 0) << tty.out;
  EXPECT_NE(tty.out.find("keep\\x1b[2J\\u009b0m"), std::string::npos) << tty.out;
  std::string shown = tty.out;
  for (std::size_t at; (at = shown.find("\x1b[K")) != std::string::npos;) shown.erase(at, 3);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << "a control reached the terminal";
  EXPECT_EQ(shown.find("\xC2\x9B"), std::string::npos) << "a control reached the terminal";
  std::error_code ec;
  fs::remove_all(home, ec);
}

// A watched folder whose name is not UTF-8, with rows of an earlier parser: while one of its files cannot
// be read, the folder stays outdated (its earlier parser's version); once every file is read, it is current.
TEST(ScanCounts, AWatchedFolderNotInUtf8StaysOutdatedWhileAFileOfAnEarlierParserIsUnread) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  if (test_support::run_shell("command -v sqlite3").status != 0) GTEST_SKIP() << "sqlite3 is not installed";
  const OtherUser other = other_user();
  if (!other.why.empty()) GTEST_SKIP() << other.why;
  const bool root = other.root;
  const fs::path& program = other.program;
  const std::string& as = other.as;
  const fs::path home = test_support::new_shared_dir("tavrin-outdated-folder");
  const fs::path folder = home / "caf\xE9", locked = folder / "b.mp4";
  make_clip(folder / "a.mp4", "-c:v libx264 -pix_fmt yuv420p");
  make_clip(locked, "-c:v libx264 -pix_fmt yuv420p -g 5");
  const std::string env = test_support::isolated_env(home);
  if (root) {
    ASSERT_EQ(test_support::run_shell("chown -R " + std::to_string(kOther) + ":" + std::to_string(kOther) + " " +
                                      shell_quote(home) + " " + shell_quote(test_support::sockets_of(home)))
                  .status,
              0);
  }
  const auto tavrin = [&](const std::string& name, const json& args) {
    return test_support::run_shell(as + env + shell_quote(program.string()) + " invoke " + name + " " +
                                   shell_quote(args.dump()) + " 2>&1");
  };
  const auto added = tavrin("media_library_add_watched_folder", {{"path", common::path_text(folder.native())}});
  ASSERT_EQ(added.status, 0) << added.out;
  const auto version = [&] {
    auto r = tavrin("media_library_list_watched_folders", json::object());
    auto j = json::parse(r.out.substr(r.out.find('[')), nullptr, false);
    return j.is_array() && !j.empty() ? j[0].value("parserVersion", std::string()) : r.out;
  };
  const json scan = {{"folderId", 1}, {"extractThumbnail", false}, {"onProgress", false}};
  ASSERT_EQ(tavrin("media_library_scan_watched_folder", scan).status, 0);
  const std::string current = version();
  ASSERT_FALSE(current.empty());
  const fs::path db = home / ".local/share/app.tavrin.desktop/data.db";
  ASSERT_EQ(test_support::run_shell(as + "sqlite3 " + shell_quote(db) +
                                    " \"UPDATE media_assets SET parser_version = '0.6.0'; UPDATE watched_folders SET parser_version = '0.6.0'\"")
                .status,
            0);
  // The file closed to the program (root's and private where the test is root).
  if (root) {
    ASSERT_EQ(test_support::run_shell("chown 0:0 " + shell_quote(locked)).status, 0);
  }
  fs::permissions(locked, root ? fs::perms::owner_read | fs::perms::owner_write : fs::perms::none);
  ASSERT_EQ(tavrin("media_library_scan_watched_folder", scan).status, 0);
  EXPECT_EQ(version(), "0.6.0");
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_EQ(tavrin("media_library_scan_watched_folder", scan).status, 0);
  EXPECT_EQ(version(), current);
  std::error_code ec;
  fs::remove_all(home, ec);
}

class PictureProbe : public ::testing::Test {
protected:
  test_support::TempDir home{"tavrin-probe-counts"};
  fs::path footage() const { return home.path() / "footage"; }
  fs::path log() const { return home.path() / ".local/state/app.tavrin.desktop/logs/Tavrin.log"; }

  void SetUp() override {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  }
  // `tavrin invoke NAME ARGS` with standard error joined: the status and the last line parsed.
  std::pair<int, json> invoke(const std::string& name, const json& args, const std::string& extra = "") const {
    const auto r = test_support::run_shell("timeout 120 " + test_support::isolated_env(home.path()) + extra +
                                           shell_quote(TAVRIN_BIN) + " invoke " + name + " " + shell_quote(args.dump()) +
                                           " 2>&1");
    const std::string text = r.out.substr(0, r.out.find_last_not_of('\n') + 1);
    return {r.status, json::parse(text.substr(text.find_last_of('\n') + 1), nullptr, false)};
  }
  std::string no_program() const {
    const fs::path empty = home.path() / "no-programs";
    fs::create_directories(empty);
    return "PATH=" + shell_quote(empty) + " ";
  }
};

// A card's backup copy, byte for byte a clip already pictured, at a path without a row of its own: the
// probe answers the clip's picture, at every call; a FIFO and a device are refused with the frame
// commands' words, at once.
TEST_F(PictureProbe, ACopyOfAPicturedClipHasItsPictureAndAFifoIsRefused) {
  const fs::path clip = footage() / "A001.avi", copy = footage() / "backup" / "A001.avi";
  make_clip(clip, "-c:v mpeg4");
  fs::create_directories(copy.parent_path());
  fs::copy_file(clip, copy);
  const auto [status, picture] = invoke("thumbnail_probe", {{"filePath", clip.string()}});
  ASSERT_EQ(status, 0) << picture.dump();
  ASSERT_TRUE(picture.is_object()) << picture.dump();
  for (int call = 0; call < 2; ++call) {
    const auto [copy_status, copy_picture] = invoke("thumbnail_probe", {{"filePath", copy.string()}});
    EXPECT_EQ(copy_status, 0);
    EXPECT_EQ(copy_picture.is_object() ? copy_picture["path"] : copy_picture, picture["path"]) << call;
  }

  const fs::path fifo = footage() / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& p : {fifo, fs::path("/dev/zero")}) {
    SCOPED_TRACE(p.string());
    const auto [refused_status, refused] = invoke("thumbnail_probe", {{"filePath", p.string()}});
    EXPECT_EQ(refused_status, 1) << refused.dump();  // not timeout's 124
    EXPECT_EQ(refused.value("message", std::string()), "输入不是普通文件: " + p.string()) << refused.dump();
  }
}

// Without the ffmpeg program, an MPEG-2 4:2:2 MXF (which only the program pictures) is told as wanting
// it, by the probe and by a scan, which counts it in needsFfmpegCli, among the files left without a
// picture with the probe's reason, and says so in its log.
TEST_F(PictureProbe, AnMpeg2MxfWithoutTheProgramIsToldAsWantingIt) {
  const fs::path mxf = footage() / "C0001.mxf";
  make_clip(mxf, "-c:v mpeg2video -pix_fmt yuv422p -f mxf");
  const auto [status, told] = invoke("thumbnail_probe", {{"filePath", mxf.string()}}, no_program());
  EXPECT_EQ(status, 1) << told.dump();
  const std::string message = told.value("message", std::string());
  EXPECT_TRUE(message.starts_with("缩略图无法生成: ")) << told.dump();
  EXPECT_NE(message.find("软件包 \"ffmpeg\""), std::string::npos) << told.dump();

  fs::remove_all(home.path() / ".local/share");
  const auto [scan_status, completed] =
      invoke("media_library_scan_path", {{"path", footage().string()}, {"extractThumbnail", true}, {"onProgress", true}},
             no_program());
  EXPECT_EQ(scan_status, 0) << completed.dump();
  EXPECT_EQ(completed["event"], "completed") << completed.dump();
  EXPECT_EQ(completed["data"]["indexed"], 1) << completed.dump();
  EXPECT_EQ(completed["data"]["needsFfmpegCli"], 1) << completed.dump();
  EXPECT_EQ(completed["data"]["unpictured"], 1) << completed.dump();
  EXPECT_EQ(completed["data"]["unpicturedReason"], message.substr(std::string_view("缩略图无法生成: ").size()))
      << completed.dump();
  const std::string logged = test_support::read_file(log());
  EXPECT_NE(logged.find(mxf.string() + " 没有缩略图：只有 ffmpeg 程序能出图"), std::string::npos) << logged;
}

// A cache that takes no picture (every shard of it a file here, as a full disk refuses them): the scan
// indexes both clips and counts them as left without a picture, with the reason; not as errors, and not
// as a silent success.
TEST_F(PictureProbe, PicturesTheCacheCannotSaveAreCountedWithTheirReason) {
  make_clip(footage() / "a.mp4", "-c:v libx264 -pix_fmt yuv420p");
  make_clip(footage() / "b.avi", "-c:v mpeg4");
  const fs::path shards = home.path() / ".cache/app.tavrin.desktop/media-library/thumbnails";
  for (int i = 0; i < 256; ++i) test_support::write_file(shards / fmt_hex(i), "not a folder");
  const auto [status, completed] =
      invoke("media_library_scan_path", {{"path", footage().string()}, {"extractThumbnail", true}, {"onProgress", true}});
  EXPECT_EQ(status, 0) << completed.dump();
  ASSERT_EQ(completed["event"], "completed") << completed.dump();
  EXPECT_EQ(completed["data"]["indexed"], 2) << completed.dump();
  EXPECT_EQ(completed["data"]["errors"], 0) << completed.dump();
  EXPECT_EQ(completed["data"]["unpictured"], 2) << completed.dump();
  EXPECT_TRUE(completed["data"]["unpicturedReason"].get<std::string>().starts_with("写缩略图缓存失败: ")) << completed.dump();
}

// A clip exchanged for a FIFO after the frame commands checked it (the ffmpeg found first on the path
// does the exchange just before it starts the real one): both still read the clip they checked, and
// neither waits on the FIFO.
TEST_F(PictureProbe, TheFrameCommandsReadTheClipTheyCheckedNotAFifoPutInItsPlace) {
  const fs::path clip = footage() / "clip.mp4", kept = footage() / "kept.mp4", bin = home.path() / "bin";
  make_clip(kept, "-c:v libx264 -pix_fmt yuv420p");
  test_support::write_file(bin / "ffmpeg", "#!/bin/sh\n"
                                           "case \" $* \" in *\" -i \"*) rm -f " + shell_quote(clip) + " && mkfifo " +
                                               shell_quote(clip) + " ;; esac\n"
                                               "exec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  const std::string path_env = "PATH=" + shell_quote(bin.string() + ":" + std::getenv("PATH")) + " ";
  const json calls[] = {
      {{"name", "ffmpeg_extract_frame"}, {"args", {{"inputPath", clip.string()}, {"timestampSec", 0.5}}}},
      {{"name", "ffmpeg_trim_video"}, {"args", {{"inputPath", clip.string()}, {"startSec", 0}, {"endSec", 0.5}}}},
  };
  for (const json& call : calls) {
    SCOPED_TRACE(call["name"].get<std::string>());
    fs::remove(clip);
    fs::copy_file(kept, clip);
    const auto [status, out] = invoke(call["name"], call["args"], path_env);
    EXPECT_EQ(status, 0) << out.dump();  // not timeout's 124
    ASSERT_TRUE(out.is_string()) << out.dump();
    EXPECT_GT(fs::file_size(out.get<std::string>()), 0u);
    struct stat st {};
    ASSERT_EQ(::lstat(clip.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the exchange did not happen";
  }
  // FFmpeg's reason for a file it cannot read names the user's file, not the descriptor it was given.
  const fs::path junk = footage() / "junk.mp4";
  test_support::write_file(junk, std::string(4096, 'x'));
  const auto [status, out] = invoke("ffmpeg_extract_frame", {{"inputPath", junk.string()}, {"timestampSec", 0.5}});
  EXPECT_EQ(status, 1) << out.dump();
  const std::string message = out.value("message", std::string());
  EXPECT_NE(message.find(junk.string()), std::string::npos) << message;
  EXPECT_EQ(message.find("/proc/"), std::string::npos) << message;
}

// A program installed executable but readable by no one (0111) runs as a process that is not dumpable,
// whose /proc entries only root may open: the frame commands still read the user's clip.
TEST(FrameCommands, AProgramReadableByNoOneStillReadsTheClip) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  // Root reads any program, so its process stays dumpable: the program runs as another user there.
  const bool root = ::geteuid() == 0;
  if (root && test_support::run_shell("command -v setpriv").status != 0) GTEST_SKIP() << "acting as another user needs setpriv";
  const fs::path home = test_support::new_shared_dir("tavrin-unreadable-program");
  const fs::path program = home / "bin" / "tavrin", clip = home / "footage" / "clip.mp4";
  fs::create_directories(program.parent_path());
  fs::copy_file(TAVRIN_BIN, program);
  make_clip(clip, "-c:v libx264 -pix_fmt yuv420p");
  const std::string env = test_support::isolated_env(home);
  if (root) {
    ASSERT_EQ(test_support::run_shell("chown -R " + std::to_string(kOther) + ":" + std::to_string(kOther) + " " +
                                      shell_quote(home) + " " + shell_quote(test_support::sockets_of(home)))
                  .status,
              0);
  }
  fs::permissions(program, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
  const std::string as = root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  const json calls[] = {
      {{"name", "ffmpeg_extract_frame"}, {"args", {{"inputPath", clip.string()}, {"timestampSec", 0.5}}}},
      {{"name", "ffmpeg_trim_video"}, {"args", {{"inputPath", clip.string()}, {"startSec", 0}, {"endSec", 0.5}}}},
  };
  for (const json& call : calls) {
    SCOPED_TRACE(call["name"].get<std::string>());
    const auto r = test_support::run_shell("timeout 120 " + as + env + shell_quote(program) + " invoke " +
                                           call["name"].get<std::string>() + " " + shell_quote(call["args"].dump()) +
                                           " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    const auto out = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(out.is_string()) << r.out;
    EXPECT_GT(fs::file_size(out.get<std::string>()), 0u);
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace

}  // namespace scan_counts_process_test
