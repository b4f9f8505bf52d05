// The schema script: its pinned digest, and the constraints and cascades the features rely on.
#include "tavrin/sql/recovery.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

namespace sql = tavrin_app_lib::sql;
using dbtest::TempDir;

namespace {

// Changing the schema script changes the checksum every existing database was migrated with, and
// every such database then asks to be rebuilt. Update this digest only together with a new migration.
constexpr const char* kSchemaSha384 =
    "318c339fe85d975adb7c9fb37cd5f56dc0e6d61b52bbdb882b43f0a5528c8cfd5032056cb1f15fb70ee29117fd66d4ca";

// The digest covers the script's exact bytes, so even a changed space or comment fails here.
// dbtest::hex writes lower-case digits, so the constant must be lower case too.
TEST(Schema, ScriptDigestIsPinned) {
  const auto& m = sql::embedded_migrations();
  // Fatal on purpose, because m[0] is read next.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].version, 1);
  EXPECT_EQ(m[0].description, "schema");
  EXPECT_EQ(dbtest::hex(m[0].checksum.data(), m[0].checksum.size()), kSchemaSha384);
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own folder and
// a freshly migrated database, and rows of one test never reach another.
class SchemaRules : public ::testing::Test {
protected:
  void SetUp() override {
    // The same call creates the file, applies the schema and hands back the pool, so the rules are
    // tested through the connections the access layer sets up.
    auto p = sql::run_migrations(dir_ / "data.db");
    ASSERT_TRUE(p.has_value()) << p.error().message();
    pool_.emplace(std::move(*p));
  }
  // Closing waits for lent connections; run() gives its own back when it returns, so none is out
  // by now.
  void TearDown() override { pool_->close(); }
  // Runs a script on one pooled connection; the error text when it fails.
  std::optional<std::string> run(std::string_view sql) {
    // The whole script runs on one connection, which goes back to the pool at the end of the call.
    auto c = pool_->acquire();
    auto r = (*c)->execute_script(sql);
    if (r) return std::nullopt;
    return r.error().message();
  }
  // A failing query gives -1, which no count(*) can return, so an error cannot pass for an
  // expected 0.
  std::int64_t count(std::string_view sql) { return pool_->fetch_one<std::int64_t>(sql).value_or(-1); }

  TempDir dir_;
  // Optional because the pool exists only after SetUp has migrated the file. Declared after
  // `dir_`, so it is destroyed first.
  std::optional<sql::Pool> pool_;
};

TEST_F(SchemaRules, ChecksDefaultsAndUniqueness) {
  struct Case {
    const char* sql;
    const char* error;  // nullptr: accepted
  };
  // The cases share one database and run in order, so some depend on rows left by earlier ones.
  // 'publish' is refused with 'on_finish' but accepted with 'on_success'. One path may exist on
  // two volumes; the next case repeats it without a volume_key and collides, which shows that the
  // default key is not NULL, since SQLite's UNIQUE treats NULLs as different.
  const Case cases[] = {
      {"INSERT INTO render_history (job_name, render_status, end_time) VALUES ('j', 'cancelled', 1)", "CHECK constraint failed"},
      {"INSERT INTO event_trigger_log (source_type, source_ids, trigger_condition, action_type) VALUES ('render', '[1]', 'on_finish', 'publish')",
       "CHECK constraint failed"},
      {"INSERT INTO event_trigger_log (source_type, source_ids, trigger_condition, action_type) VALUES ('render', '[1]', 'on_success', 'publish')",
       nullptr},
      {"INSERT INTO installed_products (product_id, slug, title, product_type, version, creator_vendor, manifest_json, install_source) "
       "VALUES (9, 's', 't', 1, '1', 'v', '{}', 'gift')",
       "CHECK constraint failed"},
      {"INSERT INTO grade_previews (id, product_id, display_name, drx_path, before_img, after_img, color_settings) "
       "VALUES ('g', 404, 'n', 'd', 'b', 'a', '{}')",
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO media_assets (file_hash, file_path, file_name, file_extension, file_size, file_mtime, parser_version) "
       "VALUES ('h', 'DCIM/A001.MP4', 'A001.MP4', 'mp4', 1, 1, '1'); "
       "INSERT INTO media_assets (file_hash, file_path, file_name, file_extension, file_size, file_mtime, parser_version, volume_key) "
       "VALUES ('h', 'DCIM/A001.MP4', 'A001.MP4', 'mp4', 1, 1, '1', 'disk-2')",
       nullptr},
      {"INSERT INTO media_assets (file_hash, file_path, file_name, file_extension, file_size, file_mtime, parser_version) "
       "VALUES ('h', 'DCIM/A001.MP4', 'A001.MP4', 'mp4', 1, 1, '1')",
       "UNIQUE constraint failed: media_assets.volume_key, media_assets.file_path"},
      {"INSERT INTO ai_workflow_projects (id, name, cover_color, created_at, updated_at) VALUES ('p', 'n', '#fff', 1, 1); "
       "INSERT INTO ai_workflow_edges (id, project_id, source_node_id, source_port, target_node_id, target_port, sort_order) "
       "VALUES ('e', 'p', 'ghost', 'out', 'ghost', 'text', 1)",
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO drama_projects (id, name, created_at, updated_at) VALUES ('d', 'n', 1, 1); "
       "INSERT INTO drama_episodes VALUES ('e', 'd', 't', 1); INSERT INTO drama_beats (id, episode_id, title, sort_order) VALUES ('b', 'e', 't', 1); "
       "INSERT INTO drama_beat_assets (beat_id, asset_key) VALUES ('b', 'a'); INSERT INTO drama_beat_assets (beat_id, asset_key) VALUES ('b', 'a')",
       "UNIQUE constraint failed: drama_beat_assets.beat_id, drama_beat_assets.asset_key"},
  };
  for (const auto& c : cases) {
    // In scripts of several statements the first ones only prepare parent rows. If one of them
    // failed, its text would differ from the expected one or break a case that should be accepted.
    auto err = run(c.sql);
    // Only a part of the message is compared, because the access layer puts its own prefix and the
    // SQLite code in front.
    if (c.error == nullptr) EXPECT_EQ(err, std::nullopt) << c.sql;
    else EXPECT_TRUE(err && err->find(c.error) != std::string::npos) << c.sql << " -> " << err.value_or("accepted");
  }

  // These rows leave out the columns that have defaults, which are read back below. 'on_finish' is
  // allowed here because the action is 'webhook' and not 'publish'.
  ASSERT_EQ(run("INSERT INTO event_trigger_log (source_type, source_ids, trigger_condition, action_type) VALUES ('render', '[2]', 'on_finish', 'webhook');"
                "INSERT INTO watched_folders (path, label, source) VALUES ('/m', 'm', 'custom');"
                "INSERT INTO drama_projects (id, name, created_at, updated_at) VALUES ('d2', 'n', 1, 1);"),
            std::nullopt);
  using Defaults = std::tuple<std::int64_t, std::string>;
  // The accepted case above left a row with source_ids '[1]', so the new row is picked by '[2]'.
  // Reading into an integer would fail if the default stored a date as text.
  auto log = pool_->fetch_one<Defaults>("SELECT triggered_at, trigger_status FROM event_trigger_log WHERE source_ids = '[2]'");
  ASSERT_TRUE(log.has_value());
  // The bound lies in September 2020: any current clock is past it, while a default of 0 would
  // fail.
  EXPECT_GT(std::get<0>(*log), 1'600'000'000);  // the current Unix second, stored as an integer
  EXPECT_EQ(std::get<1>(*log), "success");
  // The extra parentheses keep the commas of the template arguments from being taken as separators
  // of macro arguments.
  EXPECT_EQ((pool_->fetch_one<std::tuple<std::int64_t, std::int64_t, std::string, std::string>>(
                "SELECT enabled, total_files, scan_state, parser_version FROM watched_folders")),
            std::make_tuple(std::int64_t{1}, std::int64_t{0}, std::string("never"), std::string()));
  // Selected by id because the cases above already inserted a project 'd'.
  EXPECT_EQ((pool_->fetch_one<std::tuple<std::string, std::string, std::string, std::int64_t>>(
                "SELECT aspect_ratio, mode, skill_config, pinned FROM drama_projects WHERE id = 'd2'")),
            std::make_tuple(std::string("9:16"), std::string("drama"), std::string("{}"), std::int64_t{0}));
}

TEST_F(SchemaRules, DeletesCascadeThroughTheOwningTables) {
  // Parents come before their children, since foreign keys are enforced on each insert. The rows
  // form separate trees: product 1 with its files, drama 'd' from episode down to task shots, a
  // canvas tied to 'd', and a free canvas with nodes, an edge and a run. 'g2' has no product and
  // 'free' no drama, so they can show what a delete must leave alone.
  ASSERT_EQ(run(R"sql(
    INSERT INTO installed_products (product_id, slug, title, product_type, version, creator_vendor, manifest_json) VALUES (1, 's', 't', 1, '1', 'v', '{}');
    INSERT INTO installed_files (product_id, path, resource_type) VALUES (1, '/f', 'lut');
    INSERT INTO installed_directories (product_id, path, resource_type) VALUES (1, '/d', 'lut');
    INSERT INTO product_update_cache (product_id, latest_version, file_size, available_skus) VALUES (1, '2', 1, '[]');
    INSERT INTO grade_previews (id, product_id, display_name, drx_path, before_img, after_img, color_settings) VALUES ('g1', 1, 'n', 'd', 'b', 'a', '{}');
    INSERT INTO grade_previews (id, product_id, display_name, drx_path, before_img, after_img, color_settings) VALUES ('g2', NULL, 'n', 'd', 'b', 'a', '{}');

    INSERT INTO drama_projects (id, name, created_at, updated_at) VALUES ('d', 'n', 1, 1);
    INSERT INTO drama_episodes VALUES ('e', 'd', 't', 1);
    INSERT INTO drama_beats (id, episode_id, title, sort_order) VALUES ('b', 'e', 't', 1);
    INSERT INTO drama_beat_plans (id, beat_id, created_at) VALUES ('pl', 'b', 1);
    INSERT INTO drama_shots (id, plan_id, sort_order) VALUES ('s1', 'pl', 1), ('s2', 'pl', 2);
    INSERT INTO drama_video_tasks (id, plan_id, sort_order) VALUES ('t', 'pl', 1);
    INSERT INTO drama_task_shots VALUES ('t', 's1'), ('t', 's2');
    INSERT INTO ai_workflow_projects (id, name, cover_color, created_at, updated_at, pipeline_project_id) VALUES ('canvas', 'c', '#6366f1', 1, 1, 'd');
    INSERT INTO ai_workflow_projects (id, name, cover_color, created_at, updated_at) VALUES ('free', 'f', '#fff', 1, 1);
    INSERT INTO ai_workflow_nodes (id, project_id, node_type, position_x, position_y, created_at, updated_at) VALUES
      ('n1', 'free', 'text', 0, 0, 1, 1), ('n2', 'free', 'text', 0, 0, 1, 1);
    INSERT INTO ai_workflow_edges VALUES ('e1', 'free', 'n1', 'out', 'n2', 'text', 1);
    INSERT INTO ai_workflow_runs (id, project_id, started_at, status) VALUES ('r', 'free', 1, 'running');
    INSERT INTO ai_workflow_run_node_outputs (id, run_id, project_id, node_id, node_type, node_label, started_at, status)
      VALUES ('o', 'r', 'free', 'n1', 'text', 'label', 1, 'completed');
  )sql"),
            std::nullopt);

  // Three deletes at different levels in unrelated trees, so each check below has one possible
  // cause.
  ASSERT_EQ(run("DELETE FROM installed_products WHERE product_id = 1; DELETE FROM drama_shots WHERE id = 's2'; DELETE FROM ai_workflow_nodes WHERE id = 'n1';"),
            std::nullopt);
  // Counts are never negative, so a sum of 0 means that each of the tables is empty.
  EXPECT_EQ(count("SELECT (SELECT count(*) FROM installed_files) + (SELECT count(*) FROM installed_directories) + "
                  "(SELECT count(*) FROM product_update_cache)"),
            0);
  // Its product_id is NULL, so the deleted product does not reach it.
  EXPECT_EQ(count("SELECT count(*) FROM grade_previews WHERE id = 'g2'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM drama_task_shots"), 1);  // the task keeps its other shot
  // The edge ran from n1 to n2; losing one end is enough to remove it, although n2 still exists.
  EXPECT_EQ(count("SELECT count(*) FROM ai_workflow_edges"), 0);
  // A run's output outlives its node: the reference becomes NULL and the stored label stays, so
  // the run's history remains readable.
  EXPECT_EQ(count("SELECT count(*) FROM ai_workflow_run_node_outputs WHERE node_id IS NULL AND node_label = 'label'"), 1);

  // Shot 's1', task 't' and their link are still there at this point, so the sum below tests the
  // cascade down to the lowest tables.
  ASSERT_EQ(run("DELETE FROM drama_projects WHERE id = 'd';"), std::nullopt);
  // One delete at the top has to pass through episodes, beats and plans to the shots and tasks,
  // and from there to the links between them.
  EXPECT_EQ(count("SELECT (SELECT count(*) FROM drama_episodes) + (SELECT count(*) FROM drama_beats) + (SELECT count(*) FROM drama_beat_plans)"
                  " + (SELECT count(*) FROM drama_shots) + (SELECT count(*) FROM drama_video_tasks) + (SELECT count(*) FROM drama_task_shots)"),
            0);
  // The other canvas pointed to the drama through pipeline_project_id and went with it.
  EXPECT_EQ(count("SELECT count(*) FROM ai_workflow_projects"), 1);  // only the free canvas is left
}

}  // namespace
