// The db_ commands through the dispatcher, on a migrated database.
#include "tavrin/database/commands.hpp"
#include "tavrin/sql/recovery.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include "tavrin/shell/commands.hpp"
#include "test_support/app_harness.hpp"

#include <future>

namespace db = tavrin_app_lib::database;
namespace sql = tavrin_app_lib::sql;
namespace shell = tavrin_app_lib::shell;
using dbtest::TempDir;

namespace {

using test_support::Answer;

// Each test gets its own folder, app and command table, but no database until it calls
// open_pool(). That lets one test see the commands without a pool, while the others reach the same
// pool both through the commands and directly.
class DbCommands : public ::testing::Test {
protected:
  void SetUp() override {
    shell::Paths paths;
    paths.app_data = dir_.path();
    paths.cache = paths.logs = paths.documents = paths.temp_root = paths.runtime = dir_.path();
    app_ = std::make_unique<shell::App>(shell::App::Options{paths, nullptr, 2, 2});
    db::register_database_commands(table_);
  }
  void TearDown() override {
    // pool_ is null in a test that never opened it. Closing happens here while dir_ still exists:
    // members are destroyed in reverse order, so the folder, declared first, goes last.
    if (pool_) pool_->close();
  }
  void open_pool() {
    auto p = sql::run_migrations(dir_ / "data.db");
    ASSERT_TRUE(p.has_value()) << p.error().message();
    // The pool is shared because both the app and the fixture hold it: commands use the app's,
    // while the tests prepare and check rows through pool_.
    pool_ = std::make_shared<sql::Pool>(std::move(*p));
    app_->manage(pool_);
  }
  Answer call(std::string_view name, std::string_view args = "{}") {
    // A slip in a test's own JSON literal is reported here, so it is not mistaken for a command
    // refusing its arguments. It is an EXPECT because gtest's ASSERT macros need a function that
    // returns void.
    EXPECT_TRUE(common::json::parse(args).has_value());
    return test_support::call_command(*app_, table_, std::string(name), args);
  }
  void sql(std::string_view script) {
    // The connection is held only for this script, so the command called next can be served by the
    // same one.
    auto c = pool_->acquire();
    ASSERT_TRUE(c.has_value());
    auto r = (*c)->execute_script(script);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  TempDir dir_;
  std::unique_ptr<shell::App> app_;
  shell::CommandTable table_;
  std::shared_ptr<sql::Pool> pool_;
};

TEST_F(DbCommands, WithoutPoolEveryCommandAnswersTheSameText) {
  // The arguments are complete for each command, so the missing pool is the only reason left to
  // refuse.
  const std::pair<const char*, const char*> calls[] = {
      {"db_get_migration_info", "{}"},
      {"db_delete_webhook_config", R"({"accountId":"a"})"},
      {"db_save_webhook_config", R"({"config":{"accountId":"a","webhookUrl":"u","webhookMethod":"POST","customHeaders":[]}})"},
      {"db_get_webhook_config", R"({"accountId":"a"})"},
      {"db_clear_all_event_logs", "{}"},
      {"db_query_recent_event_trigger_logs", R"({"limit":5})"},
      {"db_query_event_trigger_logs_by_source", R"({"sourceType":"render","sourceId":1})"},
      {"db_get_render_history_by_id", R"({"id":1})"},
  };
  for (const auto& [name, args] : calls) {
    auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name;
    // An error is answered as JSON too, here a bare string, hence the quotes inside the expected
    // text.
    EXPECT_EQ(a.json, "\"SqlitePool state not initialized\"") << name;
  }
}

TEST_F(DbCommands, MigrationInfoOfTheStartUpDatabase) {
  open_pool();
  auto a = call("db_get_migration_info");
  ASSERT_TRUE(a.ok) << a.json;
  auto v = common::json::parse(a.json);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v->find("currentVersion"), common::json::Value(1));
  const auto& list = v->find("migrations")->as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].string_or("description"), "schema");
  // SQLite's CURRENT_TIMESTAMP text: "YYYY-MM-DD HH:MM:SS".
  EXPECT_EQ(list[0].string_or("installedOn").size(), 19u);

  // The ledger table stays and only its row goes: with no migrations the version is null, not 0,
  // and the call still succeeds.
  sql("DELETE FROM _migrations;");
  EXPECT_EQ(call("db_get_migration_info").json, R"({"currentVersion":null,"migrations":[]})");
}

