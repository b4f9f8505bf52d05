// Browser sign-in by deep link, the sign-in commands, and the profile and wallet replies.
#include <gtest/gtest.h>

#include "test_support/shell_calls.hpp"
#include "common/result.hpp"
#include "support/cloud_test_support.hpp"
#include "tavrin/auth/auth.hpp"
#include "tavrin/grpc_client/cloud.hpp"
#include "tavrin/lib.hpp"
#include "tavrin/shell/builder.hpp"
#include "tavrin/storage/secure_storage.hpp"
#include "tavrin/wallet/wallet.hpp"

namespace {

using namespace tavrin_app_lib;
using cloud_test::CloudFixture;
using fake_cloud::Reply;
namespace ss = tavrin_app_lib::secure_storage;

// Names the call that trades the code for tokens; used both to script its replies and to count how
// often it went out.
constexpr const char* kExchange = "DesktopAuthService/ExchangeAuthCode";

// Runs sign-in against a fake cloud. Tests enter either through callback(), as a deep link would,
// or through call(), as a command from the interface would. Both work on the same app and on the
// one pending login, so a state generated by one way in can be used up by the other.
class SignIn : public ::testing::Test {
 public:
  void SetUp() override {
    f.load_scenario("sign-in.json");
    auth::register_auth_commands(builder.commands);
    wallet::register_wallet_commands(builder.commands);
  }
  error::Result<bool> callback(const std::string& url) { return auth::handle_deep_link_callback(*f.app, url); }
  // A command that fails still yields an answer, with ok false and the error as JSON. The check
  // here is for a call that yields no answer at all; it then returns an empty one, so the test
  // goes on and reports the rest.
  test::Answer call(std::string name, std::string args = "{}") {
    auto a = test::call(*f.app, builder.commands, std::move(name), std::move(args));
    EXPECT_TRUE(a);
    return a.value_or(test::Answer{});
  }

  CloudFixture f;
  shell::Builder builder;
};

TEST_F(SignIn, CallbackSignsInWithTheDecodedCode) {
  cloud_test::LogRecorder logs;
  cloud_test::EventRecorder events(*f.app);
  std::string state = auth::generate_login_state(*f.app);
  // 64 characters, all lowercase hex digits, which amounts to 32 bytes.
  ASSERT_EQ(state.size(), 64u);
  EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The query is form-decoded: "C%2B1+x" must reach the service as "C+1 x", with %2B becoming a
  // plus and the bare plus a space. The unknown parameter "extra" must not get in the way.
  auto r = callback("tavrin://auth/callback?code=C%2B1+x&state=" + state + "&extra=1");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(*r);
  auto calls = f.cloud->calls(kExchange);
  ASSERT_EQ(calls.size(), 1u);
  const auto& json = calls[0].request_json;
  for (std::string part : {std::string("\"code\":\"C+1 x\""), "\"state\":\"" + state + "\"", std::string("\"platform\":2"),
                           "\"device_id\":\"" + ss::get_device_id().value() + "\"", std::string("\"app_version\":\"0.7.2\""),
                           std::string("\"os_version\":\"Linux "), "\"device_name\":\"" + auth::device_name() + "\""})
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
  EXPECT_TRUE(calls[0].header("x-client-info"));
  // No account is signed in yet, so the exchange goes out without a token, though it does carry
  // the client information.
  EXPECT_FALSE(calls[0].header("authorization"));
  EXPECT_EQ(f.store->peek(ss::kService, ss::kRefreshToken), "refresh-acct-1");
  EXPECT_FALSE(f.store->peek(ss::kService, ss::kAccessToken));  // memory only
  EXPECT_EQ(auth::get_current_account_id().value(), "acct-1");
  std::vector<std::string> names;
  for (const auto& e : events.all()) names.push_back(e.name);
  // The order counts: the login event comes first, then the toast.
  EXPECT_EQ(names, (std::vector<std::string>{auth::kLoginSuccessEvent, kToastEvent}));
  EXPECT_EQ(events.named(kToastEvent)[0].payload, R"({"title":"登录成功","message":"欢迎回来！","type":"success"})");
  // No log line may hold the code, in its decoded form or as it stood in the URL, nor either of
  // the tokens.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("C+1"), std::string::npos) << line;
    EXPECT_EQ(line.find("C%2B1"), std::string::npos) << line;
    EXPECT_EQ(line.find("refresh-acct-1"), std::string::npos) << line;
    EXPECT_EQ(line.find(f.access_token()), std::string::npos) << line;
  }
}

