// Opening and migrating: a fresh database, a second start, and the ways an existing file can fail to
// match this build.
#include "tavrin/sql/recovery.hpp"
#include "tavrin/sql/facet_cells.hpp"
#include "tavrin/sql/watched_folder_unreadable.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <latch>
#include <sstream>
#include <thread>

namespace sql = tavrin_app_lib::sql;
using dbtest::TempDir;

namespace {

std::string schema_file() { return dbtest::read_file(TAVRIN_SCHEMA_SQL_PATH); }

// Opens the database again; its facet cells are then kept.
void reopen_with_cells_kept(const std::filesystem::path& file) {
  auto pool = sql::run_migrations(file);
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  auto c = pool->acquire();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(sql::facet_cells_kept(**c).value_or(false), true);
  c = sql::PooledConnection();
  pool->close();
}

// A database that this build migrated, for fixtures that then damage it.
void migrate_fresh(const std::filesystem::path& file) {
  auto pool = sql::run_migrations(file);
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  pool->close();
}

TEST(Migration, FreshDatabaseHasSchemaLedgerAndWal) {
  TempDir dir;
  const auto file = dir / "data.db";
  auto pool = sql::run_migrations(file);
  ASSERT_TRUE(pool.has_value()) << pool.error().message();

  auto mode = pool->fetch_one<std::string>("PRAGMA journal_mode");
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(*mode, "wal");

  auto tables = dbtest::table_names(file);
  tables.erase(std::string(sql::kMigrationsTable));
  // The facet cells (derived from the media assets) and the watched folders' unreadable sub-folders
  // are beside the schema's 31 tables.
  EXPECT_EQ(tables.erase(std::string(sql::kFacetCellsTable)), 1u);
  EXPECT_EQ(tables.erase(std::string(sql::kWatchedFolderUnreadableTable)), 1u);
  EXPECT_EQ(tables.size(), 31u);
  EXPECT_EQ(dbtest::index_names(file).size(), 49u);

  using Ledger = std::tuple<std::int64_t, std::string, bool, std::vector<std::byte>, std::int64_t>;
  auto rows = pool->fetch_all<Ledger>("SELECT version, description, success, checksum, execution_time FROM _migrations");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  const auto& [version, description, success, checksum, elapsed] = rows->front();
  EXPECT_EQ(version, 1);
  EXPECT_EQ(description, "schema");
  EXPECT_TRUE(success);
  EXPECT_GE(elapsed, 0);
  // The ledger's checksum is the SHA-384 of the committed script, as sha384sum computes it.
  auto sum = dbtest::run("sha384sum " + test_support::shell_quote(TAVRIN_SCHEMA_SQL_PATH));
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(dbtest::hex(checksum.data(), checksum.size()), sum->substr(0, 96));
  // The embedded script is the committed file byte for byte.
  EXPECT_EQ(sql::schema_sql(), schema_file());
}

// A database as a build without the table of unreadable sub-folders left it (the schema's migration,
// a watched folder's row): it opens with its rows and its ledger as they were and gains the table; the
// table's rows stay through later opens and go with their folder. The ledger, all that a build compares,
// holds the one migration with the script's checksum, so a build without the table opens it too.
TEST(Migration, ADatabaseWithoutTheUnreadableFoldersTableGainsItWithItsRowsAndLedgerKept) {
  TempDir dir;
  const auto file = dir / "data.db";
  migrate_fresh(file);
  const std::string table(sql::kWatchedFolderUnreadableTable);
  ASSERT_TRUE(dbtest::sqlite3_shell(file, "DROP TABLE " + table + ";\n"
                                          "INSERT INTO watched_folders (path, label, total_files, scan_state, parser_version) "
                                          "VALUES ('/footage', 'Day 1', 12, 'complete', '0.7.0');"));
  const std::string ledger = "SELECT version, description, hex(checksum), success FROM _migrations;";
  const auto before = dbtest::sqlite3_shell(file, ledger);
  auto sum = dbtest::run("sha384sum " + test_support::shell_quote(TAVRIN_SCHEMA_SQL_PATH));
  ASSERT_TRUE(sum.has_value());
  std::string digest = sum->substr(0, 96);
  for (auto& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(before, "1|schema|" + digest + "|1\n");

  const std::string folders = "SELECT id, path, label, total_files, scan_state, parser_version FROM watched_folders;";
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);
    auto pool = sql::run_migrations(file);
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    if (open == 0) {
      EXPECT_EQ(pool->fetch_one<std::int64_t>("SELECT COUNT(*) FROM " + table).value_or(-1), 0);
      ASSERT_TRUE(pool->execute("INSERT INTO " + table + " VALUES (1, 3, '[\"/footage/lost+found\"]')"));
    }
    pool->close();
    EXPECT_EQ(dbtest::sqlite3_shell(file, folders), "1|/footage|Day 1|12|complete|0.7.0\n");
    EXPECT_EQ(dbtest::sqlite3_shell(file, "SELECT * FROM " + table + ";"), "1|3|[\"/footage/lost+found\"]\n");
    EXPECT_EQ(dbtest::sqlite3_shell(file, ledger), before);
  }

