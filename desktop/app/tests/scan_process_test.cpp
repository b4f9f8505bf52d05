// A first scan run as a `tavrin invoke` process and killed midway: the database it leaves opens, holds
// only whole rows of the batches it committed, and the next scan completes the index. A first scan
// whose data folder runs out of room says so and stops, keeping what it committed.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_support/support.hpp"

namespace scan_process_test {

namespace {

namespace fs = std::filesystem;
using test_support::shell_quote;

constexpr int kClips = 400;

class ScanProcess : public ::testing::Test {
protected:
  test_support::TempDir home{"tavrin-scan-process"};
  fs::path data() const { return home.path() / ".local/share/app.tavrin.desktop"; }
  fs::path footage() const { return home.path() / "footage"; }
  std::string env() const { return test_support::isolated_env(home.path()) + "TAVRIN_INDEX_CONCURRENCY=1 "; }
  // The first scan makes pictures, which slows it enough to be killed midway; the rescan does not.
  // `on_progress`: the channel's value (false or null ask for no messages).
  std::string scan_args(bool pictures, const std::string& on_progress = "1") const {
    return shell_quote(R"({"path":")" + footage().string() + R"(","extractThumbnail":)" +
                       (pictures ? "true" : "false") + R"(,"onProgress":)" + on_progress + "}");
  }
  std::string sqlite(const std::string& sql) {
    return test_support::run_shell("sqlite3 " + shell_quote((data() / "data.db").string()) + " " + shell_quote(sql)).out;
  }
  int rows() { return std::atoi(sqlite("SELECT COUNT(*) FROM media_assets").c_str()); }
  // The facets from the counts kept per combination, and from reading every row (a search all pass).
  std::string facets() {
    return test_support::run_shell(env() + shell_quote(TAVRIN_BIN) + " invoke media_library_get_facets '{\"filter\":{}}'").out;
  }
  std::string full_read_facets() {
    return test_support::run_shell(env() + shell_quote(TAVRIN_BIN) + " invoke media_library_get_facets '{\"filter\":{\"search\":\"/\"}}'")
        .out;
  }
  // How many cells the rows of the library and the kept counts disagree on.
  std::string cells_differ() {
    return sqlite(
        "WITH g AS (SELECT quote(video_codec) || ',' || quote(codec_profile) || ',' || quote(camera_manufacturer) || ',' || "
        "quote(camera_model) || ',' || quote(resolution_label) || ',' || quote(frame_rate) || ',' || quote(volume_key) AS k, COUNT(*) AS n "
        "FROM media_assets GROUP BY k), c AS (SELECT cell_key, asset_count FROM media_asset_facet_cells) "
        "SELECT (SELECT COUNT(*) FROM (SELECT * FROM g EXCEPT SELECT * FROM c)) + "
        "(SELECT COUNT(*) FROM (SELECT * FROM c EXCEPT SELECT * FROM g))");
  }

  // Distinct one-frame clips: one encoded clip with two bytes of its picture data changed in each copy.
  void make_clips(int clips = kClips) {
    const fs::path seed = home.path() / "seed.mp4";
    ASSERT_EQ(test_support::run_shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -frames:v 1 "
                                      "-c:v libx264 -pix_fmt yuv420p " + shell_quote(seed.string()))
                  .status,
              0);
    ASSERT_TRUE(test_support::write_numbered_copies(test_support::read_file(seed), clips, [&](int i) {
      return footage() / ("d" + std::to_string(i / 100)) / ("c" + std::to_string(i) + ".mp4");
    }));
  }
};

// A scan into a data folder with no room left, and then with room again, run by a shell script that
// prints the database's integrity check and row count after the first scan and its row count after the
// second. `limited` is how the script runs the first scan, `with_room` what it does between the two.
struct FullFolderRun {
  test_support::ProcessResult script;
  std::string first, second;  // what each scan said on standard error
  int first_status = -1;       // the first scan's exit status
};

class FullDataFolder : public ScanProcess {
protected:
  static constexpr int kMany = 2000;
  std::string on_progress = "1";  // the scans' channel
  bool shown() const { return on_progress != "false" && on_progress != "null"; }
  std::string scan() const { return env() + shell_quote(TAVRIN_BIN) + " invoke media_library_scan_path " + scan_args(false, on_progress); }
  std::string db() const { return shell_quote((data() / "data.db").string()); }
  std::string script(const std::string& before, const std::string& limited, const std::string& with_room) const {
    const std::string first = shell_quote((home.path() / "first.err").string());
    const std::string second = shell_quote((home.path() / "second.err").string());
    const std::string status = shell_quote((home.path() / "first.status").string());
    return before + env() + shell_quote(TAVRIN_BIN) + " invoke assets_list >/dev/null 2>&1 || exit 98\n" + limited + " >/dev/null 2>" +
           first + "\necho $? > " + status + "\nsqlite3 " + db() + " 'PRAGMA integrity_check; SELECT COUNT(*) FROM media_assets'\n" + with_room +
           scan() + " >/dev/null 2>" + second + "\nsqlite3 " + db() + " 'SELECT COUNT(*) FROM media_assets'\n";
  }
  FullFolderRun run(const std::string& command_line) {
    FullFolderRun r{test_support::run_shell(command_line), {}, {}};
    r.first = test_support::read_file(home.path() / "first.err");
    r.first_status = std::atoi(test_support::read_file(home.path() / "first.status").c_str());
    r.second = test_support::read_file(home.path() / "second.err");
    return r;
  }

