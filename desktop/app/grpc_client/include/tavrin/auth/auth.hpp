#pragma once
// Sign-in: the two tokens and their claims, the token refresh every authenticated call goes through, the
// start-up bootstrap, the browser sign-in by deep link, the signed-in user's profile and the commands.
//
// Signed in means the secure store holds a refresh token. The access token lives in memory only; every
// authenticated cloud call first runs `get_valid_access_token`, which refreshes it when it has expired
// (one RefreshToken call however many callers wait). Tokens and authorisation codes never reach a log.
#include "common/result.hpp"
#include "tavrin/events.hpp"
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/ranked_mutex.hpp"
#include "common/record_decl.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class App;
class CommandTable;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::auth {

// Events of the sign-in state.
using events::kAccessTokenEvent;
using events::kLoginStatusChangedEvent;
using events::kLoginSuccessEvent;
using events::kSessionExpiredEvent;

// ---- token claims (read without verifying the signature)
struct TokenClaims {
  std::int64_t exp = 0;  // expiry, Unix seconds
  std::string sub;       // the account id
};
// `Other` "登录信息无效" when the token is not a JSON Web Token with an integer "exp" and a string "sub".
error::Result<TokenClaims> decode_token_claims(std::string_view token);
// Whether exp − now < minutes × 60, compared without overflow; an undecodable token counts as expiring.
bool is_token_expiring_soon(std::string_view token, std::int64_t minutes, std::int64_t now_unix);
// The same at the application clock's current second.
bool is_token_expiring_soon(shell::App& app, std::string_view token, std::int64_t minutes);
std::int64_t unix_seconds(const common::Clock& clock);

// The signed-in account (`sub` of the access token in memory); none without an access token.
error::Result<std::optional<std::string>> get_current_account_id();
// Stores a new access token (memory only) and emits "user:accessToken".
error::Result<void> set_access_token(shell::App& app, std::string_view token);

// ---- refresh
// Held by whoever is refreshing, across the refresh call (which connects the channel under its own lock).
inline common::RankedMutex<common::LockRank::TokenRefresh> TOKEN_REFRESH_LOCK;
// Leaves an unexpired access token in the store, refreshing it when needed. `Other` "未登录" without a
// refresh token. A rejected refresh token signs the user out ("user:session-expired",
// "user:login-status-changed", the toast "登录已过期") and fails with `Unauthenticated`.
error::Result<void> get_valid_access_token(shell::App& app);
// The RefreshToken call itself; run by `get_valid_access_token` under the lock.
error::Result<void> refresh_access_token(shell::App& app);
// Makes the access token ready once at start; the outcome is only logged.
void bootstrap_access_token(shell::App& app);
// The sign-in start-up task: deletes a legacy stored access token, then bootstraps.
void sign_in_startup_task(shell::App& app);

// ---- browser sign-in
inline constexpr std::int64_t kLoginStateValiditySeconds = 300;
inline constexpr std::string_view kLoginExpired = "登录请求已过期，请重新登录";
inline constexpr std::string_view kLoginMismatch = "登录请求验证失败，请重试";

// One pending browser login.
struct LoginState {
  std::string state;           // 64 lower-case hexadecimal digits
  std::int64_t created_at = 0;  // Unix seconds

