// Sending a render notification and recording the attempt. The webhook goes out here; pushes to
// bound platforms go through the cloud's notification service.

#include "tavrin/notification/render_notification.hpp"

#include <common/log.hpp>

#include <curl/curl.h>

#include <mutex>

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
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

bool safe_value(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

Json optional_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(); }
Json optional_json(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(); }

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

std::expected<void, std::string> send_webhook(const WebhookNotification& w, const std::string& body) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected("cannot create an HTTP request");
  std::string method = w.method.empty() ? "POST" : w.method;
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!is_token(method)) {
    curl_easy_cleanup(curl);
    return std::unexpected("invalid HTTP method: " + w.method);
  }
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  for (const auto& [k, v] : w.headers) {
    // A header that would split the request or is not a header name is left out.
    if (!is_token(k) || !safe_value(v)) continue;
    headers = curl_slist_append(headers, fmt::format("{}: {}", k, v).c_str());
  }
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, w.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::unexpected(std::string(err[0] ? err : curl_easy_strerror(rc)));
  if (status >= 400) return std::unexpected(fmt::format("webhook answered HTTP {}", status));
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

void send_render_notification(shell::App&, const database::Pool& pool, const NotificationConfig& config,
                              const RenderNotificationData& data, const std::string& source_ids,
                              const std::string& action_type, const std::optional<std::string>& platform) {
  std::expected<void, std::string> sent;
  if (auto* w = std::get_if<WebhookNotification>(&config)) {
    const bool wanted = data.success ? w->notify_on_success : w->notify_on_failure;
    if (!wanted) return;
    sent = send_webhook(*w, render_notification_body(data));
  } else {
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
