#pragma once
// The interface transport: a loopback HTTP server that serves the embedded interface and
// carries invocations, answers, events and channel messages over one WebSocket ("/ws").
// Every request must carry the per-launch token (query "token" once, then the cookie it
// sets, or an "Authorization: Bearer" header); Host and Origin must name this server.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_app_lib::embedded_ui {
class AssetTable;
}

namespace tavrin_app_lib::transport {

struct InvokeRequest {
  std::string name;
  std::string args_json;     // a JSON object
  std::string window_label;  // "main" unless the page connected as another window
  // Answers the call once: ok with the result, or not ok with the error, both as JSON text.
  std::function<void(bool ok, std::string json)> respond;
  // Sends a message of a progress channel to the calling interface; `channel_ref` is the
  // JSON the interface gave as the channel argument.
  std::function<void(const std::string& channel_ref, std::string json)> channel;
};

struct Handlers {
  std::function<void(InvokeRequest)> on_invoke;
  // The typed descriptions of the commands, as JSON text (sent for {"type":"commands"}).
  std::function<std::string()> describe;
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
};

class Server {
 public:
  static std::expected<std::unique_ptr<Server>, std::string> start(ServerOptions options, Handlers handlers);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  const std::string& token() const;
  // "http://127.0.0.1:<port>/?token=<token>": the address to open.
  std::string url() const;
  // Sends an event to every connected interface.
  void broadcast_event(std::string_view name, std::string payload_json);
  size_t session_count() const;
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
