// Browser sign-in: the login state, the deep-link callback and the exchange of the authorisation code.
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "common/log.hpp"
#include "common/percent.hpp"
#include "common/result.hpp"
#include "tavrin/auth/auth.hpp"
#include "tavrin/build_info.hpp"
#include "tavrin/grpc_client/clients.hpp"
#include "tavrin/grpc_client/cloud.hpp"
#include "tavrin/lib.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/storage/secure_storage.hpp"

namespace tavrin_app_lib::auth {

namespace {

constexpr const char* kAuthTarget = "tavrin_app_lib::auth";
constexpr const char* kDeepLinkTarget = "tavrin_app_lib::auth";
// The platform code sent with the exchange: there is no code of its own for Linux.
constexpr std::int32_t kExchangePlatform = 2;

std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::string> os_release_version_id() {
  auto text = read_text("/etc/os-release");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  std::optional<std::string> out;
  while (std::getline(lines, line)) {
    if (!line.starts_with("VERSION_ID=")) continue;
    std::string v = line.substr(11);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    if (!v.empty()) out = v;
  }
  return out;
}

// A URL as logs show it: the query (which may hold an authorisation code) left out.
std::string without_query(std::string_view url) {
  auto q = url.find_first_of("?#");
  if (q == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, q)) + "?…";
}

void login_failed_toast(shell::App& app, std::string_view text) {
  (void)emit_toast(app, "登录失败", text, NotificationType::Error);  // best effort: nothing waits on a toast
}

}  // namespace

// ---------------------------------------------------------------- login state

LoginState LoginState::create(std::string state, const common::Clock& clock) {
  return LoginState{std::move(state), unix_seconds(clock)};
}

common::Expected<void, std::string> LoginState::validate(std::string_view given, const common::Clock& clock) const {
  __extension__ typedef __int128 wide;
  if (static_cast<wide>(unix_seconds(clock)) - created_at > kLoginStateValiditySeconds)
    return std::unexpected(std::string(kLoginExpired));
  if (given.size() != state.size()) return std::unexpected(std::string(kLoginMismatch));
  unsigned char diff = 0;
  for (std::size_t i = 0; i < state.size(); ++i)
    diff |= static_cast<unsigned char>(static_cast<unsigned char>(state[i]) ^ static_cast<unsigned char>(given[i]));
  if (diff != 0) return std::unexpected(std::string(kLoginMismatch));
  return {};
}

void PendingLoginState::replace(LoginState state) {
  std::lock_guard lock(m);
  pending = std::move(state);
}

std::optional<LoginState> PendingLoginState::take() {
  std::lock_guard lock(m);
  auto out = std::move(pending);
  pending.reset();
  return out;
}

std::string generate_login_state(shell::App& app) {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    auto n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string state;
  state.reserve(64);
  for (unsigned char b : bytes) {
    state.push_back(kHex[b >> 4]);
    state.push_back(kHex[b & 0xF]);
  }
  PENDING_LOGIN_STATE.replace(LoginState::create(state, app.clock()));
  common::log::info(kAuthTarget, "[Auth] 已生成 login state（有效期 {} 秒）", kLoginStateValiditySeconds);
  return state;
}

// ---------------------------------------------------------------- deep links

std::optional<std::string> DeepLink::param(std::string_view name) const {
  std::optional<std::string> out;
  for (const auto& [k, v] : query)
    if (k == name) out = v;
  return out;
}

