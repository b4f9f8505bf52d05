// Opening and migrating: a fresh database, a second start, and the ways an existing file can fail to
// match this build.
#include "tavrin/database/recovery.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace db = tavrin_app_lib::database;
using dbtest::TempDir;

namespace {

std::string schema_file() { return dbtest::read_file(TAVRIN_SCHEMA_SQL_PATH); }

// A database that this build migrated, for fixtures that then damage it.
void migrate_fresh(const std::filesystem::path& file) {
  auto pool = db::run_migrations(file);
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  pool->close();
}

TEST(Migration, FreshDatabaseHasSchemaLedgerAndWal) {
  TempDir dir;
  const auto file = dir / "data.db";
  auto pool = db::run_migrations(file);
  ASSERT_TRUE(pool.has_value()) << pool.error().message();

  auto mode = pool->fetch_one<std::string>("PRAGMA journal_mode");
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(*mode, "wal");

  auto tables = dbtest::table_names(file);
  tables.erase(std::string(db::kMigrationsTable));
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
  auto sum = dbtest::run("sha384sum '" + std::string(TAVRIN_SCHEMA_SQL_PATH) + "'");
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(dbtest::hex(checksum.data(), checksum.size()), sum->substr(0, 96));
  // The embedded script is the committed file byte for byte.
  EXPECT_EQ(db::schema_sql(), schema_file());
}

TEST(Migration, SecondStartRunsNothing) {
  TempDir dir;
  const auto file = dir / "data.db";
  migrate_fresh(file);
  const std::string ledger_query = "SELECT version, installed_on, hex(checksum), execution_time FROM _migrations;";
  const auto before = dbtest::sqlite3_shell(file, ledger_query);
  // Were any statement of the script run again, this table would come back (or the run would fail).
  ASSERT_TRUE(dbtest::sqlite3_shell(file, "DROP TABLE saved_filters;"));

  auto again = db::run_migrations(file);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  again->close();
  EXPECT_EQ(dbtest::sqlite3_shell(file, ledger_query), before);
  EXPECT_EQ(dbtest::table_names(file).count("saved_filters"), 0u);
}

struct BadDatabase {
  const char* name;
  bool start_migrated;     // begin from a database this build migrated
  const char* fixture;     // SQL run by the sqlite3 shell, or raw bytes when `raw`
  bool raw;
  db::MigrateError::Kind kind;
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

  auto r = db::run_migrations(file);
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
                    db::MigrateError::Kind::VersionMismatch, "migration 1 was previously applied but has been modified", {}},
        BadDatabase{"from_a_later_build", true,
                    "INSERT INTO _migrations (version, description, success, checksum, execution_time) VALUES (2, 'next', 1, zeroblob(48), 5);",
                    false, db::MigrateError::Kind::VersionMissing,
                    "migration 2 was previously applied but is missing in the resolved migrations", {}},
        BadDatabase{"partially_applied", true, "UPDATE _migrations SET success = 0;", false, db::MigrateError::Kind::Dirty,
                    "migration 1 is partially applied; fix and remove row from `_migrations` table", {}},
        // The script fails on its first statement; nothing of it remains.
        BadDatabase{"tables_without_ledger", false, "CREATE TABLE render_history (id INTEGER PRIMARY KEY);", false,
                    db::MigrateError::Kind::ExecuteMigration,
                    "while executing migration 1: error returned from database: (code: 1) table render_history already exists",
                    {"render_history", "_migrations"}},
        // The script fails near its end: the thirty tables created before are rolled back.
        BadDatabase{"late_table_exists", false, "CREATE TABLE drama_skill_templates (id TEXT);", false,
                    db::MigrateError::Kind::ExecuteMigration,
                    "while executing migration 1: error returned from database: (code: 1) table drama_skill_templates already exists",
                    {"drama_skill_templates", "_migrations"}},
        BadDatabase{"not_sqlite", false, "this is a text file, not a database\n", true, db::MigrateError::Kind::Execute,
                    "while executing migrations: error returned from database: (code: 26) file is not a database", {}},
        BadDatabase{"ledger_of_another_shape", false, "CREATE TABLE _migrations (version TEXT);", false,
                    db::MigrateError::Kind::Execute, "while executing migrations: error returned from database: (code: 1) no such column",
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Migration, FullSchemaWithoutLedgerFailsOnFirstStatement) {
  TempDir dir;
  const auto file = dir / "data.db";
  ASSERT_TRUE(dbtest::sqlite3_shell(file, kSchemaTablesOnly).has_value());
  auto r = db::run_migrations(file);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "while executing migration 1: error returned from database: (code: 1) table render_history already exists");
}

TEST(Migration, UnopenablePathIsAnExecuteError) {
  TempDir dir;
  auto r = db::run_migrations(dir / "missing-folder" / "data.db");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), db::MigrateError::Kind::Execute);
  EXPECT_TRUE(r.error().message().starts_with("while executing migrations: error returned from database: (code: 14)"))
      << r.error().message();
}

TEST(Migration, PathWithUriCharactersIsAPlainFileName) {
  TempDir dir;
  const auto file = dir / "odd?mode=ro#frag.db";
  auto pool = db::run_migrations(file);
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  pool->close();
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

}  // namespace
