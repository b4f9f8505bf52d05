#pragma once
// Render and workflow notifications: the user's choice of channel (a templated webhook or a push that
// the cloud forwards to a bound Feishu account), the documents made from a finished render or
// workflow, the webhook test, and the step the render-stop handling calls for each channel it uses,
// which records every attempt in `event_trigger_log`.
//
// Webhook URLs often carry a secret (chat bots put it in the path or query): log lines show only the
// scheme, host and port (`redact_url`), and no header value or body is ever logged.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/record_decl.hpp"
#include "common/result.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class App;
class CommandTable;
}  // namespace tavrin_app_lib::shell
namespace tavrin_app_lib::sql {
class Pool;
class SqlError;
}  // namespace tavrin_app_lib::sql

namespace tavrin_app_lib::notification {

// ---- settings types

struct CustomHeader {
  std::string key;
  std::string value;
};
TAVRIN_RECORD(CustomHeader, "tavrin_app_lib::notification", " 自定义请求头", TAVRIN_FIELD(key), TAVRIN_FIELD(value));

// Target of the webhook test.
struct WebhookConfig {
  std::string url;
  std::string method;
  std::vector<CustomHeader> headers;
};
TAVRIN_RECORD(WebhookConfig, "tavrin_app_lib::notification", " Webhook 配置（用于测试）", TAVRIN_FIELD(url),
              TAVRIN_FIELD(method), TAVRIN_FIELD(headers));

struct WebhookNotificationConfig {
  std::string url;
  std::string method;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> body_template;
  bool notify_on_success = false;
  bool notify_on_failure = false;
};
TAVRIN_RECORD(WebhookNotificationConfig, "tavrin_app_lib::notification", " Webhook 通知配置", TAVRIN_FIELD(url),
              TAVRIN_FIELD(method), TAVRIN_FIELD(headers), TAVRIN_FIELD(body_template), TAVRIN_FIELD(notify_on_success),
              TAVRIN_FIELD(notify_on_failure));

struct ManagedPushNotificationConfig {
  std::string platform;
  std::string config_id;
  bool notify_on_success = false;
  bool notify_on_failure = false;
};
TAVRIN_RECORD(ManagedPushNotificationConfig, "tavrin_app_lib::notification", " 托管推送通知配置（飞书等）",
              TAVRIN_FIELD(platform), TAVRIN_FIELD(config_id), TAVRIN_FIELD(notify_on_success),
              TAVRIN_FIELD(notify_on_failure));

// The channel: "webhook", "managed" or "none", tagged by "mode".
struct NotificationConfig : std::variant<WebhookNotificationConfig, ManagedPushNotificationConfig, std::monostate> {
  using variant::variant;
};
TAVRIN_UNION(NotificationConfig, "tavrin_app_lib::notification", " 通知配置", common::internally_tagged("mode"),
             TAVRIN_ALT(0, Webhook, "webhook"), TAVRIN_ALT(1, Managed, "managed"), TAVRIN_ALT(2, None, "none"));

struct RenderJobResult {
  std::string job_id;
  std::string job_name;
  std::string timeline_name;
  std::string preset_name;
  bool is_success = false;
  double completion_percentage = 0;
  std::optional<std::uint64_t> time_taken_ms;
  std::optional<std::string> error_message;
  std::optional<std::string> output_path;
};
TAVRIN_RECORD(RenderJobResult, "tavrin_app_lib::notification", " 单个渲染任务的结果", TAVRIN_FIELD(job_id),
              TAVRIN_FIELD(job_name), TAVRIN_FIELD(timeline_name), TAVRIN_FIELD(preset_name), TAVRIN_FIELD(is_success),
              TAVRIN_FIELD(completion_percentage), TAVRIN_FIELD(time_taken_ms), TAVRIN_FIELD(error_message),
              TAVRIN_FIELD(output_path));

struct BatchRenderResult {
  std::vector<RenderJobResult> jobs;
};
TAVRIN_RECORD(BatchRenderResult, "tavrin_app_lib::notification", " 批量渲染结果", TAVRIN_FIELD(jobs));

// A finished render, in memory only.
struct RenderNotificationContext {
  std::string job_id;
  std::string job_name;
  std::string project_name;
  std::string timeline_name;
  std::string preset_name;
  bool is_success = false;
  double completion_percentage = 0;
  std::optional<std::uint64_t> time_taken_ms;
  std::optional<std::string> error_message;
  std::optional<std::string> output_path;
  std::optional<BatchRenderResult> batch_result;
  std::int64_t timestamp = 0;  // Unix seconds (UTC) at which the context was made

  // "success" or "failure".
  std::string_view event_word() const { return is_success ? "success" : "failure"; }
  // The render notification document as compact JSON text (the default webhook body).
  std::string to_json() const;
};

// A finished workflow step or run, as the interface reports it.
struct WorkflowNotificationContext {
  std::string workflow_name;
  std::string target_type;
  std::string target_name;
  bool is_success = false;
  std::optional<std::uint64_t> time_taken_ms;
  std::optional<std::string> nodes_summary;
  std::optional<std::string> error_message;