TEST_F(SignIn, CallbackEdges) {
  struct Case {
    std::string name;
    std::function<std::string(SignIn&)> url;  // prepares the pending login and returns the URL
    std::optional<bool> answer;              // or the error below
    std::string error_json;
    // Empty when no toast may appear; otherwise a text that the single toast has to contain.
    std::string toast;
    int exchanges;
  };
  // Each call replaces the pending state, so calling it twice makes the first state worthless, as
  // the "replaced state" case shows.
  auto gen = [](SignIn& t) { return auth::generate_login_state(*t.f.app); };
  // There are three outcomes. False means the URL is not a callback at all and is passed over
  // without an error or a toast; a trailing slash is enough for that, even with a valid state. An
  // error means a callback that was refused before any exchange. True means a sign-in. A state is
  // good for 300 seconds inclusive: at 300 it signs in, at 301 it has expired. When a parameter is
  // repeated, the last one counts.
  const std::vector<Case> cases = {
      {"unparsable", [](SignIn&) { return std::string("tavrin://auth/call back"); }, false, "", "", 0},
      {"other host", [](SignIn&) { return std::string("tavrin://other"); }, false, "", "", 0},
      {"launcher's open URL", [](SignIn&) { return std::string("tavrin://open?x=1"); }, false, "", "", 0},
      {"trailing slash", [&](SignIn& t) { return "tavrin://auth/callback/?code=c&state=" + gen(t); }, false, "", "", 0},
      {"missing state", [](SignIn&) { return std::string("tavrin://auth/callback?code=c"); }, std::nullopt,
       R"({"kind":"invalidParameters","message":"回调参数不完整"})", "回调参数不完整", 0},
      {"nothing pending", [](SignIn&) { return std::string("tavrin://auth/callback?code=c&state=s"); }, std::nullopt,
       R"({"kind":"other","message":"无效的登录请求"})", "无效的登录请求，请重新登录", 0},
      {"wrong state", [&](SignIn& t) { gen(t); return std::string("tavrin://auth/callback?code=c&state=wrong"); },
       std::nullopt, R"({"kind":"other","message":"登录请求验证失败，请重试"})", "登录请求验证失败，请重试", 0},
      {"replaced state", [&](SignIn& t) { auto first = gen(t); gen(t); return "tavrin://auth/callback?code=c&state=" + first; },
       std::nullopt, R"({"kind":"other","message":"登录请求验证失败，请重试"})", "登录请求验证失败，请重试", 0},
      {"last state wins", [&](SignIn& t) { return "tavrin://auth/callback?state=wrong&code=c&state=" + gen(t); }, true, "",
       "登录成功", 1},
      {"300 s later", [&](SignIn& t) { auto s = gen(t); t.f.clock->advance(std::chrono::seconds(300)); return "tavrin://auth/callback?code=c&state=" + s; },
       true, "", "登录成功", 1},
      {"301 s later", [&](SignIn& t) { auto s = gen(t); t.f.clock->advance(std::chrono::seconds(301)); return "tavrin://auth/callback?code=c&state=" + s; },
       std::nullopt, R"({"kind":"other","message":"登录请求已过期，请重新登录"})", "登录请求已过期，请重新登录", 0},
  };
  for (const auto& c : cases) {
    // Clears the calls recorded for the previous case, so that the number of exchanges checked
    // below belongs to this case alone.
    f.cloud->reset();
    f.load_scenario("sign-in.json");
    (void)auth::PENDING_LOGIN_STATE.take();
    // Built before the recorder starts and before callback() runs, because building it also
    // generates the pending state and, in two cases, moves the clock.
    std::string url = c.url(*this);
    cloud_test::EventRecorder events(*f.app);
    auto r = callback(url);
    if (c.answer) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(*r, *c.answer) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_json_string(), c.error_json) << c.name;
    }
    auto toasts = events.named(kToastEvent);
    if (c.toast.empty()) {
      EXPECT_TRUE(toasts.empty()) << c.name;
    } else {
      ASSERT_EQ(toasts.size(), 1u) << c.name;
      EXPECT_NE(toasts[0].payload.find(c.toast), std::string::npos) << c.name;
    }
    EXPECT_EQ(f.cloud->calls(kExchange).size(), static_cast<std::size_t>(c.exchanges)) << c.name;
    // Whatever happened, the pending login is used up (a non-callback URL leaves it alone).
    if (!c.answer || *c.answer) {
      // A refused callback costs the pending login as well. After a wrong state even the right one
      // would no longer be accepted, and the user has to start again with a new state.
      EXPECT_FALSE(auth::PENDING_LOGIN_STATE.take()) << c.name;
    }
  }
}

