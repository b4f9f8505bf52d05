// Platform bindings, pushes and the WeChat sign-in address against the fake cloud; the event trigger
// rows of the render-stop step.
#include <gtest/gtest.h>
#include "common/result.hpp"

#include "support/cloud_test_support.hpp"
#include "support/recording_http_server.hpp"
#include "tavrin/auth/auth.hpp"
#include "tavrin/sql/recovery.hpp"
#include "tavrin/sql/sql.hpp"
#include "tavrin/grpc_client/cloud.hpp"
#include "tavrin/notification/notification.hpp"
#include "tavrin/platforms/platforms.hpp"

namespace {

using namespace tavrin_app_lib;
using cloud_test::CloudFixture;
using fake_cloud::Reply;
namespace integration = platforms::integration;

// The request bytes of the only call of `method`.
std::string only_request(CloudFixture& f, std::string_view method) {
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot stand
  // in a function that returns a string. After a wrong count the function goes on, so the empty
  // case is guarded before calls[0] is read.
  auto calls = f.cloud->calls(method);
  EXPECT_EQ(calls.size(), 1u) << method;
  return calls.empty() ? std::string() : calls[0].request_bytes;
}

// Runs the four calls and a managed push without signing in. Each must stop at the channel with
// the same kind and text; the fake cloud must see no call, and the general network-error event
// must not fire.
TEST(PlatformCloud, SignedOutNothingReachesTheCloud) {
  CloudFixture f;
  cloud_test::EventRecorder events(*f.app);
  std::vector<error::Result<void>> results;
  auto l = integration::list_platform_bindings(*f.app, std::nullopt);
  auto u = integration::unbind_platform(*f.app, 1);
  auto c = integration::create_platform_bind_session(*f.app, 2);
  auto t = auth::send_feishu_test_notification(*f.app);
  notification::ManagedPushNotificationConfig m{"feishu", "user-feishu-config", true, true};
  auto p = notification::send_managed_push(*f.app, m, notification::RenderNotificationContext{});
  // A success puts a null pointer into the list, which the ASSERT below turns into a failure. The
  // pointers refer to the five results above, which outlive the loop.
  for (const error::Error* e : {l ? nullptr : &l.error(), u ? nullptr : &u.error(), c ? nullptr : &c.error(),
                                t ? nullptr : &t.error(), p ? nullptr : &p.error()}) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind(), "network");
    EXPECT_EQ(e->message(), "网络连接失败");
  }
  EXPECT_TRUE(f.cloud->calls().empty());
  EXPECT_EQ(events.count(grpc_client::kNetworkErrorEvent), 0u);
}

// The scenario holds four bindings, two with known providers and two with the numbers 0 and 7. All
// four are counted in the log, two are returned, and each dropped one leaves a warning of its own.
TEST(PlatformCloud, ListingSkipsUnknownProvidersAndKeepsTheFilter) {
  CloudFixture f;
  f.sign_in();
  f.load_scenario("notifications.json");
  cloud_test::LogRecorder logs;
  auto all = integration::list_platform_bindings(*f.app, std::nullopt);
  ASSERT_TRUE(all) << all.error().display();
  // The whole text is compared, so key names, key order and the null for a platform never notified
  // are fixed together.
  EXPECT_EQ(common::to_json_string(*all),
            R"([{"platform":"feishu","platformUserId":"ou_feishu","boundAt":1700000000,"lastNotifiedAt":null},)"
            R"({"platform":"wechat","platformUserId":"wx_user","boundAt":1700000000,"lastNotifiedAt":1700006400}])");
  EXPECT_EQ(logs.count_containing("查询到 4 个已绑定平台"), 1u);
  EXPECT_EQ(logs.count_containing("UNSPECIFIED (0)"), 1u);
  EXPECT_EQ(logs.count_containing("未知的 PlatformProvider 枚举值: 7"), 1u);
  EXPECT_EQ(logs.count_containing("跳过无效平台绑定"), 2u);
  EXPECT_EQ(only_request(f, "DesktopPlatformService/ListPlatformBindings"), "");  // no filter: no field 1
  // only_request expects exactly one recorded call, so the earlier listing has to be cleared
  // before the next one is checked.
  f.cloud->reset();
  f.load_scenario("notifications.json");
  ASSERT_TRUE(integration::list_platform_bindings(*f.app, 0));
  // 0x08 is the tag of field 1 as a varint and 0x00 its value. The length 2 is given because the
  // zero byte would otherwise end the string after one character.
  EXPECT_EQ(only_request(f, "DesktopPlatformService/ListPlatformBindings"), std::string("\x08\x00", 2));
  f.cloud->reset();
  ASSERT_TRUE(integration::unbind_platform(*f.app, 0));  // provider 0: no field 1
  // Compare with the filter above: there a 0 was sent explicitly, here it leaves no bytes, because
  // a plain protobuf field at its default is not written.
  EXPECT_EQ(only_request(f, "DesktopPlatformService/UnbindPlatform"), "");
}

