/*
 * Watches the Bridge on two dedicated threads: a listener that keeps one connection open and turns
 * incoming event lines into callbacks, and a heartbeat that probes whether the Bridge accepts
 * connections. Both work on one SharedState, which holds the callbacks, the connected flag and a
 * stop Signal for each loop. Event callbacks should be registered before start(), because
 * subscriptions are sent once, right after connecting. Connection callbacks hear of changes from
 * either thread or from trigger_disconnection(). Stopping only signals the threads; the destructor
 * joins them.
 */
#include "common/result.hpp"
#include "resolve_client/rpc/connection_manager.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "../log.hpp"
#include "resolve_client/rpc/client.hpp"
#include "wire.hpp"

namespace resolve_client::rpc {
namespace connection_manager {
namespace {
constexpr const char* kConnectionManagerTarget = "resolve_client::rpc::connection_manager";

// One-shot stop flag for a single thread run. It is never lowered again, so each start creates a
// new one, and its address also tells one run from another.
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;
  void raise() {
    // The flag changes under the mutex so that a waiter between testing it and going to sleep
    // cannot miss the wake-up.
    std::lock_guard l(mu);
    raised = true;
    cv.notify_all();
  }
  bool pending() {
    std::lock_guard l(mu);
    return raised;
  }
};

long long wall_millis() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // A system clock set before 1970 would give a negative count; it is reported as 0.
  return ms < 0 ? 0 : ms;
}
}  // namespace

// Held by shared_ptr in the manager and in each thread, so it outlives the manager if a thread is
// detached. Each mutex guards the fields that follow it, up to the blank line. The clock needs
// none: it is set before a thread starts.
struct SharedState {
  std::shared_ptr<Clock> clock;

  std::mutex events_mu;
  std::map<std::string, std::vector<EventCallback>> event_callbacks;

  mutable std::mutex connected_mu;
  bool connected = false;

  mutable std::mutex listener_mu;
  // Non-null while a listener is wanted. stop() clears it at once, though the thread may take a
  // moment longer to end.
  std::shared_ptr<Signal> listener_shutdown;
  // Owned and closed by run_listener; stop() only shuts it down. It is -1 while no connection is
  // registered.
  int listener_fd = -1;
  std::thread listener_thread;
  // Stopped listeners that were replaced by a later start() and still have to be joined.
  std::vector<std::thread> retired_listeners;

  mutable std::mutex heartbeat_mu;
  std::shared_ptr<Signal> heartbeat_shutdown;
  // Grows by one thread with each heartbeat start and is emptied by the destructor.
  std::vector<std::thread> heartbeat_threads;

  std::atomic<bool> polling_paused{false};

  std::mutex cooldown_mu;
  // Empty when no cooldown applies; until this time the heartbeat does not probe.
  std::optional<Clock::steady_time> cooldown_until;

  std::mutex conn_cb_mu;
  std::vector<ConnectionCallback> connection_callbacks;

  bool get_connected() const {
    std::lock_guard l(connected_mu);
    return connected;
  }
  void set_connected(bool v) {
    std::lock_guard l(connected_mu);
    connected = v;
  }
  // Callbacks run with conn_cb_mu held, so a callback must not call on_connection_change() on the
  // same manager: the mutex is not recursive and the thread would wait for itself.
  void notify_connection(bool v) {
    std::lock_guard l(conn_cb_mu);
    for (auto& cb : connection_callbacks) cb(v);
  }

