// The cloud client against the fake cloud: failure mapping, token claims, the interceptor and client
// kinds, the refresh under concurrency, and the shared channels.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <limits>
#include <thread>
#include <vector>
#include <unistd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "support/cloud_test_support.hpp"
#include "tavrin/auth/auth.hpp"
#include "tavrin/grpc_client/clients.hpp"
#include "tavrin/grpc_client/cloud.hpp"
#include "tavrin/lib.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/storage/secure_storage.hpp"
#include "test_support/support.hpp"

namespace {

using namespace tavrin_app_lib;
using namespace tavrin_app_lib::grpc_client;
using cloud_test::CloudFixture;
using fake_cloud::Reply;
namespace ss = tavrin_app_lib::secure_storage;
using error::Variant;

// ---------------------------------------------------------------- status mapping

TEST(StatusMapping, EveryCodeGivesItsErrorTextAndEvent) {
  // The fixture supplies the app handle and the clock that the mapping uses; it is shared by all
  // the cases, while the event recorder is made anew for each.
  CloudFixture f;
  // `event` says whether the mapping must also announce the failure as a network error, besides
  // returning it.
  struct Case {
    int code;
    Variant variant;
    std::string text;
    bool event;
  };
  // All 17 gRPC codes are listed, 0 to 16. Codes 4, 12 and 14 become Network errors with a fixed
  // text that replaces the server's message, and they alone send an event. Code 6 puts a prefix
  // before the message, so "m" becomes "资源已存在: m"; the rest pass it on unchanged.
  const std::vector<Case> cases = {
      {0, Variant::Other, "m", false},
      {1, Variant::Other, "m", false},
      {2, Variant::Other, "m", false},
      {3, Variant::InvalidParameters, "m", false},
      {4, Variant::Network, "服务器响应超时，请检查网络连接", true},
      {5, Variant::NotFound, "m", false},
      {6, Variant::Other, "资源已存在: m", false},
      {7, Variant::PermissionDenied, "m", false},
      {8, Variant::Other, "m", false},
      {9, Variant::Other, "m", false},
      {10, Variant::Other, "m", false},
      {11, Variant::Other, "m", false},
      {12, Variant::Network, "服务暂不可用，请稍后再试", true},
      {13, Variant::ServerError, "m", false},
      {14, Variant::Network, "无法连接到服务器，请检查网络连接", true},
      {15, Variant::Other, "m", false},
      {16, Variant::Unauthenticated, "m", false},
  };
  for (const auto& c : cases) {
    // A new recorder for each case keeps the count at zero or one; a shared one would add up the
    // events of codes 4, 12 and 14.
    cloud_test::EventRecorder events(*f.app);
    auto e = map_status_to_error(Status{static_cast<StatusCode>(c.code), "m", {}}, *f.app);
    EXPECT_EQ(e.variant(), c.variant) << c.code;
    EXPECT_EQ(e.text(), c.text) << c.code;
    auto sent = events.named(kNetworkErrorEvent);
    // ASSERT is needed because `sent[0]` is read below and does not exist when no event came.
    ASSERT_EQ(sent.size(), c.event ? 1u : 0u) << c.code;
    if (c.event) {
      auto v = common::json::parse(sent[0].payload);
      ASSERT_TRUE(v);
      EXPECT_EQ(v->string_or("message"), c.text);
      EXPECT_EQ(v->string_or("code"), status_code_name(static_cast<StatusCode>(c.code)));
      // Expected in milliseconds since the epoch, read from the fixture's clock. The equality
      // holds only while that clock gives the mapping and this line the same time.
      EXPECT_EQ(v->find("timestamp")->as_int(),
                std::chrono::duration_cast<std::chrono::milliseconds>(f.clock->system_now().time_since_epoch()).count());
      // Position 0 is the opening brace, so finding the key at 1 proves that it comes first.
      EXPECT_EQ(sent[0].payload.find("\"message\""), 1u);  // keys in order: message, code, timestamp
    }
  }
}

TEST(StatusMapping, FormatterRendersTheErrorInformation) {
  // Builds the binary error details as a server would send them: an ErrorInfo packed into the
  // details list of a google.rpc.Status, then serialised.
  auto details = [](std::string reason, std::string domain, std::map<std::string, std::string> md) {
    google::rpc::ErrorInfo info;
    info.set_reason(reason);
    info.set_domain(domain);
    for (auto& [k, v] : md) (*info.mutable_metadata())[k] = v;
    google::rpc::Status st;
    // The inner code stays 5 in every case. The PermissionDenied case still expects its own name,
    // which shows that the formatter takes the code from the outer status.
    st.set_code(5);
    st.add_details()->PackFrom(info);
    return st.SerializeAsString();
  };
  struct Case {
    Status status;
    std::string text;
  };
  // The cases grow step by step: no details, then reason and domain, then metadata. Empty metadata
  // is left out of the text altogether, and detail bytes that are not a valid status are ignored,
  // so the last case prints code and message only.
  const std::vector<Case> cases = {
      {{StatusCode::NotFound, "missing", {}}, R"(code=NotFound, message="missing")"},
      {{StatusCode::NotFound, "missing", details("NO_ITEM", "store.tavrin", {})},
       R"(code=NotFound, message="missing", reason="NO_ITEM", domain="store.tavrin")"},
      {{StatusCode::PermissionDenied, "no", details("BOUND", "d", {{"platform", "wechat"}})},
       R"(code=PermissionDenied, message="no", reason="BOUND", domain="d", metadata={platform="wechat"})"},
      {{StatusCode::Internal, "x", "not a status"}, R"(code=Internal, message="x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_grpc_status(c.status), c.text);
}

// ---------------------------------------------------------------- token claims

TEST(TokenClaims, DecodeAndExpiryEdges) {
  using cloud_test::make_token;
  using cloud_test::make_token_with_payload;
  // A fixed time passed in as an argument, so the edges below do not depend on the machine's
  // clock.
  const std::int64_t now = 1'700'000'000;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string token;
    std::int64_t minutes;
    bool expiring;
    std::string name;
  };
  // A token is expiring when exp < now + minutes * 60. With 5 minutes the margin is 300 s: 299
  // ahead is expiring, 300 is not. The huge margins expect the result of exact arithmetic, where a
  // wrapped 64-bit product could give the opposite. A token that cannot be decoded counts as
  // expiring. The value 1.7e9 equals now, so it would give false if exponents were accepted. An
  // altered signature changes nothing, as the answer depends on the claims alone.
  const std::vector<Case> cases = {
      {make_token("a", now), 0, false, "exp equal to now"},
      {make_token("a", now - 1), 0, true, "one second past"},
      {make_token("a", now + 299), 5, true, "299 s ahead, 5 min"},
      {make_token("a", now + 300), 5, false, "300 s ahead, 5 min"},
      {make_token("a", kMin), 0, true, "exp INT64_MIN"},
      {make_token("a", kMax), 0, false, "exp INT64_MAX"},
      {make_token("a", kMax), kMax, true, "huge margin"},
      {make_token("a", kMin), kMin, false, "huge negative margin"},
      {make_token_with_payload(R"({"sub":"a","exp":1800000000,"iat":1,"iss":"x"})"), 0, false, "extra claims"},
      {make_token_with_payload(R"({"sub":"a","exp":"1800000000"})"), 0, true, "exp as a string"},
      {make_token_with_payload(R"({"sub":"a","exp":1.7e9})"), 0, true, "exp with an exponent"},
      {make_token_with_payload(R"({"sub":"a","exp":1800000000.5})"), 0, true, "exp with a fraction"},
      {make_token_with_payload(R"({"sub":"a","exp":9223372036854775808})"), 0, true, "exp beyond 64 bits"},
      {make_token_with_payload(R"({"exp":1800000000})"), 0, true, "no sub"},
      {make_token_with_payload(R"({"sub":"a"})"), 0, true, "no exp"},
      {"eyJhbGciOiJub25lIn0.eyJzdWIiOiJhIiwiZXhwIjoxODAwMDAwMDAwfQ", 0, true, "two segments"},
      {"eyJhbGciOiJub25lIn0.%%%.c2ln", 0, true, "payload not base64url"},
      {make_token_with_payload("not json"), 0, true, "payload not JSON"},
      {make_token("a", 1'800'000'000).substr(0, make_token("a", 1'800'000'000).size() - 4) + "ZZZZ", 0, false,
       "altered signature"},
  };
  // Many cases differ only in the payload, so the name is what identifies a failing one.
  for (const auto& c : cases) EXPECT_EQ(auth::is_token_expiring_soon(c.token, c.minutes, now), c.expiring) << c.name;

