// The notification and platform commands of the interface.
#include <chrono>

#include "common/log.hpp"
#include "common/result.hpp"
#include "tavrin/notification/notification.hpp"
#include "tavrin/platforms/platforms.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"

namespace tavrin_app_lib::notification {

namespace {
constexpr const char* kCommandsTarget = "tavrin_app_lib::notification";
}

// Each entry gives a command name, its mode, the argument names, the handler and a description.
// The argument names stand in the same order as the handler's parameters after the App, which has
// no name in the list; for send_render_notification that is nine names for nine parameters. Two
// neighbouring strings swapped in only one of the lists would still compile, so change both
// together.
void register_notification_commands(shell::CommandTable& t) {
  t.add(
      "send_render_notification", shell::without_settings(shell::Mode::Blocking),
      {"notification_config", "job_id", "job_name", "is_success", "completion_percentage", "time_taken_ms",
       "output_path", "error_message", "batch_result"},
      [](shell::App& app, NotificationConfig notification_config, std::string job_id, std::string job_name,
         bool is_success, double completion_percentage, std::optional<std::uint64_t> time_taken_ms,
         std::optional<std::string> output_path, std::optional<std::string> error_message,
         std::optional<BatchRenderResult> batch_result) -> error::Result<void> {
        // Logged before the context is filled, because job_name is moved out below and could no
        // longer be relied on here.
        common::log::info(kCommandsTarget, "[Notification] Sending render notification for job '{}' (success: {})", job_name,
                          is_success);
        RenderNotificationContext ctx;
        ctx.job_id = std::move(job_id);
        ctx.job_name = std::move(job_name);
        ctx.is_success = is_success;
        ctx.completion_percentage = completion_percentage;
        ctx.time_taken_ms = time_taken_ms;
        ctx.output_path = std::move(output_path);
        ctx.error_message = std::move(error_message);
        ctx.batch_result = std::move(batch_result);
        // The time comes from the application's clock, not from the caller, and is cut to whole
        // Unix seconds: 1700000000.9 s becomes 1700000000.
        ctx.timestamp = std::chrono::duration_cast<std::chrono::seconds>(app.clock().system_now().time_since_epoch()).count();
        auto sent = send_render_notification(app, notification_config, ctx);
        // The error is logged here and then returned unchanged, so the interface gets the same
        // failure that send_render_notification reported.
        if (!sent) {
          common::log::error(kCommandsTarget, "[Notification] Failed to send notification: {}", sent.error().display());
          return sent;
        }
        common::log::info(kCommandsTarget, "[Notification] Notification sent successfully");
        return {};
      },
      " 发送渲染完成通知");

  // The context arrives as one finished record, so nothing is assembled here, and logging is left
  // to send_workflow_notification, which writes under its own tag.
  t.add(
      "send_workflow_notification", shell::without_settings(shell::Mode::Blocking), {"notification_config", "context"},
      [](shell::App& app, NotificationConfig notification_config,
         WorkflowNotificationContext context) -> error::Result<void> {
        return send_workflow_notification(app, notification_config, context);
      },
      " 发送工作流完成通知");

  // The handler takes no App: the test needs only the configuration being tried, which is passed
  // as an argument and not looked up.
  t.add(
      "test_webhook", shell::without_settings(shell::Mode::Blocking), {"config"},
      [](WebhookConfig config) -> error::Result<void> { return test_webhook(config); },
      " 测试 Webhook 配置");

  // platform_filter may be absent and is passed on as it came; this handler does not check it
  // against the known provider numbers.
  t.add(
      "list_platform_bindings", shell::without_settings(shell::Mode::Blocking), {"platform_filter"},
      [](shell::App& app, std::optional<std::int32_t> platform_filter) {
        return platforms::integration::list_platform_bindings(app, platform_filter);
      },
      " 列出已绑定的消息平台");
  t.add(
      "unbind_platform", shell::without_settings(shell::Mode::Blocking), {"provider"},
      [](shell::App& app, std::int32_t provider) { return platforms::integration::unbind_platform(app, provider); },
      " 解绑消息平台");
  t.add(
      "create_platform_bind_session", shell::without_settings(shell::Mode::Blocking), {"provider"},
      [](shell::App& app, std::int32_t provider) {
        return platforms::integration::create_platform_bind_session(app, provider);
      },
      " 创建平台绑定会话（飞书机器人绑定码）");

  // The argument list is empty because the handler takes nothing but the App; the same holds for
  // wechat_get_oauth_url below.
  t.add(
      "send_feishu_test_notification", shell::without_settings(shell::Mode::Blocking), {},
      [](shell::App& app) { return auth::send_feishu_test_notification(app); },
      " 发送飞书测试通知（服务端自动查询绑定）");
  t.add(
      "wechat_get_oauth_url", shell::without_settings(shell::Mode::Blocking), {}, [](shell::App& app) { return auth::wechat_get_oauth_url(app); },
      " 获取微信 OAuth 授权 URL");
}

}  // namespace tavrin_app_lib::notification