TEST_F(SignIn, RepeatedCallbackAndExchangeFailures) {
  std::string url = "tavrin://auth/callback?code=c&state=" + auth::generate_login_state(*f.app);
  ASSERT_TRUE(callback(url));
  // The first callback used up the state, so the second is refused locally and the count of
  // exchanges stays at one.
  auto again = callback(url);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), error::Error::other("无效的登录请求"));
  EXPECT_EQ(f.cloud->calls(kExchange).size(), 1u);

  // The service rejects the code, or is unreachable: mapped error, no toast of the sign-in.
  f.script(kExchange, {Reply::status(3, "bad code")});
  // Started after the successful sign-in above, whose toast would otherwise be counted.
  cloud_test::EventRecorder events(*f.app);
  auto rejected = callback("tavrin://auth/callback?code=c&state=" + auth::generate_login_state(*f.app));
  // For status 3 the service's own message is kept, while for status 14 below a fixed text takes
  // the place of "down".
  EXPECT_EQ(rejected.error(), error::Error::invalid_parameters("bad code"));
  f.script(kExchange, {Reply::status(14, "down")});
  auto down = callback("tavrin://auth/callback?code=c&state=" + auth::generate_login_state(*f.app));
  EXPECT_EQ(down.error(), error::Error::network("无法连接到服务器，请检查网络连接"));
  // Both counts span the two failures together. A refused callback shows a toast, but a failed
  // exchange does not; an unreachable service is announced by the network event instead.
  EXPECT_EQ(events.count(kToastEvent), 0u);
  EXPECT_EQ(events.count(grpc_client::kNetworkErrorEvent), 1u);
}

TEST_F(SignIn, Commands) {
  EXPECT_EQ(call("is_logged_in").json, "false");
  // With no login pending, the command is refused before any request is sent, as the empty call
  // list shows.
  auto no_pending = call("complete_auth_callback", R"({"code":"c","state":"s"})");
  EXPECT_FALSE(no_pending.ok);
  EXPECT_EQ(no_pending.json, R"({"kind":"other","message":"无效的登录请求"})");
  EXPECT_TRUE(f.cloud->calls().empty());

  auto state = call("generate_login_state");
  ASSERT_TRUE(state.ok);
  // The answer is a JSON string with its quotes, so it is parsed before being put into the
  // arguments of the next command.
  auto s = common::json::parse(state.json)->as_string();
  cloud_test::EventRecorder events(*f.app);
  auto done = call("complete_auth_callback", R"({"code":"c","state":")" + s + R"("})");
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.json, R"({"success":true,"userInfo":null,"message":null})");
  EXPECT_TRUE(events.all().empty());  // no event, no toast from the command
  EXPECT_EQ(call("is_logged_in").json, "true");
  // An expired access token does not matter for the signed-in test.
  ASSERT_TRUE(ss::set_secure(ss::kAccessToken, cloud_test::make_token("acct-1", f.now() - 10)));
  EXPECT_EQ(call("is_logged_in").json, "true");

  // The access token stored above expired 10 seconds ago, so this call triggers the one refresh
  // counted below.
  auto uri = call("get_oauth_redirect_uri", R"({"provider":3})");
  EXPECT_EQ(uri.json, R"("https://login.example/oauth/callback")");
  auto last = f.cloud->calls("DesktopAuthService/GetOAuthRedirectUri").back();
  EXPECT_NE(last.request_json.find("\"provider\":3"), std::string::npos);
  EXPECT_EQ(f.cloud->calls("DesktopAuthService/RefreshToken").size(), 1u);  // the optional client refreshed first

  // Clearing twice gives the same answer: signing out while already signed out is not an error.
  EXPECT_EQ(call("clear_auth").json, "null");
  EXPECT_EQ(call("clear_auth").json, "null");
  EXPECT_EQ(call("is_logged_in").json, "false");
  uri = call("get_oauth_redirect_uri", R"({"provider":1})");  // signed out: still goes out
  EXPECT_TRUE(uri.ok);
}