  static std::string last_line(const std::string& said, int from_end = 0) {
    std::string s = said;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    for (; from_end > 0; --from_end) {
      const auto nl = s.rfind('\n');
      s.resize(nl == std::string::npos ? 0 : nl);
    }
    const auto nl = s.rfind('\n');
    return nl == std::string::npos ? s : s.substr(nl + 1);
  }
  static std::size_t parsing_lines(const std::string& said) {
    std::size_t n = 0;
    for (auto at = said.find(R"("event":"parsing")"); at != std::string::npos; at = said.find(R"("event":"parsing")", at + 1))
      ++n;
    return n;
  }

  // The first scan ended as failed with the database's error and counts that match the rows stored:
  // the committed batches stayed, the rest of what it parsed are errors, and it stopped early. With
  // room again the next scan indexes the rest. With a channel that shows no messages, the process
  // fails with the same failure, and says nothing else.
  void expect_failed_then_completed(const FullFolderRun& r) {
    int kept = -1, after = -1;
    char check[16] = {};
    ASSERT_EQ(std::sscanf(r.script.out.c_str(), "%15s %d %d", check, &kept, &after), 3) << r.script.out;
    EXPECT_STREQ(check, "ok");
    EXPECT_EQ(after, kMany);
    if (!shown()) {
      EXPECT_EQ(r.first_status, 1) << r.first;
      const std::string head = R"({"kind":"other","message":"数据库写入失败：已入库 )";
      ASSERT_TRUE(r.first.starts_with(head)) << r.first;
      EXPECT_EQ(r.first.find('\n'), r.first.size() - 1) << "more than the failure: " << r.first;
      int indexed = -1, errors = -1;
      ASSERT_EQ(std::sscanf(r.first.c_str() + head.size(), "%d 个，出错 %d 个", &indexed, &errors), 2) << r.first;
      EXPECT_EQ(indexed, kept) << r.first;
      EXPECT_GT(kept, 0) << "no batch was committed before the folder filled up";
      EXPECT_GT(errors, 0);
      EXPECT_EQ(r.second, "");
      return;
    }

    // The scan's last message says it failed, and the process fails with that failure.
    const std::string last = last_line(r.first, 1);
    const std::string head = R"({"event":"failed","data":{"error":"数据库写入失败：已入库 )";
    ASSERT_TRUE(last.starts_with(head)) << last;
    EXPECT_EQ(r.first_status, 1);
    const std::string tag = R"({"event":"failed","data":{"error":)";
    const std::string error_text = last.substr(tag.size(), last.size() - tag.size() - 2);  // the JSON string
    EXPECT_EQ(last_line(r.first), R"({"kind":"other","message":)" + error_text + "}") << r.first;
    EXPECT_NE(last.find(": Database error: error returned from database: (code: "), std::string::npos) << last;
    int indexed = -1, errors = -1;
    ASSERT_EQ(std::sscanf(last.c_str() + head.size(), "%d 个，出错 %d 个", &indexed, &errors), 2) << last;
    EXPECT_EQ(indexed, kept) << last;
    EXPECT_GT(kept, 0) << "no batch was committed before the folder filled up";
    EXPECT_GT(errors, 0);
    EXPECT_EQ(static_cast<std::size_t>(indexed + errors), parsing_lines(r.first)) << last;
    EXPECT_LT(parsing_lines(r.first), static_cast<std::size_t>(kMany) / 4 * 3) << "the scan went on with no room";