  auto claims = auth::decode_token_claims(make_token("acct-9", 42));
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->sub, "acct-9");
  EXPECT_EQ(claims->exp, 42);
  // Decoding reports an error, whereas the expiry check above turns the same kind of input into a
  // plain true.
  auto bad = auth::decode_token_claims("x.y");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), error::Error::other("登录信息无效"));
}

// Reading the account id and storing a token are tested together, because the id is derived from
// the stored token.
TEST(TokenClaims, AccountIdAndInstallingATokenEmitsIt) {
  CloudFixture f;
  auto none = auth::get_current_account_id();
  // Being signed out is not an error here: the call succeeds and holds an empty value, hence the
  // two separate checks.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  cloud_test::EventRecorder events(*f.app);
  std::string expired = cloud_test::make_token("acct-7", f.now() - 100);
  ASSERT_TRUE(auth::set_access_token(*f.app, expired));
  EXPECT_EQ(auth::get_current_account_id().value(), "acct-7");  // expiry does not matter here
  auto sent = events.named(auth::kAccessTokenEvent);
  ASSERT_EQ(sent.size(), 1u);
  // The payload is a JSON string, so the token appears between double quotes.
  EXPECT_EQ(sent[0].payload, "\"" + expired + "\"");
}

// ---------------------------------------------------------------- interceptor and client kinds

