/*
 * Answers the database commands with SQL on the pool: migration history, webhook configurations by
 * account, event trigger logs and render history. Each function reduces an SQL error to its
 * message text, through text_error or a mapping lambda, so callers deal with one kind of failure.
 * Webhook headers travel as JSON text, written on save and parsed again on read. Nothing is kept
 * between calls except query texts built once from the shared fragments.
 */
#include "common/result.hpp"
#include "tavrin/database/commands.hpp"

#include "tavrin/sql/recovery.hpp"
#include "common/log.hpp"
#include "common/record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace tavrin_app_lib::database {

namespace {

// Stops before FROM so that a query can add a column of its own ahead of kEventTable, as the
// checked query further down does with ids_valid. The names are those EventTriggerLog::from_row
// asks for; the two lists must change together.
constexpr std::string_view kEventFields =
    "SELECT id, source_type, source_ids, trigger_condition, action_type, notification_platform, triggered_at, "
    "trigger_status, error_message";
constexpr std::string_view kEventTable = " FROM event_trigger_log";

// Passes a value through and swaps an SqlError for its message.
template <class T>
CommandResult<T> text_error(sql::SqlResult<T> r) {
  constexpr auto text = [](const auto& e) { return e.message(); };
  // A void result has no value to hand back, so it needs its own branch; if constexpr keeps the
  // value form from being instantiated for void.
  if constexpr (std::is_void_v<T>) {
    TAVRIN_TRY_VOID_MAP(std::move(r), text);
    return {};
  } else {
    return TAVRIN_TRY_MAP(std::move(r), text);
  }
}

}  // namespace

CommandResult<models::MigrationInfo> get_migration_info(const sql::Pool& pool) {
  // The table name is formatted in because SQL parameters can stand for values, not identifiers.
  // The cast gives installed_on as text, which is how the tuple reads it.
  const std::string sql = fmt::format(
      "SELECT version, description, CAST(installed_on AS TEXT) AS installed_on FROM {} ORDER BY version ASC", sql::kMigrationsTable);
  auto rows = TAVRIN_TRY_MAP((pool.fetch_all<std::tuple<std::int64_t, std::string, std::string>>(sql)),
                             [&](auto&& e) { return e.message(); });
  models::MigrationInfo info;
  for (auto& [version, description, installed_on] : rows)
    info.migrations.push_back(models::MigrationEntry{version, std::move(description), std::move(installed_on)});
  // Relies on the ascending order: with versions 1, 2 and 3 the last row makes 3 the current
  // version. With no rows, current_version keeps its default.
  if (!info.migrations.empty()) info.current_version = info.migrations.back().version;
  return info;
}

// The number of deleted rows is not looked at, so an account without a configuration also yields
// success.
CommandResult<void> delete_webhook_config(const sql::Pool& pool, std::string_view account_id) {
  TAVRIN_TRY_VOID_MAP(pool.execute("DELETE FROM webhook_configs WHERE account_id = ?1", account_id),
                      [&](auto&& e) { return e.message(); });
  return {};
}

// Inserts or updates in one statement, keyed by the unique account_id. On insert `now` fills both
// times; on conflict created_at is missing from the SET list and so survives. Saved at 100 and
// again at 200, the row has created_at 100 and updated_at 200. `excluded` names the values the
// refused insert carried.
CommandResult<std::int64_t> save_webhook_config(const sql::Pool& pool, const models::SaveWebhookConfigParams& config, std::int64_t now) {
  const std::string headers = common::to_json_string(config.custom_headers);
  // RETURNING gives the configuration's own id, on insert and on update alike.
  return text_error(pool.fetch_one<std::int64_t>(
      "INSERT INTO webhook_configs (account_id, webhook_url, webhook_method, custom_headers, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT(account_id) DO UPDATE SET webhook_url = excluded.webhook_url, "
      "webhook_method = excluded.webhook_method, custom_headers = excluded.custom_headers, updated_at = excluded.updated_at "
      "RETURNING id",
      config.account_id, config.webhook_url, config.webhook_method, headers, now));
}

// Stamps the row with the system clock in whole seconds since the epoch; a caller with its own
// clock uses the overload above.
CommandResult<std::int64_t> save_webhook_config(const sql::Pool& pool, const models::SaveWebhookConfigParams& config) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return save_webhook_config(pool, config, static_cast<std::int64_t>(now));
}