    EXPECT_NE(last_line(r.second).find(R"("indexed":)" + std::to_string(kMany - kept) + R"(,"skipped":)" +
                                       std::to_string(kept) + R"(,"errors":0)"),
              std::string::npos)
        << last_line(r.second);
  }
};

// The scans' channel: shown (1, true) or not (false, null).
class FullDataFolderWithChannel : public FullDataFolder, public ::testing::WithParamInterface<const char*> {};

// The data folder on a 1 MB file system of its own (a tmpfs in a private mount namespace), grown to
// 64 MB between the scans.
TEST_P(FullDataFolderWithChannel, OnAFullDiskTheScanSaysItFailedAndKeepsWhatItCommitted) {
  on_progress = GetParam();
  make_clips(kMany);
  const fs::path share = home.path() / ".local/share";
  fs::create_directories(share);
  const std::string mount = "mount -t tmpfs -o size=1m tmpfs " + shell_quote(share.string()) + " || exit 97\n";
  const std::string grow = "mount -t tmpfs -o remount,size=64m tmpfs " + shell_quote(share.string()) + " || exit 96\n";
  auto r = run((::geteuid() == 0 ? "unshare -m sh -c " : "unshare -rm sh -c ") +
               shell_quote(script(mount, scan(), grow)) + " 2>/dev/null");
  if (r.script.status == 97 || r.script.out.empty())
    GTEST_SKIP() << "no private tmpfs here (needs unshare and mount): " << r.script.status;
  expect_failed_then_completed(r);
}

// The same with the process allowed to grow no file more than 64 KB past the database's size (where a
// private file system cannot be had): the write-ahead log runs into the limit as it would into a full
// disk.

TEST_P(FullDataFolderWithChannel, UnderAFileSizeLimitTheScanSaysItFailedAndKeepsWhatItCommitted) {
  on_progress = GetParam();
  make_clips(kMany);
  const std::string limited = "s=$(stat -c %s " + db() + ")\n(trap '' XFSZ; exec prlimit --fsize=$((s + 65536)) " +
                              scan() + ")";
  auto r = run(script("", limited, ""));
  ASSERT_EQ(r.script.status, 0) << r.script.out;
  expect_failed_then_completed(r);
}

INSTANTIATE_TEST_SUITE_P(Channels, FullDataFolderWithChannel, ::testing::Values("1", "true", "false", "null"));

TEST_F(ScanProcess, AScanKilledMidwayLeavesWholeRowsAndTheNextScanCompletesTheIndex) {
  make_clips();
  ASSERT_EQ(test_support::run_shell(env() + shell_quote(TAVRIN_BIN) + " invoke assets_list >/dev/null 2>&1").status, 0);

  auto started = test_support::run_shell(env() + shell_quote(TAVRIN_BIN) + " invoke media_library_scan_path " + scan_args(true) +
                                         " >/dev/null 2>&1 & echo $!");
  const pid_t pid = static_cast<pid_t>(std::atoi(started.out.c_str()));
  ASSERT_GT(pid, 0);
  // Killed once the first batch is committed.
  int seen = 0;
  test_support::wait_until([&] { return (seen = rows()) != 0; });
  ::kill(pid, SIGKILL);
  ASSERT_GT(seen, 0);

  EXPECT_EQ(sqlite("PRAGMA integrity_check"), "ok\n");
  // The counts kept per combination were written with the rows they count.
  EXPECT_EQ(cells_differ(), "0\n");
  EXPECT_EQ(facets(), full_read_facets());
  const int kept = rows();
  EXPECT_LT(kept, kClips) << "the scan ended before it was killed";
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM media_assets WHERE file_hash = '' OR file_size <= 0 OR file_mtime <= 0 "
                   "OR parser_version = '' OR width IS NULL OR video_codec IS NULL"),
            "0\n");

  auto again = test_support::run_shell(env() + shell_quote(TAVRIN_BIN) + " invoke media_library_scan_path " + scan_args(false) + " 2>&1");
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(sqlite("SELECT COUNT(*), COUNT(DISTINCT file_path), COUNT(DISTINCT file_hash) FROM media_assets"),
            std::to_string(kClips) + "|" + std::to_string(kClips) + "|" + std::to_string(kClips) + "\n");
  EXPECT_NE(again.out.find("\"indexed\":" + std::to_string(kClips - kept)), std::string::npos) << again.out;
  EXPECT_EQ(cells_differ(), "0\n");
  EXPECT_EQ(facets(), full_read_facets());
  EXPECT_NE(facets().find("\"count\":" + std::to_string(kClips)), std::string::npos) << facets();
}

