#pragma once
// The interface transport: a loopback HTTP server that serves the embedded interface and
// carries invocations, answers, events and channel messages over one WebSocket ("/ws").
// The per-launch token never travels in a cookie (every server on 127.0.0.1 would receive it):
// the interface is served under the capability path "/s/<token>/" (its WebSocket at
// "/s/<token>/ws", local files at "/s/<token>/asset/…"), other clients send
// "Authorization: Bearer <token>". The interface's bundle files (scripts, styles, images) hold
// no secret and are served without it; pages are not. Host and Origin must name this server,
// and no response sends a referrer elsewhere.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tavrin_app_lib::embedded_ui {
class AssetTable;
}

namespace tavrin_app_lib::transport {

struct InvokeRequest {
  std::string name;
  common::json::Value args;  // a JSON object
  std::string window_label;  // "main" unless the page connected as another window
  // Answers the call once: ok with the result, or not ok with the error, both as JSON text.
  std::function<void(bool ok, std::string json)> respond;
  // Optional, where the carrier can send one message in parts: a successful answer written as it is
  // made, piece by piece (the pieces together its JSON, `last` on the final one), each call returning
  // once the carrier has room for more; false when the page is gone. A failure after the first piece
  // goes to `respond`. Without it, the answer comes to `respond` whole.
  std::function<bool(std::string_view piece, bool last)> respond_piece;
  // Sends a message of a progress channel to the calling interface; `channel_ref` is the
  // JSON the interface gave as the channel argument.
  std::function<void(const std::string& channel_ref, std::string json)> channel;
  // Optional: several messages of a channel at once, each message's JSON followed by a line feed.
  std::function<void(const std::string& channel_ref, std::string_view message_lines)> channel_lines;
  // Optional, where the carrier can tell: false once the calling page's connection has ended.
  std::function<bool()> caller_present;
};

struct Handlers {
  std::function<void(InvokeRequest)> on_invoke;
  // The typed descriptions of the commands, as JSON text (sent for {"type":"commands"}).
  std::function<std::string()> describe;
  // A command's readable help, as `tavrin help NAME` prints it (sent for {"type":"help","cmd":NAME});
  // nothing for a name no command has.
  std::function<std::optional<std::string>(std::string_view name)> help;
};

// Bounds that keep one client (or another user on this machine) from taking the server.
struct ServerLimits {
  // The connections of this server's own user (the only one the launch token is shown to).
  size_t max_connections = 256;
  // Every other peer together (other local users, and addresses the kernel does not name), apart
  // from the owner's, so that nobody else can fill the owner's places.
  size_t max_other_connections = 32;
  // Per local user (asked of the kernel for each connection), else per address. A connection whose
  // client has already closed its end takes no place.
  size_t max_connections_per_peer = 64;
  // A whole request (and the wait for the next one on a kept-alive connection).
  std::chrono::milliseconds request_timeout{15000};
  // A client that takes nothing of what waits for it this long is let go; one that reads is kept
  // however much waits.
  std::chrono::milliseconds write_timeout{120000};
  size_t max_header_bytes = 16 * 1024;  // beyond: 431
  size_t max_body_bytes = 64 * 1024;    // beyond: 413
  size_t max_message_bytes = 16 * 1024 * 1024;
  // While more than this waits to be sent to a session, the commands that produce its channel
  // messages wait for the client to take it, and the session reads no new calls.
  size_t max_queued_channel_bytes = 4 * 1024 * 1024;
  // Answers and events do not wait: past this much waiting, the session is closed.
  size_t max_queued_bytes = 64 * 1024 * 1024;
  size_t max_calls_in_flight = 512;  // per session; further calls are answered with an error
};

struct ServerOptions {
  uint16_t port = 0;  // 0: any free port
  const embedded_ui::AssetTable* assets = nullptr;
  std::string policy;  // the content security policy applied to pages
  std::string token;   // empty: a random one
  unsigned threads = 2;
  // Local files under "/asset/<percent-encoded absolute path>" for authenticated requests,
  // when the path matches one of these patterns ("**": every path). Empty: not served.
  std::vector<std::string> asset_scope;
  ServerLimits limits;
};

class Server {
 public:
  static common::Expected<std::unique_ptr<Server>, std::string> start(ServerOptions options, Handlers handlers);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  const std::string& token() const;
  // "http://127.0.0.1:<port>/s/<token>/": the address to open.
  std::string url() const;
  // Sends an event to every connected interface, or with `target` only to those connected as that
  // window label; how many it was sent to.
  size_t send_event(std::optional<std::string_view> target, std::string_view name, std::string_view payload_json);
  size_t session_count() const;
  // Open connections, WebSocket sessions included.
  size_t connection_count() const;
  void stop();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// A random token of 32 hexadecimal characters from the system's random source.
std::string random_token();
// Constant-time comparison.
bool token_equal(std::string_view a, std::string_view b);

}  // namespace tavrin_app_lib::transport
