// Documents, templates and durations; webhooks against a loopback server; the command arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/http.hpp"
#include "common/json.hpp"
#include "support/recording_http_server.hpp"
#include "tavrin/notification/notification.hpp"
#include "test_support/app_harness.hpp"

namespace {

using namespace tavrin_app_lib::notification;

// The smallest job the tests share: project, timeline and preset names are empty and the optional
// values unset. Each test changes its own copy, so an unset value can be told from a set one.
RenderNotificationContext bare_job() {
  RenderNotificationContext c;
  c.job_id = "j1";
  c.job_name = "Final";
  c.is_success = true;
  c.completion_percentage = 100;
  c.timestamp = 1700000000;
  return c;
}

// Milliseconds are cut, not rounded: 59,999 ms gives 59 seconds. Minutes appear from 60,000 ms and
// hours from 3,600,000 ms, and from then on the smaller units are written even when 0. Hours are
// not turned into days: 90,061,000 ms is 90,061 s, which is 25 hours, 1 minute and 1 second.
TEST(Notification, DurationTexts) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0秒"},           {999, "0秒"},          {59'999, "59秒"},           {60'000, "1分钟0秒"},
      {125'000, "2分钟5秒"}, {3'599'999, "59分钟59秒"}, {3'600'000, "1小时0分钟0秒"}, {3'725'000, "1小时2分钟5秒"},
      {90'061'000, "25小时1分钟1秒"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(format_duration(ms), text) << ms;
}

// One context is changed step by step, so every check also depends on what was set before it: bare
// job, then the optional values, then an empty batch, then a batch of two.
TEST(Notification, RenderDocuments) {
  auto c = bare_job();
  // A bare job: exactly seven keys, the percentage written with a fraction.
  EXPECT_EQ(c.to_json(),
            R"({"job_id":"j1","job_name":"Final","project_name":"","timeline_name":"","preset_name":"",)"
            R"("completion_percentage":100.0,"timestamp":1700000000})");
  c.time_taken_ms = 5;
  c.error_message = "e";
  c.output_path = "/o.mov";
  // JSON has no way to write NaN, so the number must turn into null and not into a word that would
  // break the document.
  c.completion_percentage = std::numeric_limits<double>::quiet_NaN();
  // Optional values add their keys after the seven fixed ones, so the bare document stays the
  // beginning of the longer one.
  EXPECT_EQ(c.to_json(),
            R"({"job_id":"j1","job_name":"Final","project_name":"","timeline_name":"","preset_name":"",)"
            R"("completion_percentage":null,"timestamp":1700000000,"time_taken_ms":5,"error_message":"e","output_path":"/o.mov"})");
  // A batch of zero jobs.
  c.batch_result = BatchRenderResult{};
  c.project_name = "P";
  // Once a batch result is present, even an empty one, the batch form takes over. The job's id,
  // error and output path are still set in the context but no longer appear.
  EXPECT_EQ(c.to_json(), R"({"project_name":"P","timestamp":1700000000,"jobs":[]})");
  auto push = build_notification_request(c);
  // The push type follows the kind of notice: 4 for a batch here, 2 and 3 for a single job that
  // succeeded or failed, 5 for a workflow.
  EXPECT_EQ(push.notification_type, 4);
  // Push variables are texts, so a count of zero is "0" and is sent, not left out.
  EXPECT_EQ(push.variables.at("success_jobs"), "0");
  EXPECT_EQ(push.variables.at("failed_jobs"), "0");
  EXPECT_EQ(push.variables.count("job_name"), 0u);
  // Only the length is compared, so the test does not depend on the time that is written.
  EXPECT_EQ(push.variables.at("notification_time").size(), 19u);
  // A batch of two.
  c.batch_result->jobs = {RenderJobResult{"a", "A", "T", "P", true, 87.5, 10, {}, {}},
                          RenderJobResult{"b", "B", "T", "P", false, 3, {}, "boom", {}}};
  // Inside a batch, too, unset values leave their keys out: the first job has a time and no error,
  // the second an error and no time. The whole number 3 is written as 3.0, like the 100.0 above.
  EXPECT_EQ(c.to_json(),
            R"({"project_name":"P","timestamp":1700000000,"jobs":[)"
            R"({"job_id":"a","job_name":"A","timeline_name":"T","preset_name":"P","is_success":true,"completion_percentage":87.5,"time_taken_ms":10},)"
            R"({"job_id":"b","job_name":"B","timeline_name":"T","preset_name":"P","is_success":false,"completion_percentage":3.0,"error_message":"boom"}]})");
}

// A success and a failure of the same job carry different variables. The failure brings its error
// text and no time.
TEST(Notification, PushRequestsOfSingleJobs) {
  auto c = bare_job();
  auto ok = build_notification_request(c);
  EXPECT_EQ(ok.notification_type, 2);
  // The job has no time set. A success still sends the variable, with the text for zero.
  EXPECT_EQ(ok.variables.at("time_taken"), "0秒");
  EXPECT_EQ(ok.variables.at("job_name"), "Final");
  c.is_success = false;
  c.error_message = "disk full";
  auto bad = build_notification_request(c);
  EXPECT_EQ(bad.notification_type, 3);
  EXPECT_EQ(bad.variables.at("error_message"), "disk full");
  EXPECT_EQ(bad.variables.count("time_taken"), 0u);
}

// Covers plain text rendering, where values go in as they are. The name chosen here makes the
// order of the replacements visible: {{job_name}} is filled before {{timestamp}}, so the inserted
// text is searched again.
TEST(Notification, PlaceholderSubstitution) {
  auto c = bare_job();
  c.job_name = "A \"quoted\" {{timestamp}}";  // inserted unescaped; a later placeholder in it is replaced too
  struct Case {
    const char* tmpl;
    std::string out;
  };
  // A placeholder without a value stays in the text as written, as {{error_message}} does here.
  // Names are case-sensitive, so {{Job_Name}} is left alone, and so is one that is never closed.
  // The percentage is written as 100, while the JSON document has 100.0.
  const Case cases[] = {
      {"{{job_name}} {{job_name}}", "A \"quoted\" 1700000000 A \"quoted\" 1700000000"},
      {"{{error_message}}|{{total_jobs}}|{{time_taken_ms}}", "{{error_message}}|{{total_jobs}}|{{time_taken_ms}}"},
      {"{{event}} {{completion_percentage}}", "success 100"},
      {"{{Job_Name}}{{job_id", "{{Job_Name}}{{job_id"},
      {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(render_body_template(k.tmpl, c), k.out) << k.tmpl;
  c.completion_percentage = std::nan("");
  c.is_success = false;
  // In a template NaN becomes the word NaN; only the JSON document turns it into null.
  EXPECT_EQ(render_body_template("{{completion_percentage}} {{event}}", c), "NaN failure");
  EXPECT_EQ(plain_number_text(87.5), "87.5");
  // Written out in full, a 1 followed by 21 zeros, with no exponent. The next line asks the same
  // of a small number.
  EXPECT_EQ(plain_number_text(1e21), "1000000000000000000000");
  EXPECT_EQ(plain_number_text(0.0001), "0.0001");
}

// A body is JSON when its template reads as JSON with the placeholders standing for values, or when
// a content type sent with it names JSON; values then go in as JSON string content.
TEST(Notification, JsonBodiesAndTheirValues) {
  using H = common::http::Headers;
  struct Case {
    std::string tmpl;
    H headers;
    bool json;
  };
  // The template alone can decide: the second row is JSON although its header says plain text. The
  // fourth begins like an array but has text after the bracket, so it is not. In the fifth the
  // +json ending is enough, and in the sixth one JSON header among two. An empty template without
  // headers is not JSON.
  const Case cases[] = {
      {R"({"n":"{{job_name}}","p":{{completion_percentage}}})", {}, true},
      {R"( [ "{{event}}", {{timestamp}} ] )", {{"Content-Type", "text/plain"}}, true},
      {"{{job_name}} finished", {{"content-type", "text/plain"}}, false},
      {"[{{event}}] {{job_name}}", {{"content-type", "text/plain"}}, false},
      {"{{job_name}} finished", {{"Content-Type", "application/vnd.notice+json; charset=utf-8"}}, true},
      {"{{job_name}}", {{"CONTENT-TYPE", "text/plain"}, {"Content-Type", "application/json"}}, true},
      {"", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(webhook_body_is_json(c.tmpl, c.headers), c.json) << c.tmpl;

  auto c = bare_job();
  // Holds a quote, a backslash and a placeholder. The first two must be escaped, and the
  // placeholder is still replaced, as in plain text.
  c.job_name = "Job \"1\" \\ {{timestamp}}";
  c.is_success = false;
  // A line break, a tab and the control character 1 may not stand raw in a JSON string. Without
  // escaping, the parse below would fail.
  c.error_message = "line 1\nline 2\t\x01";
  const std::string tmpl = R"({"n":"{{job_name}}","e":"{{error_message}}","p":{{completion_percentage}}})";
  // The rendered body is parsed and its values compared, so the test asks for the right content
  // and does not fix one way of escaping it.
  auto body = common::json::parse(render_body_template(tmpl, c, TemplateValues::JsonString));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->string_or("n"), "Job \"1\" \\ 1700000000");
  EXPECT_EQ(body->string_or("e"), "line 1\nline 2\t\x01");
  WorkflowNotificationContext w{"流程 \"A\"", "工作流", "整体运行", true, {}, {}, {}};
  auto doc = common::json::parse(render_workflow_template(R"({"w":"{{workflow_name}}"})", w, TemplateValues::JsonString));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->string_or("w"), "流程 \"A\"");
}

// The same context goes through all three outputs, and they differ on purpose: the document
// carries the error text and the raw milliseconds, the push for a success carries neither.
TEST(Notification, WorkflowDocumentTemplateAndPush) {
  // The error text is set although the workflow succeeded. That is what lets the test tell the
  // document, which keeps it, from the push, which drops it.
  WorkflowNotificationContext c{"流程", "工作流", "整体运行", true, 65'000, "5 个节点", "ignored"};
  auto doc = common::json::parse(c.to_json());
  ASSERT_TRUE(doc);
  // Collected in document order, so the comparison fixes the sequence of the keys as well as their
  // names.
  std::vector<std::string> keys;
  for (const auto& m : doc->as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"workflow_name", "target_type", "target_name", "status", "notification_time",
                                            "time_taken", "time_taken_ms", "nodes_summary", "error_message"}));
  EXPECT_EQ(doc->string_or("time_taken"), "1分钟5秒");
  // {{event}} belongs to render jobs. A workflow calls the same thing {{status}}, so the
  // placeholder is unknown here and stays.
  EXPECT_EQ(render_workflow_template("{{workflow_name}} {{status}} {{time_taken_ms}} {{event}}", c),
            "流程 success 65000 {{event}}");
  auto push = build_workflow_notification_request(c);
  EXPECT_EQ(push.notification_type, 5);
  EXPECT_EQ(push.variables.at("time_taken"), "1分钟5秒");
  EXPECT_EQ(push.variables.count("error_message"), 0u);  // not for a success
  EXPECT_EQ(push.variables.count("time_taken_ms"), 0u);
  WorkflowNotificationContext bare{"w", "图片生成", "镜头 3", false, {}, {}, {}};
  // With no time set its placeholder stays in the text. The status always has a value, since it
  // comes from the success flag.
  EXPECT_EQ(render_workflow_template("{{time_taken}}|{{status}}", bare), "{{time_taken}}|failure");
}

// The fraction has none, three, six or nine digits, the shortest that loses nothing: 5 ms gives
// .005 and 5 µs gives .000005. Redacting keeps scheme, host and port; user, password, path and
// query go.
TEST(Notification, TimesAndRedactedAddresses) {
  using namespace std::chrono;
  const system_clock::time_point base{seconds(1700000000)};
  EXPECT_EQ(rfc3339_utc(base), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(rfc3339_utc(base + milliseconds(5)), "2023-11-14T22:13:20.005+00:00");
  EXPECT_EQ(rfc3339_utc(base + microseconds(5)), "2023-11-14T22:13:20.000005+00:00");
  EXPECT_EQ(rfc3339_utc(base + nanoseconds(5)), "2023-11-14T22:13:20.000000005+00:00");
  EXPECT_EQ(redact_url("https://open.feishu.cn/open-apis/bot/v2/hook/SECRET"), "https://open.feishu.cn/…");
  EXPECT_EQ(redact_url("http://user:pw@127.0.0.1:8080/h?key=SECRET"), "http://127.0.0.1:8080/…");
  // The "/…" marks that something was cut, even where the address had a query and no path. An
  // address with nothing to cut, as in the next check, is returned unchanged.
  EXPECT_EQ(redact_url("http://host?token=x"), "http://host/…");
  EXPECT_EQ(redact_url("http://host"), "http://host");
}

// ---------------------------------------------------------------- webhooks on loopback

class Webhooks : public ::testing::Test {
 protected:
  // The limit is a global setting and outlasts a test. It is set before and after each one, so the
  // 300 ms used by the timeout test cannot reach its neighbours.
  void SetUp() override { set_webhook_timeout_for_tests(std::chrono::seconds(10)); }
  void TearDown() override { set_webhook_timeout_for_tests(std::chrono::seconds(10)); }
  // gtest builds a new fixture object for each test, so every test starts with its own server and
  // an empty list of requests.
  http_test::RecordingServer server;
};

// Two calls against one server, checked afterwards in the order they were made. Methods are
// accepted in lower case and sent in upper case.
TEST_F(Webhooks, TestRequestMethodsHeadersAndBody) {
  // post in lower case: one POST, the custom content type instead of the default, the test body.
  ASSERT_TRUE(test_webhook({server.url("/h"), "post", {{"content-type", "text/plain"}, {"X-A", "1"}, {"X-A", "2"}}}));
  // get: no body, but the default content type.
  ASSERT_TRUE(test_webhook({server.url("/g"), "get", {}}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  // The count shows that the custom header took the place of the default. Two Content-Type headers
  // would leave the choice to the receiver.
  EXPECT_EQ(seen[0].count("Content-Type"), 1u);
  EXPECT_EQ(seen[0].header("Content-Type"), "text/plain");
  EXPECT_EQ(seen[0].count("X-A"), 2u);  // a name given twice is sent twice
  auto body = common::json::parse(seen[0].body);
  ASSERT_TRUE(body) << seen[0].body;
  EXPECT_TRUE(body->find("test")->as_bool());
  EXPECT_EQ(body->string_or("message"), "这是来自 Tavrin 的测试消息");
  EXPECT_TRUE(std::string(body->string_or("timestamp")).ends_with("+00:00"));
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body_bytes, 0u);
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
}

// The listed answers from 200 to 204 count as delivered. Anything else here is an error whose text
// holds the code, its reason phrase and the body, so the user sees what the receiver said.
TEST_F(Webhooks, AnswersAndRefusals) {
  struct Case {
    int status;
    bool ok;
    std::string error;
  };
  const Case cases[] = {{200, true, ""},
                        {201, true, ""},
                        {202, true, ""},
                        {204, true, ""},
                        {404, false, "Webhook 测试失败: 404 Not Found - no"},
                        {500, false, "Webhook 测试失败: 500 Internal Server Error - no"}};
  for (const auto& c : cases) {
    // A 204 answer has no body by definition, so the server is given an empty one for it.
    server.answer(c.status, c.status == 204 ? "" : "no");
    auto r = test_webhook({server.url(), "POST", {}});
    EXPECT_EQ(bool(r), c.ok) << c.status;
    if (!r) {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The render channel's own texts.
  server.answer(500, "bad");
  WebhookNotificationConfig w{server.url(), "POST", {}, {}, true, true};
  auto r = send_webhook_notification(w, bare_job());
  ASSERT_FALSE(r);
  // The same refusal reads differently by channel: the settings test has a Chinese prefix, the
  // render channel an English one.
  EXPECT_EQ(r.error().message(), "Webhook failed: 500 Internal Server Error - bad");
}

// Collects inputs that must be turned down before a connection is used. The request count is taken
// first and compared at the end, so one stray request anywhere in between fails the test.
TEST_F(Webhooks, NothingIsSentForBadMethodsAddressesOrHeaders) {
  const std::size_t before = server.requests().size();
  auto put = test_webhook({server.url(), "PUT", {}});
  ASSERT_FALSE(put);
  // The method is quoted as the caller wrote it: "PUT" here, "put" below, though the comparison
  // with the supported ones ignores case.
  EXPECT_EQ(put.error().message(), "不支持的 HTTP 方法: PUT");
  WebhookNotificationConfig w{server.url(), "put", {}, {}, true, true};
  auto r = send_webhook_notification(w, bare_job());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Unsupported HTTP method: put");
  WorkflowNotificationContext wc{"w", "t", "n", true, {}, {}, {}};
  test_support::AppHarness h;
  auto wf = send_workflow_notification(h.app(), NotificationConfig(w), wc);
  ASSERT_FALSE(wf);
  // The webhook config is the same as for the render call above, but the workflow channel uses the
  // Chinese text.
  EXPECT_EQ(wf.error().message(), "不支持的 HTTP 方法: put");

  // Only the scheme is at fault in these addresses. They must fail as invalid URLs, without a file
  // being read or another protocol tried.
  for (std::string url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://x"}) {
    auto f = test_webhook({url, "POST", {}});
    ASSERT_FALSE(f) << url;
    EXPECT_TRUE(f.error().message().starts_with("发送测试请求失败: invalid URL")) << f.error().message();
  }
  // Line breaks in a name or value could start a header of their own, so they are refused, not
  // stripped. The others are an empty name, a zero byte and a space in a name. The length 3 keeps
  // the zero byte, which would otherwise end the string.
  for (auto h : {CustomHeader{"X-Bad\r\nInjected", "v"}, CustomHeader{"X", "a\r\nB: c"}, CustomHeader{"", "v"},
                 CustomHeader{"X", std::string("a\0b", 3)}, CustomHeader{"Sp ace", "v"}}) {
    auto f = test_webhook({server.url(), "POST", {h}});
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "发送测试请求失败: invalid header name or value");
  }
  EXPECT_EQ(server.requests().size(), before);
}

// First the success flag, then how the default content type reacts to the spelling of a custom
// one, then GET. Only two of the three calls reach the server.
TEST_F(Webhooks, RenderChannelGatesTemplatesAndContentTypeSpellings) {
  auto c = bare_job();
  WebhookNotificationConfig w{server.url("/r"), "post", {}, {}, false, true};
  // An unwanted notice is a success, not an error: the caller need not tell "sent" from "not
  // wanted".
  ASSERT_TRUE(send_webhook_notification(w, c));  // success not wanted: nothing sent
  EXPECT_TRUE(server.requests().empty());
  w.notify_on_success = true;
  w.headers = std::map<std::string, std::string>{{"CONTENT-TYPE", "text/plain"}};  // not one of the two spellings
  w.body_template = "{{job_name}}:{{event}}";
  ASSERT_TRUE(send_webhook_notification(w, c));
  w.headers = std::map<std::string, std::string>{{"content-type", "text/plain"}};
  // The template is still set from the step before. With GET it is ignored, which the body size of
  // 0 below confirms.
  w.method = "GET";
  ASSERT_TRUE(send_webhook_notification(w, c));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The all-capitals name is not recognised as a content type, so the default is added beside it
  // and two are sent. The lower-case name in the second request is recognised and stays alone.
  EXPECT_EQ(seen[0].count("Content-Type"), 2u);
  EXPECT_EQ(seen[0].body, "Final:success");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].count("Content-Type"), 1u);
  EXPECT_EQ(seen[1].body_bytes, 0u);
}

// A job named with quotes: the JSON template's body still parses and carries the name; a template
// sent as plain text keeps the name as it is.
TEST_F(Webhooks, JsonTemplatesStayJsonAndTextTemplatesStayText) {
  // Sends three requests that differ in template and header: JSON for a job, plain text for a job,
  // JSON for a workflow. The quotes in the names show whether the values were escaped.
  auto c = bare_job();
  c.job_name = "Job \"1\"";
  WebhookNotificationConfig w{server.url("/r"), "POST", {}, R"({"n":"{{job_name}}"})", true, true};
  ASSERT_TRUE(send_webhook_notification(w, c));
  w.headers = std::map<std::string, std::string>{{"Content-Type", "text/plain"}};
  w.body_template = "{{job_name}} done";
  ASSERT_TRUE(send_webhook_notification(w, c));
  WorkflowNotificationContext wc{"Flow \"2\"", "工作流", "整体运行", true, {}, {}, {}};
  // The text/plain header is removed again, so the workflow template is judged with no custom
  // header around it.
  w.headers.reset();
  w.body_template = R"({"w":"{{workflow_name}}"})";
  test_support::AppHarness h;
  ASSERT_TRUE(send_workflow_notification(h.app(), NotificationConfig(w), wc));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  auto body = common::json::parse(seen[0].body);
  ASSERT_TRUE(body) << seen[0].body;
  EXPECT_EQ(body->string_or("n"), "Job \"1\"");
  // No backslashes may appear here: in a text body they would reach the reader.
  EXPECT_EQ(seen[1].body, "Job \"1\" done");
  auto flow = common::json::parse(seen[2].body);
  ASSERT_TRUE(flow) << seen[2].body;
  EXPECT_EQ(flow->string_or("w"), "Flow \"2\"");
}

// The command through the real program, to a receiver of this test.
TEST_F(Webhooks, RenderNotificationFromTheProgramIsValidJson) {
  // Runs the built program in a temporary home, so the whole way from the command line to the
  // receiver is covered: argument decoding, template and sending.
  test_support::TempDir dir("notify-cli");
  // The template is JSON inside a JSON string, hence the escaped quotes. Decoded, it reads
  // {"n":"{{job_name}}","id":"{{job_id}}"}, and the job name becomes Job "1" with real quotes.
  const std::string args =
      R"({"notificationConfig":{"mode":"webhook","url":")" + server.url("/cli") +
      R"(","method":"POST","bodyTemplate":"{\"n\":\"{{job_name}}\",\"id\":\"{{job_id}}\"}","notifyOnSuccess":true,"notifyOnFailure":true},)"
      R"("jobId":"7","jobName":"Job \"1\"","isSuccess":true,"completionPercentage":100})";
  // The arguments are quoted for the shell because they are full of quotes themselves. Error
  // output is joined to the normal output, so a failing status below prints the program's own
  // message.
  auto r = test_support::run_shell(test_support::isolated_env(dir / "home") + test_support::shell_quote(TAVRIN_BIN) + " invoke send_render_notification " +
                                   test_support::shell_quote(args) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  auto body = common::json::parse(seen[0].body);
  ASSERT_TRUE(body) << seen[0].body;
  EXPECT_EQ(body->string_or("n"), "Job \"1\"");
  EXPECT_EQ(body->string_or("id"), "7");
}

