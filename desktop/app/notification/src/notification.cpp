// Render and workflow notifications: documents, templates, the webhook channel, the managed push,
// the webhook test and the recording step of the render-stop handling.
#include "common/result.hpp"
#include "tavrin/notification/notification.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "common/http.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "tavrin/sql/sql.hpp"
#include "tavrin/grpc_client/clients.hpp"
#include "tavrin/grpc_client/cloud.hpp"

namespace tavrin_app_lib::notification {

namespace {

constexpr const char* kNotificationTarget = "tavrin_app_lib::notification";
constexpr std::size_t kMaxAnswerText = 64 * 1024;  // of an error answer's body, what is kept for the message

// Limit for one webhook request, ten seconds by default. It is atomic because it can be set while
// another thread is sending; deliver reads it anew for each request.
std::atomic<std::int64_t> g_timeout_ms{10'000};

using common::json::Value;

// Replaces every occurrence in one pass from left to right. The search goes on after the match in
// the old text, so inserted text is not searched again and the loop ends even when `to` contains
// `from`. An empty `from` would match everywhere without moving forward, hence the early return.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  // Since `from` is not empty, any hit moves pos past 0; pos still at 0 means nothing matched and
  // the text stays untouched.
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}


// Changes only a to z and leaves other bytes alone, so the result does not depend on the locale
// and UTF-8 sequences stay whole.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool same_name_ascii(std::string_view a, std::string_view b) { return upper_ascii(a) == upper_ascii(b); }

// JSON has no NaN or infinity, so such a percentage is written as null to keep the document valid.
Value number_or_null(double v) { return std::isfinite(v) ? Value(v) : Value(); }

// The texts of one webhook path (render, workflow, test).
struct WebhookTexts {
  std::string_view tag;            // "[Notification]"
  std::string_view client_fail;    // error text of an HTTP client that cannot be made
  std::string_view unsupported;    // "Unsupported HTTP method: "
  std::string_view send_fail_log;  // "Failed to send webhook: " (after the tag)
  std::string_view send_fail;      // error prefix of a transport failure
  std::string_view ok_log;         // "Webhook sent successfully: "
  std::string_view bad_log;        // "Webhook failed: "
  std::string_view bad;            // error prefix of a refused request
  std::string_view unknown;        // text of an unreadable answer
};

// These tables are filled by position, and every field is a string_view, so two strings in the
// wrong order would compile without complaint and only show up as wrong messages. The order is
// that of the WebhookTexts fields.
constexpr WebhookTexts kRenderTexts{"[Notification]",
                                    "Failed to create HTTP client: ",
                                    "Unsupported HTTP method: ",
                                    "Failed to send webhook: ",
                                    "Failed to send webhook: ",
                                    "Webhook sent successfully: ",
                                    "Webhook failed: ",
                                    "Webhook failed: ",
                                    "Unknown error"};
constexpr WebhookTexts kWorkflowTexts{"[WorkflowNotify]",
                                      "创建 HTTP 客户端失败: ",
                                      "不支持的 HTTP 方法: ",
                                      "Webhook 请求失败: ",
                                      "Webhook 请求失败: ",
                                      "Webhook sent: ",
                                      "Webhook failed: ",
                                      "Webhook failed: ",
                                      "未知错误"};
constexpr WebhookTexts kTestTexts{"[Notification]",
                                  "创建 HTTP 客户端失败: ",
                                  "不支持的 HTTP 方法: ",
                                  "发送测试请求失败: ",
                                  "发送测试请求失败: ",
                                  "Webhook 测试成功: ",
                                  "Webhook 测试失败: ",
                                  "Webhook 测试失败: ",
                                  "未知错误"};

// One webhook request: method check, then the request with `headers` and, for POST, `body`.
error::Result<void> deliver(const WebhookTexts& t, const std::string& url, const std::string& method,
                                          common::http::Headers headers, std::string body) {
  // The method is compared without regard to ASCII case, so "post" is sent as POST. The error
  // below quotes the method as it was configured, and it is returned without a log line, unlike
  // the transport failures.
  const std::string verb = upper_ascii(method);
  if (verb != "GET" && verb != "POST") return std::unexpected(error::Error::other(std::string(t.unsupported) + method));

  // Shared by the address check and the failed send, so both are logged and worded alike for the
  // path in use.
  auto transport_failure = [&](std::string cause) -> error::Result<void> {
    common::log::error(kNotificationTarget, "{} {}{}", t.tag, t.send_fail_log, cause);
    return std::unexpected(error::Error::other(std::string(t.send_fail) + cause));
  };
  // Nothing but http and https is ever read or sent (no file://, no ftp://).
  if (!common::http::is_http_url(url)) return transport_failure("invalid URL: only http and https addresses are allowed");

  common::http::Request req;
  req.method = verb;
  req.url = url;
  req.headers = std::move(headers);
  // A GET goes out without the body, but keeps its headers, the content type included.
  if (verb == "POST") req.body = std::move(body);
  req.timeout = webhook_timeout();
  req.follow_redirects = true;
  std::string answer;
  // The callback writes into the local `answer` by reference, so `answer` must live until send
  // returns. With 65,000 bytes kept and a chunk of 1,000 arriving, 536 are added and the buffer
  // stops at 65,536.
  req.on_body = [&answer](std::string_view chunk) {
    // Only the beginning of the answer is kept; the rest is read and dropped.
    if (answer.size() < kMaxAnswerText) answer.append(chunk.substr(0, kMaxAnswerText - answer.size()));
    return true;
  };
  auto sent = common::http::send(req);
  if (!sent) return transport_failure(sent.error());
  const std::string status = common::http::status_text(sent->status);
  // Only 200 to 299 counts as delivered; any other final status becomes an error that carries the
  // status and the kept part of the answer.
  if (sent->status >= 200 && sent->status <= 299) {
    common::log::info(kNotificationTarget, "{} {}{}", t.tag, t.ok_log, status);
    return {};
  }
  // The answer may not be UTF-8, and the size cap can cut a character in half, so the text is
  // repaired before it goes into a log line and an error message.
  const std::string text = common::lossy_utf8(answer);
  common::log::error(kNotificationTarget, "{} {}{} - {}", t.tag, t.bad_log, status, text);
  return std::unexpected(error::Error::other(fmt::format("{}{} - {}", t.bad, status, text)));
}

// The headers the user configured for a notice, as they are.
common::http::Headers configured_headers(const std::optional<std::map<std::string, std::string>>& configured) {
  common::http::Headers out;
  if (configured)
    for (const auto& [k, v] : *configured) out.emplace_back(k, v);
  return out;
}

// The headers of a notice: the configured ones, then the default content type unless one of the two
// usual spellings is configured.
common::http::Headers notice_headers(const std::optional<std::map<std::string, std::string>>& configured) {
  common::http::Headers out = configured_headers(configured);
  const bool has_type =
      std::any_of(out.begin(), out.end(), [](const auto& h) { return h.first == "Content-Type" || h.first == "content-type"; });
  if (!has_type) out.emplace_back("Content-Type", "application/json");
  return out;
}

// Builds the default webhook body in one of two shapes. With a batch result, the document has the
// project, the time and a jobs array, and the single-job fields of the context are left out;
// otherwise those fields stand at the top level.
Value render_document(const RenderNotificationContext& c) {
  Value doc = Value::object();
  // Missing optional values are left out of the object, not written as null, so a receiver has to
  // test for the key.
  auto add_optional = [](Value& o, const RenderJobResult& j) {
    if (j.time_taken_ms) o.set("time_taken_ms", Value(static_cast<unsigned long long>(*j.time_taken_ms)));
    if (j.error_message) o.set("error_message", Value(*j.error_message));
    if (j.output_path) o.set("output_path", Value(*j.output_path));
  };
  if (c.batch_result) {
    doc.set("project_name", Value(c.project_name));
    doc.set("timestamp", Value(static_cast<long long>(c.timestamp)));
    Value jobs = Value::array();
    for (const auto& j : c.batch_result->jobs) {
      Value o = Value::object();
      o.set("job_id", Value(j.job_id));
      o.set("job_name", Value(j.job_name));
      o.set("timeline_name", Value(j.timeline_name));
      o.set("preset_name", Value(j.preset_name));
      o.set("is_success", Value(j.is_success));
      o.set("completion_percentage", number_or_null(j.completion_percentage));
      add_optional(o, j);
      jobs.push(std::move(o));
    }
    doc.set("jobs", std::move(jobs));
    return doc;
  }
  doc.set("job_id", Value(c.job_id));
  doc.set("job_name", Value(c.job_name));
  doc.set("project_name", Value(c.project_name));
  doc.set("timeline_name", Value(c.timeline_name));
  doc.set("preset_name", Value(c.preset_name));
  doc.set("completion_percentage", number_or_null(c.completion_percentage));
  doc.set("timestamp", Value(static_cast<long long>(c.timestamp)));
  // A temporary job record carries the three optional values, so that the single-job document
  // follows the same rule as the entries of a batch.
  RenderJobResult opt;
  opt.time_taken_ms = c.time_taken_ms;
  opt.error_message = c.error_message;
  opt.output_path = c.output_path;
  add_optional(doc, opt);
  return doc;
}

// This document is both the default body and the source of placeholders for workflow templates, so
// each key is also a placeholder name. Renaming a key changes the body and leaves the old
// placeholder unfilled in users' templates.
Value workflow_document(const WorkflowNotificationContext& c) {
  Value doc = Value::object();
  doc.set("workflow_name", Value(c.workflow_name));
  doc.set("target_type", Value(c.target_type));
  doc.set("target_name", Value(c.target_name));
  doc.set("status", Value(c.status_word()));
  // The local time at which the document is built, not a time taken from the context.
  doc.set("notification_time", Value(local_time_text()));
  // The duration is given twice, for people and for programs: 90,500 ms yields "1分钟30秒" and 90500.
  if (c.time_taken_ms) {
    doc.set("time_taken", Value(format_duration(*c.time_taken_ms)));
    doc.set("time_taken_ms", Value(static_cast<unsigned long long>(*c.time_taken_ms)));
  }
  if (c.nodes_summary) doc.set("nodes_summary", Value(*c.nodes_summary));
  if (c.error_message) doc.set("error_message", Value(*c.error_message));
  return doc;
}

// A text as the content of a JSON string: what goes between its quotes.
std::string json_string_content(std::string_view s) {
  std::string quoted;
  common::json::write_string(quoted, s);
  // write_string adds the surrounding quotes, which are cut off because the template already has
  // its own. A name such as a"b comes back as a\"b.
  return quoted.substr(1, quoted.size() - 2);
}

std::string template_value(std::string_view value, TemplateValues values) {
  return values == TemplateValues::JsonString ? json_string_content(value) : std::string(value);
}

// Fills the template from whatever members the document has. Strings go in without quotes, escaped
// if asked; other values go in as their JSON text. A placeholder with no member, such as
// {{error_message}} when there was no error, stays in the output as written.
std::string fill_from_document(std::string_view tmpl, const Value& doc, TemplateValues values) {
  std::string out(tmpl);
  for (const auto& m : doc.as_object()) {
    const std::string value = m.value.is_string() ? template_value(m.value.as_string(), values) : common::json::dump(m.value);
    replace_all(out, "{{" + m.key + "}}", value);
  }
  return out;
}

// The texts of one managed-push path.
struct PushTexts {
  std::string_view tag;
  std::string_view call_fail_log;  // after the tag
  std::string_view ok_log;
  std::string_view bad_log;
};
constexpr PushTexts kRenderPush{"[Notification]", "SendRenderNotification 调用失败: ", "渲染通知推送成功: ",
                                "渲染通知推送失败: "};
constexpr PushTexts kWorkflowPush{"[WorkflowNotify]", "gRPC 调用失败: ", "工作流通知推送成功: ", "工作流通知推送失败: "};

// Sends one request through the authenticated cloud client. There are three ways to fail: no
// client, a failed call, and an answered call whose reply says it did not succeed. The first is
// always a network error, the last always carries the server's own message.
error::Result<void> push(shell::App& app, const PushTexts& t, const PushRequest& request) {
  auto channel = grpc_client::create_authenticated_client(app);
  if (!channel) {
    common::log::warn(kNotificationTarget, "{} 创建 gRPC 客户端失败: {}", t.tag, channel.error());
    return std::unexpected(error::Error::network("网络连接失败"));
  }
  ::desktop::interface::v1::SendRenderNotificationRequest req;
  req.set_event_type(request.notification_type);
  for (const auto& [k, v] : request.variables) (*req.mutable_variables())[k] = v;
  // Compares addresses, not contents: the extra log line appears only if the caller passes
  // kRenderPush itself, and a copy of it would not count.
  if (&t == &kRenderPush) common::log::info(kNotificationTarget, "[Notification] 调用 SendRenderNotification RPC...");
  auto reply = grpc_client::DesktopNotificationServiceClient(*channel).send_render_notification(req);
  if (!reply) {
    const auto& st = reply.error();
    common::log::error(kNotificationTarget, "{} {}{}", t.tag, t.call_fail_log, grpc_client::format_grpc_status(st));
    // Two status codes get a message the user can act on, binding an account or signing in again.
    // All others become a network error with the status text.
    switch (st.code) {
      case grpc_client::StatusCode::NotFound: return std::unexpected(error::Error::other("未绑定飞书账号"));
      case grpc_client::StatusCode::Unauthenticated:
        return std::unexpected(error::Error::other("登录已过期，请重新登录"));
      default: return std::unexpected(error::Error::network("推送通知失败: " + st.message));
    }
  }
  const auto& r = reply->message;
  if (r.success()) {
    common::log::info(kNotificationTarget, "{} {}{}", t.tag, t.ok_log, r.message());
    return {};
  }
  common::log::error(kNotificationTarget, "{} {}{}", t.tag, t.bad_log, r.message());
  return std::unexpected(error::Error::other(r.message()));
}

}  // namespace

// ---- pure helpers

std::string format_duration(std::uint64_t ms) {
  // Divides with truncation, so part seconds are dropped and 999 ms reads "0秒". For 3,725,000 ms:
  // 1 hour, 62 % 60 = 2 minutes, 3725 % 60 = 5 seconds, giving "1小时2分钟5秒".
  if (ms >= 3'600'000) return fmt::format("{}小时{}分钟{}秒", ms / 3'600'000, (ms / 60'000) % 60, (ms / 1'000) % 60);
  if (ms >= 60'000) return fmt::format("{}分钟{}秒", ms / 60'000, (ms / 1'000) % 60);
  return fmt::format("{}秒", ms / 1'000);
}

// Writes the shortest digits that read back as the same double, without an exponent: 100.0 gives
// "100" and 99.5 gives "99.5". Unlike the JSON document, which uses null, a template gets the
// words for NaN and infinity.
std::string plain_number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The largest double has 309 digits in fixed form, so the buffer has room to spare; the fallback
  // below covers a failed conversion all the same.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, r.ptr);
}

// Uses the time zone of this machine, and the text holds no offset. localtime_r fills the caller's
// tm, so threads sending at once do not share a buffer.
std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns_total / 1'000'000'000;
  std::int64_t ns = ns_total % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One
  // nanosecond before the epoch gives secs 0 and ns -1, which is turned into secs -1 and ns
  // 999,999,999.
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // The fraction takes the shortest of 3, 6 or 9 digits that loses nothing, and is left out for a
  // whole second: 500,000,000 ns gives ".500", 123,456,000 ns gives ".123456".
  if (ns != 0) {
    if (ns % 1'000'000 == 0) out += fmt::format(".{:03}", ns / 1'000'000);
    else if (ns % 1'000 == 0) out += fmt::format(".{:06}", ns / 1'000);
    else out += fmt::format(".{:09}", ns);
  }
  return out + "+00:00";
}

// Shortens an address for the log, since the path or query of a webhook may hold its token. Scheme
// and host stay; a path such as /hook/abc, or a query, becomes "/…". Text without "://" is
// replaced entirely, as nothing in it can be told apart.
std::string redact_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "…";
  std::string_view scheme = url.substr(0, scheme_end);
  std::string_view rest = url.substr(scheme_end + 3);
  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  // The last @ is taken, so a user part that itself contains an @ is dropped as a whole.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);  // no user
  std::string out = std::string(scheme) + "://" + std::string(authority);
  // A single trailing character such as "/" tells nothing and is kept; anything longer is hidden.
  if (authority_end != std::string_view::npos && authority_end + 1 < rest.size()) out += "/…";
  else if (authority_end != std::string_view::npos) out += rest.substr(authority_end);
  return out;
}

std::string RenderNotificationContext::to_json() const { return common::json::dump(render_document(*this)); }
std::string WorkflowNotificationContext::to_json() const { return common::json::dump(workflow_document(*this)); }

// Decides whether values must be escaped. A configured content type that mentions JSON settles it
// at once; otherwise the template itself is tried. An example: {"n": {{time_taken_ms}}} becomes
// {"n": 0}, which parses as an object, while "Job {{job_name}} done" becomes "Job 0 done" and does
// not parse.
bool webhook_body_is_json(std::string_view tmpl, const common::http::Headers& headers) {
  for (const auto& [name, value] : headers)
    if (same_name_ascii(name, "Content-Type") && upper_ascii(value).find("JSON") != std::string::npos) return true;
  // The template with every placeholder standing for a number: JSON when that reads as an object or
  // an array (placeholders may stand inside strings or as values).
  std::string probe;
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    const auto open = tmpl.find("{{", pos);
    if (open == std::string_view::npos) {
      probe.append(tmpl.substr(pos));
      break;
    }
    const auto close = tmpl.find("}}", open + 2);
    // Without a closing "}}" the name is empty, which makes the braces count as ordinary text.
    const std::string_view name = close == std::string_view::npos ? std::string_view() : tmpl.substr(open + 2, close - open - 2);
    const bool placeholder = !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    });
    probe.append(tmpl.substr(pos, open - pos));
    if (placeholder) {
      probe += '0';
      pos = close + 2;
    } else {
      // Only the two braces are copied and skipped, so the text after them is still searched and
      // the loop moves on with each turn.
      probe += "{{";
      pos = open + 2;
    }
  }
  auto parsed = common::json::parse(probe);
  // A bare number or string does not count: the template "{{job_id}}" alone probes as 0 and is
  // treated as plain text.
  return parsed && (parsed->is_object() || parsed->is_array());
}