  // Used by the listener to report a lost connection. Several failure paths may report the same
  // loss, and only a real change reaches the callbacks: after a read error the flag is already
  // false, so the second report at the end of run_listener is skipped.
  void update_connection_status(bool now) {
    bool prev = get_connected();
    RC_LOG(info, kConnectionManagerTarget, "[ConnectionManager] update_connection_status called: previous={}, new={}", prev, now);
    if (prev == now) {
      RC_LOG(trace, kConnectionManagerTarget, "[ConnectionManager] Status unchanged, skipping callbacks");
      return;
    }
    set_connected(now);
    RC_LOG(info, kConnectionManagerTarget, "[ConnectionManager] Connection status changed: {} -> {}", prev, now);
    // Without the listener no quit event can arrive, so probing has to take over again.
    polling_paused = false;
    RC_LOG(info, kConnectionManagerTarget, "[ConnectionManager] Heartbeat polling resumed (event listener disconnected)");
    std::lock_guard l(conn_cb_mu);
    RC_LOG(info, kConnectionManagerTarget, "[ConnectionManager] Triggering {} connection change callbacks",
           connection_callbacks.size());
    for (auto& cb : connection_callbacks) cb(now);
  }

  // Sleeps one heartbeat interval; a stop signal cuts a real sleep short.
  void heartbeat_sleep(Signal& sig) {
    constexpr auto interval = std::chrono::seconds(2);
    if (dynamic_cast<SystemClock*>(clock.get())) {
      std::unique_lock l(sig.mu);
      // The predicate makes a signal raised before the wait return at once and ignores spurious
      // wake-ups.
      sig.cv.wait_for(l, interval, [&] { return sig.raised; });
    } else {
      clock->sleep_for(interval);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // keep an injected clock's loop cool
    }
  }
};

