// Records of the application database as the interface sees them: render history, event trigger
// log, webhook configurations and the migration ledger.
#pragma once

#include "common/record_decl.hpp"
#include "tavrin/sql/sql.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin_app_lib::database::models {

// Passed to each enumeration and record below, so the module text is kept in one place.
inline constexpr const char* kModule = "tavrin_app_lib::database::models";

// The macro pairs each enumerator with its text, as OnFinish with "on_finish". A new enumerator
// needs a pair there as well.
enum class TriggerCondition { OnFinish, OnSuccess, OnFailure };
TAVRIN_ENUM(TriggerCondition, kModule, "触发条件枚举",
    TAVRIN_VARIANT(OnFinish, "on_finish"), TAVRIN_VARIANT(OnSuccess, "on_success"), TAVRIN_VARIANT(OnFailure, "on_failure"));

enum class ActionType { Webhook, Notification };
TAVRIN_ENUM(ActionType, kModule, "动作类型枚举",
    TAVRIN_VARIANT(Webhook, "webhook"), TAVRIN_VARIANT(Notification, "notification"));

enum class NotificationPlatform { Feishu, Dingtalk };
TAVRIN_ENUM(NotificationPlatform, kModule, "通知平台枚举",
    TAVRIN_VARIANT(Feishu, "feishu"), TAVRIN_VARIANT(Dingtalk, "dingtalk"));

enum class TriggerStatus { Success, Failed };
TAVRIN_ENUM(TriggerStatus, kModule, "触发状态枚举",
    TAVRIN_VARIANT(Success, "success"), TAVRIN_VARIANT(Failed, "failed"));

// Has a single value so far, which is also the default in CreateEventTriggerLogParams.
enum class SourceType { Render };
TAVRIN_ENUM(SourceType, kModule, "事件来源类型枚举", TAVRIN_VARIANT(Render, "render"));

struct RenderHistory {
  std::int64_t id = 0;
  std::string job_name;
  std::string render_status;
  std::int64_t end_time = 0;

  // Returns a result instead of a plain record, so a row that cannot be read reaches the caller as
  // an error.
  static sql::SqlResult<RenderHistory> from_row(const sql::Row& row);
};
// The fields are named one by one, so a member added to the struct must also be entered here to
// become part of the description.
TAVRIN_RECORD(RenderHistory, kModule, "渲染历史记录（简化条目：任务名/结果/时间）",
    TAVRIN_FIELD(id),
    TAVRIN_FIELD(job_name),
    TAVRIN_FIELD(render_status),
    TAVRIN_FIELD(end_time));

// Enumerated columns are carried as the stored texts.
struct EventTriggerLog {
  std::int64_t id = 0;
  // Being plain text, this and the other enumerated columns are not checked against the
  // enumerations above. Code that reads them must be ready for a text that none of the enumerators
  // has.
  std::string source_type;
  std::string source_ids;
  std::string trigger_condition;
  std::string action_type;
  // An empty optional means no platform at all, which is distinct from an empty text.
  std::optional<std::string> notification_platform;
  std::int64_t triggered_at = 0;
  std::string trigger_status;
  std::optional<std::string> error_message;

  static sql::SqlResult<EventTriggerLog> from_row(const sql::Row& row);
};
TAVRIN_RECORD(EventTriggerLog, kModule, "事件触发日志",
    TAVRIN_FIELD(id),
    TAVRIN_FIELD(source_type),
    TAVRIN_FIELD(source_ids),
    TAVRIN_FIELD(trigger_condition),
    TAVRIN_FIELD(action_type),
    TAVRIN_FIELD(notification_platform),
    TAVRIN_FIELD(triggered_at),
    TAVRIN_FIELD(trigger_status),
    TAVRIN_FIELD(error_message));

