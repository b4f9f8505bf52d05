// Short database commands run as `tavrin invoke` processes: what they answer, and what they leave in
// the data folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support/support.hpp"

namespace database_process_test {

namespace {

namespace fs = std::filesystem;
using test_support::shell_quote;

class DatabaseProcess : public ::testing::Test {
protected:
  test_support::TempDir home{"tavrin-db-process"};
  fs::path data() const { return home.path() / ".local/share/app.tavrin.desktop"; }
  test_support::ProcessResult tavrin(const std::string& args) {
    return test_support::run_shell(test_support::isolated_env(home.path()) + shell_quote(TAVRIN_BIN) + " " + args);
  }
  std::string sqlite(const std::string& sql) {
    return test_support::run_shell("sqlite3 -cmd '.timeout 5000' " + shell_quote((data() / "data.db").string()) + " " +
                                   shell_quote(sql))
        .out;
  }
  void seed(int rows) {
    ASSERT_EQ(tavrin("invoke assets_list").status, 0);
    ASSERT_EQ(test_support::run_shell("sed 's/ROWS/" + std::to_string(rows) + "/' " + shell_quote(MI_SEED_SQL) +
                                      " | sqlite3 " + shell_quote((data() / "data.db").string()))
                  .status,
              0);
  }
  // The buckets of a facet as the program answers them, from the lines `label|count` of the sqlite3 shell.
  static std::string buckets(const std::string& rows) {
    std::string out = "[";
    for (std::size_t at = 0, end; (end = rows.find('\n', at)) != std::string::npos; at = end + 1) {
      const auto line = rows.substr(at, end - at);
      const auto bar = line.find('|');
      if (out.size() > 1) out += ",";
      out += "{\"label\":\"" + line.substr(0, bar) + "\",\"count\":" + line.substr(bar + 1) + "}";
    }
    return out + "]";
  }
  // The codec facet as the shell's grouped count gives it, over the rows under `where` whose counted
  // cells hold the types the library writes (texts, a number for the frame rate, or NULL; bytes as a
  // profile join the label as SQLite joins them).
  std::string codec_facet(const std::string& where) {
    return buckets(sqlite(
        "SELECT l, COUNT(*) FROM (SELECT COALESCE(video_codec || ' ' || codec_profile, video_codec) AS l FROM media_assets "
        "WHERE (" + where + ") AND typeof(video_codec) IN ('text', 'null') AND typeof(camera_manufacturer) IN "
        "('text', 'null') AND typeof(camera_model) IN ('text', 'null') AND typeof(resolution_label) IN ('text', 'null') "
        "AND typeof(frame_rate) IN ('real', 'integer', 'null')) "
        "WHERE l IS NOT NULL GROUP BY 1 ORDER BY 2 DESC, 1"));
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

// A data folder that cannot hold the database is told for what it is, and nothing is changed: a FIFO
// where the database or one of SQLite's files beside it belongs (a journal that is a FIFO would hold
// the start for ever), and a full file system under a database already there (SQLite reports the
// shared-memory file it cannot grow as an I/O error). The next start with room answers.
TEST_F(DatabaseProcess, ADatabaseThatIsNoFileOrHasNoRoomIsToldForWhatItIs) {
  ASSERT_EQ(tavrin("invoke db_get_migration_info").status, 0);
  for (const std::string name : {"data.db", "data.db-journal", "data.db-shm"}) {
    const fs::path moved = data() / "moved";
    ASSERT_EQ(::rename((data() / name).c_str(), moved.c_str()) == 0 || errno == ENOENT, true) << name;
    ASSERT_EQ(::mkfifo((data() / name).c_str(), 0600), 0);
    auto fifo = test_support::run_shell("timeout -k 5 20 " + test_support::isolated_env(home.path()) + shell_quote(TAVRIN_BIN) + " invoke db_get_migration_info 2>&1");
    EXPECT_NE(fifo.out.find("tavrin: cannot start: the database cannot be read or written"), std::string::npos)
        << name << ": " << fifo.out;
    EXPECT_NE(fifo.out.find((data() / name).string() + " is not a regular file"), std::string::npos) << name << ": " << fifo.out;
    fs::remove(data() / name);
    std::error_code ec;
    fs::rename(moved, data() / name, ec);
  }

  if (::mount("tavrin-db-full", data().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{data()};
  ASSERT_EQ(tavrin("invoke db_get_migration_info").status, 0);
  ASSERT_EQ(sqlite("PRAGMA journal_mode"), "wal\n");
  const std::string before = sqlite("SELECT COUNT(*) FROM _migrations");
  ASSERT_EQ(test_support::run_shell("dd if=/dev/zero of=" + shell_quote((data() / "filler").string()) + " bs=4k 2>/dev/null").status, 1);
  auto full = tavrin("invoke db_get_migration_info 2>&1");
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.out.find("tavrin: cannot start: the disk is full (" + (data() / "data.db").string()), std::string::npos)
      << full.out;
  fs::remove(data() / "filler");
  EXPECT_EQ(tavrin("invoke db_get_migration_info").status, 0);
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM _migrations"), before);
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
  const std::string expected = buckets(sqlite("SELECT camera_manufacturer, COUNT(*) FROM media_assets WHERE " + codec +
                                              " IN ('H.264 High','H.265 Main 10') AND frame_rate <= 30 AND "
                                              "camera_manufacturer IS NOT NULL GROUP BY 1 ORDER BY 2 DESC, 1 ASC"));
  EXPECT_NE(r.out.find("\"cameraManufacturers\":" + expected), std::string::npos) << r.out << "\n" << expected;
  // The codec facet leaves out the codec list: every codec under the rate range.
  const std::string codecs = sqlite("SELECT COUNT(DISTINCT " + codec + ") FROM media_assets WHERE frame_rate <= 30");
  std::size_t labels = 0;
  const auto codec_part = r.out.substr(0, r.out.find("\"cameraManufacturers\""));
  for (std::size_t p = codec_part.find("\"label\""); p != std::string::npos; p = codec_part.find("\"label\"", p + 1)) ++labels;
  EXPECT_EQ(std::to_string(labels) + "\n", codecs);
}

// The facets of a filter on the facets' own fields come from the counts kept per combination; with a
// search that every row passes they come from reading the rows. Both answer alike after the rows are
// seeded, updated (to values of other stored types too), deleted, and after every row is gone.
TEST_F(DatabaseProcess, KeptFacetCountsAnswerAsTheRowsRead) {
  ASSERT_EQ(tavrin("invoke assets_list").status, 0);
  ASSERT_EQ(test_support::run_shell("sed 's/ROWS/3000/' " + shell_quote(MI_SEED_SQL) + " | sqlite3 " +
                                    shell_quote((data() / "data.db").string()))
                .status,
            0);
  const char* filters[] = {R"({})", R"({"videoCodec":["H.264 High","H.265 Main 10"],"frameRateMax":30})",
                           R"({"cameraManufacturer":["Sony"],"resolutionLabel":["4K","1080p"],"frameRateMin":24})"};
  auto expect_alike = [&](const std::string& step) {
    for (const std::string f : filters) {
      const std::string everything = f == "{}" ? R"({"search":"/"})" : f.substr(0, f.size() - 1) + R"(,"search":"/"})";
      auto kept = tavrin("invoke media_library_get_facets " + shell_quote(R"({"filter":)" + f + "}"));
      auto read = tavrin("invoke media_library_get_facets " + shell_quote(R"({"filter":)" + everything + "}"));
      EXPECT_EQ(kept.status, read.status) << step << " " << f;
      EXPECT_EQ(kept.out, read.out) << step << " " << f;
      EXPECT_NE(kept.out.find("\"count\""), std::string::npos) << step << " " << f << "\n" << kept.out;
    }
  };
  expect_alike("seeded");
  sqlite("UPDATE media_assets SET video_codec = 'HEVC', codec_profile = NULL WHERE id % 11 = 0; "
         "UPDATE media_assets SET camera_model = 42 WHERE id % 13 = 0; "
         "UPDATE media_assets SET frame_rate = 23.976 WHERE frame_rate = 25; "
         "DELETE FROM media_assets WHERE id % 3 = 0;");
  expect_alike("updated and deleted");
  EXPECT_EQ(sqlite("SELECT SUM(asset_count) = (SELECT COUNT(*) FROM media_assets) FROM media_asset_facet_cells"), "1\n");
  sqlite("DELETE FROM media_assets");
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM media_asset_facet_cells"), "0\n");
  auto empty = tavrin("invoke media_library_get_facets " + shell_quote(R"({"filter":{}})"));
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out.find("\"count\""), std::string::npos) << empty.out;
}

// The asset list a terminal prints is every asset as `invoke assets_get` prints it alone, most recently
// updated first, for a library of many assets with looks and covers.
TEST_F(DatabaseProcess, TheAssetListIsEachAssetAsReadAlone) {
  ASSERT_EQ(tavrin("invoke assets_list").out, "[]\n");
  ASSERT_EQ(sqlite("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299) "
                   "INSERT INTO assets (key, name, type, description, tags, pipeline_project_id, created_at, updated_at) "
                   "SELECT 'a' || i, 'Asset \"' || i || '\" 名', 'prop', CASE WHEN i % 2 THEN 'two\nlines' ELSE '' END, "
                   "CASE i % 3 WHEN 0 THEN '[\"t\",\"u v\"]' WHEN 1 THEN '[\"é\", \"1\"]' ELSE '[]' END, "
                   "CASE WHEN i % 4 = 0 THEN 'p' || i END, i, (i * 37) % 300 FROM n; "
                   "INSERT INTO asset_looks (key, asset_key, name, gen_spec, created_at, updated_at) "
                   "SELECT 'l' || key, key, 'L', CASE WHEN created_at % 5 = 0 THEN '{}' END, 0, 0 FROM assets; "
                   "INSERT INTO asset_images (key, asset_key, look_key, ext, sort_order, created_at) "
                   "SELECT 'i' || key, key, 'l' || key, 'png', 1, 0 FROM assets WHERE created_at % 7 <> 0; "
                   "INSERT INTO asset_images (key, asset_key, look_key, ext, sort_order, created_at) "
                   "SELECT 'j' || key, key, 'l' || key, 'jpg', 0, 0 FROM assets WHERE created_at % 3 = 0;"),
            "");
  auto list = tavrin("invoke assets_list");
  ASSERT_EQ(list.status, 0);
  std::string want = "[";
  const std::string keys = sqlite("SELECT key FROM assets ORDER BY updated_at DESC LIMIT 12");
  std::size_t at = 0, listed = 0;
  for (std::size_t end; (end = keys.find('\n', at)) != std::string::npos; at = end + 1, ++listed) {
    auto one = tavrin("invoke assets_get " + shell_quote(R"({"key":")" + keys.substr(at, end - at) + R"("})"));
    ASSERT_EQ(one.status, 0);
    ASSERT_FALSE(one.out.empty());
    want += (listed ? "," : "") + one.out.substr(0, one.out.size() - 1);
  }
  ASSERT_EQ(listed, 12u);
  EXPECT_EQ(list.out.substr(0, want.size() + 1), want + ",") << list.out.substr(0, want.size() + 200);
  EXPECT_EQ(list.out.back(), '\n');
  std::size_t objects = 0;
  for (std::size_t p = list.out.find("{\"key\":"); p != std::string::npos; p = list.out.find("{\"key\":", p + 1)) ++objects;
  EXPECT_EQ(objects, 300u);
}

}  // namespace

namespace {

// Rows damaged by another program: a list leaves the row out (with a word in the log naming the
// field) and answers the rest; the command for that one row answers an error that names the field.
TEST_F(DatabaseProcess, ADamagedRowIsLeftOutOfItsListAndNamedByItsOwnCommand) {
  ASSERT_EQ(tavrin("invoke assets_list").status, 0);
  const fs::path grades = home.path() / "Documents/Tavrin/library/DaVinci Resolve eXchange";
  test_support::write_file(grades / "kept.drx", "drx");
  test_support::write_file(grades / "damaged.drx", "drx");
  const std::string kept_grade = (grades / "kept.drx").string(), damaged_grade = (grades / "damaged.drx").string();
  struct Case {
    const char* what;
    std::vector<std::string> setup;  // commands that write the rows
    std::string damage;              // what another program writes through sqlite3
    std::string list, kept, left_out;
    std::string own, field;  // the command for the damaged row alone, and the field it names
  };
  const Case cases[] = {
      {"saved filter",
       {"media_library_create_saved_filter " + shell_quote(R"({"name":"kept","filter":{}})"),
        "media_library_create_saved_filter " + shell_quote(R"({"name":"damaged","filter":{}})")},
       "UPDATE saved_filters SET filter_json = '{not json' WHERE name = 'damaged'",
       "media_library_list_saved_filters", "\"name\":\"kept\"", "damaged", "", "filter_json"},
      {"asset tags",
       {},
       "INSERT INTO assets (key, name, type, description, tags, created_at, updated_at) VALUES "
       "('kept-asset', 'K', 'prop', '', '[\"t\", \"u v\"]', 0, 1), ('damaged-asset', 'D', 'prop', '', '[\"t\", 1]', 0, 2)",
       "assets_list", "\"key\":\"kept-asset\"", "\"key\":\"damaged-asset\"",
       "assets_get " + shell_quote(R"({"key":"damaged-asset"})"), "tags"},
      {"grade colour settings",
       {},
       "INSERT INTO grade_previews (id, product_id, display_name, drx_path, before_img, after_img, color_settings) VALUES "
       "('g1', NULL, 'Kept grade', '" + kept_grade + "', '', '', '{\"rcmEnabled\":true,\"colorScienceMode\":\"m\"}'), "
       "('g2', NULL, 'Damaged grade', '" + damaged_grade + "', '', '', '{\"rcmEnabled\":tru')",
       "list_grade_library", "\"displayName\":\"Kept grade\"", "Damaged grade", "", "color_settings"},
      {"webhook headers",
       {"db_save_webhook_config " +
        shell_quote(R"({"config":{"accountId":"a","webhookUrl":"https://hooks.example/a","webhookMethod":"POST","customHeaders":[]}})")},
       "UPDATE webhook_configs SET custom_headers = 'not json' WHERE account_id = 'a'", "", "", "",
       "db_get_webhook_config " + shell_quote(R"({"accountId":"a"})"), "custom_headers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& s : c.setup) ASSERT_EQ(tavrin("invoke " + s).status, 0) << s;
    ASSERT_EQ(sqlite(c.damage), "");
    if (!c.list.empty()) {
      auto list = tavrin("invoke " + c.list);
      ASSERT_EQ(list.status, 0) << list.out;
      EXPECT_NE(list.out.find(c.kept), std::string::npos) << list.out;
      EXPECT_EQ(list.out.find(c.left_out), std::string::npos) << list.out;
      const std::string log =
          test_support::run_shell("cat " + shell_quote((home.path() / ".local/state/app.tavrin.desktop/logs/Tavrin.log").string())).out;
      EXPECT_NE(log.find(c.field), std::string::npos) << log;
    }
    if (!c.own.empty()) {
      auto one = tavrin("invoke " + c.own + " 2>&1");
      EXPECT_EQ(one.status, 1) << one.out;
      EXPECT_NE(one.out.find(c.field), std::string::npos) << one.out;
    }
  }
}

// Another program's INSERT OR REPLACE and UPDATE OR REPLACE remove rows without the delete trigger that
// keeps the facet counts: the next start finds the counts disagreeing with the rows and counts them
// again, so the kept counts answer as reading every row does, for the whole library and for the
// mounted volumes alike.
TEST_F(DatabaseProcess, KeptFacetCountsAreCountedAgainAfterAnotherProgramsReplace) {
  ASSERT_EQ(tavrin("invoke assets_list").status, 0);
  ASSERT_EQ(test_support::run_shell("sed 's/ROWS/3000/' " + shell_quote(MI_SEED_SQL) + " | sqlite3 " +
                                    shell_quote((data() / "data.db").string()))
                .status,
            0);
  ASSERT_EQ(sqlite("INSERT OR REPLACE INTO media_assets (file_hash, file_path, file_name, file_extension, file_size, "
                   "file_mtime, volume_key, parser_version, video_codec) SELECT file_hash, file_path, file_name, "
                   "file_extension, file_size, file_mtime, volume_key, parser_version, 'VP9' FROM media_assets WHERE id % 10 = 0; "
                   "UPDATE OR REPLACE media_assets SET (volume_key, file_path) = (SELECT m.volume_key, m.file_path FROM "
                   "media_assets m WHERE m.id = media_assets.id + 1) WHERE id % 10 = 5;"),
            "");
  const std::string surplus = "SELECT SUM(asset_count) - (SELECT COUNT(*) FROM media_assets) FROM media_asset_facet_cells";
  ASSERT_NE(sqlite(surplus), "0\n");
  for (const std::string f : {R"({})", R"({"mountedOnly":true,"videoCodec":["VP9"]})"}) {
    const std::string everything = f == "{}" ? R"({"search":"/"})" : f.substr(0, f.size() - 1) + R"(,"search":"/"})";
    auto kept = tavrin("invoke media_library_get_facets " + shell_quote(R"({"filter":)" + f + "}"));
    auto read = tavrin("invoke media_library_get_facets " + shell_quote(R"({"filter":)" + everything + "}"));
    ASSERT_EQ(kept.status, 0) << f << kept.out;
    EXPECT_EQ(kept.out, read.out) << f;
    EXPECT_NE(kept.out.find("\"VP9\""), std::string::npos) << f << kept.out;
  }
  EXPECT_EQ(sqlite(surplus), "0\n");
}

// Another program's writes while an instance runs, REPLACEs among them and bytes where a codec's name
// belongs: each answer of the instance right after them is what grouping the rows gives, from the kept
// counts as from reading every row, for the whole library and for the mounted volumes.
TEST_F(DatabaseProcess, KeptFacetCountsFollowAnotherProgramsWritesWhileAnInstanceRuns) {
  ASSERT_NO_FATAL_FAILURE(seed(3000));
  auto started = test_support::start_instance("env -u DISPLAY -u WAYLAND_DISPLAY " + test_support::isolated_env(home.path()) +
                                              "sh -c " + shell_quote("echo $$; exec " + shell_quote(TAVRIN_BIN) + " run") + " 2>&1");
  struct Stop {
    test_support::StartedInstance& i;
    ~Stop() { test_support::kill_instance(i.pid, i.out); }
  } stop{started};
  ASSERT_EQ(started.failure, "");
  const std::string writes[] = {
      "",
      "INSERT OR REPLACE INTO media_assets (file_hash, file_path, file_name, file_extension, file_size, file_mtime, "
      "volume_key, parser_version, video_codec) SELECT file_hash, file_path, file_name, file_extension, file_size, "
      "file_mtime, volume_key, parser_version, 'VP9' FROM media_assets WHERE id % 10 = 0;",
      "UPDATE OR REPLACE media_assets SET (volume_key, file_path) = (SELECT m.volume_key, m.file_path FROM media_assets m "
      "WHERE m.id = media_assets.id + 1) WHERE id % 10 = 5;",
      "UPDATE media_assets SET video_codec = x'00ff' WHERE id IN (SELECT id FROM media_assets WHERE codec_profile = 'High' "
      "LIMIT 3); REPLACE INTO media_assets (id, file_hash, file_path, file_name, file_extension, file_size, file_mtime, "
      "parser_version, video_codec) SELECT id, 'h', '/footage/new', 'n', 'mov', 1, 1, '1', 'AV1' FROM media_assets WHERE id % 10 = 3;",
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w);
    ASSERT_EQ(sqlite(w), "");
    for (const std::string f : {R"({})", R"({"mountedOnly":true})"}) {
      const std::string everything = f == "{}" ? R"({"search":"/"})" : f.substr(0, f.size() - 1) + R"(,"search":"/"})";
      auto kept = tavrin("invoke media_library_get_facets " + shell_quote(R"({"filter":)" + f + "}"));
      auto read = tavrin("invoke media_library_get_facets " + shell_quote(R"({"filter":)" + everything + "}"));
      ASSERT_EQ(kept.status, 0) << f << kept.out;
      EXPECT_EQ(kept.out, read.out) << f;
      const std::string where = f == "{}" ? "1" : "volume_key = ''";
      EXPECT_NE(kept.out.find("\"videoCodecs\":" + codec_facet(where) + ","), std::string::npos) << f << "\n" << kept.out;
    }
  }
  // The instance answered them all.
  EXPECT_EQ(::kill(started.pid, 0), 0);
}

// A cell of another type written by another program (bytes as a codec, a text frame rate) leaves its
// row out of the facets, with a word in the log; the rest answers, from the kept counts, from the rows
// and for the mounted volumes.
TEST_F(DatabaseProcess, FacetsLeaveOutARowOfAnotherTypeAndSaySo) {
  ASSERT_EQ(tavrin("invoke assets_list").status, 0);
  ASSERT_EQ(test_support::run_shell("sed 's/ROWS/3000/' " + shell_quote(MI_SEED_SQL) + " | sqlite3 " +
                                    shell_quote((data() / "data.db").string()))
                .status,
            0);
  // Both rows are H.264 High clips of the fixed disk.
  ASSERT_EQ(sqlite("UPDATE media_assets SET video_codec = x'00ff' WHERE id = 10; "
                   "UPDATE media_assets SET frame_rate = 'abc' WHERE id = 20;"),
            "");
  const std::string high = "video_codec = 'H.264' AND codec_profile = 'High' AND id NOT IN (10, 20)";
  const std::pair<std::string, std::string> cases[] = {
      {R"({})", high},
      {R"({"search":"/"})", high},
      {R"({"mountedOnly":true})", high + " AND volume_key = ''"},
  };
  for (const auto& [f, where] : cases) {
    auto r = tavrin("invoke media_library_get_facets " + shell_quote(R"({"filter":)" + f + "}"));
    ASSERT_EQ(r.status, 0) << f << r.out;
    const std::string n = sqlite("SELECT COUNT(*) FROM media_assets WHERE " + where);
    EXPECT_NE(r.out.find(R"({"label":"H.264 High","count":)" + n.substr(0, n.size() - 1) + "}"), std::string::npos)
        << f << "\n" << n << r.out;
    // The bytes are no label of their own.
    const std::string mounted = f.find("mountedOnly") != std::string::npos ? "volume_key = ''" : "1";
    EXPECT_NE(r.out.find("\"videoCodecs\":" + codec_facet(mounted) + ","), std::string::npos) << f << "\n" << r.out;
    EXPECT_NE(r.out.find("\"frameRates\":[{"), std::string::npos) << f << r.out;
  }
  const std::string log =
      test_support::run_shell("cat " + shell_quote((home.path() / ".local/state/app.tavrin.desktop/logs/Tavrin.log").string())).out;
  EXPECT_NE(log.find("类型不符"), std::string::npos) << log;
  EXPECT_NE(log.find("frame_rate"), std::string::npos) << log;
}

}  // namespace

}  // namespace database_process_test
