// A library written by the build before this one, met by the real program: its rows hold the earlier
// parser's version ("0.8.0") and what an earlier parser read (MPEG-2 as "MPEG-4 Visual", DV under QuickTime's
// own code, DNxHR as "DNxHD" without its profile), and so does its folder. The folder is listed with the earlier version, which the interface, holding
// it against the current one, marks as outdated; the next scan reads those rows again, and the folder then
// lists the current version. Both writers of the folder's version are met: the folder's own scan, and a scan
// of its path that names no folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "test_support/support.hpp"

namespace parser_version_process_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::shell_quote;

constexpr const char* kEarlierVersion = "0.8.0";

class EarlierLibrary : public ::testing::TestWithParam<bool> {
 protected:
  test_support::TempDir home{"tavrin-parser-version"};
  fs::path footage() const { return home.path() / "footage"; }
  fs::path database() const { return home.path() / ".local/share/app.tavrin.desktop/data.db"; }

  json answer(const std::string& name, const json& args = json::object()) const {
    const auto r = test_support::run_shell(test_support::isolated_env(home.path()) + shell_quote(TAVRIN_BIN) + " invoke " +
                                           name + " " + shell_quote(args.dump()) + " 2>/dev/null");
    EXPECT_EQ(r.status, 0) << name << ": " << r.out;
    auto v = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << name << ": " << r.out;
    return v;
  }
  // A scan that reports its progress (JSON lines on standard error); the counts of its "completed" event.
  json scan(const std::string& name, json args) const {
    args["onProgress"] = true;
    const auto r = test_support::run_shell(test_support::isolated_env(home.path()) + shell_quote(TAVRIN_BIN) + " invoke " +
                                           name + " " + shell_quote(args.dump()) + " 2>&1 >/dev/null");
    EXPECT_EQ(r.status, 0) << name << ": " << r.out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      auto event = json::parse(line, nullptr, false);
      if (event.is_object() && event.value("event", std::string()) == "completed") return event["data"];
    }
    ADD_FAILURE() << name << " did not complete: " << r.out;
    return json::object();
  }
  std::string sqlite(const std::string& sql) const { return test_support::sqlite3(database(), sql); }
  // The folder's version as the listing answers it.
  std::string listed_version() const {
    const json folders = answer("media_library_list_watched_folders");
    if (!folders.is_array() || folders.size() != 1) return "listing: " + folders.dump();
    return folders[0].value("parserVersion", std::string("(none)"));
  }
  // The video codec facets' labels, joined.
  std::string codec_facets() const {
    std::string out;
    const json facets = answer("media_library_get_facets", json{{"filter", json::object()}});
    EXPECT_TRUE(facets.contains("videoCodecs")) << facets.dump();
    for (const auto& b : facets["videoCodecs"])
      out += b.value("label", std::string()) + ";";
    return out;
  }
};

