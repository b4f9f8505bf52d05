// The shared channels, the authenticating interceptor, the client kinds and the mapping of failures.
#include "common/result.hpp"
#include "tavrin/grpc_client/cloud.hpp"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/log.hpp"
#include "common/ranked_mutex.hpp"
#include "tavrin/auth/auth.hpp"
#include "tavrin/build_info.hpp"
#include "tavrin/grpc_client/channel.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/storage/secure_storage.hpp"

namespace tavrin_app_lib::grpc_client {

namespace {

constexpr const char* kCloudTarget = "tavrin_app_lib::grpc_client";

using Connected = common::Expected<std::shared_ptr<grpc::Channel>, std::string>;

// One slot per kind of channel, in one of three states: nothing, an attempt under way, or a stored
// channel. connect() moves it between them under the mutex.
struct ChannelSlot {
  // Guards the fields below; never held across connecting.
  common::RankedMutex<common::LockRank::ChannelSlot> m;
  // Set after the first successful attempt and then handed to every later caller. A failed attempt
  // leaves it empty, so the next call tries again.
  std::shared_ptr<grpc::Channel> channel;
  // The connection attempt in progress, when one is: callers that come meanwhile wait for its outcome
  // and share it, rather than each making an attempt of its own after it.
  std::optional<std::shared_future<Connected>> attempt;
};

// The slots live until the process ends: a channel is never torn down during static destruction, after
// gRPC's own globals may be gone.
ChannelSlot& unary_slot() {
  static ChannelSlot& slot = *new ChannelSlot;
  return slot;
}
ChannelSlot& streaming_slot() {
  static ChannelSlot& slot = *new ChannelSlot;
  return slot;
}

// A channel that could not be made for the roots it trusts (a file of them that cannot be read): the
// reason after kTlsConfigText, so that it is told as such and never as a cloud that cannot be reached.
std::string tls_config_failure(const std::string& why) { return std::string(kTlsConfigText) + ": " + why; }

// The app may be null; the connection is then made as usual, but no event is sent.
void emit_if(shell::App* app, std::string_view text) {
  if (app) emit_network_error_event(*app, text);
}

// One connection attempt, with its log lines and its event to the interface.
Connected attempt_connection(shell::App* app, bool streaming) {
  const char* tag = streaming ? "[gRPC/stream]" : "[gRPC]";
  auto endpoint = endpoint_from_env();
  std::string url = endpoint ? endpoint->url : std::string();
  common::log::info(kCloudTarget, "{} Connecting to {}", tag, url);
  if (!endpoint) {  // the extra certificate authorities cannot be read
    common::log::warn(kCloudTarget, "{} Failed to configure TLS: {}", tag, endpoint.error());
    emit_if(app, kTlsConfigText);
    return std::unexpected(tls_config_failure(endpoint.error()));
  }
  // make_channel parses the URL again, but any failure of make_channel is told as a TLS one.
  // Checking here first lets a bad address be reported as a bad address.
  if (auto parsed = parse_endpoint_url(url); !parsed) {
    if (streaming) {
      common::log::warn(kCloudTarget, "[gRPC/stream] Failed to create endpoint: {}", parsed.error());
    } else {
      common::log::warn(kCloudTarget, "[gRPC] Failed to create endpoint from URL '{}': {}", url, parsed.error());
      common::log::debug(kCloudTarget, "[gRPC] Please check if GRPC_SERVER_URL environment variable is set correctly");
    }
    emit_if(app, kUrlConfigText);
    return std::unexpected(parsed.error());
  }
  if (!streaming) common::log::debug(kCloudTarget, "[gRPC] Endpoint created successfully");
  // Only the streaming channel sends keepalive pings: make_channel sets one after 30 s without
  // activity and 10 s to wait for its answer, which finds a dead connection under a quiet stream.
  endpoint->keepalive = streaming;
  endpoint->max_reconnect_backoff_ms = kMaxReconnectBackoffMs;
  // Shared with the certificate verifier inside the channel, which writes its reason for a refusal
  // here; wait_connected reads it, as gRPC itself reports just a failed connection.
  auto notes = std::make_shared<ConnectNotes>();
  auto channel = make_channel(*endpoint, notes);
  if (!channel) {
    common::log::warn(kCloudTarget, "{} Failed to configure TLS: {}", tag, channel.error());
    emit_if(app, kTlsConfigText);
    return std::unexpected(tls_config_failure(channel.error()));
  }
  if (!streaming) common::log::debug(kCloudTarget, "[gRPC] Starting auto-connect attempt...");
  if (auto ok = wait_connected(*channel, kConnectTimeoutMs, notes.get()); !ok) {
    if (streaming) {
      common::log::warn(kCloudTarget, "[gRPC/stream] Auto-connect failed: {}", ok.error());
    } else {
      common::log::warn(kCloudTarget, "[gRPC] Auto-connect failed to '{}': {}", url, ok.error());
      common::log::debug(kCloudTarget, "[gRPC] Error type: Transport({})", ok.error());
    }
    // A refused certificate is no network down: the interface is told which it is.
    emit_if(app, ok.error().starts_with(kCertificateRefused) ? connect_failure(ok.error()).message() : std::string(kUnavailableText));
    // The text is returned unchanged because connect_failure() recognises the kind of failure by
    // how it starts.
    return std::unexpected(ok.error());
  }
  common::log::info(kCloudTarget, "{} Connected", tag);
  return *channel;
}

// Returns the stored channel, joins an attempt under way, or makes the attempt itself. The choice
// is made under the slot's mutex, so two callers cannot both start connecting on the same slot.
Connected connect(shell::App* app, bool streaming) {
  ChannelSlot& slot = streaming ? streaming_slot() : unary_slot();
  std::promise<Connected> mine;
  std::shared_future<Connected> theirs;
  {
    std::lock_guard lock(slot.m);
    if (slot.channel) {
      if (!streaming) common::log::debug(kCloudTarget, "[gRPC] Using existing channel");
      return slot.channel;
    }
    // A call whose caller has gone (a page that closed while its calls waited) makes nobody wait.
    if (shell::caller_gone()) return std::unexpected(std::string(kCallerGoneText));
    // The copy keeps the outcome alive for this caller even after the connecting thread has
    // cleared slot.attempt.
    if (slot.attempt) theirs = *slot.attempt;
    else slot.attempt = mine.get_future().share();
  }
  // Another caller's attempt is under way: its outcome is this call's too, within its connect time-out.
  // A caller that goes meanwhile is let go at once, its thread free for calls still wanted.
  if (theirs.valid()) {
    // Waits in steps of 50 ms because the future does not wake up when the caller goes; a caller
    // that left is noticed at the next step.
    while (theirs.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
      if (shell::caller_gone()) return std::unexpected(std::string(kCallerGoneText));
    // A failure is shared as well: those who waited get the same text without a second attempt or
    // a second event.
    Connected shared = theirs.get();
    if (shared && !streaming) common::log::debug(kCloudTarget, "[gRPC] Using existing channel");
    return shared;
  }
  // Runs without the mutex, so that others can find the attempt and wait for it instead of
  // blocking on the lock.
  Connected connected = attempt_connection(app, streaming);
  {
    // Storing the channel and clearing the attempt happen under one lock. Otherwise a caller in
    // between could see neither and open a second connection.
    std::lock_guard lock(slot.m);
    if (connected) {
      slot.channel = *connected;
      if (!streaming) common::log::debug(kCloudTarget, "[gRPC] Channel stored successfully");
    }
    // Cleared after a failure too; if it stayed, later calls would keep receiving the old error.
    slot.attempt.reset();
  }
  // Comes after the lock is released, so woken callers do not run into it. They hold their own
  // future and no longer need the slot.
  mine.set_value(connected);
  return connected;
}

std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Removes every entry of that key before adding the new one, so exactly one remains however often
// the metadata passes through. Keys are compared exactly, including case.
void set_entry(Metadata& metadata, std::string_view key, std::string value) {
  std::erase_if(metadata, [&](const auto& kv) { return kv.first == key; });
  metadata.emplace_back(std::string(key), std::move(value));
}

}  // namespace

common::Expected<std::shared_ptr<grpc::Channel>, std::string> get_channel(shell::App* app) { return connect(app, false); }

common::Expected<std::shared_ptr<grpc::Channel>, std::string> get_streaming_channel(shell::App* app) {
  return connect(app, true);
}

// Drops the stored channels only. An attempt still running is not stopped and will store its
// channel when it succeeds.
void reset_channels_for_tests() {
  for (ChannelSlot* slot : {&unary_slot(), &streaming_slot()}) {
    std::lock_guard lock(slot->m);
    slot->channel.reset();
  }
}

// ---------------------------------------------------------------- interceptor

std::string client_info_from_os_release(std::string_view text, std::string_view version) {
  // Stays "unknown" when no line gives a usable value; with several, the last non-empty one wins.
  // VERSION_ID="24.04" and version 1.2.0 give linux|24.04|1.2.0.
  std::string id = "unknown";
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with("VERSION_ID=")) continue;
    std::string_view v = line.substr(11);
    // Strips quotes only as a matching pair. The length check comes first: front() needs a
    // character, and for a lone quote size() - 2 would wrap around to a huge length.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    if (!v.empty()) id = std::string(v);
  }
  return "linux|" + id + "|" + std::string(version);
}

