/*
 * Declares plain records for platform bindings, bind sessions and OAuth addresses, and the
 * functions that fill or act on them. Every function but platform_provider_to_string takes the
 * shell::App and hands failure back in an error::Result, so a caller must test the result before
 * using the value. Platforms go in as 32-bit provider numbers but are held in a binding as text,
 * and platform_provider_to_string gives the mapping between the two.
 */
#pragma once
// Messaging-platform bindings kept by the cloud (WeChat, Feishu), the Feishu test notice and the
// OAuth address of a platform's sign-in page.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record_decl.hpp"
#include "common/result.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
// A forward declaration is enough, because App is only passed by reference here; a source that
// calls into it needs the full header.
class App;
}

namespace tavrin_app_lib::platforms::models {

struct OAuthUrlResponse {
  std::string auth_url;
  std::string state;
  std::string redirect_uri;
};
// The macro names the struct's fields a second time, so a field that is added or renamed has to be
// changed in both places.
TAVRIN_RECORD(OAuthUrlResponse, "tavrin_app_lib::platforms::models", " OAuth 授权 URL 响应",
              TAVRIN_FIELD_DOC(auth_url, " 授权页面地址"), TAVRIN_FIELD_DOC(state, " 防伪 state"),
              TAVRIN_FIELD_DOC(redirect_uri, " 回调地址"));

}  // namespace tavrin_app_lib::platforms::models

namespace tavrin_app_lib::platforms::integration {

struct PlatformBinding {
  std::string platform;
  std::string platform_user_id;
  std::int64_t bound_at = 0;
  // Empty is distinct from 0, which would be a moment in 1970.
  std::optional<std::int64_t> last_notified_at;
};
TAVRIN_RECORD(PlatformBinding, "tavrin_app_lib::platforms::integration", " 平台绑定信息",
              TAVRIN_FIELD_DOC(platform, " 平台（wechat / feishu）"),
              TAVRIN_FIELD_DOC(platform_user_id, " 平台用户 ID（飞书为 open_id）"),
              TAVRIN_FIELD_DOC(bound_at, " 绑定时间（Unix 秒）"),
              TAVRIN_FIELD_DOC(last_notified_at, " 最近通知时间（Unix 秒）"));

struct PlatformBindSession {
  std::string bind_code;
  // A point in time in Unix seconds, not a number of seconds left, so it has to be compared with
  // the current time.
  std::int64_t expires_at = 0;
  std::string guide_text;
};
TAVRIN_RECORD(PlatformBindSession, "tavrin_app_lib::platforms::integration", " 平台绑定会话",
              TAVRIN_FIELD_DOC(bind_code, " 绑定码"),
              TAVRIN_FIELD_DOC(expires_at, " 过期时间（Unix 秒）"),
              TAVRIN_FIELD_DOC(guide_text, " 绑定指引"));

// 1 "wechat", 2 "feishu"; nothing (with a warning) for 0 and any other number.
std::optional<std::string> platform_provider_to_string(std::int32_t provider);

// The filter is optional so that "no platform given" differs from any provider number, 0 included.
error::Result<std::vector<PlatformBinding>> list_platform_bindings(
    shell::App& app, std::optional<std::int32_t> platform_filter);
error::Result<void> unbind_platform(shell::App& app, std::int32_t provider);
error::Result<PlatformBindSession> create_platform_bind_session(shell::App& app,
                                                                                           std::int32_t provider);

}  // namespace tavrin_app_lib::platforms::integration

namespace tavrin_app_lib::platforms::common {

// The OAuth address of a platform's sign-in page; its state becomes the pending browser sign-in.
error::Result<models::OAuthUrlResponse> get_oauth_url(shell::App& app,
                                                                                 std::int32_t provider,
                                                                                 std::string_view display_name,
                                                                                 bool require_auth);

}  // namespace tavrin_app_lib::platforms::common

namespace tavrin_app_lib::auth {

error::Result<void> send_feishu_test_notification(shell::App& app);
error::Result<platforms::models::OAuthUrlResponse> wechat_get_oauth_url(shell::App& app);

}  // namespace tavrin_app_lib::auth