TEST_P(EarlierLibrary, RowsOfTheEarlierParserAreReadAgainAndTheFolderIsOutdatedUntilThen) {
  const bool folder_scan = GetParam();
  fs::create_directories(footage());
  const std::string ff = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -t 0.2 ";
  ASSERT_EQ(test_support::run_shell(ff + "-c:v mpeg2video -pix_fmt yuv422p " + test_support::shell_quote(footage() / "mpeg2.mp4") +
                                    " && " + ff + "-c:v dvvideo -pix_fmt yuv420p " + test_support::shell_quote(footage() / "dv.mov") +
                                    " && " + ff + "-c:v libx264 -pix_fmt yuv420p " + test_support::shell_quote(footage() / "h264.mp4") +
                                    " && ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=256x144:rate=25 -t 0.08 -c:v dnxhd "
                                    "-profile:v dnxhr_lb -pix_fmt yuv422p " + test_support::shell_quote(footage() / "dnxhr.mov") +
                                    " 2>&1")
                .status,
            0);
  const json added = answer("media_library_add_watched_folder", json{{"path", footage().string()}});
  const std::int64_t id = added["folder"].value("id", std::int64_t{0});
  ASSERT_GT(id, 0) << added.dump();
  const json scan_folder{{"folderId", id}, {"extractThumbnail", false}, {"onProgress", false}};
  const json scan_path{{"path", footage().string()}, {"extractThumbnail", false}, {"onProgress", false}};
  answer("media_library_scan_watched_folder", scan_folder);
  const std::string current = answer("media_library_current_parser_version").get<std::string>();
  ASSERT_NE(current, kEarlierVersion);
  ASSERT_EQ(listed_version(), current);

  // The library as the earlier build left it: three files read wrong, one right, all of the earlier version.
  ASSERT_EQ(sqlite(std::string("UPDATE media_assets SET parser_version = '") + kEarlierVersion + "', video_codec = "
                   "CASE file_name WHEN 'mpeg2.mp4' THEN 'MPEG-4 Visual' WHEN 'dv.mov' THEN 'dvcp' WHEN 'dnxhr.mov' THEN "
                   "'DNxHD' ELSE video_codec END, codec_profile = CASE file_name WHEN 'dnxhr.mov' THEN NULL ELSE "
                   "codec_profile END; "
                   "UPDATE watched_folders SET parser_version = '" + kEarlierVersion + "';"),
            "");
  EXPECT_EQ(listed_version(), kEarlierVersion) << "an outdated folder is listed with its own version";
  const std::string before = codec_facets();
  EXPECT_NE(before.find("MPEG-4 Visual 4:2:2;"), std::string::npos) << before;
  EXPECT_NE(before.find("dvcp;"), std::string::npos) << before;
  EXPECT_NE(before.find("DNxHD;"), std::string::npos) << before;

  const char* command = folder_scan ? "media_library_scan_watched_folder" : "media_library_scan_path";
  const json& args = folder_scan ? scan_folder : scan_path;
  const json again = scan(command, args);
  EXPECT_EQ(again.value("indexed", -1), 4) << again.dump();
  EXPECT_EQ(again.value("skipped", -1), 0) << again.dump();
  EXPECT_EQ(sqlite("SELECT file_name, video_codec, parser_version FROM media_assets ORDER BY file_name"),
            "dnxhr.mov|DNxHR|" + current + "\ndv.mov|DV|" + current + "\nh264.mp4|H.264|" + current + "\nmpeg2.mp4|MPEG-2|" +
                current + "\n");
  EXPECT_EQ(listed_version(), current) << "every row under the folder is of the current version";
  const std::string after = codec_facets();
  EXPECT_EQ(after.find("MPEG-4 Visual"), std::string::npos) << after;
  EXPECT_EQ(after.find("dvcp"), std::string::npos) << after;
  EXPECT_NE(after.find("MPEG-2 4:2:2;"), std::string::npos) << after;
  EXPECT_NE(after.find("DV;"), std::string::npos) << after;
  EXPECT_EQ(after.find("DNxHD"), std::string::npos) << after;
  EXPECT_NE(after.find("DNxHR LB;"), std::string::npos) << after;

  // Read once: the next scan skips them all.
  const json then = scan(command, args);
  EXPECT_EQ(then.value("indexed", -1), 0) << then.dump();
  EXPECT_EQ(then.value("skipped", -1), 4) << then.dump();
}

// A file of a row the earlier build wrote, pictured by `thumbnail_probe`: the earlier reader's picture is
// answered at once, and the file is read again, which replaces that picture and the row's version without
// waiting for a scan.
using EarlierPicture = EarlierLibrary;
TEST_F(EarlierPicture, ThePictureOfAnEarlierRowIsMadeAgain) {
  fs::create_directories(footage());
  const fs::path clip = footage() / "red.mp4", decoy = home.path() / "earlier.webp";
  ASSERT_EQ(test_support::run_shell("ffmpeg -nostdin -v error -y -f lavfi -i color=c=red:s=320x180:r=25 -t 0.2 -c:v libx264 "
                                    "-pix_fmt yuv420p " + shell_quote(clip) + " && ffmpeg -nostdin -v error -y -f lavfi -i "
                                    "color=c=blue:s=384x216 -frames:v 1 -c:v libwebp " + shell_quote(decoy) + " 2>&1")
                .status,
            0);
  answer("media_library_scan_path", json{{"path", footage().string()}, {"extractThumbnail", true}, {"onProgress", false}});
  const std::string current = answer("media_library_current_parser_version").get<std::string>();
  const json first = answer("thumbnail_probe", json{{"filePath", clip.string()}});
  ASSERT_TRUE(first.contains("path")) << first.dump();
  const fs::path picture = first["path"].get<std::string>();
  const std::string made = test_support::read_file(picture);
  ASSERT_FALSE(made.empty());

  fs::copy_file(decoy, picture, fs::copy_options::overwrite_existing);
  ASSERT_EQ(sqlite(std::string("UPDATE media_assets SET parser_version = '") + kEarlierVersion + "';"), "");
  const json again = answer("thumbnail_probe", json{{"filePath", clip.string()}});
  EXPECT_EQ(again.value("path", std::string()), picture.string()) << again.dump();
  EXPECT_TRUE(test_support::wait_until([&] {
    return sqlite("SELECT parser_version FROM media_assets;") == current + "\n" &&
           test_support::read_file(picture) != test_support::read_file(decoy);
  })) << sqlite("SELECT parser_version FROM media_assets;");
}

INSTANTIATE_TEST_SUITE_P(Scans, EarlierLibrary, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TheFoldersScan" : "AScanOfItsPath"; });

}  // namespace

}  // namespace parser_version_process_test