TEST_F(DbCommands, SavingTwiceKeepsOneRowAndAnswersItsId) {
  open_pool();
  const char* first = R"({"config":{"accountId":"acc","webhookUrl":"https://h/1","webhookMethod":"POST",
                         "customHeaders":[{"key":"Authorization","value":"Bearer s3cret","sensitive":true}]}})";
  auto a = call("db_save_webhook_config", first);
  ASSERT_TRUE(a.ok) << a.json;
  // Something else inserts in between, on the same connection: the next answer must not be its id.
  sql("INSERT INTO render_history (job_name, render_status, end_time) VALUES ('j', 'complete', 1);"
      "INSERT INTO render_history (job_name, render_status, end_time) VALUES ('k', 'complete', 1);");
  auto b = call("db_save_webhook_config",
                R"({"config":{"accountId":"acc","webhookUrl":"https://h/2","webhookMethod":"GET","customHeaders":[]}})");
  ASSERT_TRUE(b.ok) << b.json;
  // The second save updates the row and must answer that row's id, 1. Two rows went into
  // render_history because the first alone would also get id 1; after the second, the connection's
  // last inserted id is 2, so an answer taken from there would differ.
  EXPECT_EQ(a.json, b.json);
  EXPECT_EQ(pool_->fetch_one<std::int64_t>("SELECT count(*) FROM webhook_configs"), 1);
  // An empty list is stored as the text [] and replaces the earlier header; it does not leave the
  // old value or NULL.
  EXPECT_EQ(pool_->fetch_one<std::string>("SELECT custom_headers FROM webhook_configs"), "[]");

  auto got = call("db_get_webhook_config", R"({"accountId":"acc"})");
  // The saved answer is a bare number, so it can be spliced into the expected object as its id.
  EXPECT_EQ(got.json, R"({"id":)" + a.json + R"(,"accountId":"acc","webhookUrl":"https://h/2","webhookMethod":"GET","customHeaders":[]})");

  // A header with an extra key is read as key and value only.
  call("db_save_webhook_config", first);
  EXPECT_EQ(pool_->fetch_one<std::string>("SELECT custom_headers FROM webhook_configs"),
            R"([{"key":"Authorization","value":"Bearer s3cret"}])");

  EXPECT_EQ(call("db_delete_webhook_config", R"({"accountId":"acc"})").json, "null");
  EXPECT_EQ(call("db_get_webhook_config", R"({"accountId":"acc"})").json, "null");
  // Deleting an account that has no row is a success, so a repeated delete does no harm.
  EXPECT_TRUE(call("db_delete_webhook_config", R"({"accountId":"acc"})").ok);
}

TEST_F(DbCommands, SaveParamsAreReadStrictly) {
  open_pool();
  // config is only the inner object; the loop wraps it as the command's config argument. Each case
  // breaks one rule, and mention is the part of the error that tells which.
  struct Case {
    const char* config;
    const char* mention;
  };
  const Case cases[] = {
      {R"({"accountId":"a","webhookUrl":"u","webhookMethod":"POST"})", "missing field `customHeaders`"},
      {R"({"accountId":"a","accountId":"b","webhookUrl":"u","webhookMethod":"POST","customHeaders":[]})", "duplicate field `accountId`"},
      {R"({"accountId":"a","webhookUrl":"u","webhookMethod":"POST","customHeaders":[{"key":"k"}]})", "missing field `value`"},
      {R"({"accountId":1,"webhookUrl":"u","webhookMethod":"POST","customHeaders":[]})", "invalid type"},
  };
  for (const auto& c : cases) {
    auto a = call("db_save_webhook_config", std::string(R"({"config":)") + c.config + "}");
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.json.find(c.mention), std::string::npos) << a.json;
  }
  // None of the four refusals wrote a row, not even the one whose only defect is inside a header.
  EXPECT_EQ(pool_->fetch_one<std::int64_t>("SELECT count(*) FROM webhook_configs"), 0);
}