// Fills a fixed set of placeholders from the context, not from the document. Those without a value
// stay in the text: the optional ones when they are empty, and the three job counts when there is
// no batch. Only texts go through template_value, since numbers need no escaping.
std::string render_body_template(std::string_view tmpl, const RenderNotificationContext& c, TemplateValues values) {
  std::string out(tmpl);
  auto text = [values](std::string_view v) { return template_value(v, values); };
  replace_all(out, "{{job_id}}", text(c.job_id));
  replace_all(out, "{{job_name}}", text(c.job_name));
  replace_all(out, "{{project_name}}", text(c.project_name));
  replace_all(out, "{{timeline_name}}", text(c.timeline_name));
  replace_all(out, "{{preset_name}}", text(c.preset_name));
  replace_all(out, "{{event}}", c.event_word());
  replace_all(out, "{{completion_percentage}}", plain_number_text(c.completion_percentage));
  if (c.time_taken_ms) replace_all(out, "{{time_taken_ms}}", std::to_string(*c.time_taken_ms));
  if (c.error_message) replace_all(out, "{{error_message}}", text(*c.error_message));
  if (c.output_path) replace_all(out, "{{output_path}}", text(*c.output_path));
  replace_all(out, "{{timestamp}}", std::to_string(c.timestamp));
  if (c.batch_result) {
    // For five jobs of which three succeeded, the counts are 5, 3 and 2.
    const auto total = c.batch_result->jobs.size();
    std::size_t ok = 0;
    for (const auto& j : c.batch_result->jobs) ok += j.is_success ? 1 : 0;
    replace_all(out, "{{total_jobs}}", std::to_string(total));
    replace_all(out, "{{success_jobs}}", std::to_string(ok));
    replace_all(out, "{{failed_jobs}}", std::to_string(total - ok));
  }
  return out;
}