// A text template with no content type set: the default JSON header goes with it, but the template
// is not JSON, so the name is sent as it is (not escaped); likewise for a workflow notice.
TEST_F(Webhooks, ATextTemplateWithoutAContentTypeIsSentAsWritten) {
  // The first request comes from the program, the second from a direct call, so render jobs and
  // workflows are both covered in one list.
  test_support::TempDir dir("notify-cli-text");
  const std::string args =
      R"({"notificationConfig":{"mode":"webhook","url":")" + server.url("/cli") +
      R"(","method":"POST","bodyTemplate":"job={{job_name}}","notifyOnSuccess":true,"notifyOnFailure":true},)"
      R"("jobId":"7","jobName":"Job \"1\"","isSuccess":true,"completionPercentage":100})";
  auto r = test_support::run_shell(test_support::isolated_env(dir / "home") + test_support::shell_quote(TAVRIN_BIN) + " invoke send_render_notification " +
                                   test_support::shell_quote(args) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  WebhookNotificationConfig w{server.url("/w"), "POST", {}, "flow={{workflow_name}}", true, true};
  WorkflowNotificationContext wc{"Flow \"2\"", "工作流", "整体运行", true, {}, {}, {}};
  test_support::AppHarness h;
  ASSERT_TRUE(send_workflow_notification(h.app(), NotificationConfig(w), wc));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "job=Job \"1\"");
  // The header says JSON although the body is not. The default alone must not switch on escaping;
  // only the template or a header set by the user does.
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].body, "flow=Flow \"2\"");
}