// Parameters of a new event-log row; described for the interface only.
struct CreateEventTriggerLogParams {
  // The fields match EventTriggerLog except that id and triggered_at are absent. The enumerated
  // ones are typed here, so only known values can be expressed, whereas the log record carries
  // texts.
  SourceType source_type = SourceType::Render;
  std::string source_ids;
  TriggerCondition trigger_condition = TriggerCondition::OnFinish;
  ActionType action_type = ActionType::Webhook;
  // No value stands for no platform; the enumeration has no enumerator for that case.
  std::optional<NotificationPlatform> notification_platform;
  TriggerStatus trigger_status = TriggerStatus::Success;
  std::optional<std::string> error_message;
};
TAVRIN_RECORD(CreateEventTriggerLogParams, kModule, "创建事件触发日志的参数",
    TAVRIN_FIELD(source_type),
    TAVRIN_FIELD(source_ids),
    TAVRIN_FIELD(trigger_condition),
    TAVRIN_FIELD(action_type),
    TAVRIN_FIELD(notification_platform),
    TAVRIN_FIELD(trigger_status),
    TAVRIN_FIELD(error_message));

struct WebhookCustomHeader {
  std::string key;
  std::string value;
  // Compares key and value exactly, so "X-Token" and "x-token" differ here although HTTP ignores
  // case in header names. Two lists are equal only if their headers also come in the same order.
  friend bool operator==(const WebhookCustomHeader&, const WebhookCustomHeader&) = default;
};
TAVRIN_RECORD(WebhookCustomHeader, kModule, "Webhook 自定义请求头",
    TAVRIN_FIELD(key),
    TAVRIN_FIELD(value));

// The read side of a configuration: the fields of SaveWebhookConfigParams plus the row's id.
struct WebhookConfigRecord {
  std::int64_t id = 0;
  std::string account_id;
  std::string webhook_url;
  std::string webhook_method;
  // Stored as one text column and turned into this list by parse_custom_headers. An empty list can
  // therefore come from NULL, from empty text or from a stored list without headers.
  std::vector<WebhookCustomHeader> custom_headers;
};
TAVRIN_RECORD(WebhookConfigRecord, kModule, "Webhook 配置记录（数据库读出后返回前端的形态）",
    TAVRIN_FIELD(id),
    TAVRIN_FIELD(account_id),
    TAVRIN_FIELD(webhook_url),
    TAVRIN_FIELD(webhook_method),
    TAVRIN_FIELD(custom_headers));

// Carries no id because the account decides the row: saving again for the same account_id updates
// its configuration, and save_webhook_config answers the id.
struct SaveWebhookConfigParams {
  std::string account_id;
  std::string webhook_url;
  // Plain text with no enumeration behind it, so this type does not limit which methods can be
  // given.
  std::string webhook_method;
  std::vector<WebhookCustomHeader> custom_headers;
};
TAVRIN_RECORD(SaveWebhookConfigParams, kModule, "保存 Webhook 配置的参数",
    TAVRIN_FIELD(account_id),
    TAVRIN_FIELD(webhook_url),
    TAVRIN_FIELD(webhook_method),
    TAVRIN_FIELD(custom_headers));

struct MigrationEntry {
  std::int64_t version = 0;
  std::string description;
  std::string installed_on;
};
TAVRIN_RECORD(MigrationEntry, kModule, "单条 migration 元信息",
    TAVRIN_FIELD(version),
    TAVRIN_FIELD(description),
    TAVRIN_FIELD_DOC(installed_on, "ISO-8601 字符串（直接来自 SQLite TIMESTAMP 列）"));

struct MigrationInfo {
  // Empty when there is no current version, which keeps that case apart from a version numbered 0.
  std::optional<std::int64_t> current_version;
  std::vector<MigrationEntry> migrations;
};
TAVRIN_RECORD(MigrationInfo, kModule, "数据库迁移信息（含当前版本 + 历史）",
    TAVRIN_FIELD(current_version),
    TAVRIN_FIELD(migrations));

}  // namespace tavrin_app_lib::database::models

namespace tavrin_app_lib::database {

// The header list stored in `webhook_configs.custom_headers`. NULL or empty text gives an empty list;
// text that is not a list of headers (written by another program) is the reader's error.
common::Expected<std::vector<models::WebhookCustomHeader>, std::string> parse_custom_headers(const std::optional<std::string>& text);

}  // namespace tavrin_app_lib::database