namespace {

// Body of the listener thread: connects, publishes the descriptor, subscribes to the registered
// events, then reads lines until the connection ends. It does not reconnect by itself; another
// start() is needed for that.
void run_listener(std::shared_ptr<SharedState> s, std::shared_ptr<Signal> sig) {
  auto finish = [&] {
    RC_LOG(info, kConnectionManagerTarget, "[ConnectionManager] Event listener exiting (heartbeat will restart when reconnected)");
    std::lock_guard l(s->listener_mu);
    // After a stop() and a new start() this field belongs to the next listener, so it is cleared
    // only if it still holds our own signal.
    if (s->listener_shutdown == sig) s->listener_shutdown.reset();
  };
  // No finish() is needed on this path: stop() takes the signal out of the shared state before
  // raising it.
  if (sig->pending()) {
    RC_LOG(info, kConnectionManagerTarget, "[ConnectionManager] Received shutdown signal");
    s->update_connection_status(false);
    return;
  }
  RC_LOG(info, kConnectionManagerTarget, "[ConnectionManager] Connecting to Bridge for event listening...");
  auto fd = connect_bridge_socket();
  if (!fd) {
    RC_LOG(warn, kConnectionManagerTarget, "[ConnectionManager] Connection failed: {}", fd.error());
    s->update_connection_status(false);
    finish();
    return;
  }
  {
    // Registered so that stop() can end the read; a stop that came while we
    // were connecting takes effect here.
    std::lock_guard l(s->listener_mu);
    // Storing the descriptor and testing the signal under one lock leaves no gap: stop() either
    // finds the descriptor or has already raised the signal.
    s->listener_fd = *fd;
    if (sig->pending()) ::shutdown(*fd, SHUT_RDWR);
  }
  RC_LOG(info, kConnectionManagerTarget, "[ConnectionManager] Event listener connected");

  // The names are copied so that events_mu is not held during sends, which may block.
  std::vector<std::string> names;
  {
    std::lock_guard l(s->events_mu);
    for (auto& [name, _] : s->event_callbacks) names.push_back(name);
  }
  RC_LOG(info, kConnectionManagerTarget, "[ConnectionManager] Total events to subscribe: {} ({})", names.size(),
         wire::WireJson(names).dump());
  for (auto& name : names) {
    RC_LOG(info, kConnectionManagerTarget, "[ConnectionManager] Re-subscribing to event: {}", name);
    wire::WireJson req = wire::WireJson::object();
    // Answers to these requests are told from events by having an unsigned id and a result;
    // handle_line ignores them.
    req["id"] = 0u;
    req["path"] = "WorkflowIntegration.RegisterCallback";
    req["params"] = wire::WireJson::array({name});
    std::string line = req.dump() + "\n";
    std::size_t off = 0;
    bool failed = false;
    while (off < line.size()) {
      // A blocking send, unlike the one in rpc_call: it has no deadline, and stop() ends it by
      // shutting the socket down.
      ssize_t n = ::send(*fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        RC_LOG(error, kConnectionManagerTarget, "[ConnectionManager] Failed to send subscription: {}", std::strerror(errno));
        s->update_connection_status(false);
        failed = true;
        break;
      }
      off += static_cast<std::size_t>(n);
    }
    if (failed) break;
  }
  RC_LOG(info, kConnectionManagerTarget, "[ConnectionManager] Subscription requests sent and flushed");

  // Holds the start of a line whose line feed has not arrived yet.
  std::string pending;
  char buf[8192];
  // Sorts one line by its fields in a fixed order: subscription answer, event, error. Anything
  // else is logged as unparseable, and a bad line does not end the connection.
  auto handle_line = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto v = wire::parse_strict(line);
    std::string perr;
    if (v && v->is_object()) {
      auto id = v->find("id");
      auto res = v->find("result");
      if (id != v->end() && id->is_number_unsigned() && res != v->end()) return;  // subscription answer
      auto ev = v->find("event");
      if (ev != v->end() && ev->is_string()) {
        if (sig->pending()) return;  // stopped: the next listener handles events
        std::string name = ev->get<std::string>();
        auto ts = wall_millis();
        RC_LOG(info, kConnectionManagerTarget, "[ConnectionManager] Received event: {} at timestamp: {}", name, ts);
        // The lock stays held while the callbacks run, so unregister_callback() waits for a
        // running one to end. For the same reason an event callback must not register or
        // unregister on this manager.
        std::unique_lock l(s->events_mu);
        auto it = s->event_callbacks.find(name);
        if (it != s->event_callbacks.end() && !it->second.empty()) {
          RC_LOG(info, kConnectionManagerTarget, "[ConnectionManager] Triggering {} callbacks for event: {} (timestamp: {})",
                 it->second.size(), name, ts);
          int n = 0;
          for (auto& cb : it->second) {
            RC_LOG(info, kConnectionManagerTarget, "[ConnectionManager] Executing callback #{} for event: {}", ++n, name);
            // Runs on the listener thread: no further line is read until it returns.
            cb();
          }
        } else {
          l.unlock();
          RC_LOG(warn, kConnectionManagerTarget, "[ConnectionManager] No callbacks registered for event: {}", name);
        }
        return;
      }
      auto er = v->find("error");
      if (er != v->end() && er->is_string()) {
        RC_LOG(error, kConnectionManagerTarget, "[ConnectionManager] Received error: {}", er->get<std::string>());
        return;
      }
      perr = "data did not match any variant of untagged enum RpcMessage";
    } else {
      perr = v ? std::string("data did not match any variant of untagged enum RpcMessage") : v.error();
    }
    // Surrounding whitespace is trimmed for the log only; a line of nothing but whitespace is
    // shown as empty.
    auto b = line.find_first_not_of(" \t\r\n");
    auto e = line.find_last_not_of(" \t\r\n");
    RC_LOG(error, kConnectionManagerTarget, "[ConnectionManager] Failed to parse message: {} (line: {})", perr,
           b == std::string::npos ? std::string() : line.substr(b, e - b + 1));
  };