TEST(ClientKinds, SignedOutCallsCarryNoAuthorizationAndRequiredCallsFail) {
  // The first half runs without any stored token, which is what makes the missing authorization
  // header meaningful.
  CloudFixture f;
  f.load_scenario("sign-in.json");
  auto pub = create_public_client(*f.app);
  auto opt = create_optional_auth_client(*f.app);
  ASSERT_TRUE(pub && opt);
  ASSERT_TRUE(DesktopAuthServiceClient(*pub).get_o_auth_redirect_uri({}));
  ASSERT_TRUE(DesktopAuthServiceClient(*opt).get_o_auth_redirect_uri({}));
  auto calls = f.cloud->calls();
  // The count is fixed before the loop; an empty list would otherwise pass all the header checks
  // without testing one.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_FALSE(c.header("authorization"));
    auto info = c.header("x-client-info");
    ASSERT_TRUE(info);
    // The middle part depends on the system the test runs on, so only the platform and the app
    // version at the ends are compared.
    EXPECT_TRUE(info->starts_with("linux|") && info->ends_with("|0.7.2")) << *info;
  }
  EXPECT_FALSE(f.cloud->calls("DesktopAuthService/RefreshToken").size());  // optional-auth: no refresh token

  // The third client kind refuses at creation when nobody is signed in, while the two above are
  // built and can call.
  auto required = create_authenticated_client(*f.app);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error(), "未登录");
  EXPECT_EQ(client_failure(required.error()).to_json_string(),
            R"({"kind":"network","message":"Failed to create gRPC client: 未登录"})");

  // A required client built while signed in fails its next call once the token is gone, before sending.
  f.sign_in();
  // The token is present at this moment, so creation succeeds; the next line takes it away to show
  // that the interceptor looks it up again for each call.
  auto built = create_authenticated_client(*f.app);
  ASSERT_TRUE(built);
  ss::clear_all_auth_keys();
  auto reply = DesktopWalletServiceClient(*built).get_wallet_info({});
  ASSERT_FALSE(reply);
  // This status is made by the client itself, so code and text must match exactly, with empty
  // details.
  EXPECT_EQ(reply.error(), (Status{StatusCode::Unauthenticated, "Access token not found. Please login first.", {}}));
  EXPECT_EQ(map_status_to_error(reply.error(), *f.app).variant(), Variant::Unauthenticated);
  // Still the two calls from the signed-out part: neither the refused client nor the failed wallet
  // call reached the server.
  EXPECT_EQ(f.cloud->calls().size(), 2u);
}

TEST(ClientKinds, TokensTravelAsBearerAndABadTokenEndsEveryCall) {
  CloudFixture f;
  f.load_scenario("sign-in.json");
  f.sign_in();
  auto client = create_authenticated_client(*f.app);
  ASSERT_TRUE(client);
  ASSERT_TRUE(DesktopWalletServiceClient(*client).get_wallet_info({}));
  auto calls = f.cloud->calls("DesktopWalletService/GetWalletInfo");
  ASSERT_EQ(calls.size(), 1u);
  // The header must carry the stored token unchanged after the "Bearer " prefix.
  EXPECT_EQ(calls[0].header("authorization"), "Bearer " + f.access_token());
  EXPECT_EQ(calls[0].header("x-client-info"), get_client_info());

  // A refreshed token is picked up by a client built before.
  std::string next = cloud_test::make_token("acct-1", f.now() + 7200);
  // Written straight to storage, without rebuilding the client. The next call must send it, so a
  // client may not keep a copy of the token from when it was created.
  ASSERT_TRUE(ss::set_secure(ss::kAccessToken, next));
  ASSERT_TRUE(DesktopWalletServiceClient(*client).get_wallet_info({}));
  EXPECT_EQ(f.cloud->calls("DesktopWalletService/GetWalletInfo").back().header("authorization"), "Bearer " + next);

  // A line break is not allowed in a metadata value, so no authorization header can be made from
  // this token.
  ASSERT_TRUE(ss::set_secure(ss::kAccessToken, "line\nbreak"));
  auto pub = create_public_client(*f.app);
  ASSERT_TRUE(pub);
  // The public client fails as well: it needs no token, but it does attach one that is stored, and
  // an unusable one ends the call instead of being left out.
  for (const auto& channel : {*client, *pub}) {
    auto reply = DesktopWalletServiceClient(channel).get_wallet_info({});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), (Status{StatusCode::Internal, "Failed to add authorization header", {}}));
  }
  // Both refusals happened before sending, so the server still has only the two earlier wallet
  // calls.
  EXPECT_EQ(f.cloud->calls().size(), 2u);
}

