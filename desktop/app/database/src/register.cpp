/*
 * Connects the database functions to the command table and exports their data types. When a
 * command is called, its handler first fetches the managed pool, then passes it with the arguments
 * to the function that runs the SQL. Until the pool is under management, each of these commands
 * fails with the text kPoolNotInitialized.
 */
#include "common/result.hpp"
#include "tavrin/database/commands.hpp"
#include "tavrin/database/pool.hpp"
#include "tavrin/shell/builder.hpp"
#include "tavrin/shell/commands.hpp"

namespace tavrin_app_lib::database {

// Uses the managed_pool overload whose failure is plain text, so TAVRIN_TRY can pass it on from a
// handler unchanged.
CommandResult<sql::Pool> pool(shell::App& app) {
  return managed_pool(app);
}

// The names in braces stand in the order of the handler's parameters after `app`; keep both in
// step when adding or moving one. The handlers capture nothing and look the pool up at each call,
// so registering does not need the pool to exist yet.
void register_database_commands(shell::CommandTable& table) {
  using shell::App;
  using shell::Mode;

  table.add("db_get_migration_info", shell::without_settings(Mode::Async), {}, [](App& app) -> CommandResult<models::MigrationInfo> {
    auto p = TAVRIN_TRY(pool(app));
    return get_migration_info(p);
  }, " 获取数据库迁移信息");

  table.add("db_delete_webhook_config", shell::without_settings(Mode::Async), {"account_id"}, [](App& app, std::string account_id) -> CommandResult<void> {
    auto p = TAVRIN_TRY(pool(app));
    return delete_webhook_config(p, account_id);
  }, " 删除 Webhook 配置");

  table.add("db_save_webhook_config", shell::without_settings(Mode::Async), {"config"},
            [](App& app, models::SaveWebhookConfigParams config) -> CommandResult<std::int64_t> {
              auto p = TAVRIN_TRY(pool(app));
              // Time comes from the application's clock, not from the overload that reads the
              // system clock itself, so whoever supplies that clock decides the stored times. It
              // is cut to whole seconds, the unit of created_at and updated_at.
              const auto now = std::chrono::duration_cast<std::chrono::seconds>(app.clock().system_now().time_since_epoch()).count();
              return save_webhook_config(p, config, static_cast<std::int64_t>(now));
            }, " 保存 Webhook 配置（按账号插入或更新），返回配置的 id");

  table.add("db_get_webhook_config", shell::without_settings(Mode::Async), {"account_id"},
            [](App& app, std::string account_id) -> CommandResult<std::optional<models::WebhookConfigRecord>> {
              auto p = TAVRIN_TRY(pool(app));
              return get_webhook_config(p, account_id);
            }, " 读取 Webhook 配置");

  // Clears the render history as well as the event logs, although the command name mentions only
  // the logs.
  table.add("db_clear_all_event_logs", shell::without_settings(Mode::Async), {}, [](App& app) -> CommandResult<void> {
    auto p = TAVRIN_TRY(pool(app));
    return clear_all_event_logs(p);
  }, " 清空事件日志与渲染历史");

  table.add("db_query_recent_event_trigger_logs", shell::without_settings(Mode::Async), {"limit"},
            [](App& app, std::int64_t limit) -> CommandResult<std::vector<models::EventTriggerLog>> {
              auto p = TAVRIN_TRY(pool(app));
              return query_recent_event_trigger_logs(p, limit);
            }, " 查询最近的事件触发日志");

  table.add("db_query_event_trigger_logs_by_source", shell::without_settings(Mode::Async), {"source_type", "source_id"},
            [](App& app, std::string source_type, std::int64_t source_id) -> CommandResult<std::vector<models::EventTriggerLog>> {
              auto p = TAVRIN_TRY(pool(app));
              return query_event_trigger_logs_by_source(p, source_type, source_id);
            }, " 按来源查询事件触发日志");

  // An id without a row reaches the caller as an empty result, which differs from the error text
  // of a failed query.
  table.add("db_get_render_history_by_id", shell::without_settings(Mode::Async), {"id"},
            [](App& app, std::int64_t id) -> CommandResult<std::optional<models::RenderHistory>> {
              auto p = TAVRIN_TRY(pool(app));
              return get_render_history_by_id(p, id);
            }, " 按 id 读取渲染历史");
}

// Covers the records the commands return and the parameters db_save_webhook_config takes, along
// with types that appear in none of the handler signatures, such as CreateEventTriggerLogParams.
void export_database_types(shell::Builder& builder) {
  using namespace models;
  builder.export_type<ActionType>();
  builder.export_type<MigrationInfo>();
  builder.export_type<RenderHistory>();
  builder.export_type<TriggerStatus>();
  builder.export_type<MigrationEntry>();
  builder.export_type<EventTriggerLog>();
  builder.export_type<TriggerCondition>();
  builder.export_type<WebhookConfigRecord>();
  builder.export_type<WebhookCustomHeader>();
  builder.export_type<NotificationPlatform>();
  builder.export_type<SaveWebhookConfigParams>();
  builder.export_type<CreateEventTriggerLogParams>();
}

}  // namespace tavrin_app_lib::database