  for (;;) {
    ssize_t n = ::recv(*fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      RC_LOG(error, kConnectionManagerTarget, "[ConnectionManager] Read error: {}", std::strerror(errno));
      s->update_connection_status(false);
      break;
    }
    // Zero means that the Bridge closed the connection or that stop() shut it down.
    if (n == 0) break;
    // Only the bytes just read are searched: what was pending holds no line feed, and searching it
    // again at every read would make a long line's cost grow with its square.
    std::size_t start = 0, from = pending.size(), nl;
    // One read may finish several lines. With "ab" pending and "c\nde\nf" read, the search starts
    // at 2, hands over "abc" and "de", and leaves "f" for the next read.
    pending.append(buf, static_cast<std::size_t>(n));
    while ((nl = pending.find('\n', from)) != std::string::npos) {
      handle_line(pending.substr(start, nl - start));
      start = from = nl + 1;
    }
    pending.erase(0, start);
    // Checked after complete lines are taken out, so the limit applies to the unfinished line
    // alone.
    if (pending.size() > MAX_ANSWER_BYTES) {
      RC_LOG(error, kConnectionManagerTarget, "[ConnectionManager] An event line is longer than {} bytes: closing the connection",
             MAX_ANSWER_BYTES);
      s->update_connection_status(false);
      break;
    }
  }
  {
    std::lock_guard l(s->listener_mu);
    // A newer listener may have stored its own descriptor here. Closing under the same lock keeps
    // stop() from shutting down a number the system has already given to another file.
    if (s->listener_fd == *fd) s->listener_fd = -1;
    ::close(*fd);
  }
  RC_LOG(warn, kConnectionManagerTarget, "[ConnectionManager] Connection closed");
  s->update_connection_status(false);
  finish();
}

// Body of the heartbeat thread. The first probe is reported to the callbacks whatever its outcome,
// which gives them a starting state; after that only changes are. Callbacks that need the first
// report must be registered before start_heartbeat().
void run_heartbeat(std::shared_ptr<SharedState> s, std::shared_ptr<Signal> sig) {
  bool up = is_bridge_reachable();
  s->set_connected(up);
  RC_LOG(info, kConnectionManagerTarget, "[Heartbeat] Initial connection status: {}", up);
  s->notify_connection(up);
  for (;;) {
    if (sig->pending()) {
      RC_LOG(info, kConnectionManagerTarget, "[Heartbeat] Received shutdown signal");
      return;
    }
    s->heartbeat_sleep(*sig);
    if (sig->pending()) continue;  // reported at the top of the turn
    // While paused the loop still wakes every interval, so it notices a resume or a stop without
    // extra signalling.
    if (s->polling_paused) continue;
    {
      std::lock_guard l(s->cooldown_mu);
      if (s->cooldown_until) {
        // With a disconnection at second 100 the cooldown ends at 110: a turn at 108 is skipped,
        // one at 110 clears it and probes at once.
        if (s->clock->now() < *s->cooldown_until) continue;
        s->cooldown_until.reset();
        RC_LOG(info, kConnectionManagerTarget, "[Heartbeat] Cooldown period ended");
      }
    }
    bool now = is_bridge_reachable();
    bool prev = s->get_connected();
    // The listener and trigger_disconnection() write the flag too, so the probe is compared with
    // the shared value and not with the last probe.
    if (now == prev) continue;
    s->set_connected(now);
    RC_LOG(info, kConnectionManagerTarget, "[Heartbeat] Connection status changed: {} -> {}", prev, now);
    s->notify_connection(now);
  }
}

}  // namespace

RpcConnectionManager::RpcConnectionManager(std::shared_ptr<Clock> clock) : s_(std::make_shared<SharedState>()) {
  s_->clock = std::move(clock);
}

RpcConnectionManager::~RpcConnectionManager() {
  stop_heartbeat();
  stop();
  // The threads are moved out under the locks but joined without them: an ending listener needs
  // listener_mu, and joining while holding it would never return.
  std::vector<std::thread> beats;
  {
    std::lock_guard l(s_->listener_mu);
    beats = std::move(s_->retired_listeners);
    beats.push_back(std::move(s_->listener_thread));
  }
  {
    std::lock_guard l(s_->heartbeat_mu);
    for (auto& t : s_->heartbeat_threads) beats.push_back(std::move(t));
    s_->heartbeat_threads.clear();
  }
  for (auto& t : beats) {
    // The destructor may run in a callback on one of these threads. A thread cannot join itself,
    // so it is detached and lives on with its own reference to the shared state.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else if (t.joinable()) t.join();
  }
}