TEST(ClientKinds, ClientInformationFromOsRelease) {
  // The quotes around the os-release value are removed: VERSION_ID="12" gives 12. A file without
  // that key, or an empty one, gives "unknown" and no error.
  EXPECT_EQ(client_info_from_os_release("NAME=\"Debian\"\nVERSION_ID=\"12\"\n", "0.7.2"), "linux|12|0.7.2");
  EXPECT_EQ(client_info_from_os_release("ID=arch\n", "0.7.2"), "linux|unknown|0.7.2");
  EXPECT_EQ(client_info_from_os_release("", "0.7.2"), "linux|unknown|0.7.2");
  EXPECT_EQ(auth::os_version_from("Linux", "12"), "Linux 12");
  // Each missing half is replaced separately by "Unknown", which is why the word appears twice.
  EXPECT_EQ(auth::os_version_from(std::nullopt, std::nullopt), "Unknown Unknown");
  EXPECT_TRUE(is_valid_metadata_value("Bearer a.b-c_d"));
  EXPECT_FALSE(is_valid_metadata_value("Bearer a\nb"));
  // 0x7f is the DEL control character, just above the printable ASCII range, and must be refused
  // like the newline.
  EXPECT_FALSE(is_valid_metadata_value("Bearer \x7f"));
}

// ---------------------------------------------------------------- refresh

struct Outcome {
  // Empty means that the caller got a token. The token itself is not kept; tests read it from
  // storage.
  std::optional<error::Error> error;
};

// Asks for a valid token from `n` threads at once and returns one outcome per caller, in the order
// in which the threads were started.
std::vector<Outcome> run_callers(shell::App& app, int n) {
  // Sized before any thread starts. Each thread writes only its own element, so no lock is needed;
  // appending from the threads would be a data race.
  std::vector<Outcome> out(static_cast<std::size_t>(n));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    // `i` is captured by value because the loop goes on changing it; `out` by reference is fine
    // since all threads are joined before the function returns.
    threads.emplace_back([&app, &out, i] {
      auto r = auth::get_valid_access_token(app);
      if (!r) out[static_cast<std::size_t>(i)].error = r.error();
    });
  }
  // Joining also makes the threads' writes visible here, so `out` may be read only after this
  // loop.
  for (auto& t : threads) t.join();
  return out;
}

TEST(Refresh, ManyCallersWithAnExpiredTokenMakeOneRefresh) {
  CloudFixture f;
  cloud_test::LogRecorder logs;
  ASSERT_TRUE(ss::set_secure(ss::kRefreshToken, "refresh-1"));
  // One second past its expiry, so every caller finds the stored token unusable and wants a
  // refresh.
  ASSERT_TRUE(ss::set_secure(ss::kAccessToken, cloud_test::make_token("acct-1", f.now() - 1)));
  std::string fresh = cloud_test::make_token("acct-1", f.now() + 3600);
  Reply r = Reply::message(R"({"accessToken": ")" + fresh + R"(", "expiresIn": "3600"})");
  // Holds the one refresh open for 300 ms, long enough for the other callers to arrive while it is
  // still running.
  r.delay = std::chrono::milliseconds(300);
  f.script("DesktopAuthService/RefreshToken", {r});
  cloud_test::EventRecorder events(*f.app);

  auto outcomes = run_callers(*f.app, 64);
  // The text after << is evaluated only when the check fails, and then an error is present, so the
  // dereference is valid.
  for (const auto& o : outcomes) EXPECT_FALSE(o.error) << o.error->display();
  auto calls = f.cloud->calls("DesktopAuthService/RefreshToken");
  // Sixty-four callers, one request: the others must wait for the running refresh and use its
  // result.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].header("authorization"));  // a plain call: no metadata of ours
  EXPECT_FALSE(calls[0].header("x-client-info"));
  EXPECT_NE(calls[0].request_json.find("\"refresh_token\":\"refresh-1\""), std::string::npos);
  EXPECT_NE(calls[0].request_json.find("\"device_id\":\"" + ss::get_device_id().value() + "\""), std::string::npos);
  EXPECT_EQ(f.access_token(), fresh);
  // The reply brings no new refresh token, and the stored one must then stay as it is instead of
  // being overwritten with nothing.
  EXPECT_EQ(ss::get_secure(ss::kRefreshToken).value(), "refresh-1");
  auto all = events.all();
  // Two events in total, not two per caller; the new token is announced before the login status
  // changes.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, auth::kAccessTokenEvent);
  EXPECT_EQ(all[1].name, auth::kLoginStatusChangedEvent);
  EXPECT_EQ(all[1].payload, "null");
  // Neither the new access token nor the refresh token may show up in any log line.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(fresh), std::string::npos) << line;
    EXPECT_EQ(line.find("refresh-1"), std::string::npos) << line;
  }
}

