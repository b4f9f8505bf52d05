// Platform bindings through the cloud's platform service, the Feishu test notice and the OAuth address
// of a platform's sign-in page. These calls map their failures themselves: no "grpc:network-error".
#include "common/result.hpp"
#include "tavrin/platforms/platforms.hpp"

#include "common/clock.hpp"
#include "common/log.hpp"
#include "tavrin/auth/auth.hpp"
#include "tavrin/grpc_client/clients.hpp"
#include "tavrin/grpc_client/cloud.hpp"
#include "tavrin/grpc_client/codes.hpp"
#include "tavrin/shell/app.hpp"

namespace tavrin_app_lib {

namespace {
// Three targets, because this code serves three namespaces. get_oauth_url uses two of them: its
// request lines go to the common target, its line about the saved login state to the auth target.
constexpr const char* kIntegrationTarget = "tavrin_app_lib::platforms::integration";
constexpr const char* kCommonTarget = "tavrin_app_lib::platforms::common";
constexpr const char* kAuthTarget = "tavrin_app_lib::auth";
using grpc_client::StatusCode;

// Keeps an absent filter apart from a filter of 0 in the log: the first prints None, the second
// Some(0).
std::string debug_optional(const std::optional<std::int32_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}
}  // namespace

namespace platforms::integration {

// Tries the lookup first, so the warnings below run only for a number without a text. 0 gets its
// own wording, another unknown number such as 7 is logged with its value. An empty result is no
// error: list_platform_bindings drops that entry and goes on.
std::optional<std::string> platform_provider_to_string(std::int32_t provider) {
  if (auto text = grpc_client::platform_provider_text(provider)) return std::string(*text);
  if (provider == 0) ::common::log::warn(kIntegrationTarget, "[Integration] 收到 PlatformProvider::UNSPECIFIED (0)，跳过");
  else ::common::log::warn(kIntegrationTarget, "[Integration] 未知的 PlatformProvider 枚举值: {}", provider);
  return std::nullopt;
}

namespace {
// Opens the channel for the three binding calls. Whatever the cause, the caller gets one fixed
// network error and the cause stays in the log. Callers wrap this in TAVRIN_TRY, so a failure here
// returns before a request is built.
error::Result<grpc_client::CloudChannel> signed_in(shell::App& app) {
  auto channel = grpc_client::create_authenticated_client(app);
  if (!channel) {
    // Warned, not a debug line: a refused certificate or a failed refresh is the reason the user needs.
    ::common::log::warn(kIntegrationTarget, "[Integration] 创建 gRPC 客户端失败: {}", channel.error());
    return std::unexpected(error::Error::network("网络连接失败"));
  }
  // The channel sits inside the Result, so it is moved out of it and wrapped again as the
  // function's own result.
  return std::move(*channel);
}

// Shared answer of the three binding calls to Unauthenticated. Its kind is "other", not "network",
// so the user is told to sign in again and not to check the connection.
error::Error expired() { return error::Error::other("登录已过期，请重新登录"); }
}  // namespace

// Sends one request, then turns each returned binding into a PlatformBinding in the reply's order.
// Bindings whose provider has no text are left out, so the result can be shorter than the count in
// the log, or empty, and still be a success.
error::Result<std::vector<PlatformBinding>> list_platform_bindings(
    shell::App& app, std::optional<std::int32_t> platform_filter) {
  ::common::log::info(kIntegrationTarget, "[Integration] 列出平台绑定: filter={}", debug_optional(platform_filter));
  auto channel = TAVRIN_TRY(signed_in(app));
  ::common::log::info(kIntegrationTarget, "[Integration] 调用 ListPlatformBindings RPC...");
  ::desktop::interface::v1::ListPlatformBindingsRequest req;
  // The field is set whenever the optional holds a value, even 0. A filter of 0 therefore goes out
  // as an explicit zero, while no filter leaves the request empty.
  if (platform_filter) req.set_platform_filter(*platform_filter);
  auto reply = grpc_client::DesktopPlatformServiceClient(channel).list_platform_bindings(req);
  if (!reply) {
    const auto& st = reply.error();
    ::common::log::error(kIntegrationTarget, "[Integration] ListPlatformBindings 调用失败: {}",
                         grpc_client::format_grpc_status(st));
    // A channel that opened does not settle the sign-in: the server can still refuse the call, and
    // that must not read as a network fault.
    if (st.code == StatusCode::Unauthenticated) return std::unexpected(expired());
    return std::unexpected(error::Error::network("查询绑定信息失败: " + st.message));
  }
  // A reference into the reply, which has to stay alive until the loop below is done.
  const auto& bindings = reply->message.bindings();
  ::common::log::info(kIntegrationTarget, "[Integration] 查询到 {} 个已绑定平台", bindings.size());
  std::vector<PlatformBinding> out;
  for (const auto& b : bindings) {
    // Built for the log line alone. The value handed to the caller is the plain seconds set
    // further down.
    const std::string bound = b.has_bound_at() ? "Some(Timestamp { seconds: " + std::to_string(b.bound_at().seconds()) +
                                                     ", nanos: " + std::to_string(b.bound_at().nanos()) + " })"
                                               : std::string("None");
    ::common::log::info(kIntegrationTarget, "[Integration] 处理平台绑定: platform={}, account_id={}, bound_at={}",
                        b.platform(), b.platform_user_id(), bound);
    auto text = platform_provider_to_string(b.platform());
    if (!text) {
      ::common::log::warn(kIntegrationTarget, "[Integration] 跳过无效平台绑定: platform={}, account_id={}", b.platform(),
                          b.platform_user_id());
      // One unknown provider costs only its own entry. Returning an error here would hide the
      // user's valid bindings as well.
      continue;
    }
    PlatformBinding p;
    p.platform = std::move(*text);
    p.platform_user_id = b.platform_user_id();
    // The two times treat absence differently: a missing bound_at becomes 0, a missing
    // last_notified_at stays empty and shows as null in JSON. Nanoseconds are dropped from both.
    p.bound_at = b.has_bound_at() ? b.bound_at().seconds() : 0;
    if (b.has_last_notified_at()) p.last_notified_at = b.last_notified_at().seconds();
    out.push_back(std::move(p));
  }
  return out;
}

// Success carries no value. The provider number is passed on unchecked, so judging it is left to
// the server.
error::Result<void> unbind_platform(shell::App& app, std::int32_t provider) {
  ::common::log::info(kIntegrationTarget, "[Integration] 解绑平台: provider={}", provider);
  auto channel = TAVRIN_TRY(signed_in(app));
  ::common::log::info(kIntegrationTarget, "[Integration] 调用 UnbindPlatform RPC...");
  ::desktop::interface::v1::UnbindPlatformRequest req;
  req.set_provider(provider);
  auto reply = grpc_client::DesktopPlatformServiceClient(channel).unbind_platform(req);
  if (!reply) {
    const auto& st = reply.error();
    ::common::log::error(kIntegrationTarget, "[Integration] UnbindPlatform 调用失败: {}",
                         grpc_client::format_grpc_status(st));
    // Tested before the general case, because "not bound" is an answer about the account; the last
    // return would label it a network error.
    if (st.code == StatusCode::NotFound) return std::unexpected(error::Error::other("该平台未绑定"));
    if (st.code == StatusCode::Unauthenticated) return std::unexpected(expired());
    return std::unexpected(error::Error::network("解绑平台失败: " + st.message));
  }
  ::common::log::info(kIntegrationTarget, "[Integration] 平台解绑成功");
  return {};
}

// Asks the server for a code with an expiry and a guide text. The caller gets all three unchanged;
// nothing is stored here, so a second call does not know of the first.
error::Result<PlatformBindSession> create_platform_bind_session(shell::App& app, std::int32_t provider) {
  ::common::log::info(kIntegrationTarget, "[Integration] 创建平台绑定会话: provider={}", provider);
  auto channel = TAVRIN_TRY(signed_in(app));
  ::common::log::info(kIntegrationTarget, "[Integration] 调用 CreatePlatformBindSession RPC...");
  ::desktop::interface::v1::CreatePlatformBindSessionRequest req;
  req.set_provider(provider);
  auto reply = grpc_client::DesktopPlatformServiceClient(channel).create_platform_bind_session(req);
  if (!reply) {
    const auto& st = reply.error();
    ::common::log::error(kIntegrationTarget, "[Integration] CreatePlatformBindSession 调用失败: {}",
                         grpc_client::format_grpc_status(st));
    // The server's message is passed on without a prefix here, unlike in the last return, which
    // puts its own text in front.
    if (st.code == StatusCode::InvalidArgument) return std::unexpected(error::Error::invalid_parameters(st.message));
    if (st.code == StatusCode::Unauthenticated) return std::unexpected(expired());
    return std::unexpected(error::Error::network("创建绑定会话失败: " + st.message));
  }
  const auto& r = reply->message;
  // The bind code is the user's secret for a few minutes: it is not logged.
  ::common::log::info(kIntegrationTarget, "[Integration] 平台绑定会话创建成功, expires_at={}", r.expires_at());
  // Filled by position: code, expiry, guide text. Reordering the struct's fields would need the
  // same change here.
  return PlatformBindSession{r.bind_code(), r.expires_at(), r.guide_text()};
}

}  // namespace platforms::integration

namespace platforms::common {

// Fetches a sign-in address and remembers its state value for the later callback. `d` is the
// display name of the platform: it tags the log lines and appears in the missing-credentials
// message. The order matters: the state is saved only after the reply was good, so a failed call
// leaves an earlier pending sign-in as it was.
error::Result<models::OAuthUrlResponse> get_oauth_url(shell::App& app, std::int32_t provider,
                                                                   std::string_view d, bool require_auth) {
  // With require_auth false a user who is not signed in can still ask, which a sign-in page needs.
  // Both branches give the same type, so the rest of the function is shared.
  auto channel = require_auth ? grpc_client::create_authenticated_client(app)
                              : grpc_client::create_optional_auth_client(app);
  if (!channel) {
    ::common::log::warn(kCommonTarget, "[{}] 创建 gRPC 客户端失败: {}", d, channel.error());
    // The opening error goes through connect_failure here, while signed_in replaces it with a
    // fixed text.
    return std::unexpected(grpc_client::connect_failure(channel.error()));
  }
  ::common::log::info(kCommonTarget, "[{}] 正在请求 OAuth URL...", d);
  ::desktop::interface::v1::GetOAuthUrlRequest req;
  req.set_provider(provider);
  auto reply = grpc_client::DesktopAuthServiceClient(*channel).get_o_auth_url(req);
  if (!reply) {
    const auto& st = reply.error();
    ::common::log::error(kCommonTarget, "[{}] GetOAuthUrl RPC调用失败: {}", d, grpc_client::format_grpc_status(st));
    // Only Unavailable counts as a network error. The other statuses, the default included, become
    // "other", which differs from the binding calls, where the fallback is "network".
    switch (st.code) {
      case StatusCode::NotFound:
        return std::unexpected(error::Error::other("未找到 " + std::string(d) + " 凭证，请先在设置中配置"));
      case StatusCode::Unavailable: return std::unexpected(error::Error::network("服务器不可用"));
      case StatusCode::Unauthenticated: return std::unexpected(error::Error::other("请先登录"));
      default: return std::unexpected(error::Error::other("获取授权URL失败: " + st.message));
    }
  }
  const auto& r = reply->message;
  models::OAuthUrlResponse out{r.auth_url(), r.state(), r.redirect_uri()};
  {
    // The pending state is shared by the whole process, so it is written under its mutex. The
    // inner block releases the lock before the function returns.
    std::lock_guard lock(auth::PENDING_LOGIN_STATE.m);
    // Overwrites what was pending: after two successful requests only the second state is kept.
    // The app's clock is passed in, so the validity period follows the same clock that a test can
    // control.
    auth::PENDING_LOGIN_STATE.pending = auth::LoginState::create(out.state, app.clock());
    ::common::log::info(kAuthTarget, "[Auth] 已保存 pending login state（有效期 {} 秒）", auth::kLoginStateValiditySeconds);
  }
  return out;
}

}  // namespace platforms::common

namespace auth {

// Failure can come at three levels: no channel, a bad RPC status, or a good status whose reply
// says success is false. Only when all three pass does the caller get a success.
error::Result<void> send_feishu_test_notification(shell::App& app) {
  ::common::log::info(kAuthTarget, "[Auth] 发送飞书测试通知（服务端自动查询绑定）");
  auto channel = grpc_client::create_authenticated_client(app);
  if (!channel) {
    ::common::log::warn(kAuthTarget, "[Auth] 创建 gRPC 客户端失败: {}", channel.error());
    return std::unexpected(error::Error::network("网络连接失败"));
  }
  ::desktop::interface::v1::SendTestNotificationRequest req;
  req.set_message("这是一条来自Tavrin的测试消息");
  ::common::log::info(kAuthTarget, "[Auth] 调用 SendTestNotification RPC...");
  auto reply = grpc_client::DesktopNotificationServiceClient(*channel).send_test_notification(req);
  if (!reply) {
    const auto& st = reply.error();
    ::common::log::error(kAuthTarget, "[Auth] 发送通知失败: {}", grpc_client::format_grpc_status(st));
    // This status means that no account is bound, so the text points to the binding step and not
    // to the connection.
    if (st.code == StatusCode::FailedPrecondition) return std::unexpected(error::Error::other("未绑定飞书账号，请先完成绑定"));
    if (st.code == StatusCode::Unauthenticated) return std::unexpected(error::Error::other("登录已过期，请重新登录"));
    return std::unexpected(error::Error::network("发送通知失败: " + st.message));
  }
  const auto& r = reply->message;
  // The RPC having worked does not mean the notice was delivered. The flag decides, and the
  // server's message becomes part of the error text.
  if (r.success()) {
    ::common::log::info(kAuthTarget, "[Auth] 通知发送成功: {}", r.message());
    return {};
  }
  ::common::log::error(kAuthTarget, "[Auth] 通知发送失败: {}", r.message());
  return std::unexpected(error::Error::other("发送失败: " + r.message()));
}

// Asks for provider 1 without requiring a sign-in, since this is itself a way of signing in.
// "Wechat" is the name that ends up in the error for missing credentials.
error::Result<platforms::models::OAuthUrlResponse> wechat_get_oauth_url(shell::App& app) {
  return platforms::common::get_oauth_url(app, 1, "Wechat", false);
}

}  // namespace auth
}  // namespace tavrin_app_lib
