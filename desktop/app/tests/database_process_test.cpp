// Short database commands run as `tavrin invoke` processes: what they answer, and what they leave in
// the data folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "test_support/support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::shell_quote;

class DatabaseProcess : public ::testing::Test {
protected:
  test_support::TempDir home{"tavrin-db-process"};
  fs::path data() const { return home.path() / ".local/share/app.tavrin.desktop"; }
  test_support::ProcessResult tavrin(const std::string& args) {
    return test_support::run_shell(test_support::isolated_env(home.path()) + TAVRIN_BIN " " + args);
  }
  std::string sqlite(const std::string& sql) {
    return test_support::run_shell("sqlite3 " + shell_quote((data() / "data.db").string()) + " " + shell_quote(sql)).out;
  }
};

// A command that only reads, run again on a current database, leaves the database file as it was:
// the built-in templates the first run wrote are found current and not written again.
TEST_F(DatabaseProcess, AReadingCommandWritesNothingOnceTheDatabaseIsCurrent) {
  ASSERT_EQ(tavrin("invoke assets_list").status, 0);
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM drama_skill_templates WHERE builtin = 1"), "2\n");
  const std::string stamps = sqlite("SELECT id, updated_at FROM drama_skill_templates ORDER BY id");
  struct stat before {};
  ASSERT_EQ(::stat((data() / "data.db").c_str(), &before), 0);
  auto r = tavrin("invoke assets_list");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[]\n");
  struct stat after {};
  ASSERT_EQ(::stat((data() / "data.db").c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(sqlite("SELECT id, updated_at FROM drama_skill_templates ORDER BY id"), stamps);
  // A stale built-in text is brought up to date by the next command.
  sqlite("UPDATE drama_skill_templates SET content = 'old' WHERE builtin = 1");
  ASSERT_EQ(tavrin("invoke assets_list").status, 0);
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM drama_skill_templates WHERE content = 'old'"), "0\n");
}

// The facets of a seeded library as the program answers them, against the grouped counts of the
// sqlite3 shell.
TEST_F(DatabaseProcess, FacetsAnswerTheGroupedCounts) {
  ASSERT_EQ(tavrin("invoke assets_list").status, 0);
  ASSERT_EQ(test_support::run_shell("sed 's/ROWS/6000/' " + shell_quote(MI_SEED_SQL) + " | sqlite3 " +
                                    shell_quote((data() / "data.db").string()))
                .status,
            0);
  auto r = tavrin("invoke media_library_get_facets " +
                  shell_quote(R"({"filter":{"videoCodec":["H.264 High","H.265 Main 10"],"frameRateMax":30}})"));
  ASSERT_EQ(r.status, 0);
  const std::string codec = "COALESCE(video_codec || ' ' || codec_profile, video_codec)";
  // Makers under the codec list and the rate range, most frequent first and equal counts by name.
  std::string expected = "[";
  const std::string rows = sqlite("SELECT camera_manufacturer, COUNT(*) FROM media_assets WHERE " + codec +
                                  " IN ('H.264 High','H.265 Main 10') AND frame_rate <= 30 AND camera_manufacturer "
                                  "IS NOT NULL GROUP BY 1 ORDER BY 2 DESC, 1 ASC");
  std::size_t at = 0;
  while (at < rows.size()) {
    const auto end = rows.find('\n', at);
    const auto line = rows.substr(at, end - at);
    const auto bar = line.find('|');
    if (expected.size() > 1) expected += ",";
    expected += "{\"label\":\"" + line.substr(0, bar) + "\",\"count\":" + line.substr(bar + 1) + "}";
    at = end + 1;
  }
  expected += "]";
  EXPECT_NE(r.out.find("\"cameraManufacturers\":" + expected), std::string::npos) << r.out << "\n" << expected;
  // The codec facet leaves out the codec list: every codec under the rate range.
  const std::string codecs = sqlite("SELECT COUNT(DISTINCT " + codec + ") FROM media_assets WHERE frame_rate <= 30");
  std::size_t labels = 0;
  const auto codec_part = r.out.substr(0, r.out.find("\"cameraManufacturers\""));
  for (std::size_t p = codec_part.find("\"label\""); p != std::string::npos; p = codec_part.find("\"label\"", p + 1)) ++labels;
  EXPECT_EQ(std::to_string(labels) + "\n", codecs);
}

}  // namespace