  // `new`: the state stamped with the clock's current second.
  static LoginState create(std::string state, const common::Clock& clock);
  // Fails with kLoginExpired after 300 s, with kLoginMismatch when `given` differs (compared in constant time).
  common::Expected<void, std::string> validate(std::string_view given, const common::Clock& clock) const;
};

// The single pending login: replaced by each new state, taken by each callback whatever its outcome.
struct PendingLoginState {
  std::mutex m;
  std::optional<LoginState> pending;
  // Puts `state` in the slot, dropping any pending one.
  void replace(LoginState state);
  // Empties the slot and returns what it held.
  std::optional<LoginState> take();
};
inline PendingLoginState PENDING_LOGIN_STATE;

// 32 random bytes as 64 lower-case hexadecimal digits, made the pending login.
std::string generate_login_state(shell::App& app);

// The parts of a deep-link URL that the sign-in callback reads.
struct DeepLink {
  std::string host;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;  // form-decoded, in order
  // The last value of `name`.
  std::optional<std::string> param(std::string_view name) const;
};
common::Expected<DeepLink, std::string> parse_deep_link(std::string_view url);

// true: the URL was a sign-in callback and the user is signed in; false: not a callback.
error::Result<bool> handle_deep_link_callback(shell::App& app, const std::string& url);
// Exchanges the authorisation code for the two tokens and stores them.
error::Result<void> exchange_auth_code(shell::App& app, std::string_view code, std::string_view state);

// "Linux 12": the system's name and /etc/os-release's VERSION_ID, "Unknown" for a missing part.
std::string get_os_version();
std::string os_version_from(std::optional<std::string> system_name, std::optional<std::string> version_id);
// The kernel's host name, "unknown" when it cannot be read.
std::string device_name();

// ---- records of the commands
struct UserInfo {
  std::string account_id;
  std::string username;
  std::int32_t account_type = 0;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar;
  std::optional<std::string> email;
  std::optional<std::string> enterprise_name;
  std::optional<std::string> wechat_nickname;
  std::optional<std::string> wechat_avatar;
  std::vector<std::string> authorized_platforms;
};
TAVRIN_RECORD(UserInfo, "tavrin_app_lib::auth",
              " 用户信息结构（通过 GetMe RPC 获取）\n\n 服务端透传原始值，由客户端决定展示逻辑：\n - 展示名称 fallback：display_name → wechat_nickname → username\n - 展示头像 fallback：avatar → wechat_avatar → 默认头像\n - 企业用户额外展示 enterprise_name",
              TAVRIN_FIELD_DOC(account_id, " 账号 ID（UUID 格式，来自 JWT sub 字段）"),
              TAVRIN_FIELD_DOC(username, " 用户名（3-32字符，公开展示）"),
              TAVRIN_FIELD_DOC(account_type, " 账号类型（0=未指定, 1=个人, 2=企业）"),
              TAVRIN_FIELD_DOC(display_name, " 用户自定义名称（透传，可空）"),
              TAVRIN_FIELD_DOC(avatar, " 用户自定义头像（透传，可空）"),
              TAVRIN_FIELD_DOC(email, " 邮箱（可选，企业账号或邮箱注册用户）"),
              TAVRIN_FIELD_DOC(enterprise_name, " 企业名称（可选，仅企业账号）"),
              TAVRIN_FIELD_DOC(wechat_nickname, " 微信昵称（透传，可空）"),
              TAVRIN_FIELD_DOC(wechat_avatar, " 微信头像（透传，可空）"),
              TAVRIN_FIELD_DOC(authorized_platforms, " 已授权平台列表 [\"youtube\"]"));

struct BrowserLoginResult {
  bool success = false;
  std::optional<UserInfo> user_info;
  std::optional<std::string> message;
};
TAVRIN_RECORD(BrowserLoginResult, "tavrin_app_lib::auth", " 浏览器登录完成结果",
              TAVRIN_FIELD_DOC(success, " 是否登录成功"),
              TAVRIN_FIELD_DOC(user_info, " 登录成功时的用户信息"),
              TAVRIN_FIELD_DOC(message, " 错误消息（登录失败时）"));

// The signed-in user's profile; none when nobody is signed in (no cloud call then).
error::Result<std::optional<UserInfo>> get_user_info(shell::App& app);
// `complete_auth_callback`: the pending login checked without toasts, then the exchange.
error::Result<BrowserLoginResult> complete_auth_callback(shell::App& app, std::string_view code,
                                                                       std::string_view state);
error::Result<std::string> get_oauth_redirect_uri(shell::App& app, std::int32_t provider);

// is_logged_in, clear_auth, generate_login_state, get_oauth_redirect_uri, complete_auth_callback, get_user_info.
void register_auth_commands(shell::CommandTable& table);

}  // namespace tavrin_app_lib::auth
