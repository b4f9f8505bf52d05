// The media library indexing a Blackmagic RAW clip as a user runs it, each run a `tavrin invoke` in a
// private home with the Resolve installation RESOLVE_APP names: a scan of the clip's folder and the
// reindex of the clip alone both read it through the installation's kit and store its metadata, and the
// same runs against an installation without the kit store only the row of the file's own facts.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "test_support/support.hpp"

namespace library_kits_process_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::shell_quote;

// The JSON object a run printed on its standard output (its last line that is one).
json answer_of(const std::string& out) {
  const auto end = out.rfind('}');
  if (end == std::string::npos) return json();
  const auto begin = out.rfind('\n', end);
  return json::parse(out.substr(begin == std::string::npos ? 0 : begin + 1, end + 1 - (begin + 1)), nullptr, false);
}

TEST(LibraryKitsProcess, IndexingReadsARawClipWithTheKitsOfTheInstallation) {
  test_support::TempDir dir{"tavrin-library-kits"};
  const fs::path footage = dir / "footage";
  const fs::path clip = footage / "A001_C001.braw";
  // The stand-in kit reads the clip's fields from the file itself.
  test_support::write_file(clip, R"({"width":6144,"height":3456,"frameRate":24,"frameCount":48,
    "cameraType":"Blackmagic URSA Mini Pro 12K","startTimecode":"01:00:00:00"})");
  const fs::path with_kit = fs::path(APP_KITS_DIR) / "resolve-9.1";
  const fs::path without_kit = dir / "resolve-without-kits";
  fs::create_directories(without_kit / "libs");

  struct Way {
    const char* name;
    std::string command, args;
  };
  const Way ways[] = {
      {"a scan of the folder", "media_library_scan_path",
       json{{"path", footage.string()}, {"extractThumbnail", false}, {"onProgress", 1}}.dump()},
      {"the reindex of the clip", "media_library_reindex_file", json{{"filePath", clip.string()}}.dump()},
  };
  int run = 0;
  for (const auto& way : ways) {
    for (const bool kit : {true, false}) {
      SCOPED_TRACE(std::string(way.name) + (kit ? ", with the kit" : ", without the kit"));
      const fs::path home = dir / ("home-" + std::to_string(run++));
      const std::string env = test_support::isolated_env(home) + "RESOLVE_APP=" +
                              shell_quote((kit ? with_kit : without_kit).string()) + " ";
      auto indexed = test_support::run_shell(env + shell_quote(TAVRIN_BIN) + " invoke " + way.command + " " + shell_quote(way.args) +
                                             " 2>&1");
      ASSERT_EQ(indexed.status, 0) << indexed.out;

      auto got = test_support::run_shell(env + shell_quote(TAVRIN_BIN) + " invoke media_library_get_asset " +
                                         shell_quote(json{{"path", clip.string()}}.dump()));
      ASSERT_EQ(got.status, 0) << got.out;
      const json row = answer_of(got.out);
      ASSERT_TRUE(row.is_object()) << got.out;
      EXPECT_EQ(row["filePath"], clip.string()) << got.out;
      EXPECT_GT(row["fileSize"].get<std::int64_t>(), 0) << got.out;
      if (kit) {
        EXPECT_EQ(row["format"], "BRAW") << got.out;
        EXPECT_EQ(row["width"], 6144) << got.out;
        EXPECT_EQ(row["height"], 3456) << got.out;
        EXPECT_EQ(row["frameRate"], 24.0) << got.out;
        EXPECT_EQ(row["cameraModel"], "Blackmagic URSA Mini Pro 12K") << got.out;
      } else {
        for (const char* column : {"format", "width", "height", "frameRate", "cameraModel", "videoCodec"})
          EXPECT_TRUE(!row.contains(column) || row[column].is_null()) << column << ": " << got.out;
      }
    }
  }
}

}  // namespace

}  // namespace library_kits_process_test