std::string render_workflow_template(std::string_view tmpl, const WorkflowNotificationContext& ctx, TemplateValues values) {
  return fill_from_document(tmpl, workflow_document(ctx), values);
}

// Chooses the event type and its variables together. A batch gives type 4 with the counts and does
// not look at is_success; a single job gives 3 when it failed and 2 when it finished.
PushRequest build_notification_request(const RenderNotificationContext& c) {
  PushRequest r;
  r.variables["notification_time"] = local_time_text();
  if (c.batch_result) {
    std::size_t ok = 0;
    for (const auto& j : c.batch_result->jobs) ok += j.is_success ? 1 : 0;
    r.variables["success_jobs"] = std::to_string(ok);
    r.variables["failed_jobs"] = std::to_string(c.batch_result->jobs.size() - ok);
    r.notification_type = 4;
    return r;
  }
  r.variables["job_name"] = c.job_name;
  if (!c.is_success) {
    if (c.error_message) r.variables["error_message"] = *c.error_message;
    r.notification_type = 3;
  } else {
    // A missing duration is counted as 0, so the variable is present for each finished job and
    // reads "0秒".
    r.variables["time_taken"] = format_duration(c.time_taken_ms.value_or(0));
    r.notification_type = 2;
  }
  return r;
}

PushRequest build_workflow_notification_request(const WorkflowNotificationContext& c) {
  PushRequest r;
  r.notification_type = 5;
  r.variables["notification_time"] = local_time_text();
  r.variables["workflow_name"] = c.workflow_name;
  r.variables["target_type"] = c.target_type;
  r.variables["target_name"] = c.target_name;
  r.variables["status"] = std::string(c.status_word());
  if (c.time_taken_ms) r.variables["time_taken"] = format_duration(*c.time_taken_ms);
  if (c.nodes_summary) r.variables["nodes_summary"] = *c.nodes_summary;
  // The error text is pushed only for a failed workflow, whereas workflow_document includes it
  // whenever it is set.
  if (!c.is_success && c.error_message) r.variables["error_message"] = *c.error_message;
  return r;
}

