// The signed-in user's profile, the wallet, and the commands of sign-in, profile and wallet.
#include "common/log.hpp"
#include "common/result.hpp"
#include "tavrin/auth/auth.hpp"
#include "tavrin/grpc_client/clients.hpp"
#include "tavrin/grpc_client/cloud.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/storage/secure_storage.hpp"
#include "tavrin/wallet/wallet.hpp"

namespace tavrin_app_lib {

namespace {
constexpr const char* kAuthTarget = "tavrin_app_lib::auth";
constexpr const char* kWalletTarget = "tavrin_app_lib::wallet";

// Written through the JSON writer, so quotes and line breaks inside a value come out escaped and
// the log entry stays on one line. An absent value gives None, an empty one Some("").
std::string debug_optional(const std::optional<std::string>& v) {
  return v ? "Some(" + common::json::dump(common::json::Value(*v)) + ")" : std::string("None");
}

// Same escaping as debug_optional: one platform gives ["wechat"], an empty list gives [].
std::string debug_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += common::json::dump(common::json::Value(v[i]));
  }
  return out + "]";
}

// Claims of the access token, for diagnosis only (debug level: info lines reach diagnostics archives).
void log_token_payload() {
  auto token = secure_storage::get_secure(secure_storage::kAccessToken);
  // The outer value is missing when the storage could not be read, the inner one when no token is
  // stored. Both end quietly, since nothing but a log line depends on this.
  if (!token || !*token) return;
  const std::string& t = **token;
  // A JWT has three parts joined by two dots; text with fewer dots is dropped before any decoding.
  auto first = t.find('.');
  if (first == std::string::npos) return;
  auto second = t.find('.', first + 1);
  if (second == std::string::npos) return;
  auto claims = auth::decode_token_claims(t);
  if (!claims) return;
  common::log::debug(kAuthTarget, "[Auth] DEBUG: JWT payload = sub={}, exp={}", claims->sub, claims->exp);
}

// A protobuf getter returns "" for a field that was not set, so the has flag is what keeps "not
// given" apart from "given but empty".
std::optional<std::string> opt(bool has, const std::string& v) { return has ? std::optional(v) : std::nullopt; }

}  // namespace

