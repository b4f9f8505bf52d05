// Token claims, the expiry test, the token refresh and the start-up bootstrap.
#include <atomic>
#include <ctime>
#include <optional>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/result.hpp"
#include "tavrin/auth/auth.hpp"
#include "tavrin/grpc_client/clients.hpp"
#include "tavrin/grpc_client/cloud.hpp"
#include "tavrin/lib.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/storage/secure_storage.hpp"

namespace tavrin_app_lib::auth {

namespace {

constexpr const char* kTokensTarget = "tavrin_app_lib::auth";

// Refreshes ended so far, and the network failure the last one ended with (none when it did not end
// so), written under TOKEN_REFRESH_LOCK: a caller that waited for the lock while a refresh could not
// reach the cloud takes that failure as its own, rather than making a connection attempt of its own
// after it.
std::atomic<std::uint64_t> g_refreshes_ended{0};
std::optional<error::Error> g_last_network_failure;
__extension__ typedef __int128 wide;

common::Expected<TokenClaims, std::string> read_claims(std::string_view token) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::unexpected(std::string("InvalidToken: expected three segments"));
  auto header = common::base64::decode(parts[0], common::base64::Variant::UrlNoPadding);
  if (!header) return std::unexpected(std::string("InvalidToken: header is not base64url"));
  auto h = common::json::parse(*header);
  if (!h || !h->is_object()) return std::unexpected(std::string("InvalidToken: header is not a JSON object"));
  auto payload = common::base64::decode(parts[1], common::base64::Variant::UrlNoPadding);
  if (!payload) return std::unexpected(std::string("InvalidToken: payload is not base64url"));
  auto p = common::json::parse(*payload);
  if (!p || !p->is_object()) return std::unexpected(std::string("Json: payload is not a JSON object"));
  TokenClaims claims;
  const auto* exp = p->find("exp");
  if (!exp) return std::unexpected(std::string("Json: missing field `exp`"));
  if (exp->type() == common::json::Type::Int) {
    claims.exp = exp->as_int();
  } else if (exp->type() == common::json::Type::UInt &&
             exp->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    claims.exp = static_cast<std::int64_t>(exp->as_uint());
  } else {
    return std::unexpected(std::string("Json: invalid type for `exp`, expected i64"));
  }
  const auto* sub = p->find("sub");
  if (!sub) return std::unexpected(std::string("Json: missing field `sub`"));
  if (!sub->is_string()) return std::unexpected(std::string("Json: invalid type for `sub`, expected a string"));
  claims.sub = sub->as_string();
  return claims;
}

std::string local_time_text(shell::App& app) {
  std::time_t t = std::chrono::system_clock::to_time_t(app.clock().system_now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string json_string(std::string_view s) { return common::json::dump(common::json::Value(s)); }

}  // namespace

std::int64_t unix_seconds(const common::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

error::Result<TokenClaims> decode_token_claims(std::string_view token) {
  auto claims = read_claims(token);
  if (!claims) {
    common::log::error(kTokensTarget, "[Auth] 解析 JWT 失败: {}", claims.error());
    return std::unexpected(error::Error::other("登录信息无效"));
  }
  return std::move(*claims);
}

bool is_token_expiring_soon(std::string_view token, std::int64_t minutes, std::int64_t now_unix) {
  auto claims = decode_token_claims(token);
  if (!claims) {
    common::log::warn(kTokensTarget, "[Auth] 解析token失败: {}", claims.error().display());
    return true;
  }
  return static_cast<wide>(claims->exp) - static_cast<wide>(now_unix) < static_cast<wide>(minutes) * 60;
}

bool is_token_expiring_soon(shell::App& app, std::string_view token, std::int64_t minutes) {
  return is_token_expiring_soon(token, minutes, unix_seconds(app.clock()));
}

error::Result<std::optional<std::string>> get_current_account_id() {
  auto token = TAVRIN_TRY(secure_storage::get_secure(secure_storage::kAccessToken));
  if (!token) return std::optional<std::string>{};
  auto claims = TAVRIN_TRY(decode_token_claims(*token));
  return std::optional<std::string>(std::move(claims.sub));
}

error::Result<void> set_access_token(shell::App& app, std::string_view token) {
  TAVRIN_TRY_VOID(secure_storage::set_secure(secure_storage::kAccessToken, token));
  app.emit_json(kAccessTokenEvent, json_string(token));
  return {};
}

// ---------------------------------------------------------------- refresh

error::Result<void> refresh_access_token(shell::App& app) {
  auto refresh = TAVRIN_TRY(secure_storage::get_secure(secure_storage::kRefreshToken));
  if (!refresh) {
    common::log::error(kTokensTarget, "[Auth] 未找到 refresh token");
    return std::unexpected(error::Error::other("登录已过期，请重新登录"));
  }
  common::log::info(kTokensTarget, "[Auth] 正在刷新 access token...");
  auto channel = grpc_client::get_channel(&app);
  if (!channel) {
    common::log::warn(kTokensTarget, "[Auth] 刷新 token 时获取 gRPC channel 失败: {}", channel.error());
    return std::unexpected(error::Error::network("网络连接失败"));
  }
  auto device_id = TAVRIN_TRY(secure_storage::get_device_id());
  ::desktop::interface::v1::RefreshTokenRequest request;
  request.set_refresh_token(*refresh);
  request.set_device_id(device_id);
  // A plain call: no interceptor, so no metadata at all; the time limit keeps a silent server from
  // holding the refresh lock for ever.
  grpc_client::CloudChannel plain(*channel, {}, grpc_client::kUnaryCallTimeout);
  auto reply = grpc_client::DesktopAuthServiceClient(plain).refresh_token(request);
  if (!reply) {
    error::Error e = grpc_client::map_status_to_error(reply.error(), app);
    common::log::error(kTokensTarget, "[Auth] RefreshToken RPC调用失败: {}", e.display());
    switch (e.variant()) {
      case error::Variant::Network:
        common::log::warn(kTokensTarget, "[Auth] 网络错误，保留 token，等待下次重试");
        return std::unexpected(std::move(e));
      case error::Variant::Unauthenticated:
        common::log::warn(kTokensTarget, "[Auth] ⚠️ refresh_token 无效或已过期，即将清除认证信息");
        common::log::warn(kTokensTarget, "[Auth] 时间: {}", local_time_text(app));
        secure_storage::clear_all_auth_keys();
        common::log::warn(kTokensTarget, "[Auth] ✓ 已清除所有认证密钥（access_token, refresh_token）");
        app.emit_json(kSessionExpiredEvent, "null");
        return std::unexpected(error::Error::unauthenticated("登录已过期，请重新登录"));
      case error::Variant::ServerError:
        common::log::warn(kTokensTarget, "[Auth] 服务端内部错误，保留 token，稍后重试");
        return std::unexpected(std::move(e));
      default:
        common::log::warn(kTokensTarget, "[Auth] 未知错误类型，保留 token: {}", e.display());
        return std::unexpected(std::move(e));
    }
  }
  common::log::info(kTokensTarget, "[Auth] Token 刷新成功，有效期: {} 秒", reply->message.expires_in());
  TAVRIN_TRY_VOID(set_access_token(app, reply->message.access_token()));
  return {};
}

error::Result<void> get_valid_access_token(shell::App& app) {
  auto usable = [&app](const std::optional<std::string>& token) {
    return token && !is_token_expiring_soon(app, *token, 0);
  };
  auto access = TAVRIN_TRY(secure_storage::get_secure(secure_storage::kAccessToken));
  if (usable(access)) {
    common::log::debug(kTokensTarget, "[Auth] Access token 仍然有效，无需刷新");
    return {};
  }
  auto refresh = TAVRIN_TRY(secure_storage::get_secure(secure_storage::kRefreshToken));
  if (!refresh) return std::unexpected(error::Error::other("未登录"));

  common::log::debug(kTokensTarget, "[Auth] 需要获取 access token，尝试获取刷新锁...");
  const std::uint64_t ended_before = g_refreshes_ended.load();
  std::lock_guard lock(TOKEN_REFRESH_LOCK);
  common::log::debug(kTokensTarget, "[Auth] 已获取刷新锁");
  access = TAVRIN_TRY(secure_storage::get_secure(secure_storage::kAccessToken));
  if (usable(access)) {
    common::log::info(kTokensTarget, "[Auth] Token 已被其他请求刷新，无需重复操作");
    return {};
  }
  if (g_refreshes_ended.load() != ended_before && g_last_network_failure) {
    common::log::warn(kTokensTarget, "[Auth] Token 刷新失败: {}", g_last_network_failure->display());
    return std::unexpected(*g_last_network_failure);
  }
  common::log::info(kTokensTarget, "[Auth] ⚠️ 正在使用 refresh_token 获取 access token...");
  common::log::info(kTokensTarget, "[Auth] 检查时间: {}", local_time_text(app));
  auto refreshed = refresh_access_token(app);
  g_last_network_failure.reset();
  if (!refreshed && refreshed.error().variant() == error::Variant::Network) g_last_network_failure = refreshed.error();
  ++g_refreshes_ended;
  if (refreshed) {
    common::log::info(kTokensTarget, "[Auth] Token 刷新成功");
    app.emit_json(kLoginStatusChangedEvent, "null");
    return {};
  }
  const error::Error& e = refreshed.error();
  common::log::warn(kTokensTarget, "[Auth] Token 刷新失败: {}", e.display());
  switch (e.variant()) {
    case error::Variant::Network:
      common::log::warn(kTokensTarget, "[Auth] 网络错误，保留 token，等待下次重试");
      break;
    case error::Variant::Unauthenticated:
      app.emit_json(kLoginStatusChangedEvent, "null");
      // Best effort: nothing waits on a toast.
      (void)emit_toast(app, "登录已过期", "您的登录会话已过期，请重新登录", NotificationType::Warn);
      break;
    case error::Variant::ServerError:
      common::log::warn(kTokensTarget, "[Auth] 服务端错误，保留 token，稍后重试");
      break;
    default:
      common::log::warn(kTokensTarget, "[Auth] 其他错误，保留 token: {}", e.display());
      break;
  }
  return std::unexpected(e);
}

void bootstrap_access_token(shell::App& app) {
  bool signed_in = app.run_blocking([] { return secure_storage::is_signed_in(); });
  if (!signed_in) {
    common::log::debug(kTokensTarget, "[Auth] 启动引导：未登录，跳过");
    return;
  }
  if (auto ok = get_valid_access_token(app); ok) {
    common::log::info(kTokensTarget, "[Auth] 启动引导：access token 已就绪");
  } else {
    common::log::warn(kTokensTarget, "[Auth] 启动引导：获取 access token 失败（稍后按需重试）: {}", ok.error().display());
  }
}

void sign_in_startup_task(shell::App& app) {
  app.run_blocking([] { secure_storage::purge_legacy_access_token(); });
  bootstrap_access_token(app);
}

}  // namespace tavrin_app_lib::auth