// The server waits 3000 ms and the limit is 300 ms, so the call has to give up well before the
// answer. Only the prefix is compared, since the rest comes from the HTTP layer.
TEST_F(Webhooks, ARequestThatOutlastsTheLimitFails) {
  set_webhook_timeout_for_tests(std::chrono::milliseconds(300));
  server.delay(std::chrono::milliseconds(3000));
  auto r = test_webhook({server.url(), "POST", {}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("发送测试请求失败: ")) << r.error().message();
}

// ---------------------------------------------------------------- through the dispatcher

TEST(NotificationCommands, ArgumentsAreDecodedStrictly) {
  // Goes through the command table, so names, types and required fields of the arguments are
  // checked as a caller would meet them.
  test_support::AppHarness h;
  register_notification_commands(h.commands());
  http_test::RecordingServer server;
  auto ok = h.call("send_render_notification",
                   R"({"notificationConfig":{"mode":"webhook","url":")" + server.url("/n") +
                       R"(","method":"post","notifyOnSuccess":true,"notifyOnFailure":false},)"
                       R"("jobId":"j","jobName":"J","isSuccess":true,"completionPercentage":100})");
  ASSERT_TRUE(ok.ok) << ok.json;
  // A command without a return value answers with JSON null.
  EXPECT_EQ(ok.json, "null");
  ASSERT_EQ(server.requests().size(), 1u);
  auto body = server.requests()[0].body;
  // The argument was the whole number 100. It is held as a floating-point value, so the document
  // writes 100.0.
  EXPECT_NE(body.find(R"("completion_percentage":100.0)"), std::string::npos) << body;
  auto none = h.call("send_render_notification",
                     R"({"notificationConfig":{"mode":"none"},"jobId":"j","jobName":"J","isSuccess":false,"completionPercentage":1})");
  EXPECT_TRUE(none.ok) << none.json;
  // An unknown mode, a missing jobId and a jobId given as a number. The last is refused and not
  // turned into a text.
  for (const char* bad : {R"({"notificationConfig":{"mode":"email"},"jobId":"j","jobName":"J","isSuccess":true,"completionPercentage":1})",
                          R"({"notificationConfig":{"mode":"none"},"jobName":"J","isSuccess":true,"completionPercentage":1})",
                          R"({"notificationConfig":{"mode":"none"},"jobId":1,"jobName":"J","isSuccess":true,"completionPercentage":1})"}) {
    auto r = h.call("send_render_notification", bad);
    EXPECT_FALSE(r.ok) << bad;
  }
  // Still the one request from the first call: neither mode "none" nor a refused call has sent
  // anything.
  EXPECT_EQ(server.requests().size(), 1u);
}

