// Writes that fail under the database: every answered save is kept, every failed one says so.
#include "tavrin/database/commands.hpp"
#include "tavrin/sql/recovery.hpp"
#include "tavrin/sql/startup.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

namespace db = tavrin_app_lib::database;
namespace sql = tavrin_app_lib::sql;
namespace fs = std::filesystem;
using dbtest::FileSizeLimit;
using dbtest::TempDir;

namespace {

// The long URL makes each row a few hundred bytes, so the saves soon need new pages. A different
// account per call makes each save an insert rather than an update.
db::models::SaveWebhookConfigParams config(std::string account) {
  db::models::SaveWebhookConfigParams p;
  p.account_id = std::move(account);
  p.webhook_url = "https://hooks.example/" + std::string(200, 'u');
  p.webhook_method = "POST";
  return p;
}

TEST(FullDisk, EveryAnsweredSaveIsReadBackAfterRestart) {
  TempDir dir;
  const auto path = dir / "data.db";
  std::map<std::string, std::int64_t> answered;
  int refused = 0;
  {
    auto pool = sql::run_migrations(path);
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    // This moves the migration's pages into the database file and empties the log, so the size
    // measured next covers the whole schema.
    ASSERT_TRUE(pool->execute("PRAGMA wal_checkpoint(TRUNCATE)"));
    const auto size = fs::file_size(path);
    // The log may grow to a few dozen pages past the database's size; later commits find no room.
    FileSizeLimit limit(size + 64 * 1024);
    ASSERT_TRUE(limit.ok());
    for (int i = 0; i < 200; ++i) {
      const std::string account = fmt::format("acc-{}", i);
      auto id = db::save_webhook_config(*pool, config(account));
      if (id) {
        answered[account] = *id;
      } else {
        ++refused;
        // Only the prefix is compared, since the code may depend on which write hits the limit.
        EXPECT_TRUE(id.error().starts_with("error returned from database: (code: ")) << id.error();
      }
    }
    pool->close();
  }
  // Both outcomes must occur: without a refusal the limit was never reached, and without an
  // answered save there is nothing to read back.
  EXPECT_GT(answered.size(), 0u);
  EXPECT_GT(refused, 0);

  auto pool = sql::run_migrations(path);
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  for (const auto& [account, id] : answered) {
    auto got = db::get_webhook_config(*pool, account);
    ASSERT_TRUE(got.has_value()) << got.error();
    // The outer result tells whether the query worked, the inner one whether the account has a
    // row.
    ASSERT_TRUE(got->has_value()) << account << " was answered with id " << id << " but not kept";
    EXPECT_EQ((*got)->id, id);
  }
  // Equal counts show the other direction: a refused save left no row behind.
  EXPECT_EQ(pool->fetch_one<std::int64_t>("SELECT count(*) FROM webhook_configs"),
            static_cast<std::int64_t>(answered.size()));
  auto check = pool->fetch_one<std::string>("PRAGMA integrity_check");
  EXPECT_EQ(check, "ok");
  pool->close();
}

}  // namespace