std::chrono::milliseconds webhook_timeout() { return std::chrono::milliseconds(g_timeout_ms.load()); }
void set_webhook_timeout_for_tests(std::chrono::milliseconds limit) { g_timeout_ms = limit.count(); }

// ---- sending

error::Result<void> send_webhook_notification(const WebhookNotificationConfig& config,
                                                            const RenderNotificationContext& ctx) {
  // The switch that matches the outcome decides. A notice that is switched off returns success
  // without any request, so the caller cannot tell it from a delivered one.
  const bool wanted = ctx.is_success ? config.notify_on_success : config.notify_on_failure;
  if (!wanted) {
    common::log::debug(kNotificationTarget, "[Notification] Skipping webhook notification (disabled for {})", ctx.event_word());
    return {};
  }
  common::log::info(kNotificationTarget, "[Notification] Sending webhook to: {}", redact_url(config.url));
  auto headers = notice_headers(config.headers);
  // Values written into a JSON body are escaped, so that a name holding a quote keeps it valid. Whether
  // the body is JSON is told by the template itself or by a content type the user set, not by the
  // default header added when none is set.
  const auto values = [&](const std::string& tmpl) {
    return webhook_body_is_json(tmpl, configured_headers(config.headers)) ? TemplateValues::JsonString : TemplateValues::AsIs;
  };
  std::string body =
      config.body_template ? render_body_template(*config.body_template, ctx, values(*config.body_template)) : ctx.to_json();
  return deliver(kRenderTexts, config.url, config.method, std::move(headers), std::move(body));
}