namespace auth {

// Three outcomes for the caller: an empty optional when no refresh token is stored (signed out, no
// call made), an error when the storage, the connection or the call fails, and a filled UserInfo
// otherwise.
error::Result<std::optional<UserInfo>> get_user_info(shell::App& app) {
  auto refresh = TAVRIN_TRY(secure_storage::get_secure(secure_storage::kRefreshToken));
  if (!refresh) return std::optional<UserInfo>{};
  // Fails on the token check as well as on the connection. The exact reason goes to the log only;
  // the caller gets one fixed network error for both.
  auto channel = grpc_client::create_authenticated_client(app);
  if (!channel) {
    common::log::warn(kAuthTarget, "[Auth] 创建 gRPC 客户端失败: {}", channel.error());
    return std::unexpected(error::Error::network("网络连接失败"));
  }
  log_token_payload();
  common::log::info(kAuthTarget, "[Auth] 调用 GetMe RPC 获取用户信息...");
  auto reply = TAVRIN_TRY(grpc_client::map_status(grpc_client::DesktopAuthServiceClient(*channel).get_me({}), app));
  const auto& me = reply.message;
  // Reading an unset profile would give a default message without complaint, and so a user with a
  // blank account id. An incomplete reply is therefore turned into an error here.
  if (!me.has_profile()) {
    common::log::error(kAuthTarget, "[Auth] GetMe 响应缺少 profile");
    return std::unexpected(error::Error::other("获取用户信息失败：响应数据不完整"));
  }
  const auto& p = me.profile();
  UserInfo info;
  info.account_id = p.account_id();
  // Unlike the optional fields below, username is a plain string: a missing one becomes "" and
  // cannot be told from an empty one.
  info.username = p.has_username() ? p.username() : std::string();
  info.account_type = p.account_type();
  info.display_name = opt(p.has_display_name(), p.display_name());
  info.avatar = opt(p.has_avatar(), p.avatar());
  info.email = opt(p.has_email(), p.email());
  info.enterprise_name = opt(p.has_enterprise_name(), p.enterprise_name());
  info.wechat_nickname = opt(p.has_wechat_nickname(), p.wechat_nickname());
  info.wechat_avatar = opt(p.has_wechat_avatar(), p.wechat_avatar());
  // The presence of the binding message is enough, its content is not looked at. Without it the
  // list stays empty.
  if (me.has_wechat_binding()) info.authorized_platforms.emplace_back("wechat");
  common::log::info(kAuthTarget, "[Auth] GetMe 返回: account_id={}, username={}", info.account_id, info.username);
  common::log::info(kAuthTarget, "[Auth] GetMe 详情: display_name={}, avatar={}, wechat_nickname={}",
                    debug_optional(info.display_name), debug_optional(info.avatar), debug_optional(info.wechat_nickname));
  common::log::info(kAuthTarget, "[Auth] 已授权平台: {}", debug_list(info.authorized_platforms));
  return std::optional<UserInfo>(std::move(info));
}

// The names in braces are those of the handler's arguments, in the order of its parameters after
// the app; keep the two in step when changing a signature.
void register_auth_commands(shell::CommandTable& t) {
  t.add("is_logged_in", shell::without_settings(shell::Mode::Blocking), {},
        []() -> error::Result<bool> {
          // No keyring service means no stored sign-in: signed out, not an error.
          return secure_storage::has_refresh_token();
        },
        " 检查用户是否已登录（暴露给前端的安全接口）");
  t.add("clear_auth", shell::without_settings(shell::Mode::Blocking), {},
        []() -> error::Result<void> {
          // Refused when the keyring keeps the sign-in: it would come back once the keyring answers.
          return secure_storage::sign_out();
        },
        " 清除所有认证信息");
  // The one command here in Sync mode. It returns a plain string and not a Result, so it has no
  // way to report a failure to the interface.
  t.add("generate_login_state", shell::without_settings(shell::Mode::Sync), {},
        [](shell::App& app) -> std::string { return generate_login_state(app); },
        " 生成登录 State 参数（CSRF 防护）");
  t.add("get_oauth_redirect_uri", shell::without_settings(shell::Mode::Blocking), {"provider"},
        [](shell::App& app, std::int32_t provider) -> error::Result<std::string> {
          return get_oauth_redirect_uri(app, provider);
        },
        " 获取 OAuth Redirect URI（从服务端动态获取）");
  t.add("complete_auth_callback", shell::without_settings(shell::Mode::Blocking), {"code", "state"},
        [](shell::App& app, std::string code, std::string state) -> error::Result<BrowserLoginResult> {
          return complete_auth_callback(app, code, state);
        },
        " 完成浏览器登录（处理 Deep Link 回调）");
  t.add("get_user_info", shell::without_settings(shell::Mode::Blocking), {},
        [](shell::App& app) -> error::Result<std::optional<UserInfo>> {
          return get_user_info(app);
        },
        " 获取当前用户信息（通过 GetMe RPC）");
}

}  // namespace auth

namespace wallet {

// Both failures become network errors, told apart by their prefix: client_failure words a missing
// client, the lambda a failed call. The call's failure does not go through map_status as in
// get_user_info: its status code is dropped and its message kept, so "timeout" reads "Failed to
// get wallet info: timeout".
error::Result<WalletInfo> get_wallet_info(shell::App& app) {
  common::log::info(kWalletTarget, "[Wallet] Getting wallet info...");
  auto channel = TAVRIN_TRY_MAP(grpc_client::create_authenticated_client(app), grpc_client::client_failure);
  auto reply = TAVRIN_TRY_MAP(grpc_client::DesktopWalletServiceClient(channel).get_wallet_info({}),
                              [&](auto&& e) { return error::Error::network("Failed to get wallet info: " + e.message); });
  const auto& w = reply.message;
  common::log::info(kWalletTarget, "[Wallet] Balance: {} cents, Frozen: {}, Available: {}", w.balance(),
                    w.frozen_balance(), w.available());
  // The amounts are passed on as the server gave them; available is the server's own figure, not
  // computed here from the other two.
  return WalletInfo{w.balance(), w.frozen_balance(), w.available()};
}

void register_wallet_commands(shell::CommandTable& t) {
  t.add("get_wallet_info", shell::without_settings(shell::Mode::Blocking), {},
        [](shell::App& app) -> error::Result<WalletInfo> {
          return get_wallet_info(app);
        },
        " 获取钱包信息");
}

}  // namespace wallet
}  // namespace tavrin_app_lib
