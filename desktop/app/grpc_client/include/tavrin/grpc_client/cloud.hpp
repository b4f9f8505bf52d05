#pragma once
// The application's cloud client: the two shared channels, the authenticating interceptor, the four
// client kinds that features build their stubs on, and the mapping of failed calls to application errors.
//
//   auto channel = TAVRIN_TRY_MAP(grpc_client::create_authenticated_client(app), grpc_client::client_failure);
//   auto reply = TAVRIN_TRY(grpc_client::map_status(grpc_client::DesktopWalletServiceClient(channel).get_wallet_info({}), app));
//
// Every unary call on these channels has a 30 s time limit; the streaming channel has none and pings
// while idle. Light header: no gRPC or protobuf includes beyond the call frame's forward declarations.
#include "common/result.hpp"
#include "tavrin/events.hpp"
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/record_decl.hpp"
#include "tavrin/error.hpp"
#include "tavrin/grpc_client/call.hpp"
#include "tavrin/grpc_client/status.hpp"

namespace tavrin_app_lib::shell {
class App;
}

namespace tavrin_app_lib::grpc_client {

inline constexpr std::chrono::milliseconds kUnaryCallTimeout{30'000};
inline constexpr int kConnectTimeoutMs = 10'000;
// Longest wait between reconnection attempts once a stored channel lost its connection.
inline constexpr int kMaxReconnectBackoffMs = 1'000;

// ---- channels: created on first use, connected at once, then shared for the life of the process.
// With an application handle, a failure also emits "grpc:network-error". The error is the transport's text.
// Callers that come while a connection attempt is under way wait for it and share its outcome (one
// attempt, one event), so every call ends within one connect time-out; a call whose caller has gone
// (`shell::caller_gone`) starts no attempt and fails with `kCallerGoneText`.
common::Expected<std::shared_ptr<grpc::Channel>, std::string> get_channel(shell::App* app);
common::Expected<std::shared_ptr<grpc::Channel>, std::string> get_streaming_channel(shell::App* app);
// Empties both slots, so that the next call connects again. The application never does this (a stored
// channel reconnects by itself); tests that run several fakes in one process do.
void reset_channels_for_tests();

// ---- the interceptor
// "linux|VERSION_ID|0.7.2": computed once per process ("unknown" when /etc/os-release has no VERSION_ID).
const std::string& get_client_info();
// The client information from the text of an os-release file.
std::string client_info_from_os_release(std::string_view os_release_text, std::string_view version);
// A valid metadata value: printable ASCII only (0x20 to 0x7E).
bool is_valid_metadata_value(std::string_view value);

inline constexpr std::string_view kClientInfoKey = "x-client-info";
inline constexpr std::string_view kAuthorizationKey = "authorization";
inline constexpr std::string_view kNoTokenMessage = "Access token not found. Please login first.";
inline constexpr std::string_view kBadTokenMessage = "Failed to add authorization header";

// Adds "x-client-info" and, when the secure store holds an access token, "authorization: Bearer …".
// Without a token, `require_auth` ends the call with 16; a token that is no valid metadata value ends
// it with 13. The token is read at every call, so a client made before a refresh sends the new token.
struct AuthInterceptor {
  bool require_auth = false;
  std::optional<Status> operator()(Metadata& metadata) const;
};

// ---- client kinds. The error is the failure's text; callers report it with `client_failure` unless
// their own text is specified.
common::Expected<CloudChannel, std::string> create_authenticated_client(shell::App& app);
common::Expected<CloudChannel, std::string> create_optional_auth_client(shell::App& app);
common::Expected<CloudChannel, std::string> create_public_client(shell::App& app);
common::Expected<CloudChannel, std::string> create_authenticated_streaming_client(shell::App& app);

// `Network` "Failed to create gRPC client: {}".
error::Error client_failure(std::string_view text);
// The `Network` error of a channel that could not be had (its error text), for the callers that answer
// a text of their own: "无法连接到服务器", or, where the server's certificate was refused, "无法建立安全连接: "
// with the reason ("the server's certificate is not trusted: certificate has expired"), or, where the
// roots to trust could not be read, "TLS 配置失败: " with the reason.
error::Error connect_failure(std::string_view channel_error);

// ---- failures
using events::kNetworkErrorEvent;
inline constexpr std::string_view kTimeoutText = "服务器响应超时，请检查网络连接";
inline constexpr std::string_view kUnimplementedText = "服务暂不可用，请稍后再试";
inline constexpr std::string_view kUnavailableText = "无法连接到服务器，请检查网络连接";
inline constexpr std::string_view kUrlConfigText = "无法连接到服务器（URL配置错误）";
inline constexpr std::string_view kTlsConfigText = "TLS 配置失败";
inline constexpr std::string_view kCannotConnectText = "无法连接到服务器";
inline constexpr std::string_view kUntrustedText = "无法建立安全连接";
// A call dropped before it connected, its caller being gone (nobody reads its answer).
inline constexpr std::string_view kCallerGoneText = "the caller has gone; not connecting";

// The payload of "grpc:network-error".
struct NetworkErrorEvent {
  std::string message;
  std::string code;
  std::int64_t timestamp = 0;  // milliseconds since the Unix epoch; 0 before it
};
TAVRIN_RECORD(NetworkErrorEvent, "tavrin_app_lib::grpc_client", "",
              TAVRIN_FIELD(message), TAVRIN_FIELD(code), TAVRIN_FIELD(timestamp));

// The application error of a failed call. Deadline exceeded, unimplemented and unavailable become
// `Network` with a fixed text (the server's message is only logged) and emit "grpc:network-error".
error::Error map_status_to_error(const Status& status, shell::App& app);

// A call's result with its failure mapped.
template <class T>
error::Result<T> map_status(common::Expected<T, Status> result, shell::App& app) {
  return TAVRIN_TRY_MAP(std::move(result), [&](const Status& status) { return map_status_to_error(status, app); });
}

// Emits "grpc:network-error" with `message`, code "Unavailable" and the current time.
void emit_network_error_event(shell::App& app, std::string_view message);

}  // namespace tavrin_app_lib::grpc_client