// Has three outcomes: a record, an empty optional when the account has no row, and an error when
// the query or the header parsing fails.
CommandResult<std::optional<models::WebhookConfigRecord>> get_webhook_config(const sql::Pool& pool, std::string_view account_id) {
  using Row5 = std::tuple<std::int64_t, std::string, std::string, std::string, std::optional<std::string>>;
  auto row = TAVRIN_TRY_MAP(pool.fetch_optional<Row5>(
                     "SELECT id, account_id, webhook_url, webhook_method, custom_headers FROM webhook_configs WHERE account_id = ?1", account_id),
                            [&](auto&& e) { return e.message(); });
  if (!row) return std::optional<models::WebhookConfigRecord>{};
  auto& [id, account, url, method, headers] = *row;
  // The row's headers as another program may have left them: an error that names the field.
  auto list = TAVRIN_TRY_MAP(parse_custom_headers(headers), [&](const std::string& e) {
    // For row 7 the text begins "webhook_configs #7", which leads straight to the row to repair.
    return "webhook_configs #" + std::to_string(id) + " 的 custom_headers 解析失败: " + e;
  });
  // The bindings refer into `row`, so the strings are moved out of it; this has to stay the last
  // use of them.
  return models::WebhookConfigRecord{id, std::move(account), std::move(url), std::move(method), std::move(list)};
}

CommandResult<void> clear_all_event_logs(const sql::Pool& pool) {
  // Both deletes go through `tx`, not the pool: a statement given to the pool could run on another
  // connection, outside the transaction. The transaction is there so that logs and history are
  // cleared together or not at all.
  return pool.transaction([](sql::Connection& tx) -> CommandResult<void> {
    TAVRIN_TRY_VOID_MAP(tx.execute("DELETE FROM event_trigger_log"), [&](auto&& e) { return e.message(); });
    TAVRIN_TRY_VOID_MAP(tx.execute("DELETE FROM render_history"), [&](auto&& e) { return e.message(); });
    return {};
  });
}

// Newest first. SQLite takes a negative limit as no limit, and 0 gives an empty list.
CommandResult<std::vector<models::EventTriggerLog>> query_recent_event_trigger_logs(const sql::Pool& pool, std::int64_t limit) {
  static const std::string sql = fmt::format("{}{} ORDER BY triggered_at DESC LIMIT ?1", kEventFields, kEventTable);
  return text_error(pool.fetch_all<models::EventTriggerLog>(sql, limit));
}

// Finds the logs whose source_ids JSON array contains source_id. The plain query is tried first;
// the slower reading with a check per row runs only when that one fails. If the failure had
// another cause, the second query meets it too and reports it.
CommandResult<std::vector<models::EventTriggerLog>> query_event_trigger_logs_by_source(const sql::Pool& pool, std::string_view source_type,
                                                                                      std::int64_t source_id) {
  static const std::string plain = fmt::format(
      "{}{} WHERE source_type = ?1 AND EXISTS ( SELECT 1 FROM json_each(source_ids) WHERE value = ?2 ) ORDER BY "
      "triggered_at DESC",
      kEventFields, kEventTable);
  if (auto rows = pool.fetch_all<models::EventTriggerLog>(plain, source_type, source_id)) return std::move(*rows);
  // A row whose id list another program damaged fails json_each, and with it the statement: then the
  // rows are read with each list checked first, a damaged row passing the condition to be told apart
  // by its column, left out and logged; the rest answers.
  static const std::string sql = fmt::format(
      "{}, json_valid(source_ids) AS ids_valid{} WHERE source_type = ?1 AND CASE WHEN json_valid(source_ids) THEN "
      "EXISTS ( SELECT 1 FROM json_each(source_ids) WHERE value = ?2 ) ELSE 1 END ORDER BY triggered_at DESC",
      kEventFields, kEventTable);
  std::vector<models::EventTriggerLog> rows;
  std::int64_t damaged = 0, first_damaged = 0;
  // The row-by-row reading works on a connection, so one is held for the length of the loop.
  auto conn = TAVRIN_TRY(text_error(pool.acquire()));
  TAVRIN_TRY_VOID(text_error(conn->for_each(
      sql,
      [&](const sql::Row& row) -> sql::SqlResult<void> {
        if (TAVRIN_TRY(row.get<std::int64_t>("ids_valid")) == 0) {
          const auto id = TAVRIN_TRY(row.get<std::int64_t>("id"));
          // Keeps the lowest damaged id, since rows come by time and not by id. With damaged rows
          // 9 then 4, the count is 0 at the first, which stores 9, and 1 at the second, where
          // min(9, 4) gives 4.
          first_damaged = damaged++ ? std::min(first_damaged, id) : id;
          return {};
        }
        rows.push_back(TAVRIN_TRY(sql::read_row<models::EventTriggerLog>(row)));
        return {};
      },
      source_type, source_id)));
  if (damaged)
    common::log::warn("tavrin_app_lib::database", "[DB] 已跳过 source_ids 损坏的事件记录: {} 条（首条 #{}）", damaged,
                      first_damaged);
  return rows;
}

// An unknown id is a success with an empty optional, not an error.
CommandResult<std::optional<models::RenderHistory>> get_render_history_by_id(const sql::Pool& pool, std::int64_t id) {
  return text_error(
      pool.fetch_optional<models::RenderHistory>("SELECT id, job_name, render_status, end_time FROM render_history WHERE id = ?1", id));
}

}  // namespace tavrin_app_lib::database