  // The folder removed (as the program's connections remove it, keys enforced): its record goes too.
  auto pool = sql::run_migrations(file);
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  ASSERT_TRUE(pool->execute("DELETE FROM watched_folders WHERE id = 1"));
  EXPECT_EQ(pool->fetch_one<std::int64_t>("SELECT COUNT(*) FROM " + table).value_or(-1), 0);
  pool->close();
}

TEST(Migration, SecondStartRunsNothing) {
  TempDir dir;
  const auto file = dir / "data.db";
  migrate_fresh(file);
  const std::string ledger_query = "SELECT version, installed_on, hex(checksum), execution_time FROM _migrations;";
  const auto before = dbtest::sqlite3_shell(file, ledger_query);
  // Were any statement of the script run again, this table would come back (or the run would fail).
  ASSERT_TRUE(dbtest::sqlite3_shell(file, "DROP TABLE saved_filters;"));

  auto again = sql::run_migrations(file);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  again->close();
  EXPECT_EQ(dbtest::sqlite3_shell(file, ledger_query), before);
  EXPECT_EQ(dbtest::table_names(file).count("saved_filters"), 0u);
}

// Two processes opening a fresh file at the same moment (two `invoke`s on a new home): both open it,
// and the ledger holds each migration once.
TEST(Migration, TwoOpeningAFreshFileAtOnceBothSucceed) {
  TempDir dir;
  for (int round = 0; round < 20 && !HasFailure(); ++round) {
    const auto file = dir / ("race" + std::to_string(round) + ".db");
    std::latch go(2);
    std::string errors[2];
    auto open = [&](int k) {
      go.arrive_and_wait();
      auto pool = sql::run_migrations(file);
      if (pool) pool->close();
      else errors[k] = pool.error().message();
    };
    std::thread a(open, 0), b(open, 1);
    a.join();
    b.join();
    EXPECT_EQ(errors[0], "") << "round " << round;
    EXPECT_EQ(errors[1], "") << "round " << round;
    EXPECT_EQ(dbtest::sqlite3_shell(file, "SELECT COUNT(*) = COUNT(DISTINCT version) FROM _migrations;"), "1\n");
    EXPECT_EQ(dbtest::sqlite3_shell(file, "PRAGMA journal_mode;"), "wal\n");
  }
}

struct BadDatabase {
  const char* name;
  bool start_migrated;     // begin from a database this build migrated
  const char* fixture;     // SQL run by the sqlite3 shell, or raw bytes when `raw`
  bool raw;
  sql::MigrateError::Kind kind;
  const char* message_prefix;
  std::vector<std::string> tables_after;  // empty: not checked
};

class MigrationRejects : public ::testing::TestWithParam<BadDatabase> {};

TEST_P(MigrationRejects, WithItsErrorAndNoOpenConnection) {
  const auto& c = GetParam();
  TempDir dir;
  const auto file = dir / "data.db";
  if (c.start_migrated) migrate_fresh(file);
  if (c.raw) dbtest::write_file(file, c.fixture);
  else ASSERT_TRUE(dbtest::sqlite3_shell(file, c.fixture).has_value());

  auto r = sql::run_migrations(file);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), c.kind);
  EXPECT_TRUE(r.error().message().starts_with(c.message_prefix)) << r.error().message();
  // Every connection was closed: the last close removes the write-ahead log.
  EXPECT_FALSE(std::filesystem::exists(dir / "data.db-wal"));
  if (!c.tables_after.empty()) {
    auto tables = dbtest::table_names(file);
    EXPECT_EQ(tables, std::set<std::string>(c.tables_after.begin(), c.tables_after.end()));
    EXPECT_EQ(dbtest::sqlite3_shell(file, "SELECT count(*) FROM _migrations;"), "0\n");
  }
}

const std::string kSchemaTablesOnly = [] {
  // The application's tables without the ledger, as an older or foreign tool might leave them.
  return dbtest::read_file(TAVRIN_SCHEMA_SQL_PATH);
}();