// The recorder is set up before the call, so the final count covers what the call logs. The code
// must reach the caller in the JSON but appear in no log line.
TEST(PlatformCloud, BindSessionKeepsThreeKeysAndHidesTheCode) {
  CloudFixture f;
  f.sign_in();
  f.load_scenario("notifications.json");
  cloud_test::LogRecorder logs;
  auto s = integration::create_platform_bind_session(*f.app, 2);
  ASSERT_TRUE(s);
  EXPECT_EQ(common::to_json_string(*s),
            R"({"bindCode":"AB12CD","expiresAt":1700000600,"guideText":"在飞书机器人中输入绑定码"})");
  EXPECT_EQ(logs.count_containing("AB12CD"), 0u);
}

// Each row scripts one gRPC status for one method and states the kind and text the user gets. The
// numbers are the standard codes: 3 invalid argument, 5 not found, 7 permission denied, 9 failed
// precondition, 13 internal, 14 unavailable, 16 unauthenticated. A new mapping in a call needs a
// new row here.
TEST(PlatformCloud, StatusTablesOfEachCall) {
  CloudFixture f;
  f.sign_in();
  struct Case {
    std::string method;
    int code;
    std::string kind;
    std::string message;
  };
  // The scripted message is "m", so a text ending in ": m" shows that the server's words were
  // appended, and a text without it that they were replaced. Code 5 shows why the tables are
  // separate: it is "other" for an unbind and "network" for a listing.
  const std::vector<Case> cases = {
      {"DesktopPlatformService/ListPlatformBindings", 16, "other", "登录已过期，请重新登录"},
      {"DesktopPlatformService/ListPlatformBindings", 5, "network", "查询绑定信息失败: m"},
      {"DesktopPlatformService/UnbindPlatform", 5, "other", "该平台未绑定"},
      {"DesktopPlatformService/UnbindPlatform", 16, "other", "登录已过期，请重新登录"},
      {"DesktopPlatformService/UnbindPlatform", 14, "network", "解绑平台失败: m"},
      {"DesktopPlatformService/CreatePlatformBindSession", 3, "invalidParameters", "m"},
      {"DesktopPlatformService/CreatePlatformBindSession", 16, "other", "登录已过期，请重新登录"},
      {"DesktopPlatformService/CreatePlatformBindSession", 13, "network", "创建绑定会话失败: m"},
      {"DesktopNotificationService/SendTestNotification", 9, "other", "未绑定飞书账号，请先完成绑定"},
      {"DesktopNotificationService/SendTestNotification", 16, "other", "登录已过期，请重新登录"},
      {"DesktopNotificationService/SendTestNotification", 5, "network", "发送通知失败: m"},
      {"DesktopNotificationService/SendRenderNotification", 5, "other", "未绑定飞书账号"},
      {"DesktopNotificationService/SendRenderNotification", 16, "other", "登录已过期，请重新登录"},
      {"DesktopNotificationService/SendRenderNotification", 14, "network", "推送通知失败: m"},
      {"DesktopAuthService/GetOAuthUrl", 5, "other", "未找到 Wechat 凭证，请先在设置中配置"},
      {"DesktopAuthService/GetOAuthUrl", 14, "network", "服务器不可用"},
      {"DesktopAuthService/GetOAuthUrl", 16, "other", "请先登录"},
      {"DesktopAuthService/GetOAuthUrl", 7, "other", "获取授权URL失败: m"},
  };
  cloud_test::EventRecorder events(*f.app);
  for (const auto& c : cases) {
    ASSERT_TRUE(f.cloud->script(c.method, {Reply::status(c.code, "m")}));
    std::optional<error::Error> e;
    // Generic, because the calls return Results of different value types. Only the error is copied
    // out, so e stays empty if a call unexpectedly succeeds.
    auto take = [&](const auto& r) {
      if (!r) e = r.error();
    };
    if (c.method.ends_with("ListPlatformBindings")) take(integration::list_platform_bindings(*f.app, {}));
    else if (c.method.ends_with("UnbindPlatform")) take(integration::unbind_platform(*f.app, 1));
    else if (c.method.ends_with("CreatePlatformBindSession")) take(integration::create_platform_bind_session(*f.app, 2));
    else if (c.method.ends_with("SendTestNotification")) take(auth::send_feishu_test_notification(*f.app));
    else if (c.method.ends_with("GetOAuthUrl")) take(auth::wechat_get_oauth_url(*f.app));
    else {
      // What remains is SendRenderNotification. The job is a success and both flags are true, so
      // the push is wanted and reaches the scripted status instead of being skipped.
      notification::NotificationConfig m =
          notification::ManagedPushNotificationConfig{"feishu", "user-feishu-config", true, true};
      notification::RenderNotificationContext ctx;
      ctx.is_success = true;
      take(notification::send_render_notification(*f.app, m, ctx));
    }
    // Has to be an ASSERT: the next lines read through e, which is empty when the call succeeded.
    ASSERT_TRUE(e) << c.method << " " << c.code;
    EXPECT_EQ(e->kind(), c.kind) << c.method << " " << c.code;
    EXPECT_EQ(e->message(), c.message) << c.method << " " << c.code;
  }
  EXPECT_EQ(events.count(grpc_client::kNetworkErrorEvent), 0u);  // these calls map their statuses themselves
}