common::Expected<DeepLink, std::string> parse_deep_link(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::unexpected(std::string("relative URL without a base"));
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return std::unexpected(std::string("invalid scheme"));
  for (std::size_t i = 1; i < colon; ++i) {
    char c = url[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::unexpected(std::string("invalid scheme"));
  }
  for (unsigned char c : url)
    if (c < 0x21 || c == 0x7F) return std::unexpected(std::string("invalid character in URL"));
  std::string_view rest = url.substr(colon + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  DeepLink out;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority;
    if (!authority.starts_with('[')) {
      if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        std::string_view port = authority.substr(c + 1);
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
            (!port.empty() && std::stoi(std::string(port)) > 65535))
          return std::unexpected(std::string("invalid port number"));
        host = authority.substr(0, c);
      }
    }
    if (host.find_first_of("<>^|%\\") != std::string_view::npos) return std::unexpected(std::string("invalid domain character"));
    out.host = std::string(host);
  }
  out.path = std::string(rest);
  std::size_t pos = 0;
  while (pos <= query.size() && !query.empty()) {
    auto amp = query.find('&', pos);
    std::string_view pair = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      std::string_view k = pair.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      out.query.emplace_back(common::percent_decode(k, common::PlusIs::Space),
                             common::percent_decode(v, common::PlusIs::Space));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

error::Result<bool> handle_deep_link_callback(shell::App& app, const std::string& url) {
  auto link = parse_deep_link(url);
  if (!link) {
    common::log::error(kDeepLinkTarget, "[DeepLink] 无法解析 URL: {}", link.error());
    return false;
  }
  if (link->host != "auth" || link->path != "/callback") {
    common::log::debug(kDeepLinkTarget, "[DeepLink] 不是认证回调 URL: {}", without_query(url));
    return false;
  }
  common::log::info(kDeepLinkTarget, "[DeepLink] 处理认证回调...");
  auto code = link->param("code");
  auto state = link->param("state");
  if (!code || !state) {
    common::log::error(kDeepLinkTarget, "[DeepLink] 回调 URL 缺少必需参数 code 或 state");
    login_failed_toast(app, "回调参数不完整");
    return std::unexpected(error::Error::invalid_parameters("回调参数不完整"));
  }
  auto pending = PENDING_LOGIN_STATE.take();
  if (!pending) {
    common::log::error(kDeepLinkTarget, "[DeepLink] 没有待处理的登录请求");
    login_failed_toast(app, "无效的登录请求，请重新登录");
    return std::unexpected(error::Error::other("无效的登录请求"));
  }
  if (auto ok = pending->validate(*state, app.clock()); !ok) {
    common::log::error(kDeepLinkTarget, "[DeepLink] state 验证失败: {}", ok.error());
    login_failed_toast(app, ok.error());
    return std::unexpected(error::Error::other(ok.error()));
  }
  common::log::info(kDeepLinkTarget, "[DeepLink] state 验证成功（已清除，一次性使用）");
  common::log::info(kDeepLinkTarget, "[DeepLink] 调用 complete_auth_callback...");
  TAVRIN_TRY_VOID(exchange_auth_code(app, *code, *state));
  common::log::info(kDeepLinkTarget, "[DeepLink] 登录成功");
  app.emit_json(kLoginSuccessEvent, "null");
  (void)emit_toast(app, "登录成功", "欢迎回来！", NotificationType::Success);  // best effort: nothing waits on a toast
  return true;
}

// ---------------------------------------------------------------- exchange

std::string os_version_from(std::optional<std::string> system_name, std::optional<std::string> version_id) {
  return system_name.value_or("Unknown") + " " + version_id.value_or("Unknown");
}

std::string get_os_version() {
  std::optional<std::string> name;
  struct utsname u{};
  if (::uname(&u) == 0 && u.sysname[0] != '\0') name = u.sysname;
  return os_version_from(name, os_release_version_id());
}

std::string device_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
  return buf;
}

error::Result<void> exchange_auth_code(shell::App& app, std::string_view code, std::string_view state) {
  common::log::info(kAuthTarget, "[Auth] 处理登录回调，用 code 换取 token...");
  auto channel = grpc_client::create_optional_auth_client(app);
  if (!channel) {
    common::log::warn(kAuthTarget, "[Auth] 创建 gRPC 客户端失败: {}", channel.error());
    return std::unexpected(error::Error::network("网络连接失败"));
  }
  auto device_id = TAVRIN_TRY(secure_storage::get_device_id());
  ::desktop::interface::v1::ExchangeAuthCodeRequest request;
  request.set_code(std::string(code));
  request.set_state(std::string(state));
  request.set_device_name(device_name());
  request.set_platform(kExchangePlatform);
  request.set_device_id(device_id);
  request.set_app_version(build_info::kVersion);
  request.set_os_version(get_os_version());
  auto reply = TAVRIN_TRY(grpc_client::map_status(grpc_client::DesktopAuthServiceClient(*channel).exchange_auth_code(request), app));
  TAVRIN_TRY_VOID(secure_storage::set_secure(secure_storage::kAccessToken, reply.message.access_token()));
  common::log::info(kAuthTarget, "[Auth] Access token 已保存");
  TAVRIN_TRY_VOID(secure_storage::set_secure(secure_storage::kRefreshToken, reply.message.refresh_token()));
  common::log::info(kAuthTarget, "[Auth] Refresh token 已保存");
  common::log::info(kAuthTarget, "[Auth] 浏览器登录成功");
  return {};
}

error::Result<BrowserLoginResult> complete_auth_callback(shell::App& app, std::string_view code,
                                                                       std::string_view state) {
  auto pending = PENDING_LOGIN_STATE.take();
  if (!pending) return std::unexpected(error::Error::other("无效的登录请求"));
  TAVRIN_TRY_VOID_MAP(pending->validate(state, app.clock()), error::Error::other);
  TAVRIN_TRY_VOID(exchange_auth_code(app, code, state));
  return BrowserLoginResult{true, std::nullopt, std::nullopt};
}

error::Result<std::string> get_oauth_redirect_uri(shell::App& app, std::int32_t provider) {
  auto channel = grpc_client::create_optional_auth_client(app);
  if (!channel) {
    common::log::warn(kAuthTarget, "[Auth] 创建 gRPC 客户端失败: {}", channel.error());
    return std::unexpected(grpc_client::connect_failure(channel.error()));
  }
  common::log::info(kAuthTarget, "[Auth] 正在请求 OAuth Redirect URI (provider={})...", provider);
  ::desktop::interface::v1::GetOAuthRedirectUriRequest request;
  request.set_provider(provider);
  auto reply = TAVRIN_TRY(grpc_client::map_status(grpc_client::DesktopAuthServiceClient(*channel).get_o_auth_redirect_uri(request), app));
  common::log::info(kAuthTarget, "[Auth] 成功获取 OAuth Redirect URI: {}", reply.message.redirect_uri());
  return reply.message.redirect_uri();
}

}  // namespace tavrin_app_lib::auth