// A folder named with "." segments ("." from inside it, "dir/.") is the same folder: scanning it that way
// and then by its plain path leaves one row a file, stored without the segments.
TEST_F(ScanProcess, AFolderNamedWithDotSegmentsIsScannedUnderItsOwnName) {
  const fs::path dir = footage() / "d0";
  fs::create_directories(dir);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(test_support::run_shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x" +
                                      std::to_string(48 + 2 * i) + ":rate=25 -frames:v 1 -c:v libx264 -pix_fmt yuv420p " +
                                      shell_quote((dir / ("c" + std::to_string(i) + ".mp4")).string()))
                  .status,
              0);
  const auto scan = [&](const std::string& where, const std::string& path) {
    return test_support::run_shell("cd " + shell_quote(where) + " && " + env() + shell_quote(TAVRIN_BIN) +
                                   " invoke media_library_scan_path " +
                                   shell_quote(R"({"path":")" + path + R"(","extractThumbnail":false,"onProgress":1})") +
                                   " 2>&1");
  };
  for (const auto& [where, path] : {std::pair{dir.string(), std::string(".")}, {footage().string(), "./d0/."},
                                    {home.path().string(), dir.string()}}) {
    auto r = scan(where, path);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(sqlite("SELECT COUNT(*), COUNT(DISTINCT file_hash) FROM media_assets"), "3|3\n") << path;
    EXPECT_EQ(sqlite("SELECT COUNT(*) FROM media_assets WHERE file_path LIKE '%/./%' OR file_path LIKE '%/.'"), "0\n")
        << path;
  }
}

// A file named in Latin-1 (not UTF-8) is indexed by a scan; its row shows U+FFFD for the byte in its name, and
// the row's path, given to the metadata command and to the library's own lookup, opens the same file.
TEST_F(ScanProcess, AFileNamedInLatin1IsIndexedAndItsRowPathOpensIt) {
  const fs::path dir = footage() / "archive";
  fs::create_directories(dir);
  const fs::path clip = dir / std::string("caf\xe9.mxf");
  ASSERT_EQ(test_support::run_shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -t 1 "
                                    "-c:v mpeg2video -f mxf " + shell_quote(clip.string()))
                .status,
            0);
  auto scanned = test_support::run_shell(env() + shell_quote(TAVRIN_BIN) + " invoke media_library_scan_path " + scan_args(false) +
                                         " 2>&1");
  ASSERT_EQ(scanned.status, 0) << scanned.out;
  EXPECT_NE(scanned.out.find("\"indexed\":1"), std::string::npos) << scanned.out;
  EXPECT_NE(scanned.out.find("\"errors\":0"), std::string::npos) << scanned.out;
  const std::string row_path = sqlite("SELECT file_path FROM media_assets");
  EXPECT_EQ(row_path, dir.string() + "/caf\xEF\xBF\xBD" "E9.mxf\n");
  EXPECT_EQ(sqlite("SELECT file_name, video_codec FROM media_assets"), "caf\xEF\xBF\xBD.mxf|MPEG-2\n");
  const std::string path = row_path.substr(0, row_path.size() - 1);
  auto m = test_support::run_shell(env() + shell_quote(TAVRIN_BIN) + " invoke get_media_metadata " +
                                   shell_quote(R"({"p":")" + path + R"("})") + " 2>&1");
  ASSERT_EQ(m.status, 0) << m.out;
  EXPECT_NE(m.out.find(R"("format":"MXF")"), std::string::npos) << m.out;
  auto asset = test_support::run_shell(env() + shell_quote(TAVRIN_BIN) + " invoke media_library_get_asset " +
                                       shell_quote(R"({"path":")" + path + R"("})") + " 2>&1");
  ASSERT_EQ(asset.status, 0) << asset.out;
  EXPECT_NE(asset.out.find("\"fileName\":\"caf\xEF\xBF\xBD.mxf\""), std::string::npos) << asset.out;
}