// Checks what goes out and what comes back for both pushes: first the test notice, then the render
// notice, each once accepted and once refused inside a good reply.
TEST(PlatformCloud, PushesCarryTheirRequestAndReplyTexts) {
  CloudFixture f;
  f.sign_in();
  f.load_scenario("notifications.json");
  ASSERT_TRUE(auth::send_feishu_test_notification(*f.app));
  // 0x0a is the tag of field 1 as a length-delimited value, then one length byte, then the text.
  // The text has 39 bytes in UTF-8: eleven Chinese characters of three bytes and six ASCII
  // letters. A single length byte is enough up to 127.
  EXPECT_EQ(only_request(f, "DesktopNotificationService/SendTestNotification"),
            "\x0a" + std::string(1, char(std::string("这是一条来自Tavrin的测试消息").size())) + "这是一条来自Tavrin的测试消息");
  ASSERT_TRUE(f.cloud->script("DesktopNotificationService/SendTestNotification",
                              {Reply::message(R"({"success":false,"message":"X"})")}));
  auto t = auth::send_feishu_test_notification(*f.app);
  ASSERT_FALSE(t);
  // The RPC itself succeeded here; the error comes from the success flag, with the reply's message
  // behind the prefix.
  EXPECT_EQ(t.error().message(), "发送失败: X");

  notification::NotificationConfig m = notification::ManagedPushNotificationConfig{"feishu", "cfg", true, true};
  notification::RenderNotificationContext ctx;
  ctx.is_success = true;
  ctx.job_name = "J";
  ASSERT_TRUE(notification::send_render_notification(*f.app, m, ctx));
  auto call = f.cloud->calls("DesktopNotificationService/SendRenderNotification");
  ASSERT_EQ(call.size(), 1u);
  EXPECT_NE(call[0].request_json.find(R"("job_name":"J")"), std::string::npos) << call[0].request_json;
  EXPECT_EQ(call[0].request_json.find("cfg"), std::string::npos);  // neither platform nor config id is sent
  ASSERT_TRUE(f.cloud->script("DesktopNotificationService/SendRenderNotification",
                              {Reply::message(R"({"success":false})")}));
  auto refused = notification::send_render_notification(*f.app, m, ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), "other");
  // The reply had no message, so the error's text is empty. No substitute text is put in its
  // place.
  EXPECT_EQ(refused.error().message(), "");
}