error::Result<void> send_managed_push(shell::App& app, const ManagedPushNotificationConfig& config,
                                                    const RenderNotificationContext& ctx) {
  // The same check is made in send_render_notification; repeating it here keeps the user's
  // switches in force for a direct call.
  const bool wanted = ctx.is_success ? config.notify_on_success : config.notify_on_failure;
  if (!wanted) {
    common::log::debug(kNotificationTarget, "[Notification] Skipping managed push (disabled for {})", ctx.event_word());
    return {};
  }
  common::log::info(kNotificationTarget, "[Notification] Sending managed push via platform: {} (gRPC)", config.platform);
  return push(app, kRenderPush, build_notification_request(ctx));
}

// Picks the channel by the type held in the configuration variant. Any alternative other than
// webhook and managed push counts as disabled, and ends in success.
error::Result<void> send_render_notification(shell::App& app, const NotificationConfig& config,
                                                           const RenderNotificationContext& ctx) {
  auto disabled = [&] {
    common::log::debug(kNotificationTarget, "[Notification] Notification disabled for {} event", ctx.event_word());
  };
  if (const auto* w = std::get_if<WebhookNotificationConfig>(&config)) {
    // The comma operator runs the log call first and then returns an empty, successful result.
    if (!(ctx.is_success ? w->notify_on_success : w->notify_on_failure)) return disabled(), error::Result<void>{};
    return send_webhook_notification(*w, ctx);
  }
  if (const auto* m = std::get_if<ManagedPushNotificationConfig>(&config)) {
    if (!(ctx.is_success ? m->notify_on_success : m->notify_on_failure)) return disabled(), error::Result<void>{};
    return send_managed_push(app, *m, ctx);
  }
  disabled();
  return {};
}