TEST(Refresh, RejectedRefreshSignsOutOnceAndEveryWaiterFails) {
  CloudFixture f;
  ASSERT_TRUE(ss::set_secure(ss::kRefreshToken, "refresh-1"));
  // Code 16 is Unauthenticated, the answer that ends the session, unlike the failures tested
  // further down.
  Reply r = Reply::status(16, "revoked");
  // Keeps all eight callers inside the same refresh. One that began after the sign-out would find
  // no refresh token and get "未登录", which would upset the count of one and seven.
  r.delay = std::chrono::milliseconds(300);
  f.script("DesktopAuthService/RefreshToken", {r});
  cloud_test::EventRecorder events(*f.app);

  auto outcomes = run_callers(*f.app, 8);
  // The text is the same for both groups and only the variant differs: the caller that made the
  // request gets Unauthenticated, those that waited get Other.
  int rejected = 0, waiters = 0;
  for (const auto& o : outcomes) {
    ASSERT_TRUE(o.error);
    if (*o.error == error::Error::unauthenticated("登录已过期，请重新登录")) ++rejected;
    else if (*o.error == error::Error::other("登录已过期，请重新登录")) ++waiters;
  }
  EXPECT_EQ(rejected, 1);
  EXPECT_EQ(waiters, 7);
  EXPECT_EQ(f.cloud->calls("DesktopAuthService/RefreshToken").size(), 1u);
  std::vector<std::string> names;
  for (const auto& e : events.all()) names.push_back(e.name);
  // The order is part of the check: session expired, then login status, then the toast, each sent
  // once although eight callers failed.
  EXPECT_EQ(names, (std::vector<std::string>{auth::kSessionExpiredEvent, auth::kLoginStatusChangedEvent, kToastEvent}));
  auto toast = events.named(kToastEvent);
  EXPECT_EQ(toast[0].payload, R"({"title":"登录已过期","message":"您的登录会话已过期，请重新登录","type":"warn"})");
  // A rejected refresh token is removed from storage, so the next request for a token reports "not
  // signed in" instead of trying again.
  EXPECT_FALSE(f.store->peek(ss::kService, ss::kRefreshToken));
  EXPECT_EQ(auth::get_valid_access_token(*f.app).error(), error::Error::other("未登录"));
}

// A refresh that cannot reach the cloud fails every caller that waited for it, without an attempt of
// each one's own after it; the next caller tries again.
TEST(Refresh, WaitersShareARefreshThatCannotReachTheCloud) {
  CloudFixture f;
  ASSERT_TRUE(ss::set_secure(ss::kRefreshToken, "refresh-1"));
  Reply r = Reply::status(14, "down");
  r.delay = std::chrono::milliseconds(300);
  // Two replies are scripted: one for the shared refresh and one for the separate attempt made
  // after it.
  f.script("DesktopAuthService/RefreshToken", {r, r});
  auto outcomes = run_callers(*f.app, 8);
  for (const auto& o : outcomes) {
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->variant(), Variant::Network) << o.error->display();
  }
  // One call for eight callers: the waiters take over the failure and do not start a refresh each,
  // which would multiply the load and the waiting time.
  EXPECT_EQ(f.cloud->calls("DesktopAuthService/RefreshToken").size(), 1u);
  // The failure is not remembered. A caller that comes after it makes a new attempt, and the count
  // rises from 1 to 2.
  EXPECT_FALSE(auth::get_valid_access_token(*f.app));
  EXPECT_EQ(f.cloud->calls("DesktopAuthService/RefreshToken").size(), 2u);
  // Unlike a rejection, an unreachable cloud says nothing about the session, so the refresh token
  // stays.
  EXPECT_EQ(f.store->peek(ss::kService, ss::kRefreshToken), "refresh-1");
}