// Asks for the address twice, once with success and once with a failure, then looks at the stored
// state. It must still be the one from the first reply.
TEST(PlatformCloud, WechatAddressRecordsThePendingSignIn) {
  CloudFixture f;  // signed out: the optional-sign-in client still calls, without a token
  f.load_scenario("notifications.json");
  auto r = auth::wechat_get_oauth_url(*f.app);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(common::to_json_string(*r),
            R"({"authUrl":"https://open.weixin.example/connect?state=s1","state":"s1","redirectUri":"https://login.example/oauth/callback"})");
  auto call = f.cloud->calls("DesktopAuthService/GetOAuthUrl");
  ASSERT_EQ(call.size(), 1u);
  // Shows that the call went out without credentials and was not stopped for lack of a sign-in.
  EXPECT_FALSE(call[0].header("authorization"));
  EXPECT_EQ(call[0].request_bytes, std::string("\x08\x01", 2));
  // A failed call keeps the state recorded before.
  ASSERT_TRUE(f.cloud->script("DesktopAuthService/GetOAuthUrl", {Reply::status(14, "down")}));
  ASSERT_FALSE(auth::wechat_get_oauth_url(*f.app));
  // The state is process-wide, so taking it out here also keeps it from lingering for a later test
  // in the same run.
  auto pending = auth::PENDING_LOGIN_STATE.take();
  ASSERT_TRUE(pending);
  // Checked against the fixture's clock, the one the app used when it saved the state. Only the
  // value from the first reply matches; another one is refused even within the validity period.
  EXPECT_TRUE(pending->validate("s1", *f.clock));
  EXPECT_FALSE(pending->validate("s2", *f.clock));
}

// Sends one webhook that works and one push that fails, then reads the log table back. A failed
// attempt has to leave a row just as a successful one does.
TEST(RenderStep, RecordsEveryAttempt) {
  CloudFixture f;  // signed out: the push fails with a network error
  auto pool = sql::run_migrations(f.dir / "data.db");
  ASSERT_TRUE(pool);
  http_test::RecordingServer server;
  notification::RenderNotificationContext ctx;
  ctx.is_success = true;
  // The first flag is true and the job is a success, so the notice is wanted. The false one
  // concerns failures and plays no part here.
  notification::NotificationConfig hook =
      notification::WebhookNotificationConfig{server.url("/h"), "POST", {}, {}, true, false};
  notification::NotificationConfig push =
      notification::ManagedPushNotificationConfig{"feishu", "user-feishu-config", true, false};
  resolve::render_event::handler::notify_and_record(*f.app, *pool, hook, ctx, "[1,2]", "webhook", std::nullopt);
  resolve::render_event::handler::notify_and_record(*f.app, *pool, push, ctx, "[1,2]", "notification", "feishu");
  using Row = std::tuple<std::string, std::string, std::string, std::optional<std::string>, std::string,
                         std::optional<std::string>>;
  // Ordered by id, so the rows come back in the order of the two calls above and can be compared
  // by index.
  auto rows = pool->fetch_all<Row>(
      "SELECT source_type, source_ids, action_type, notification_platform, trigger_status, error_message "
      "FROM event_trigger_log ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // A webhook has no platform and this one had no error, so both columns are NULL and not empty
  // strings.
  EXPECT_EQ((*rows)[0], Row("render", "[1,2]", "webhook", std::nullopt, "success", std::nullopt));
  // The stored text has a prefix in front of the message: other tests read the bare "网络连接失败" from
  // message(), the table holds the error's kind in words as well.
  EXPECT_EQ((*rows)[1], Row("render", "[1,2]", "notification", "feishu", "failed", "网络错误: 网络连接失败"));
  EXPECT_EQ(server.requests().size(), 1u);
  // A closed database: the step still completes.
  pool->close();
  // Nothing is asserted afterwards. Getting past this call with the database closed is the check.
  resolve::render_event::handler::notify_and_record(*f.app, *pool, hook, ctx, "[3]", "webhook", std::nullopt);
}

}  // namespace