error::Result<void> send_workflow_notification(shell::App& app, const NotificationConfig& config,
                                                             const WorkflowNotificationContext& ctx) {
  const auto* w = std::get_if<WebhookNotificationConfig>(&config);
  const auto* m = std::get_if<ManagedPushNotificationConfig>(&config);
  // With neither channel configured this is false. Past the check below, one of the two pointers
  // is therefore set, and once the push branch has returned it must be w, which is used without a
  // further test.
  const bool wanted = w ? (ctx.is_success ? w->notify_on_success : w->notify_on_failure)
                      : m ? (ctx.is_success ? m->notify_on_success : m->notify_on_failure)
                          : false;
  if (!wanted) {
    common::log::debug(kNotificationTarget, "[WorkflowNotify] disabled for this event");
    return {};
  }
  if (m) {
    common::log::info(kNotificationTarget, "[WorkflowNotify] Sending managed push (gRPC)");
    return push(app, kWorkflowPush, build_workflow_notification_request(ctx));
  }
  common::log::info(kNotificationTarget, "[WorkflowNotify] Sending webhook to: {}", redact_url(w->url));
  // Built once, so that a template and the default body draw on the same values, the time
  // included.
  const Value doc = workflow_document(ctx);
  auto headers = notice_headers(w->headers);
  // Escaped for a JSON body, told as for a render notice (the template, or a content type the user set).
  const bool json = w->body_template && webhook_body_is_json(*w->body_template, configured_headers(w->headers));
  std::string body = w->body_template
                         ? fill_from_document(*w->body_template, doc, json ? TemplateValues::JsonString : TemplateValues::AsIs)
                         : common::json::dump(doc);
  return deliver(kWorkflowTexts, w->url, w->method, std::move(headers), std::move(body));
}