// Two files in one folder: one named in Latin-1, the other a UTF-8 name holding U+FFFD and the byte's two hex
// digits (the first name's text, as a name of its own). The scan makes a row of each; each row's path opens its
// own file; the path that could name both is refused by the delete while both are there, and deletes nothing;
// each row's path deletes its own file only.
TEST_F(ScanProcess, ANameThatIsAnotherNamesTextIsAFileOfItsOwn) {
  const fs::path dir = footage() / "both";
  fs::create_directories(dir);
  const std::string fffd = "\xEF\xBF\xBD";
  const fs::path latin1 = dir / std::string("x\xe9.mxf");
  const fs::path utf8 = dir / ("x" + fffd + "E9.mxf");
  for (const auto& [clip, height] : {std::pair{latin1, 48}, {utf8, 64}})
    ASSERT_EQ(test_support::run_shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x" + std::to_string(height) +
                                      ":rate=25 -t 1 -c:v mpeg2video -f mxf " + shell_quote(clip.string()))
                  .status,
              0);
  auto scanned = test_support::run_shell(env() + shell_quote(TAVRIN_BIN) + " invoke media_library_scan_path " + scan_args(false) +
                                         " 2>&1");
  ASSERT_EQ(scanned.status, 0) << scanned.out;
  EXPECT_NE(scanned.out.find("\"indexed\":2"), std::string::npos) << scanned.out;
  // The Latin-1 file's text is the other file's name; the other file's text has its U+FFFD escaped.
  const std::string latin1_text = dir.string() + "/x" + fffd + "E9.mxf";
  const std::string utf8_text = dir.string() + "/x" + fffd + "EF" + fffd + "BF" + fffd + "BDE9.mxf";
  EXPECT_EQ(sqlite("SELECT file_path, height FROM media_assets ORDER BY height"),
            latin1_text + "|48\n" + utf8_text + "|64\n");
  const auto invoke = [&](const std::string& command, const std::string& key, const std::string& path) {
    return test_support::run_shell(env() + shell_quote(TAVRIN_BIN) + " invoke " + command + " " +
                                   shell_quote("{\"" + key + "\":\"" + path + "\"}") + " 2>&1");
  };
  // The folder's listing gives the same two texts.
  auto listed = invoke("list_directory_items", "p", dir.string());
  ASSERT_EQ(listed.status, 0) << listed.out;
  EXPECT_NE(listed.out.find("\"" + latin1_text + "\""), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\"" + utf8_text + "\""), std::string::npos) << listed.out;
  for (const auto& [text, height] : {std::pair{latin1_text, 48}, {utf8_text, 64}}) {
    auto m = invoke("get_media_metadata", "p", text);
    ASSERT_EQ(m.status, 0) << m.out;
    EXPECT_NE(m.out.find("\"height\":" + std::to_string(height)), std::string::npos) << text << ": " << m.out;
    auto asset = invoke("media_library_get_asset", "path", text);
    ASSERT_EQ(asset.status, 0) << asset.out;
    EXPECT_NE(asset.out.find("\"height\":" + std::to_string(height)), std::string::npos) << text << ": " << asset.out;
  }
  // The text that is both the Latin-1 file's text and the other file's exact name names two files: refused.
  auto both = invoke("delete_file_or_folder", "path", latin1_text);
  EXPECT_NE(both.status, 0) << both.out;
  EXPECT_NE(both.out.find("could lead to two different files"), std::string::npos) << both.out;
  EXPECT_NE(both.out.find(latin1_text), std::string::npos) << both.out;
  EXPECT_TRUE(fs::exists(latin1));
  EXPECT_TRUE(fs::exists(utf8));
  // Each row's path deletes its own file only.
  auto gone = invoke("delete_file_or_folder", "path", utf8_text);
  ASSERT_EQ(gone.status, 0) << gone.out;
  EXPECT_FALSE(fs::exists(utf8));
  EXPECT_TRUE(fs::exists(latin1));
  gone = invoke("delete_file_or_folder", "path", latin1_text);
  ASSERT_EQ(gone.status, 0) << gone.out;
  EXPECT_FALSE(fs::exists(latin1));
  EXPECT_TRUE(fs::is_empty(dir));
}

