/*
 * Runs rewrite_database_paths on an in-memory SQLite database and reads the columns back. Every
 * test starts from a fresh copy of the schema with rows that lie under the old folder and rows
 * that only look as if they do. One test moves the paths to a new folder and back again, the other
 * makes the last table fail and compares the whole content before and after.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tavrin/storage/storage_paths.hpp"
#include "test_support/support.hpp"

namespace sp = tavrin_app_lib::storage_paths;

namespace {

// An in-memory database with the application's schema and one row per path column.
struct SeededDb : ::testing::Test {
  sqlite3* db = nullptr;

  // A fatal failure in here keeps the test body from running, but TearDown still runs. Closing a
  // null handle does nothing, so db may still be null then.
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    const std::string schema = test_support::read_file(TAVRIN_SCHEMA_SQL_PATH);
    ASSERT_FALSE(schema.empty());
    exec(schema);
    // The near misses are /data/Tavrin-old, /data/Tavrinx and /opt/data/Tavrin, plus one NULL
    // output. The expected counts in the tests depend on these rows, so a row added here can
    // change them.
    exec(R"SQL(
      INSERT INTO ai_workflow_run_node_outputs (id, run_id, project_id, node_type, started_at, status, output_data) VALUES
        ('w1', 'r', 'p', 'image', 0, 'done', '{"images":["/data/Tavrin/a.png","/data/Tavrin/b.png"]}'),
        ('w2', 'r', 'p', 'image', 0, 'done', '{"images":["/data/Tavrin-old/a.png"]}'),
        ('w3', 'r', 'p', 'image', 0, 'done', NULL);
      INSERT INTO grade_previews (id, display_name, drx_path, before_img, after_img, color_settings) VALUES
        ('g1', 'g', '/data/Tavrin/grades/a.drx', '/elsewhere/b.jpg', '/data/Tavrin/grades/a.jpg', '{}'),
        ('g2', 'g', '/data/Tavrin-old/x.drx', '/data/Tavrinx/b.jpg', '/x', '{}');
      INSERT INTO installed_directories (product_id, path, resource_type) VALUES
        (1, '/data/Tavrin/packs/p1', 'lut'), (1, '/data/Tavrin', 'root');
      INSERT INTO installed_files (product_id, path, resource_type) VALUES
        (1, '/data/Tavrin/packs/p1/a.cube', 'lut'), (1, '/opt/data/Tavrin/a.cube', 'lut');
      INSERT INTO drama_task_outputs (id, task_id, attempt, status, output_data, created_at) VALUES
        ('d1', 't', 1, 'done', '{"video":"/data/Tavrin/drama/v.mp4","cover":"/data/Tavrin/drama/c.jpg"}', 0);
    )SQL");
  }
  void TearDown() override { sqlite3_close(db); }

  // A failed assertion returns from this helper only, so the caller carries on with its next
  // statement.
  void exec(const std::string& sql) {
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  }
  // Gives the first column of the first row. No row, a NULL and SQL that does not compile all come
  // back as an empty string.
  std::string column(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    std::string out;
    // The text belongs to the statement, so it is copied out before the statement is finalized.
    if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    return out;
  }
  // Joins the path columns of all five tables into one string, meant for comparison with another
  // snapshot. group_concat skips the NULL output of w3.
  std::string snapshot() {
    return column(
        "SELECT group_concat(v, '|') FROM ("
        " SELECT output_data v FROM ai_workflow_run_node_outputs UNION ALL"
        " SELECT drx_path || before_img || after_img FROM grade_previews UNION ALL"
        " SELECT path FROM installed_directories UNION ALL SELECT path FROM installed_files UNION ALL"
        " SELECT output_data FROM drama_task_outputs)");
  }
};

TEST_F(SeededDb, RewritesEveryColumnAtPathBoundaries) {
  const auto counts = sp::rewrite_database_paths(db, "/data/Tavrin", "/dev/shm/T");
  ASSERT_TRUE(counts) << counts.error();
  // Rows are counted, not replacements: w1 holds two paths and g1 changes in two columns, yet each
  // counts once. The 2 stands for the two installed directories.
  EXPECT_EQ(*counts, (sp::RewriteCounts{1, 1, 2, 1, 1}));

  EXPECT_EQ(column("SELECT output_data FROM ai_workflow_run_node_outputs WHERE id='w1'"),
            R"({"images":["/dev/shm/T/a.png","/dev/shm/T/b.png"]})");
  EXPECT_EQ(column("SELECT output_data FROM ai_workflow_run_node_outputs WHERE id='w2'"),
            R"({"images":["/data/Tavrin-old/a.png"]})");
  EXPECT_EQ(column("SELECT drx_path || ' ' || before_img || ' ' || after_img FROM grade_previews WHERE id='g1'"),
            "/dev/shm/T/grades/a.drx /elsewhere/b.jpg /dev/shm/T/grades/a.jpg");
  EXPECT_EQ(column("SELECT drx_path || ' ' || before_img FROM grade_previews WHERE id='g2'"),
            "/data/Tavrin-old/x.drx /data/Tavrinx/b.jpg");
  EXPECT_EQ(column("SELECT group_concat(path, ' ') FROM (SELECT path FROM installed_directories ORDER BY id)"), "/dev/shm/T/packs/p1 /dev/shm/T");
  EXPECT_EQ(column("SELECT group_concat(path, ' ') FROM (SELECT path FROM installed_files ORDER BY id)"),
            "/dev/shm/T/packs/p1/a.cube /opt/data/Tavrin/a.cube");
  EXPECT_EQ(column("SELECT output_data FROM drama_task_outputs"),
            R"({"video":"/dev/shm/T/drama/v.mp4","cover":"/dev/shm/T/drama/c.jpg"})");

  // Moving back restores every value.
  ASSERT_TRUE(sp::rewrite_database_paths(db, "/dev/shm/T", "/data/Tavrin"));
  // No value starts with the old folder any more, so a repeated move succeeds with all counts at
  // their defaults.
  const auto again = sp::rewrite_database_paths(db, "/dev/shm/T", "/data/Tavrin");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, sp::RewriteCounts{});
}

TEST_F(SeededDb, AFailingTableLeavesEveryTableUnchanged) {
  const std::string before = snapshot();
  // The last table refuses the update: the four before it must not keep their changes.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON drama_task_outputs BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  // RAISE(ABORT) undoes only the statement that hit the trigger and leaves earlier changes of an
  // open transaction in place. The unchanged snapshot therefore needs a rollback of the whole
  // transaction.
  const auto counts = sp::rewrite_database_paths(db, "/data/Tavrin", "/new");
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error(), "disk says no");
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(sqlite3_get_autocommit(db));  // no transaction left open
}

}  // namespace
