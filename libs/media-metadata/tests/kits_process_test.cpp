// `tavrin invoke get_media_metadata` on a Blackmagic RAW clip as a user runs it, each run in a private home
// with the Resolve installation RESOLVE_APP names: the run whose installation carries the stand-in kit reads
// the clip through it, the run whose installation has none answers that the kit is missing.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/utf8.hpp"
#include "test_support/support.hpp"

namespace kits_process_test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using Answer = test_support::CommandResult;

// One `invoke` of the metadata command with its own home and Resolve installation; the file is given by
// its path's text (common::path_text).
Answer metadata_of(const fs::path& home, const fs::path& resolve_app, const fs::path& file) {
  std::string cmd = test_support::isolated_env(home) + "RESOLVE_APP=" + test_support::shell_quote(resolve_app) +
                    " " + test_support::shell_quote(TAVRIN_BIN) + " invoke get_media_metadata " +
                    test_support::shell_quote(json{{"p", common::path_text(file.native())}}.dump());
  return test_support::run_command({"sh", "-c", cmd});
}

}  // namespace

TEST(KitsProcess, EachRunReadsWithTheKitsOfItsOwnInstallation) {
  test_support::TempDir dir;
  const fs::path clip = dir / "A001_C001.braw";
  std::ofstream(clip) << R"({"width":6144,"height":3456,"frameRate":24,"frameCount":48,
    "cameraType":"Blackmagic URSA Mini Pro 12K","startTimecode":"01:00:00:00"})";
  const fs::path with_kit = fs::path(MM_KITS_DIR) / "resolve-9.1";
  const fs::path without_kit = dir / "resolve-without-kits";
  fs::create_directories(without_kit / "libs");

  // Alternating runs: each answers for its own installation, whatever ran before it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto read = metadata_of(dir / ("home-with-" + std::to_string(round)), with_kit, clip);
    ASSERT_EQ(read.status, 0) << read.out << read.err;
    json m = json::parse(read.out.substr(0, read.out.rfind('}') + 1));
    EXPECT_EQ(m["general"]["format"], "BRAW") << read.out;
    EXPECT_EQ(m["general"]["file"], clip.string()) << read.out;
    EXPECT_EQ(m["video"]["frameCount"], 48) << read.out;
    EXPECT_EQ(m["device"]["model"], "Blackmagic URSA Mini Pro 12K") << read.out;

    auto refused = metadata_of(dir / ("home-without-" + std::to_string(round)), without_kit, clip);
    const std::string said = refused.out + refused.err;
    EXPECT_EQ(refused.status, 1) << said;
    EXPECT_NE(said.find("BRAW SDK 不可用，无法解析 .braw"), std::string::npos) << said;
    EXPECT_EQ(said.find("\"format\""), std::string::npos) << said;
  }
}

// An installation and a clip whose names are not UTF-8: the kit is loaded and the clip opened by their
// paths' own bytes, and the answer names the clip by the text that leads back to them.
TEST(KitsProcess, AnInstallationAndAClipWhoseNamesAreNotUtf8) {
  test_support::TempDir dir;
  const fs::path install = dir / "Resolve \xE9";
  fs::create_directory_symlink(fs::path(MM_KITS_DIR) / "resolve-9.1", install);
  const fs::path clip = dir / "A001_C001 \xE9.braw";
  std::ofstream(clip) << R"({"width":6144,"height":3456,"frameRate":24,"frameCount":48,"cameraType":"URSA"})";
  auto read = metadata_of(dir / "home", install, clip);
  ASSERT_EQ(read.status, 0) << read.out << read.err;
  json m = json::parse(read.out.substr(0, read.out.rfind('}') + 1));
  EXPECT_EQ(m["general"]["format"], "BRAW") << read.out;
  EXPECT_EQ(m["general"]["file"], common::path_text(clip.native())) << read.out;
  EXPECT_EQ(m["video"]["frameCount"], 48) << read.out;
}

}  // namespace kits_process_test