TEST(Refresh, FailuresThatKeepTheTokens) {
  CloudFixture f;
  // Each case pairs a failed refresh with the error variant expected from it and with whether a
  // network event goes out.
  struct Case {
    Reply reply;
    Variant variant;
    bool network_event;
  };
  // Only code 14 counts as a network problem. The last reply arrives but cannot be decoded as a
  // message, and it is reported as a server error.
  std::vector<Case> cases = {
      {Reply::status(13, "boom"), Variant::ServerError, false},
      {Reply::status(14, "down"), Variant::Network, true},
      {Reply::status(9, "odd"), Variant::Other, false},
      {Reply::raw(fake_cloud::malformed::truncated_varint(1)), Variant::ServerError, false},  // undecodable reply
  };
  for (auto& c : cases) {
    // Both tokens are written again in each round, so that a case does not depend on what the one
    // before it left in storage.
    ASSERT_TRUE(ss::set_secure(ss::kRefreshToken, "refresh-1"));
    ASSERT_TRUE(ss::set_secure(ss::kAccessToken, "not-a-token"));  // undecodable: counts as expired
    f.script("DesktopAuthService/RefreshToken", {c.reply});
    cloud_test::EventRecorder events(*f.app);
    auto r = auth::get_valid_access_token(*f.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().variant(), c.variant) << r.error().display();
    EXPECT_EQ(events.count(kNetworkErrorEvent), c.network_event ? 1u : 0u);
    // No login event may be sent, since the user remains signed in after all these failures.
    EXPECT_EQ(events.count(auth::kLoginStatusChangedEvent), 0u);
    EXPECT_EQ(f.store->peek(ss::kService, ss::kRefreshToken), "refresh-1");
    // Even the unusable access token is left in place: a failed refresh changes nothing in
    // storage.
    EXPECT_EQ(f.access_token(), "not-a-token");
  }
  // Without any token: no call, no event.
  ss::clear_all_auth_keys();
  // The cases above left their refresh calls in the record, which must be cleared for the
  // emptiness check below to mean anything.
  f.cloud->reset();
  cloud_test::EventRecorder events(*f.app);
  EXPECT_EQ(auth::get_valid_access_token(*f.app).error(), error::Error::other("未登录"));
  EXPECT_TRUE(f.cloud->calls().empty());
  EXPECT_TRUE(events.all().empty());
}

TEST(Refresh, BootstrapRefreshesOnceWhenSignedIn) {
  CloudFixture f;
  f.load_scenario("sign-in.json");
  cloud_test::LogRecorder logs;
  auth::bootstrap_access_token(*f.app);  // signed out: nothing
  EXPECT_TRUE(f.cloud->calls().empty());
  ASSERT_TRUE(ss::set_secure(ss::kRefreshToken, "refresh-1"));
  // Only a refresh token is stored at this point, so the startup task has to fetch an access
  // token.
  auth::sign_in_startup_task(*f.app);
  EXPECT_EQ(f.cloud->calls("DesktopAuthService/RefreshToken").size(), 1u);
  EXPECT_EQ(logs.count_containing("[Auth] 启动引导：access token 已就绪"), 1u);
  auth::bootstrap_access_token(*f.app);  // the token is valid now
  // The count stays at 1: a second bootstrap finds the token from the first refresh still valid
  // and sends nothing.
  EXPECT_EQ(f.cloud->calls("DesktopAuthService/RefreshToken").size(), 1u);
}

// ---------------------------------------------------------------- channels

constexpr std::string_view kRedirectScenario =
    R"({"DesktopAuthService/GetOAuthRedirectUri": [{"message": {"redirectUri": "https://x"}}]})";

// Two first callers released together (a barrier), so that the second asks while the first is still
// connecting: one connection is made, and the second caller is handed it instead of making its own.
TEST(Channels, FirstCallersShareOneConnection) {
  CloudFixture f;
  cloud_test::LogRecorder logs;
  // The threads are started by hand rather than through `run_callers`, because these two must ask
  // at the same moment.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  std::barrier start(2);
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      // Atomic, as both threads may count up at once.
      if (get_channel(f.app.get())) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(logs.count_containing("[gRPC] Connecting to"), 1u);
  // One line of each kind proves that the two callers took different paths: one connected, the
  // other was handed the result.
  EXPECT_EQ(logs.count_containing("[gRPC] Using existing channel"), 1u);
  // Streaming calls have a channel of their own, so this connects once more, under a separate log
  // prefix that the count above does not match.
  ASSERT_TRUE(get_streaming_channel(f.app.get()));
  EXPECT_EQ(logs.count_containing("[gRPC/stream] Connecting to"), 1u);
}