// A folder whose name holds U+FFFD (as a lossy copy leaves names) holding a Latin-1 file: the folder's own scan,
// statistics and rescan after the file went (deleted through its row's path) all find the file's row.
TEST_F(ScanProcess, AFolderNamedWithAReplacementCharacterHoldsItsFilesRows) {
  const fs::path dir = footage() / "caf\xEF\xBF\xBD";
  fs::create_directories(dir);
  ASSERT_EQ(test_support::run_shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -t 1 "
                                    "-c:v mpeg2video -f mxf " + shell_quote((dir / std::string("x\xe9.mxf")).string()))
                .status,
            0);
  const std::string folder = shell_quote(R"({"path":")" + dir.string() + R"(","extractThumbnail":false,"onProgress":1})");
  auto scanned = test_support::run_shell(env() + shell_quote(TAVRIN_BIN) + " invoke media_library_scan_path " + folder + " 2>&1");
  ASSERT_EQ(scanned.status, 0) << scanned.out;
  EXPECT_NE(scanned.out.find("\"indexed\":1"), std::string::npos) << scanned.out;
  auto stats = test_support::run_shell(env() + shell_quote(TAVRIN_BIN) + " invoke media_library_get_statistics " +
                                       shell_quote(R"({"folderPath":")" + dir.string() + R"("})") + " 2>&1");
  EXPECT_NE(stats.out.find("\"totalAssets\":1"), std::string::npos) << stats.out;
  const std::string row = sqlite("SELECT file_path FROM media_assets");
  ASSERT_FALSE(row.empty());
  auto gone = test_support::run_shell(env() + shell_quote(TAVRIN_BIN) + " invoke delete_file_or_folder " +
                                      shell_quote(R"({"path":")" + row.substr(0, row.size() - 1) + R"("})") + " 2>&1");
  ASSERT_EQ(gone.status, 0) << gone.out;
  EXPECT_TRUE(fs::is_empty(dir));
  auto again = test_support::run_shell(env() + shell_quote(TAVRIN_BIN) + " invoke media_library_scan_path " + folder + " 2>&1");
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("\"removed\":1"), std::string::npos) << again.out;
  EXPECT_EQ(rows(), 0);
}

// A scan handed to a running instance while `tavrin listen` follows it, its lines taken by a pipe:
// the follower hears the start, every file's message in order (the messages come in batches), and
// the end last, with the counts.
TEST_F(ScanProcess, AFollowerOfAnInstancesScanHearsEveryFileInOrderAndTheEnd) {
  ASSERT_NO_FATAL_FAILURE(make_clips());
  const std::string run_env = "env -u DISPLAY -u WAYLAND_DISPLAY " + env();
  auto instance = test_support::start_instance(run_env + "sh -c " + shell_quote("echo $$; exec " + shell_quote(TAVRIN_BIN) + " run") + " 2>&1");
  ASSERT_TRUE(instance.failure.empty()) << instance.failure;
  const fs::path heard = home.path() / "listen.out";
  ASSERT_EQ(test_support::run_shell("(" + run_env + shell_quote(TAVRIN_BIN) + " listen > " + test_support::shell_quote(heard) +
                                    " 2>&1 &) > /dev/null 2>&1")
                .status,
            0);
  const auto said = [&](std::string_view text) { return test_support::read_file(heard).find(text) != std::string::npos; };
  EXPECT_TRUE(test_support::wait_until([&] { return said("{\"listening\":true}"); }));
  const auto scanned = test_support::run_shell(run_env + shell_quote(TAVRIN_BIN) + " invoke media_library_scan_path " + scan_args(false) + " 2>&1");
  EXPECT_EQ(scanned.status, 0) << scanned.out;
  EXPECT_TRUE(test_support::wait_until([&] { return said(R"("event":"completed")"); })) << test_support::read_file(heard);
  test_support::kill_instance(instance.pid, instance.out);

  // The scan's messages as the follower printed them, one line each.
  std::istringstream lines(test_support::read_file(heard));
  static constexpr std::string_view kParsing = R"("channel":{"event":"parsing","data":{"current":)";
  int files = 0, started = 0, ended = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(R"({"command":"media_library_scan_path")")) continue;
    if (line.find(R"("event":"started")") != std::string::npos) ++started;
    if (const auto at = line.find(kParsing); at != std::string::npos) {
      EXPECT_EQ(started, 1) << "a file's message before the start: " << line;
      EXPECT_EQ(ended, 0) << "a file's message after the end: " << line;
      EXPECT_EQ(std::atoi(line.c_str() + at + kParsing.size()), files + 1) << line;
      ++files;
    }
    if (line.find(R"("event":"completed")") != std::string::npos) {
      ++ended;
      EXPECT_NE(line.find(R"("indexed":)" + std::to_string(kClips) + ","), std::string::npos) << line;
    }
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(files, kClips);
  EXPECT_EQ(ended, 1);
}