// No header text reads as no headers; text another program left that is not a list of headers is
// the row's error, naming the field.
TEST_F(DbCommands, StoredHeaderTextThatIsNotAListIsAnErrorNamingTheField) {
  open_pool();
  // These are SQL literals with their own quotes, pasted into the INSERT: NULL is a real null and
  // '' an empty text. The last three are valid JSON of the wrong shape: an object instead of a
  // list, a header without its value, and numbers instead of headers.
  for (const char* stored : {"NULL", "''", "'not json'", "'{\"key\":\"k\",\"value\":\"v\"}'", "'[{\"key\":\"k\"}]'", "'[1,2]'"}) {
    // The old row is deleted first so that each round reads only its own text. The INSERT names no
    // webhook_method, so the POST expected below is a default.
    sql(std::string("DELETE FROM webhook_configs; INSERT INTO webhook_configs (account_id, webhook_url, custom_headers, created_at, updated_at) "
                    "VALUES ('a', 'u', ") + stored + ", 1, 1);");
    auto a = call("db_get_webhook_config", R"({"accountId":"a"})");
    // The comparison goes through string_view because == on two char pointers would compare
    // addresses, not text.
    const bool none = std::string_view(stored) == "NULL" || std::string_view(stored) == "''";
    if (none) {
      ASSERT_TRUE(a.ok) << stored;
      EXPECT_NE(a.json.find(R"("webhookMethod":"POST","customHeaders":[])"), std::string::npos) << stored << " -> " << a.json;
    } else {
      ASSERT_FALSE(a.ok) << stored << " -> " << a.json;
      EXPECT_NE(a.json.find(" 的 custom_headers 解析失败: "), std::string::npos) << stored << " -> " << a.json;
    }
  }
}

TEST_F(DbCommands, EventLogQueries) {
  open_pool();
  // The rows get ids 1 to 4 in this order with rising times, so newest first means 4, 3, 2, 1. The
  // id lists are chosen to catch a search by text: [12,21] contains the digit 2 but not the
  // number, and ["2"] holds a string.
  sql(R"sql(
    INSERT INTO event_trigger_log (source_type, source_ids, trigger_condition, action_type, triggered_at) VALUES
      ('render', '[1,2,3]', 'on_finish', 'webhook', 100),
      ('render', '[12,21]', 'on_finish', 'notification', 200),
      ('render', '["2"]', 'on_finish', 'webhook', 300);
    INSERT INTO event_trigger_log (source_type, source_ids, trigger_condition, action_type, notification_platform, triggered_at, trigger_status, error_message)
      VALUES ('render', '[2]', 'on_success', 'publish', 'feishu', 400, 'failed', 'boom');
  )sql");
  // An answer that is not an array gives an empty list, the same as no rows, so callers check ok
  // before comparing.
  auto ids = [](const Answer& a) {
    std::vector<std::int64_t> out;
    auto v = common::json::parse(a.json);
    if (v && v->is_array())
      for (const auto& e : v->as_array()) out.push_back(e.find("id")->as_int());
    return out;
  };
  struct Case {
    const char* name;
    const char* args;
    std::vector<std::int64_t> ids;
  };
  // A limit of 0 gives nothing and a negative one gives all rows, as SQLite's LIMIT does. Source 2
  // matches [1,2,3] and [2], rows 1 and 4, but neither 12, 21 nor the string "2"; source 21
  // matches row 2 alone.
  const Case cases[] = {
      {"db_query_recent_event_trigger_logs", R"({"limit":0})", {}},
      {"db_query_recent_event_trigger_logs", R"({"limit":-1})", {4, 3, 2, 1}},
      {"db_query_recent_event_trigger_logs", R"({"limit":2})", {4, 3}},
      {"db_query_event_trigger_logs_by_source", R"({"sourceType":"render","sourceId":2})", {4, 1}},
      {"db_query_event_trigger_logs_by_source", R"({"sourceType":"render","sourceId":21})", {2}},
      {"db_query_event_trigger_logs_by_source", R"({"sourceType":"upload","sourceId":2})", {}},
  };
  for (const auto& c : cases) {
    auto a = call(c.name, c.args);
    ASSERT_TRUE(a.ok) << c.name << c.args << a.json;
    EXPECT_EQ(ids(a), c.ids) << c.name << c.args;
  }
  auto one = call("db_query_recent_event_trigger_logs", R"({"limit":1})");
  // sourceIds is answered as the stored text, a string holding JSON, not as an array. Comparing
  // the whole answer also fixes the names and order of the keys.
  EXPECT_EQ(one.json, R"([{"id":4,"sourceType":"render","sourceIds":"[2]","triggerCondition":"on_success","actionType":"publish",)"
                      R"("notificationPlatform":"feishu","triggeredAt":400,"triggerStatus":"failed","errorMessage":"boom"}])");
  // Only row 1 contains 3. Its INSERT left out platform, status and error message, so this shows
  // how unset columns are answered: null, and success for the status.
  auto plain = call("db_query_event_trigger_logs_by_source", R"({"sourceType":"render","sourceId":3})");
  EXPECT_NE(plain.json.find(R"("notificationPlatform":null,"triggeredAt":100,"triggerStatus":"success","errorMessage":null)"),
            std::string::npos)
      << plain.json;

  // A row whose ids are not JSON is left out of the query by source; the rest answers.
  sql("INSERT INTO event_trigger_log (source_type, source_ids, trigger_condition, action_type) VALUES ('render', '[1,', 'on_finish', 'webhook');");
  auto bad = call("db_query_event_trigger_logs_by_source", R"({"sourceType":"render","sourceId":2})");
  ASSERT_TRUE(bad.ok) << bad.json;
  EXPECT_EQ(ids(bad), (std::vector<std::int64_t>{4, 1}));
  EXPECT_FALSE(call("db_query_recent_event_trigger_logs", "{}").ok);  // the argument is required
}