TEST(Channels, ClosedPortFailsEachAttemptUntilAServerAppears) {
  CloudFixture f;
  // Nothing listens on this port yet. The number is kept, because a server is started on it later.
  int port = cloud_test::unused_port();
  cloud_test::point_cloud_at("http://127.0.0.1:" + std::to_string(port));
  cloud_test::EventRecorder events(*f.app);
  EXPECT_FALSE(get_channel(f.app.get()));
  EXPECT_FALSE(get_channel(nullptr));  // without a handle: no event
  EXPECT_FALSE(get_channel(f.app.get()));
  auto sent = events.named(kNetworkErrorEvent);
  // Three attempts but two events: the one with a null handle fails in the same way, yet has no
  // app to send an event through.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].payload.find("无法连接到服务器，请检查网络连接"), std::string::npos);
  EXPECT_NE(sent[0].payload.find("\"Unavailable\""), std::string::npos);

  // Takes the very port that refused before. The client below can then connect without any reset,
  // so a failed attempt must not be stored as the channel.
  auto later = fake_cloud::FakeCloud::start(std::nullopt, port);
  ASSERT_TRUE(later) << later.error();
  ASSERT_TRUE((*later)->load_json(kRedirectScenario));
  auto client = create_public_client(*f.app);
  ASSERT_TRUE(client) << client.error();
  EXPECT_TRUE(DesktopAuthServiceClient(*client).get_o_auth_redirect_uri({}));

  // A URL that cannot be used gets its own message about the configuration, so it can be told
  // apart from a server that is down.
  cloud_test::point_cloud_at("ftp://nowhere");
  EXPECT_FALSE(get_channel(f.app.get()));
  EXPECT_NE(events.all().back().payload.find("无法连接到服务器（URL配置错误）"), std::string::npos);
}

TEST(Channels, AStoredChannelReconnectsWhenTheServerReturns) {
  CloudFixture f;
  ASSERT_TRUE(f.cloud->load_json(kRedirectScenario));
  // Read before the server is destroyed; its replacement must listen on the same port for the old
  // channel to find it.
  int port = f.cloud->port();
  auto client = create_public_client(*f.app);
  ASSERT_TRUE(client);
  ASSERT_TRUE(DesktopAuthServiceClient(*client).get_o_auth_redirect_uri({}));
  // Destroys the fake cloud and so closes its connections, while the client keeps its channel.
  f.cloud.reset();
  auto down = DesktopAuthServiceClient(*client).get_o_auth_redirect_uri({});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code, StatusCode::Unavailable);
  auto back = fake_cloud::FakeCloud::start(std::nullopt, port);
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE((*back)->load_json(kRedirectScenario));
  // The call is repeated because gRPC waits between connection attempts, so the first calls after
  // the restart may still fail. The same `client` is used throughout; only the server is new.
  EXPECT_TRUE(test_support::wait_until(
      [&] { return DesktopAuthServiceClient(*client).get_o_auth_redirect_uri({}).has_value(); },
      std::chrono::milliseconds(100)));
}

// A loopback port whose connections reach `target` only after `delay`: a cloud that is slow to answer
// a new connection, as over a slow network or on a loaded machine.
class SlowToAnswer {
 public:
  // The port in the address stays 0, so the system picks a free one, and getsockname reads it
  // back. All of this is done before the accepting thread starts, so `port()` is valid as soon as
  // the constructor returns.
  SlowToAnswer(int target, std::chrono::milliseconds delay) : target_(target), delay_(delay) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      // Every accepted connection gets a thread of its own, so one waiting out its delay does not
      // hold up the next. The loop ends when accept4 fails, which the destructor brings about by
      // shutting the socket down.
      for (int c; (c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
        pumps_.emplace_back([this, c] { pump(c); });
    });
  }
  // The order matters: set the stop flag, wake the accepting thread, join it, and only then join
  // the pumps, since until that point it may still add to `pumps_`. The listening socket is closed
  // last, when no thread uses it any more.
  ~SlowToAnswer() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    accepter_.join();
    for (auto& t : pumps_) t.join();
    ::close(listen_);
  }
  int port() const { return port_; }

 private:
  // Copies bytes both ways between one accepted connection and the target until either side closes
  // or the object is destroyed. It owns `client` and closes it on every path.
  void pump(int client) {
    // The system completes the TCP handshake by itself, so the caller is connected at once and
    // then hears nothing until the delay is over. The sleep is not interrupted, so the destructor
    // may have to wait for it.
    std::this_thread::sleep_for(delay_);
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buf[16384];
      while (!stop_) {
        // The 100 ms limit lets the loop look at `stop_` again even when neither side sends
        // anything.
        if (::poll(fds, 2, 100) <= 0) continue;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
          // Tests for any event, not only readable data, so a hang-up or an error also leads to
          // the read that ends the loop.
          if (!fds[i].revents) continue;
          ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          // `1 - i` is the opposite side: data from index 0 goes to index 1 and back. End of file,
          // a read error or an incomplete send ends the connection. MSG_NOSIGNAL makes a send to a
          // closed peer return an error instead of killing the test with SIGPIPE.
          done = n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n;
        }
        if (done) break;
      }
    }
    ::close(server);
    ::close(client);
  }

  int target_;
  std::chrono::milliseconds delay_;
  int listen_ = -1;
  int port_ = 0;
  // Written by the destroying thread and read by all the pumps, so it has to be atomic.
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  // Only the accepting thread adds to this while it runs; the destructor touches it after joining
  // that thread.
  std::vector<std::thread> pumps_;
};

