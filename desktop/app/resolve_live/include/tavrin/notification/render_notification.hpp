#pragma once
// Render notifications as the render-stop handling hands them over: the user's choice (a webhook or
// a push through a bound platform), the batch's data, and the sender that records every attempt in
// the event trigger log.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavrin_app_lib::shell {
class App;
}
namespace tavrin_app_lib::database {
class Pool;
}

namespace tavrin_app_lib::notification {

struct WebhookNotification {
  std::string url;
  std::string method;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body_template;
  bool notify_on_success = true;
  bool notify_on_failure = true;
};
struct ManagedNotification {
  std::string platform;
  bool notify_on_success = true;
  bool notify_on_failure = true;
  std::string config_id;
};
using NotificationConfig = std::variant<WebhookNotification, ManagedNotification>;

struct RenderJobResult {
  std::optional<std::uint64_t> time_taken_ms;
  std::string job_id;
  std::string job_name;
  std::string timeline_name;
  std::string preset_name;
  std::optional<std::string> error_message;
  std::optional<std::string> output_path;
  double completion_percentage = 0;
  bool success = false;
};

struct RenderNotificationData {
  std::string job_id;
  std::string job_name;
  std::string project_name;
  std::string timeline_name;
  std::string preset_name;
  double completion_percentage = 0;
  std::optional<std::uint64_t> time_taken_ms;
  std::optional<std::string> error_message;
  std::optional<std::string> output_path;
  std::int64_t timestamp = 0;
  bool success = false;
  std::optional<std::vector<RenderJobResult>> jobs;
};

// Sends by the config, then writes one event_trigger_log row ("success", or "failed" with the
// error text).
void send_render_notification(shell::App& app, const database::Pool& pool, const NotificationConfig& config,
                              const RenderNotificationData& data, const std::string& source_ids,
                              const std::string& action_type, const std::optional<std::string>& platform);

// The JSON body of a render notification without a template.
std::string render_notification_body(const RenderNotificationData& data);

}  // namespace tavrin_app_lib::notification