TEST_F(SignIn, ProfileAndWalletReplies) {
  EXPECT_EQ(call("get_user_info").json, "null");  // signed out: no call
  EXPECT_TRUE(f.cloud->calls().empty());
  // Signed out, the two commands differ: the profile is null, while the wallet answers with an
  // error of kind "network" although nothing was sent.
  auto wallet_out = call("get_wallet_info");
  EXPECT_EQ(wallet_out.json, R"({"kind":"network","message":"Failed to create gRPC client: 未登录"})");

  f.sign_in();
  struct Case {
    std::string reply;  // GetMe reply as a scenario reply object
    std::string answer;
  };
  // Missing profile fields do not all turn out alike: the username becomes an empty string and the
  // account type 0, the others null. Only the WeChat binding reaches authorizedPlatforms; the
  // second row has just the Feishu one and gets an empty list. A reply without a profile is an
  // error even when it reports a binding, and so is one whose bytes cannot be decoded.
  const std::vector<Case> cases = {
      {R"({"message": {"profile": {"accountId": "a1", "accountType": 2, "email": "x@y", "enterpriseName": "E"},
                       "hasWechatBinding": true, "hasFeishuBinding": true}})",
       R"({"accountId":"a1","username":"","accountType":2,"displayName":null,"avatar":null,"email":"x@y","enterpriseName":"E","wechatNickname":null,"wechatAvatar":null,"authorizedPlatforms":["wechat"]})"},
      {R"({"message": {"profile": {"accountId": "a2", "username": "u", "displayName": "D", "avatar": "A",
                                   "wechatNickname": "W", "wechatAvatar": "WA"}, "hasFeishuBinding": true}})",
       R"({"accountId":"a2","username":"u","accountType":0,"displayName":"D","avatar":"A","email":null,"enterpriseName":null,"wechatNickname":"W","wechatAvatar":"WA","authorizedPlatforms":[]})"},
      {R"({"message": {"hasWechatBinding": true}})",
       R"({"kind":"other","message":"获取用户信息失败：响应数据不完整"})"},
      {R"({"status": {"code": 14, "message": "tcp connect error"}})",
       R"({"kind":"network","message":"无法连接到服务器，请检查网络连接"})"},
      {R"({"rawHex": "0a"})", R"({"kind":"serverError","message":"failed to decode Protobuf message: )"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(f.cloud->load_json(R"({"DesktopAuthService/GetMe": [)" + c.reply + "]}"));
    auto a = call("get_user_info");
    // Compared by prefix because the last row gives only the beginning of the decoder's message.
    // The other rows hold the whole answer up to its closing brace.
    EXPECT_TRUE(a.json.starts_with(c.answer)) << a.json;
  }

  // Started after the loop, since one of its rows fails with a network error whose events do not
  // belong to the wallet checks.
  cloud_test::EventRecorder events(*f.app);
  // The available amount is passed through rather than worked out: 1000 less the frozen 200 would
  // give 800, not 500.
  EXPECT_EQ(call("get_wallet_info").json, R"({"balance":1000,"frozenBalance":200,"available":500})");
  ASSERT_TRUE(f.cloud->load_json(R"({"DesktopWalletService/GetWalletInfo": [{"status": {"code": 14, "message": "reset"}}]})"));
  EXPECT_EQ(call("get_wallet_info").json, R"({"kind":"network","message":"Failed to get wallet info: reset"})");
  // Unlike the code exchange, a wallet call that fails with status 14 keeps the service's text
  // "reset" in its message and raises no network event.
  EXPECT_EQ(events.count(grpc_client::kNetworkErrorEvent), 0u);
}

}  // namespace
