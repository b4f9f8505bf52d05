/*
 * Builds the records from query rows and parses stored webhook headers. Columns are looked up by
 * name, so their order in a SELECT is free and extra ones do no harm, but a missing one fails the
 * row.
 */
#include "common/result.hpp"
#include "tavrin/database/models.hpp"
#include "common/record.hpp"

namespace tavrin_app_lib::database {

namespace models {

// The first column that cannot be read ends the conversion with its error.
sql::SqlResult<RenderHistory> RenderHistory::from_row(const sql::Row& row) {
  auto id = TAVRIN_TRY(row.get<std::int64_t>("id"));
  auto name = TAVRIN_TRY(row.get<std::string>("job_name"));
  auto status = TAVRIN_TRY(row.get<std::string>("render_status"));
  auto end = TAVRIN_TRY(row.get<std::int64_t>("end_time"));
  return RenderHistory{id, std::move(name), std::move(status), end};
}

sql::SqlResult<EventTriggerLog> EventTriggerLog::from_row(const sql::Row& row) {
  EventTriggerLog e;
  std::optional<sql::SqlError> err;
  // Reads a column as the type of its field, so changing a field's type changes how its column is
  // read. Once one read has failed, the later calls do nothing, and the error reported is that of
  // the first bad column.
  auto take = [&](auto& field, const char* column) {
    if (err) return;
    auto v = row.get<std::remove_cvref_t<decltype(field)>>(column);
    if (!v) err = v.error();
    else field = std::move(*v);
  };
  take(e.id, "id");
  take(e.source_type, "source_type");
  take(e.source_ids, "source_ids");
  take(e.trigger_condition, "trigger_condition");
  take(e.action_type, "action_type");
  take(e.notification_platform, "notification_platform");
  take(e.triggered_at, "triggered_at");
  take(e.trigger_status, "trigger_status");
  take(e.error_message, "error_message");
  if (err) return std::unexpected(std::move(*err));
  return e;
}

}  // namespace models

common::Expected<std::vector<models::WebhookCustomHeader>, std::string> parse_custom_headers(const std::optional<std::string>& text) {
  // NULL and empty text both mean no headers; other text must parse as a JSON list.
  if (!text || text->empty()) return std::vector<models::WebhookCustomHeader>{};
  auto list = common::from_json_string<std::vector<models::WebhookCustomHeader>>(*text);
  if (!list) return std::unexpected(list.error());
  return std::move(*list);
}

}  // namespace tavrin_app_lib::database