// The first call creates the instance. Its destructor does not run at exit, so its threads are not
// joined then.
RpcConnectionManager& RpcConnectionManager::global() {
  static auto* m = new RpcConnectionManager();  // lives as long as the process
  return *m;
}

// Keeps at most one callback per event: a second registration replaces the first. An event name
// added while the listener is connected is subscribed only on the next connection.
void RpcConnectionManager::register_callback(const std::string& event, EventCallback cb) {
  RC_LOG(info, kConnectionManagerTarget, "[ConnectionManager] Registering callback: {}", event);
  {
    std::lock_guard l(s_->events_mu);
    auto& list = s_->event_callbacks[event];
    if (!list.empty())
      RC_LOG(warn, kConnectionManagerTarget, "[ConnectionManager] Replaced existing callback for event: {} (防止重复注册)", event);
    list.clear();
    list.push_back(std::move(cb));
  }
  RC_LOG(info, kConnectionManagerTarget, "[ConnectionManager] Callback registered (will be subscribed when event listener connects)");
}

common::Expected<void, error::Error> RpcConnectionManager::unregister_callback(const std::string& event) {
  RC_LOG(info, kConnectionManagerTarget, "[ConnectionManager] Unregistering callback: {}", event);
  {
    std::lock_guard l(s_->events_mu);
    // Removed locally before the Bridge is asked, so the callback no longer runs even if the
    // request below fails and its error is returned.
    s_->event_callbacks.erase(event);
  }
  TAVRIN_TRY_VOID(rpc_call("WorkflowIntegration.DeregisterCallback", {Json(event)}));
  return {};
}

// Callbacks add up and are called in the order of registration. A new one is not told the current
// status, only later reports.
void RpcConnectionManager::on_connection_change(ConnectionCallback cb) {
  std::size_t n;
  {
    std::lock_guard l(s_->conn_cb_mu);
    s_->connection_callbacks.push_back(std::move(cb));
    n = s_->connection_callbacks.size();
  }
  RC_LOG(info, kConnectionManagerTarget, "[Heartbeat] Registered connection change callback (total: {})", n);
}

void RpcConnectionManager::start() {
  std::unique_lock l(s_->listener_mu);
  // A listener that ended by itself has cleared this field in finish(), so start() works again
  // after a failed or lost connection.
  if (s_->listener_shutdown) {
    RC_LOG(warn, kConnectionManagerTarget, "[ConnectionManager] Event listener thread already running");
    return;
  }
  // A listener told to stop has its connection shut down and runs no more
  // callbacks, so a new one never doubles the handling of an event.
  if (s_->listener_thread.joinable()) s_->retired_listeners.push_back(std::move(s_->listener_thread));
  // A fresh signal is needed because the old one stays raised.
  auto sig = std::make_shared<Signal>();
  s_->listener_shutdown = sig;
  // The event listener blocks on the Bridge connection for its whole life: a thread of its own, so that
  // it never holds a blocking-pool worker for good.
  s_->listener_thread = std::thread(run_listener, s_, sig);
}

// Does not wait for the thread, so it can be called from an event callback on the listener itself.
// The shutdown makes a blocked recv return.
void RpcConnectionManager::stop() {
  {
    std::lock_guard l(s_->listener_mu);
    if (auto sig = std::exchange(s_->listener_shutdown, nullptr)) sig->raise();
    if (s_->listener_fd >= 0) ::shutdown(s_->listener_fd, SHUT_RDWR);
  }
  // Sets the flag directly, so a deliberate stop does not run the connection callbacks from here.
  s_->set_connected(false);
  RC_LOG(info, kConnectionManagerTarget, "[ConnectionManager] Event listener stopped (callbacks preserved)");
}