const std::string& get_client_info() {
  // Built once, on first use, and kept for the process; a missing os-release file just gives
  // "unknown".
  static const std::string info =
      client_info_from_os_release(read_text("/etc/os-release").value_or(std::string()), build_info::kVersion);
  return info;
}

// Accepts the printable ASCII range, space to tilde, which is what gRPC allows in a text metadata
// value. A tab, a line break or a letter outside ASCII refuses the whole value; an empty one
// passes.
bool is_valid_metadata_value(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// Returning nullopt lets the call go ahead with the completed metadata; a Status is the failure to
// report in place of the call.
std::optional<Status> AuthInterceptor::operator()(Metadata& metadata) const {
  const std::string& info = get_client_info();
  // An unfit client info is merely left out, whereas an unfit token below fails the call.
  if (is_valid_metadata_value(info)) set_entry(metadata, kClientInfoKey, info);
  std::optional<std::string> token;
  // A storage that cannot be read counts as having no token; whether that matters is then decided
  // by require_auth.
  if (auto stored = secure_storage::get_secure(secure_storage::kAccessToken); stored) token = std::move(*stored);
  if (token) {
    std::string value = "Bearer " + *token;
    if (!is_valid_metadata_value(value)) {
      // The log gets a fixed text and not the value, which holds the token.
      common::log::error(kCloudTarget, "[gRPC] Failed to create metadata value: {}", "invalid metadata value");
      return Status{StatusCode::Internal, std::string(kBadTokenMessage), {}};
    }
    set_entry(metadata, kAuthorizationKey, std::move(value));
  } else if (require_auth) {
    common::log::error(kCloudTarget, "[gRPC] No access token found, please login first");
    return Status{StatusCode::Unauthenticated, std::string(kNoTokenMessage), {}};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- client kinds

namespace {

// Unary calls get a time limit. Streams get none, since it would cut off an answer that is still
// arriving.
CloudChannel wrap(std::shared_ptr<grpc::Channel> channel, bool require_auth, bool unary) {
  return CloudChannel(std::move(channel), AuthInterceptor{require_auth},
                      unary ? std::optional(kUnaryCallTimeout) : std::nullopt);
}

}  // namespace

common::Expected<CloudChannel, std::string> create_authenticated_client(shell::App& app) {
  common::log::debug(kCloudTarget, "[gRPC] Creating authenticated client...");
  // The token is checked before the channel, so a signed-out user gets that reason without any
  // connection being tried.
  if (auto ok = auth::get_valid_access_token(app); !ok) {
    common::log::warn(kCloudTarget, "[gRPC] Token check failed: {}", ok.error().display());
    return std::unexpected(ok.error().display());
  }
  auto channel = TAVRIN_TRY(get_channel(&app));
  return wrap(std::move(channel), true, true);
}

// A failed token check is only logged here, and a stored token is still sent; without one the call
// goes out unauthenticated. A failed connection remains an error.
common::Expected<CloudChannel, std::string> create_optional_auth_client(shell::App& app) {
  if (secure_storage::is_signed_in()) {
    if (auto ok = auth::get_valid_access_token(app); !ok)
      common::log::warn(kCloudTarget, "[gRPC] Token refresh failed (will proceed anyway): {}", ok.error().display());
  }
  auto channel = TAVRIN_TRY(get_channel(&app));
  common::log::debug(kCloudTarget, "[gRPC] Created optional-auth client");
  return wrap(std::move(channel), false, true);
}

common::Expected<CloudChannel, std::string> create_public_client(shell::App& app) {
  common::log::debug(kCloudTarget, "[gRPC] Creating public client (no auth)...");
  auto channel = TAVRIN_TRY(get_channel(&app));
  // With require_auth false a missing token is no failure, but the interceptor still adds one that
  // is stored. Unlike the other kinds, nothing checks that token beforehand.
  return wrap(std::move(channel), false, true);
}

common::Expected<CloudChannel, std::string> create_authenticated_streaming_client(shell::App& app) {
  common::log::debug(kCloudTarget, "[gRPC/stream] Creating authenticated streaming client...");
  if (auto ok = auth::get_valid_access_token(app); !ok) {
    common::log::warn(kCloudTarget, "[gRPC/stream] Token check failed: {}", ok.error().display());
    return std::unexpected(ok.error().display());
  }
  // Uses the slot with keepalive, apart from the unary calls.
  auto channel = TAVRIN_TRY(get_streaming_channel(&app));
  return wrap(std::move(channel), true, false);
}

error::Error client_failure(std::string_view text) {
  return error::Error::network("Failed to create gRPC client: " + std::string(text));
}

// Sorts by the start of the text: a refused certificate and a TLS configuration failure keep their
// reason, while anything else, such as "transport error: connect timed out" or an invalid URL,
// becomes the general text.
error::Error connect_failure(std::string_view channel_error) {
  if (channel_error.starts_with(kCertificateRefused))
    return error::Error::network(std::string(kUntrustedText) + ": " + std::string(channel_error));
  if (channel_error.starts_with(kTlsConfigText)) return error::Error::network(std::string(channel_error));
  return error::Error::network(std::string(kCannotConnectText));
}

// ---------------------------------------------------------------- failures

namespace {

std::int64_t now_ms(shell::App& app) {
  auto since = app.clock().system_now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 would give a negative time; 0 is sent instead.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

void emit_event(shell::App& app, std::string_view message, std::string_view code) {
  NetworkErrorEvent ev{std::string(message), std::string(code), now_ms(app)};
  app.emit(kNetworkErrorEvent, ev);
}

}  // namespace

void emit_network_error_event(shell::App& app, std::string_view message) {
  // The code is Unavailable whatever the message says, so configuration failures carry it too.
  emit_event(app, message, status_code_name(StatusCode::Unavailable));
}

// Splits failures in two: the three codes of the first switch send an event to the interface and
// return a fixed text, with the server's message going to the log only. All others send no event
// and return the server's message.
error::Error map_status_to_error(const Status& status, shell::App& app) {
  auto name = status_code_name(status.code);
  switch (status.code) {
    case StatusCode::DeadlineExceeded:
    case StatusCode::Unimplemented:
    case StatusCode::Unavailable: {
      common::log::warn(kCloudTarget, "[gRPC] 检测到网络错误: {} - {}", name, status.message);
      std::string_view text = status.code == StatusCode::DeadlineExceeded ? kTimeoutText
                              : status.code == StatusCode::Unimplemented  ? kUnimplementedText
                                                                          : kUnavailableText;
      emit_event(app, text, name);
      return error::Error::network(std::string(text));
    }
    default:
      break;
  }
  common::log::error(kCloudTarget, "[gRPC] gRPC 调用失败: {} - {}", name, status.message);
  switch (status.code) {
    case StatusCode::InvalidArgument:
      return error::Error::invalid_parameters(status.message);
    case StatusCode::NotFound:
      return error::Error::not_found(status.message);
    case StatusCode::AlreadyExists:
      return error::Error::other("资源已存在: " + status.message);
    case StatusCode::PermissionDenied:
      return error::Error::permission_denied(status.message);
    case StatusCode::Internal:
      return error::Error::server_error(status.message);
    case StatusCode::Unauthenticated:
      return error::Error::unauthenticated(status.message);
    default:
      // Codes without a case of their own keep their message but lose their kind; the code's name
      // is then found only in the log.
      return error::Error::other(status.message);
  }
}

}  // namespace tavrin_app_lib::grpc_client
