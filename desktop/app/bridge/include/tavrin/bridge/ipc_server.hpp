#pragma once
// The application's own socket: the Bridge plugin asks here whether the
// application runs ("app.ping") and whether the user is signed in
// ("auth.check"). JSON-RPC 2.0, one line per request and per response.

#include <ipc_protocol/ipc_protocol.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "common/result.hpp"
#include "tavrin/shell/app.hpp"

namespace tavrin_app_lib::ipc_server {

inline constexpr const char* APP_SOCKET_PATH = "/tmp/tavrin_app.sock";
inline constexpr std::size_t MAX_LINE_BYTES = 1048576;
inline constexpr int HANDLER_TIMEOUT_SECS = 5;
// The plugin connects for one request and hangs up after its answer (waiting at most five seconds):
// a client that sends nothing for this long is let go; one process holds at most this many clients at
// once, the others answered TOO_MANY_CONNECTIONS ("Too many connections"); and when every place of the
// server is taken, the client that has waited longest for its next request is let go for the new one.
// So neither idle nor crowding clients keep the plugin's "app.ping" out.
inline constexpr std::chrono::milliseconds IDLE_TIMEOUT{10000};
inline constexpr std::size_t MAX_CLIENTS_PER_PROCESS = 16;

// APP_SOCKET_PATH unless TAVRIN_APP_SOCKET moves it (tests).
std::string app_socket_path();

// Whether the user is signed in (a refresh token in the secure store). The
// application installs it at start-up, in its state; without one nobody counts as signed in.
using SignedInCheck = std::function<common::Expected<bool, std::string>()>;
void set_signed_in_check(shell::App& app, SignedInCheck check);

namespace handler {
common::json::Value handle_ping();
common::json::Value handle_auth_check(shell::App& app);
// `stop` ends a wait on the blocking pool early (the server stops).
common::Expected<common::json::Value, ipc_protocol::RpcError> dispatch(const ipc_protocol::Request& req, shell::App& app,
                                                                    std::stop_token stop = {});
}  // namespace handler

// One server on one socket path. `start`/`stop` below run the application's one
// instance, kept in its state; tests may run their own.
class Server {
 public:
  Server(shell::App& app, std::string path, std::chrono::milliseconds idle_timeout = IDLE_TIMEOUT);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Binds and starts accepting on a thread of its own; false when binding failed.
  bool start();
  void stop();
  // Removes the socket file when it is still the one this server bound; false otherwise.
  bool remove_own_socket() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The application's server on app_socket_path(); a second start only logs. Stopped (and its socket
// removed) by `stop`, which the application calls before it goes.
void start(shell::App& app);
void stop(shell::App& app);

}  // namespace tavrin_app_lib::ipc_server
