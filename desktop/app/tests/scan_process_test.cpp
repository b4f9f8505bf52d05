// A first scan run as a `tavrin invoke` process and killed midway: the database it leaves opens, holds
// only whole rows of the batches it committed, and the next scan completes the index.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "test_support/support.hpp"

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
  std::string scan_args(bool pictures) const {
    return shell_quote(R"({"path":")" + footage().string() + R"(","extractThumbnail":)" +
                       (pictures ? "true" : "false") + R"(,"onProgress":1})");
  }
  std::string sqlite(const std::string& sql) {
    return test_support::run_shell("sqlite3 " + shell_quote((data() / "data.db").string()) + " " + shell_quote(sql)).out;
  }
  int rows() { return std::atoi(sqlite("SELECT COUNT(*) FROM media_assets").c_str()); }

  // Distinct one-frame clips: one encoded clip with two bytes of its picture data changed in each copy.
  void make_clips() {
    const fs::path seed = home.path() / "seed.mp4";
    ASSERT_EQ(test_support::run_shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=25 -frames:v 1 "
                                      "-c:v libx264 -pix_fmt yuv420p " + shell_quote(seed.string()))
                  .status,
              0);
    std::ifstream in(seed, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const auto mdat = bytes.find("mdat");
    ASSERT_NE(mdat, std::string::npos);
    ASSERT_LT(mdat + 16, bytes.size());
    for (int i = 0; i < kClips; ++i) {
      std::string b = bytes;
      b[mdat + 10] = static_cast<char>(i & 0xff);
      b[mdat + 11] = static_cast<char>(i >> 8);
      test_support::write_file(footage() / ("d" + std::to_string(i / 100)) / ("c" + std::to_string(i) + ".mp4"), b);
    }
  }
};

TEST_F(ScanProcess, AScanKilledMidwayLeavesWholeRowsAndTheNextScanCompletesTheIndex) {
  make_clips();
  ASSERT_EQ(test_support::run_shell(env() + TAVRIN_BIN " invoke assets_list >/dev/null 2>&1").status, 0);

  auto started = test_support::run_shell(env() + TAVRIN_BIN " invoke media_library_scan_path " + scan_args(true) +
                                         " >/dev/null 2>&1 & echo $!");
  const pid_t pid = static_cast<pid_t>(std::atoi(started.out.c_str()));
  ASSERT_GT(pid, 0);
  // Killed once the first batch is committed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int seen = 0;
  while ((seen = rows()) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(pid, SIGKILL);
  ASSERT_GT(seen, 0);

  EXPECT_EQ(sqlite("PRAGMA integrity_check"), "ok\n");
  const int kept = rows();
  EXPECT_LT(kept, kClips) << "the scan ended before it was killed";
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM media_assets WHERE file_hash = '' OR file_size <= 0 OR file_mtime <= 0 "
                   "OR parser_version = '' OR width IS NULL OR video_codec IS NULL"),
            "0\n");

  auto again = test_support::run_shell(env() + TAVRIN_BIN " invoke media_library_scan_path " + scan_args(false) + " 2>&1");
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(sqlite("SELECT COUNT(*), COUNT(DISTINCT file_path), COUNT(DISTINCT file_hash) FROM media_assets"),
            std::to_string(kClips) + "|" + std::to_string(kClips) + "|" + std::to_string(kClips) + "\n");
  EXPECT_NE(again.out.find("\"indexed\":" + std::to_string(kClips - kept)), std::string::npos) << again.out;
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
    return test_support::run_shell("cd " + shell_quote(where) + " && " + env() + TAVRIN_BIN +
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

}  // namespace