// A cloud that takes seconds to answer a new connection, within the connect time-out: the first call
// waits for it and is served.
TEST(Channels, ACloudSlowToAnswerWithinTheConnectTimeOutIsReached) {
  CloudFixture f;
  ASSERT_TRUE(f.cloud->load_json(kRedirectScenario));
  // Declared after the fixture and therefore destroyed before it, so the target server outlives
  // the threads that forward to it.
  SlowToAnswer slow(f.cloud->port(), std::chrono::milliseconds(2500));
  cloud_test::point_cloud_at("http://127.0.0.1:" + std::to_string(slow.port()));
  auto client = create_public_client(*f.app);
  // Creating the client already needs the connection, so a connect limit shorter than the 2.5 s
  // delay would fail here.
  ASSERT_TRUE(client) << client.error();
  auto answer = DesktopAuthServiceClient(*client).get_o_auth_redirect_uri({});
  EXPECT_TRUE(answer) << answer.error().message;
}

// A call whose caller has gone (its page closed while the call waited) is dropped before it connects:
// no attempt, no event, and the failure says why; the same call with its caller there is served.
TEST(Channels, ACallWhoseCallerHasGoneMakesNoConnectionAttempt) {
  CloudFixture f;
  ASSERT_TRUE(f.cloud->load_json(kRedirectScenario));
  shell::CommandTable table;
  // A minimal command that does nothing but ask for a channel, so the outcome depends on that step
  // alone. It goes through the dispatcher because the caller's presence is known only from the
  // invocation.
  table.add("probe_channel", shell::Mode::Blocking, {}, [](shell::App& app) -> error::Result<bool> {
    auto channel = get_channel(&app);
    if (!channel) return std::unexpected(error::Error::network(channel.error()));
    return true;
  });
  // The absent caller must come first. Once a channel is stored, a later request reuses it without
  // connecting, and the zero count would prove nothing about the caller.
  for (bool present : {false, true}) {
    SCOPED_TRACE(present ? "caller present" : "caller gone");
    cloud_test::LogRecorder log;
    cloud_test::EventRecorder events(*f.app);
    // Shared with the callback, so the promise stays alive as long as the callback does, even if
    // the test gives up waiting first.
    auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    shell::Invocation inv;
    inv.name = "probe_channel";
    inv.args = common::json::Value::object();
    // The promise accepts one value, so the command must be answered exactly once.
    inv.respond = [answer](bool ok, const std::string& json) { answer->set_value({ok, json}); };
    inv.caller_present = [present] { return present; };
    // Taken before the dispatch, which moves `inv` away and may answer from another thread.
    auto got = answer->get_future();
    ASSERT_TRUE(shell::dispatch(*f.app, table, std::move(inv)));
    // A limited wait turns a command that never answers into a failure; `get()` alone would block
    // for ever.
    ASSERT_EQ(got.wait_for(test_support::time_limit()), std::future_status::ready);
    const auto [ok, json] = got.get();
    EXPECT_EQ(ok, present) << json;
    // The second round expects exactly one connection, which also shows that the dropped call left
    // no channel behind.
    EXPECT_EQ(log.count_containing("Connecting to"), present ? 1u : 0u);
    if (!present) {
      EXPECT_NE(json.find(kCallerGoneText), std::string::npos) << json;
      EXPECT_TRUE(events.all().empty());
    }
  }
}

}  // namespace