// The short form of the settings: the mode, then the payload's fields in their order.
TEST(NotificationCommands, SettingsGivenAsArraysOfTheirValues) {
  // An array must match its mode exactly. One value too many or too few is refused, with no
  // defaults filled in.
  test_support::AppHarness h;
  register_notification_commands(h.commands());
  http_test::RecordingServer server;
  // The rest of the argument object, closing brace included. Each call puts its own configuration
  // in front of it.
  const std::string job = R"("jobId":"j","jobName":"J","isSuccess":true,"completionPercentage":100})";
  // In order: mode, address, method, headers, template, then the flags for success and failure.
  // The null keeps the place of the unset template, so the flags stay in position.
  auto sent = h.call("send_render_notification",
                     R"({"notificationConfig":["webhook",")" + server.url("/a") + R"(","post",{"X-A":"1"},null,true,false],)" + job);
  ASSERT_TRUE(sent.ok) << sent.json;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/a");
  EXPECT_EQ(server.requests()[0].header("X-A"), "1");

  struct Case {
    const char* config;
    bool ok;
  };
  // "none" takes nothing after the mode, "managed" four values and "webhook" six. An empty array
  // has no mode at all, and a number cannot be one.
  for (const Case& c : {Case{R"(["none"])", true}, Case{R"(["managed","feishu","c1",false,false])", true},
                        Case{R"(["none",1])", false}, Case{R"([])", false}, Case{R"(["email"])", false},
                        Case{R"([1,"x"])", false}, Case{R"(["managed","feishu","c1",false])", false},
                        Case{R"(["webhook","http://127.0.0.1:9/","post",null,null,false,false,"extra"])", false}}) {
    auto r = h.call("send_render_notification", std::string(R"({"notificationConfig":)") + c.config + "," + job);
    EXPECT_EQ(r.ok, c.ok) << c.config << " -> " << r.json;
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