  std::string_view status_word() const { return is_success ? "success" : "failure"; }
  // The workflow notification document as compact JSON text; "notification_time" is the local time now.
  std::string to_json() const;
};
TAVRIN_RECORD(WorkflowNotificationContext, "tavrin_app_lib::notification", " 工作流通知上下文",
              TAVRIN_FIELD(workflow_name), TAVRIN_FIELD(target_type), TAVRIN_FIELD(target_name),
              TAVRIN_FIELD(is_success), TAVRIN_FIELD(time_taken_ms), TAVRIN_FIELD(nodes_summary),
              TAVRIN_FIELD(error_message));

// The managed-push request (SendRenderNotificationRequest): type 2 single success, 3 single failure,
// 4 batch, 5 workflow.
struct PushRequest {
  std::int32_t notification_type = 0;
  std::map<std::string, std::string> variables;
};

// ---- pure helpers

// "1小时2分钟5秒", "2分钟5秒", "0秒".
std::string format_duration(std::uint64_t ms);
// How values go into a body template: as they are, or written as the content of a JSON string
// (quotes, backslashes and control characters escaped) for a body that is JSON.
enum class TemplateValues { AsIs, JsonString };
// The placeholder substitution of a render body template.
std::string render_body_template(std::string_view tmpl, const RenderNotificationContext& ctx,
                                 TemplateValues values = TemplateValues::AsIs);
// The workflow template: one placeholder per key of the workflow document.
std::string render_workflow_template(std::string_view tmpl, const WorkflowNotificationContext& ctx,
                                     TemplateValues values = TemplateValues::AsIs);
// Whether a webhook body is JSON: the template reads as a JSON object or array, or a content type
// among the request's headers names JSON.
bool webhook_body_is_json(std::string_view tmpl, const std::vector<std::pair<std::string, std::string>>& headers);
PushRequest build_notification_request(const RenderNotificationContext& ctx);
PushRequest build_workflow_notification_request(const WorkflowNotificationContext& ctx);
// The shortest decimal text without exponent: 100 → "100", 87.5 → "87.5", NaN → "NaN".
std::string plain_number_text(double v);
// The current local time as "%Y-%m-%d %H:%M:%S".
std::string local_time_text();
// The current UTC time as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
// "https://hooks.example:8443/…": scheme, host and port of a URL, never its user, path or query.
std::string redact_url(std::string_view url);

// ---- webhook transport

// Total time limit of one webhook request (10 s); tests lower it.
std::chrono::milliseconds webhook_timeout();
void set_webhook_timeout_for_tests(std::chrono::milliseconds limit);

// ---- sending

// The webhook channel of a render notice (`Other` with the channel's texts).
error::Result<void> send_webhook_notification(const WebhookNotificationConfig& config,
                                                                          const RenderNotificationContext& ctx);
// The managed push of a render notice over the signed-in client.
error::Result<void> send_managed_push(shell::App& app,
                                                                  const ManagedPushNotificationConfig& config,
                                                                  const RenderNotificationContext& ctx);
// Gates on the outcome, then sends by the chosen channel; "none" or a closed gate is success.
error::Result<void> send_render_notification(shell::App& app,
                                                                         const NotificationConfig& config,
                                                                         const RenderNotificationContext& ctx);
error::Result<void> send_workflow_notification(shell::App& app,
                                                                           const NotificationConfig& config,
                                                                           const WorkflowNotificationContext& ctx);
error::Result<void> test_webhook(const WebhookConfig& config);

// send_render_notification, send_workflow_notification, test_webhook, the platform bindings,
// send_feishu_test_notification and wechat_get_oauth_url.
void register_notification_commands(shell::CommandTable& table);

}  // namespace tavrin_app_lib::notification

namespace tavrin_app_lib::resolve::render_event::handler {

// One row of `event_trigger_log`: source type 'render', trigger condition 'on_finish'. The new row id.
common::Expected<std::int64_t, sql::SqlError> log_event_trigger(
    const sql::Pool& pool, const std::string& source_ids, const std::string& action_type,
    const std::string& trigger_status, const std::optional<std::string>& notification_platform,
    const std::optional<std::string>& error_message);

// Sends one render notice by `config` and records the attempt ("success", or "failed" with the
// error's display text). Never fails: a failure to record is ignored.
void notify_and_record(shell::App& app, const sql::Pool& pool, const notification::NotificationConfig& config,
                       const notification::RenderNotificationContext& ctx, const std::string& source_ids,
                       const std::string& action_type, const std::optional<std::string>& platform);

}  // namespace tavrin_app_lib::resolve::render_event::handler
