// Sending a render notification and recording the attempt. The webhook goes out here; pushes to
// bound platforms go through the cloud's notification service.

#include "tavrin/notification/render_notification.hpp"

#include <common/log.hpp>

#include <common/http.hpp>

#include <chrono>

#include <fmt/format.h>

#include "resolve_client/rpc/json.hpp"
#include "tavrin/database/sql.hpp"
#include "tavrin/resolve/render_event.hpp"

namespace tavrin_app_lib::notification {

namespace {

constexpr const char* kTarget = "tavrin_app_lib::notification";
using Json = resolve_client::rpc::Json;

// RFC 9110 token characters.
bool is_token(std::string_view s) {
  // The loop below would let an empty string through, so an empty method or header name is refused
  // here.
  if (s.empty()) return false;
  // std::isalnum is undefined for negative values, so bytes above 127 have to be read as unsigned
  // char.
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// The length 3 is given because the set contains a NUL; a plain literal would end there and leave
// just CR and LF to look for.
bool safe_value(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// An unset optional becomes a default Json, so its key stays in the body instead of disappearing.
Json optional_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(); }
Json optional_json(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(); }

// Checks method and address before building the request and hands failures back as text, which
// send_render_notification stores with the attempt. A status below 400 counts as delivered.
std::expected<void, std::string> send_webhook(const WebhookNotification& w, const std::string& body) {
  std::string method = w.method.empty() ? "POST" : w.method;
  // Header rows may spell the method "get" or "Get"; in capitals, the comparison with GET below
  // needs one spelling.
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!is_token(method)) return std::unexpected("invalid HTTP method: " + w.method);
  if (!common::http::is_http_url(w.url)) return std::unexpected("not an http or https address: " + w.url);
  common::http::Request r;
  r.method = method;
  r.url = w.url;
  r.headers.emplace_back("Content-Type", "application/json");
  for (const auto& [k, v] : w.headers) {
    // A header that would split the request or is not a header name is left out.
    if (!is_token(k) || !safe_value(v)) continue;
    r.headers.emplace_back(k, v);
  }
  // A GET goes out without the JSON, so its receiver learns of the render from the address and
  // headers alone.
  if (method != "GET") r.body = body;
  r.connect_timeout = std::chrono::seconds(10);
  r.timeout = std::chrono::seconds(30);
  r.follow_redirects = true;
  auto answer = common::http::send(r);
  // Two kinds of failure are told apart: no HTTP answer, which passes on the client's own error,
  // and an answer of 400 or above, which reports the status.
  if (!answer) return std::unexpected(answer.error());
  if (answer->status >= 400) return std::unexpected("webhook answered HTTP " + common::http::status_text(answer->status));
  return {};
}

}  // namespace

std::string render_notification_body(const RenderNotificationData& d) {
  Json j = Json::object();
  j["event"] = d.success ? "render_success" : "render_failure";
  j["jobId"] = d.job_id;
  j["jobName"] = d.job_name;
  j["projectName"] = d.project_name;
  j["timelineName"] = d.timeline_name;
  j["presetName"] = d.preset_name;
  j["completionPercentage"] = d.completion_percentage;
  j["timeTakenMs"] = optional_json(d.time_taken_ms);
  j["errorMessage"] = optional_json(d.error_message);
  j["outputPath"] = optional_json(d.output_path);
  j["timestamp"] = d.timestamp;
  // The jobs key exists only when a job list was given, even an empty one; the fields above are
  // written either way.
  if (d.jobs) {
    Json list = Json::array();
    for (const auto& r : *d.jobs) {
      Json e = Json::object();
      e["jobId"] = r.job_id;
      e["jobName"] = r.job_name;
      e["timelineName"] = r.timeline_name;
      e["presetName"] = r.preset_name;
      e["success"] = r.success;
      e["completionPercentage"] = r.completion_percentage;
      e["timeTakenMs"] = optional_json(r.time_taken_ms);
      e["errorMessage"] = optional_json(r.error_message);
      e["outputPath"] = optional_json(r.output_path);
      list.push_back(std::move(e));
    }
    j["jobs"] = std::move(list);
  }
  return j.dump();
}

// An outcome the configuration does not want returns early and leaves no log entry. Past that
// point an attempt is logged once, as success or failed, and a failure to write that entry is
// ignored, so the caller is not told of either.
void send_render_notification(shell::App&, const database::Pool& pool, const NotificationConfig& config,
                              const RenderNotificationData& data, const std::string& source_ids,
                              const std::string& action_type, const std::optional<std::string>& platform) {
  // A default std::expected<void> holds success, so each branch has to assign it or return before
  // it is read.
  std::expected<void, std::string> sent;
  if (auto* w = std::get_if<WebhookNotification>(&config)) {
    const bool wanted = data.success ? w->notify_on_success : w->notify_on_failure;
    if (!wanted) return;
    sent = send_webhook(*w, render_notification_body(data));
  } else {
    // std::get throws if the variant holds a third type, so a new kind of configuration needs its
    // own branch.
    const auto& m = std::get<ManagedNotification>(config);
    const bool wanted = data.success ? m.notify_on_success : m.notify_on_failure;
    if (!wanted) return;
    sent = std::unexpected(fmt::format("{} notifications are not available in this build", m.platform));
  }
  if (sent) {
    (void)resolve::render_event::handler::log_event_trigger(pool, source_ids, action_type, "success", platform,
                                                            std::nullopt);
    return;
  }
  common::log::error(kTarget, "[RenderEvent] send_render_notification failed: {}", sent.error());
  (void)resolve::render_event::handler::log_event_trigger(pool, source_ids, action_type, "failed", platform,
                                                          sent.error());
}

}  // namespace tavrin_app_lib::notification