// A folder that is there but cannot be read (closed to the user who scans, or behind a folder that is)
// is told so with the system's reason, by a scan of it and by adding it as a watched folder; a path that
// names no folder is still told that it is none. Where the test is root the program runs as another
// user, for whom the folders are closed.
TEST(ScanRefusal, AFolderThatCannotBeReadIsToldSoWithWhy) {
  const bool root = ::geteuid() == 0;
  if (root && test_support::run_shell("command -v setpriv").status != 0) GTEST_SKIP() << "acting as another user needs setpriv";
  const fs::path program = root ? test_support::binary_for_uid(TAVRIN_BIN) : fs::path(TAVRIN_BIN);
  if (program.empty()) GTEST_SKIP() << "no copy of the program that another user can run";
  const fs::path home = test_support::new_shared_dir("tavrin-unreadable");
  const fs::path closed = home / "closed", behind = home / "behind", inside = behind / "clips";
  fs::create_directories(inside);
  fs::create_directories(closed);
  test_support::write_file(home / "clip.mp4", "not a folder");
  const std::string env = test_support::isolated_env(home);  // makes the folders it names
  const std::string as = root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  if (root) {
    // Everything is the other user's but the two folders, which stay root's and private.
    ASSERT_EQ(test_support::run_shell("chown -R 65534:65534 " + test_support::shell_quote(home) + " " +
                                      test_support::shell_quote(test_support::sockets_of(home)) + " && chown 0:0 " +
                                      test_support::shell_quote(closed) + " " + test_support::shell_quote(behind))
                  .status,
              0);
  }
  fs::permissions(closed, root ? fs::perms::owner_all : fs::perms::none);
  fs::permissions(behind, root ? fs::perms::owner_all : fs::perms::owner_read);
  const std::string denied = ": Permission denied (os error 13)";
  const std::pair<fs::path, std::string> cases[] = {
      {closed, "目录无法读取: " + closed.string() + denied},
      {inside, "目录无法读取: " + inside.string() + denied},
      {home / "nope", "路径不存在或不是目录: " + (home / "nope").string()},
      {home / "clip.mp4", "路径不存在或不是目录: " + (home / "clip.mp4").string()},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path.string());
    const std::string p = nlohmann::json(path.string()).dump();
    for (const std::string& call : {"media_library_scan_path " + shell_quote(R"({"path":)" + p + R"(,"extractThumbnail":false,"onProgress":false})"),
                                    "media_library_add_watched_folder " + shell_quote(R"({"path":)" + p + "}")}) {
      auto r = test_support::run_shell(as + env + shell_quote(program.string()) + " invoke " + call + " 2>&1");
      EXPECT_EQ(r.status, 1) << call << ": " << r.out;
      EXPECT_EQ(r.out, R"({"kind":"invalidParameters","message":")" + message + "\"}\n") << call;
    }
  }
  fs::permissions(closed, fs::perms::owner_all);
  fs::permissions(behind, fs::perms::owner_all);
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace

}  // namespace scan_process_test