INSTANTIATE_TEST_SUITE_P(
    Cases, MigrationRejects,
    ::testing::Values(
        BadDatabase{"modified", true, "UPDATE _migrations SET checksum = zeroblob(48);", false,
                    sql::MigrateError::Kind::VersionMismatch, "migration 1 was previously applied but has been modified", {}},
        BadDatabase{"from_a_later_build", true,
                    "INSERT INTO _migrations (version, description, success, checksum, execution_time) VALUES (2, 'next', 1, zeroblob(48), 5);",
                    false, sql::MigrateError::Kind::VersionMissing,
                    "migration 2 was previously applied but is missing in the resolved migrations", {}},
        BadDatabase{"partially_applied", true, "UPDATE _migrations SET success = 0;", false, sql::MigrateError::Kind::Dirty,
                    "migration 1 is partially applied; fix and remove row from `_migrations` table", {}},
        // The script fails on its first statement; nothing of it remains.
        BadDatabase{"tables_without_ledger", false, "CREATE TABLE render_history (id INTEGER PRIMARY KEY);", false,
                    sql::MigrateError::Kind::ExecuteMigration,
                    "while executing migration 1: error returned from database: (code: 1) table render_history already exists",
                    {"render_history", "_migrations"}},
        // The script fails near its end: the thirty tables created before are rolled back.
        BadDatabase{"late_table_exists", false, "CREATE TABLE drama_skill_templates (id TEXT);", false,
                    sql::MigrateError::Kind::ExecuteMigration,
                    "while executing migration 1: error returned from database: (code: 1) table drama_skill_templates already exists",
                    {"drama_skill_templates", "_migrations"}},
        BadDatabase{"not_sqlite", false, "this is a text file, not a database\n", true, sql::MigrateError::Kind::Execute,
                    "while executing migrations: error returned from database: (code: 26) file is not a database", {}},
        BadDatabase{"ledger_of_another_shape", false, "CREATE TABLE _migrations (version TEXT);", false,
                    sql::MigrateError::Kind::Execute, "while executing migrations: error returned from database: (code: 1) no such column",
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Migration, FullSchemaWithoutLedgerFailsOnFirstStatement) {
  TempDir dir;
  const auto file = dir / "data.db";
  ASSERT_TRUE(dbtest::sqlite3_shell(file, kSchemaTablesOnly).has_value());
  auto r = sql::run_migrations(file);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "while executing migration 1: error returned from database: (code: 1) table render_history already exists");
}

// The rows of media_assets by the key of their cell that the cells table does not hold with the same
// count, and the cells that no group of rows matches.
constexpr const char* kCellsDiffer =
    "WITH g AS (SELECT quote(video_codec) || ',' || quote(codec_profile) || ',' || quote(camera_manufacturer) || ',' || "
    "quote(camera_model) || ',' || quote(resolution_label) || ',' || quote(frame_rate) || ',' || quote(volume_key) AS k, COUNT(*) AS n "
    "FROM media_assets GROUP BY k), c AS (SELECT cell_key, asset_count FROM media_asset_facet_cells) "
    "SELECT (SELECT COUNT(*) FROM (SELECT * FROM g EXCEPT SELECT * FROM c)) + "
    "(SELECT COUNT(*) FROM (SELECT * FROM c EXCEPT SELECT * FROM g)), (SELECT COUNT(*) FROM c);";

TEST(Migration, FacetCellsAreCountedOnOpenAndKeptByEveryWrite) {
  TempDir dir;
  const auto file = dir / "data.db";
  migrate_fresh(file);
  // A database from before the cells, with values of every stored type in the counted columns.
  ASSERT_TRUE(dbtest::sqlite3_shell(
      file,
      "DROP TRIGGER media_asset_facet_cells_insert; DROP TRIGGER media_asset_facet_cells_update; "
      "DROP TRIGGER media_asset_facet_cells_delete; DROP TABLE media_asset_facet_cells; "
      "INSERT INTO media_assets (file_hash, file_path, file_name, file_extension, file_size, file_mtime, parser_version, "
      "video_codec, codec_profile, camera_manufacturer, camera_model, resolution_label, frame_rate) VALUES "
      "('h', 'a', 'a', 'mp4', 1, 1, '1', 'H.264', 'High', 'Sony', 'FX3', '4K', 25), "
      "('h', 'b', 'b', 'mp4', 1, 1, '1', 'H.264', 'High', 'Sony', 'FX3', '4K', 25.0), "
      "('h', 'c', 'c', 'mp4', 1, 1, '1', 7, NULL, x'536f6e79', NULL, NULL, 'fast'), "
      "('h', 'd', 'd', 'mp4', 1, 1, '1', NULL, NULL, NULL, NULL, NULL, 29.97002997002997), "
      "('h', 'e', 'e', 'mp4', 1, 1, '1', NULL, NULL, NULL, NULL, NULL, 29.970029970029973);"));
  ASSERT_NO_FATAL_FAILURE(reopen_with_cells_kept(file));
  EXPECT_EQ(dbtest::sqlite3_shell(file, kCellsDiffer), "0|4\n");
  // Writes by another program keep them too: an upsert that changes a cell, one that does not, an
  // update to a text where a number was, deletions down to an empty cell.
  ASSERT_TRUE(dbtest::sqlite3_shell(
      file,
      "INSERT INTO media_assets (file_hash, file_path, file_name, file_extension, file_size, file_mtime, parser_version, "
      "video_codec) VALUES ('h', 'a', 'a', 'mp4', 1, 1, '1', 'HEVC') "
      "ON CONFLICT(volume_key, file_path) DO UPDATE SET video_codec = excluded.video_codec; "
      "UPDATE media_assets SET file_size = 2 WHERE file_path = 'b'; "
      "UPDATE media_assets SET frame_rate = '25' WHERE file_path = 'c'; "
      "DELETE FROM media_assets WHERE file_path IN ('d', 'e');"));
  EXPECT_EQ(dbtest::sqlite3_shell(file, kCellsDiffer), "0|3\n");
  ASSERT_TRUE(dbtest::sqlite3_shell(file, "DELETE FROM media_assets;"));
  EXPECT_EQ(dbtest::sqlite3_shell(file, kCellsDiffer), "0|0\n");
}

// Cells kept otherwise than this build keeps them (a trigger of another definition, as an earlier
// layout's) are counted again at the next open. Cells that count removed rows are left by the open,
// which reads no rows, and found by the first look of a connection that reads them, or its next look
// after another program wrote.
TEST(Migration, FacetCellsOfAnotherDefinitionOrCountAreCountedAgain) {
  TempDir dir;
  const auto file = dir / "data.db";
  migrate_fresh(file);
  auto reopen = [&] { reopen_with_cells_kept(file); };
  ASSERT_TRUE(dbtest::sqlite3_shell(file, "DROP TRIGGER media_asset_facet_cells_insert; CREATE TRIGGER "
                                          "media_asset_facet_cells_insert AFTER INSERT ON media_assets BEGIN SELECT 1; END; "
                                          "INSERT INTO media_assets (file_hash, file_path, file_name, file_extension, "
                                          "file_size, file_mtime, parser_version, video_codec) VALUES "
                                          "('h', 'a', 'a', 'mp4', 1, 1, '1', 'H.264');"));
  reopen();
  EXPECT_EQ(dbtest::sqlite3_shell(file, kCellsDiffer), "0|1\n");
  // A REPLACE removes the row it replaces without the delete trigger.
  ASSERT_TRUE(dbtest::sqlite3_shell(file, "INSERT OR REPLACE INTO media_assets (file_hash, file_path, file_name, "
                                          "file_extension, file_size, file_mtime, parser_version, video_codec) VALUES "
                                          "('h', 'a', 'a', 'mp4', 1, 1, '1', 'HEVC');"));
  EXPECT_NE(dbtest::sqlite3_shell(file, kCellsDiffer), "0|1\n");
  reopen();
  EXPECT_NE(dbtest::sqlite3_shell(file, kCellsDiffer), "0|1\n");
  {
    auto pool = sql::run_migrations(file);
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    auto c = pool->acquire();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(sql::facet_cells_agree(**c).value_or(true), false);
    ASSERT_TRUE(sql::recount_facet_cells(**c).has_value());
    EXPECT_EQ(dbtest::sqlite3_shell(file, kCellsDiffer), "0|1\n");
    EXPECT_EQ(sql::facet_cells_agree(**c).value_or(false), true);
    ASSERT_TRUE(dbtest::sqlite3_shell(file, "INSERT INTO media_assets (file_hash, file_path, file_name, file_extension, "
                                            "file_size, file_mtime, parser_version) VALUES ('h', 'b', 'b', 'mp4', 1, 1, '1');"
                                            "UPDATE OR REPLACE media_assets SET file_path = 'a' WHERE file_path = 'b';"));
    EXPECT_EQ(sql::facet_cells_agree(**c).value_or(true), false);
    ASSERT_TRUE(sql::recount_facet_cells(**c).has_value());
    EXPECT_EQ(sql::facet_cells_agree(**c).value_or(false), true);
  }
  EXPECT_EQ(dbtest::sqlite3_shell(file, kCellsDiffer), "0|1\n");
}

TEST(Migration, UnopenablePathIsAnExecuteError) {
  TempDir dir;
  auto r = sql::run_migrations(dir / "missing-folder" / "data.db");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), sql::MigrateError::Kind::Execute);
  EXPECT_TRUE(r.error().message().starts_with("while executing migrations: error returned from database: (code: 14)"))
      << r.error().message();
}

TEST(Migration, PathWithUriCharactersIsAPlainFileName) {
  TempDir dir;
  const auto file = dir / "odd?mode=ro#frag.db";
  auto pool = sql::run_migrations(file);
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  pool->close();
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

}  // namespace
