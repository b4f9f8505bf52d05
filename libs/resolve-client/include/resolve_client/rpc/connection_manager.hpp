#pragma once
// Watches the Bridge: a heartbeat reports changes of reachability, and an
// event listener keeps one long-lived connection that delivers Resolve's
// events to registered callbacks.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include "common/result.hpp"

#include "resolve_client/clock.hpp"
#include "resolve_client/error.hpp"

namespace resolve_client::rpc::connection_manager {

using EventCallback = std::function<void()>;
using ConnectionCallback = std::function<void(bool)>;

struct SharedState;

class RpcConnectionManager {
 public:
  explicit RpcConnectionManager(std::shared_ptr<Clock> clock = system_clock());
  // Stops both threads and waits for them.
  ~RpcConnectionManager();
  RpcConnectionManager(const RpcConnectionManager&) = delete;
  RpcConnectionManager& operator=(const RpcConnectionManager&) = delete;

  // The one manager of the process.
  static RpcConnectionManager& global();

  // One callback per event name; subscribed when the listener next connects.
  void register_callback(const std::string& event, EventCallback cb);
  // Removes locally, then deregisters on the Bridge over a one-shot call.
  common::Expected<void, error::Error> unregister_callback(const std::string& event);
  void on_connection_change(ConnectionCallback cb);

  void start();
  void stop();
  void start_heartbeat();
  void stop_heartbeat();
  bool is_heartbeat_running() const;
  void pause_heartbeat_polling();
  void resume_heartbeat_polling();
  void trigger_disconnection();
  common::Expected<void, error::Error> cleanup();

  bool is_listener_running() const;

 private:
  std::shared_ptr<SharedState> s_;
};

}  // namespace resolve_client::rpc::connection_manager