TEST_F(DbCommands, ClearingEmptiesBothLogsAndIdsKeepGrowing) {
  open_pool();
  sql("INSERT INTO render_history (job_name, render_status, end_time) VALUES ('a', 'complete', 10), ('b', 'failed', 11);"
      "INSERT INTO event_trigger_log (source_type, source_ids, trigger_condition, action_type) VALUES ('render', '[1,2]', 'on_finish', 'webhook');");
  EXPECT_EQ(call("db_get_render_history_by_id", R"({"id":2})").json, R"({"id":2,"jobName":"b","renderStatus":"failed","endTime":11})");
  EXPECT_EQ(call("db_get_render_history_by_id", R"({"id":99})").json, "null");

  EXPECT_EQ(call("db_clear_all_event_logs").json, "null");
  EXPECT_EQ(call("db_query_recent_event_trigger_logs", R"({"limit":-1})").json, "[]");
  EXPECT_EQ(call("db_get_render_history_by_id", R"({"id":1})").json, "null");
  sql("INSERT INTO render_history (job_name, render_status, end_time) VALUES ('c', 'complete', 12);");
  // Ids 1 and 2 were used before the clearing, and the next row gets 3. Were numbering to restart
  // on the emptied table, an id kept from before would find another job's row.
  EXPECT_EQ(call("db_get_render_history_by_id", R"({"id":3})").json, R"({"id":3,"jobName":"c","renderStatus":"complete","endTime":12})");
}

TEST_F(DbCommands, ClearingIsAllOrNothing) {
  open_pool();
  // A row that cannot be deleted makes the second delete fail after the first one ran.
  sql("INSERT INTO render_history (job_name, render_status, end_time) VALUES ('a', 'complete', 1);"
      "INSERT INTO event_trigger_log (source_type, source_ids, trigger_condition, action_type) VALUES ('render', '[1]', 'on_finish', 'webhook');"
      "CREATE TEMP TRIGGER keep BEFORE DELETE ON render_history BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  // Temporary triggers live on one connection: make sure it is the only one.
  ASSERT_EQ(pool_->status().size, 1u);
  auto a = call("db_clear_all_event_logs");
  EXPECT_FALSE(a.ok);
  // 1811 is SQLite's extended code for a constraint raised by a trigger, and "kept" is the text
  // given to RAISE.
  EXPECT_EQ(a.json, "\"error returned from database: (code: 1811) kept\"");
  // ABORT undoes only the statement that hit the trigger. The event log's row is still there
  // because both deletes belong to one transaction, which is rolled back as a whole.
  EXPECT_EQ(pool_->fetch_one<std::int64_t>("SELECT count(*) FROM event_trigger_log"), 1);
}

}  // namespace
