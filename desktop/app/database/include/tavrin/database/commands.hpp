// The database commands of the interface. Each body runs fixed SQL on the application pool and fails
// with a plain text, which the interface receives as a JSON string.
#pragma once

#include "common/result.hpp"
#include "tavrin/database/models.hpp"
#include "tavrin/sql/sql.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_app_lib::shell {
class App;
class Builder;
class CommandTable;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::database {

template <class T>
using CommandResult = common::Expected<T, std::string>;

CommandResult<models::MigrationInfo> get_migration_info(const sql::Pool& pool);
CommandResult<void> delete_webhook_config(const sql::Pool& pool, std::string_view account_id);
// Inserts or updates the account's configuration and answers its id; `now` is Unix seconds.
CommandResult<std::int64_t> save_webhook_config(const sql::Pool& pool, const models::SaveWebhookConfigParams& config, std::int64_t now);
CommandResult<std::int64_t> save_webhook_config(const sql::Pool& pool, const models::SaveWebhookConfigParams& config);
CommandResult<std::optional<models::WebhookConfigRecord>> get_webhook_config(const sql::Pool& pool, std::string_view account_id);
CommandResult<void> clear_all_event_logs(const sql::Pool& pool);
CommandResult<std::vector<models::EventTriggerLog>> query_recent_event_trigger_logs(const sql::Pool& pool, std::int64_t limit);
CommandResult<std::vector<models::EventTriggerLog>> query_event_trigger_logs_by_source(const sql::Pool& pool, std::string_view source_type,
                                                                                      std::int64_t source_id);
CommandResult<std::optional<models::RenderHistory>> get_render_history_by_id(const sql::Pool& pool, std::int64_t id);

// The managed pool, or kPoolNotInitialized (tavrin/database/pool.hpp).
CommandResult<sql::Pool> pool(shell::App& app);
// Adds the eight db_ commands to the command table.
void register_database_commands(shell::CommandTable& table);
// Exports the records and enumerations of the database module to the typed description.
void export_database_types(shell::Builder& builder);

}  // namespace tavrin_app_lib::database