void RpcConnectionManager::start_heartbeat() {
  std::lock_guard l(s_->heartbeat_mu);
  if (s_->heartbeat_shutdown) {
    RC_LOG(warn, kConnectionManagerTarget, "[Heartbeat] Already started");
    return;
  }
  RC_LOG(info, kConnectionManagerTarget, "[Heartbeat] Starting Bridge connection heartbeat...");
  auto sig = std::make_shared<Signal>();
  // Marks the heartbeat as running; a second start then returns early instead of adding a second
  // prober.
  s_->heartbeat_shutdown = sig;
  // The heartbeat probes every 2 s until stopped, and must keep probing while the blocking pool is full
  // of hung Bridge calls (that is when it matters): a thread of its own.
  s_->heartbeat_threads.emplace_back(run_heartbeat, s_, sig);
}

// Returns at once. A sleep on the system clock is cut short, while a probe in progress finishes
// first.
void RpcConnectionManager::stop_heartbeat() {
  RC_LOG(info, kConnectionManagerTarget, "[Heartbeat] Stopping...");
  std::lock_guard l(s_->heartbeat_mu);
  if (auto sig = std::exchange(s_->heartbeat_shutdown, nullptr)) sig->raise();
}

bool RpcConnectionManager::is_heartbeat_running() const {
  std::lock_guard l(s_->heartbeat_mu);
  return s_->heartbeat_shutdown != nullptr;
}

void RpcConnectionManager::pause_heartbeat_polling() {
  s_->polling_paused = true;
  RC_LOG(info, kConnectionManagerTarget, "[Heartbeat] Polling paused (relying on ResolveQuit event)");
}

void RpcConnectionManager::resume_heartbeat_polling() {
  s_->polling_paused = false;
  RC_LOG(info, kConnectionManagerTarget, "[Heartbeat] Polling resumed");
}

// Reports a lost connection right away instead of waiting for a probe. If the flag is already
// false nothing happens, so repeated calls neither notify twice nor extend the cooldown.
void RpcConnectionManager::trigger_disconnection() {
  if (!s_->get_connected()) {
    RC_LOG(debug, kConnectionManagerTarget, "[Heartbeat] Already disconnected, skip trigger_disconnection");
    return;
  }
  RC_LOG(info, kConnectionManagerTarget, "[Heartbeat] Triggering disconnection (from ResolveQuit)");
  s_->set_connected(false);
  {
    std::lock_guard l(s_->cooldown_mu);
    // Set before polling resumes; in the opposite order the heartbeat could probe in between and
    // report a Bridge that is still quitting as connected.
    s_->cooldown_until = s_->clock->now() + std::chrono::seconds(10);
  }
  RC_LOG(info, kConnectionManagerTarget, "[Heartbeat] Cooldown period set (10 seconds)");
  resume_heartbeat_polling();
  s_->notify_connection(false);
}

// Stops both loops first, then sends the request over a connection of its own, blocking the caller
// until it is answered or fails. The loops stay stopped even if an error is returned.
common::Expected<void, error::Error> RpcConnectionManager::cleanup() {
  RC_LOG(info, kConnectionManagerTarget, "[ConnectionManager] Cleaning up...");
  stop_heartbeat();
  stop();
  TAVRIN_TRY_VOID(rpc_call("Module.CleanUp", {}));
  return {};
}

// Tells whether a listener is wanted, not whether it is connected: it is already true while the
// thread is still connecting.
bool RpcConnectionManager::is_listener_running() const {
  std::lock_guard l(s_->listener_mu);
  return s_->listener_shutdown != nullptr;
}

}  // namespace connection_manager
}  // namespace resolve_client::rpc