// Sends a fixed test body whatever the success and failure switches say, since the user asked for
// it directly. It goes through deliver, so method, address and status are judged as for a real
// notice.
error::Result<void> test_webhook(const WebhookConfig& config) {
  common::log::info(kNotificationTarget, "[Notification] Testing webhook: {}", redact_url(config.url));
  Value body = Value::object();
  body.set("test", Value(true));
  body.set("message", Value("这是来自 Tavrin 的测试消息"));
  body.set("timestamp", Value(rfc3339_utc(std::chrono::system_clock::now())));
  common::http::Headers headers;
  bool has_type = false;
  // These headers are a list, so order and repeated names are kept. The content type is recognised
  // in any letter case, and the default is added only when none is given.
  for (const auto& h : config.headers) {
    headers.emplace_back(h.key, h.value);
    if (same_name_ascii(h.key, "Content-Type")) has_type = true;
  }
  if (!has_type) headers.emplace_back("Content-Type", "application/json");
  return deliver(kTestTexts, config.url, config.method, std::move(headers), common::json::dump(body));
}

}  // namespace tavrin_app_lib::notification

namespace tavrin_app_lib::resolve::render_event::handler {

namespace {
constexpr const char* kHandlerTarget = "tavrin_app_lib::resolve::render_event::handler";
}

// Writes one row for a render notice and returns its row id; a failed insert goes back to the
// caller as the SqlError.
common::Expected<std::int64_t, sql::SqlError> log_event_trigger(
    const sql::Pool& pool, const std::string& source_ids, const std::string& action_type,
    const std::string& trigger_status, const std::optional<std::string>& notification_platform,
    const std::optional<std::string>& error_message) {
  // The values are bound by position, in the order of the columns: the platform comes before the
  // status, while this function's own parameters have them the other way round. Both could be
  // bound in the wrong place without a compile error.
  auto r = TAVRIN_TRY(pool.execute(
      "INSERT INTO event_trigger_log (source_type, source_ids, trigger_condition, action_type, notification_platform, "
      "trigger_status, error_message)\n         VALUES ('render', ?1, 'on_finish', ?2, ?3, ?4, ?5)",
      source_ids, action_type, notification_platform, trigger_status, error_message));
  return r.last_insert_rowid;
}

// Sends first and records afterwards, because the row states the outcome. It returns nothing: a
// failed send is logged and stored as "failed" with its text, and a failed insert is only a
// warning, so neither interrupts the caller.
void notify_and_record(shell::App& app, const sql::Pool& pool, const notification::NotificationConfig& config,
                       const notification::RenderNotificationContext& ctx, const std::string& source_ids,
                       const std::string& action_type, const std::optional<std::string>& platform) {
  auto sent = notification::send_render_notification(app, config, ctx);
  if (sent) {
    // This row is also written for a notice that was switched off, as that too comes back as
    // success.
    if (auto r = log_event_trigger(pool, source_ids, action_type, "success", platform, std::nullopt); !r)
      common::log::warn(kHandlerTarget, "[RenderEvent] log_event_trigger failed: {}", r.error().message());
    return;
  }
  const std::string text = sent.error().display();
  common::log::error(kHandlerTarget, "[RenderEvent] send_render_notification failed: {}", text);
  if (auto r = log_event_trigger(pool, source_ids, action_type, "failed", platform, text); !r)
    common::log::warn(kHandlerTarget, "[RenderEvent] log_event_trigger failed: {}", r.error().message());
}

}  // namespace tavrin_app_lib::resolve::render_event::handler
