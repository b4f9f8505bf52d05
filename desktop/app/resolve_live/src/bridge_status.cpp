// The Bridge connection state, the connection callback and Resolve's callbacks.

#include <common/log.hpp>
#include "common/result.hpp"

#include <chrono>

#include "common/json.hpp"
#include "internal.hpp"
#include "resolve_client/rpc/connection_manager.hpp"
#include "resolve_client/rpc/json.hpp"
#include "tavrin/lib.hpp"
#include "tavrin/resolve_live/live.hpp"
#include "tavrin/resolve_live/render_event.hpp"

namespace tavrin_app_lib::resolve {

using resolve_client::rpc::connection_manager::RpcConnectionManager;
using detail::kTarget;

// Ties the connection manager to the application: heartbeat changes update the shared status,
// reach the interface as events and start or stop the event listener, while Resolve's own
// callbacks become spawned tasks. The functions here obtain the manager through this lookup, which
// prefers one held in the app state and falls back to the process-wide instance. Callbacks and
// tasks capture the app by reference, so it must outlive them. The states have to be managed
// before the heartbeat starts, or changes are not stored.
RpcConnectionManager& connection_manager(shell::App& app) {
  if (auto ref = app.state<ConnectionManagerRef>(); ref && ref->manager) return *ref->manager;
  return RpcConnectionManager::global();
}

std::int64_t now_millis() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A system clock set before 1970 gives a negative count, which is reported as 0.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Sends the event name as {"event": name}. The quit task and the callbacks registered by command
// both use it, so the interface sees one payload shape.
void emit_resolve_callback(shell::App& app, const std::string& event) {
  common::log::info(kTarget, "[Resolve Callbacks] Resolve callback triggered: {}", event);
  common::json::Value payload = common::json::Value::object();
  payload.set("event", event);
  app.emit_json(kResolveCallbackEvent, common::json::dump(payload));
}

void handle_bridge_connection_change(shell::App& app, bool connected) {
  common::log::info(kTarget, "[Bridge Heartbeat] Connection status changed: {}", connected);
  // Taken once, so the stored status and the emitted event carry the same time.
  const std::int64_t now = now_millis();
  if (auto st = app.state<BridgeStatusState>()) {
    // The lock ends with this block, before the event goes out, so a listener that reads the
    // status at once finds the new value and no lock held here.
    std::unique_lock l(st->lock);
    st->status.connected = connected;
    st->status.last_checked = now;
    common::log::debug(kTarget, "[Bridge Heartbeat] Shared state updated: connected={}, timestamp={}", connected, now);
  } else {
    // Without the state only the stored copy is skipped; the event and the listener change still
    // follow.
    common::log::warn(kTarget, "[Bridge Heartbeat] BridgeStatusState not found in app state");
  }
  app.emit(kBridgeConnectionChangedEvent, BridgeConnectionChanged{connected, now});
  auto& manager = connection_manager(app);
  if (!connected) {
    common::log::info(kTarget, "[Bridge Heartbeat] Connection lost - stopping event listener");
    manager.stop();
    return;
  }
  common::log::info(kTarget, "[Bridge Heartbeat] Connection established - starting event listener");
  // Polling is paused before the listener starts, and only on the connected path; a lost
  // connection returns above.
  manager.pause_heartbeat_polling();
  manager.start();
  common::log::info(kTarget, "[Bridge Heartbeat] Event listener started");
}

namespace {

void resolve_quit_task(shell::App& app) {
  // A toast that fails is logged and the quit event is still sent.
  if (auto r = emit_toast(app, "DaVinci Resolve 已退出", "Bridge 连接已断开", NotificationType::Warn); !r)
    common::log::error(kTarget, "[Resolve Callbacks] Failed to emit toast: {}", r.error().display());
  emit_resolve_callback(app, "ResolveQuit");
}

void on_resolve_quit(shell::App& app) {
  common::log::info(kTarget, "[Resolve Callbacks] ResolveQuit triggered");
  // The manager is told of the disconnection first; the toast and the event follow in a spawned
  // task, so the callback does not wait for them.
  connection_manager(app).trigger_disconnection();
  app.spawn([&app] { resolve_quit_task(app); });
}

void on_render_start(shell::App& app) {
  common::log::info(kTarget, "[Resolve Callbacks] RenderStart triggered");
  // The render tasks go through spawn_blocking, unlike the quit task, and the callback returns
  // without waiting for their work.
  app.spawn_blocking([&app] { render_event::render_start_task(app); });
}

void on_render_stop(shell::App& app) {
  common::log::info(kTarget, "[Resolve Callbacks] RenderStop triggered");
  app.spawn_blocking([&app] { render_event::render_stop_task(app); });
}

}  // namespace

error::Result<void> register_default_callbacks(shell::App& app) {
  common::log::info(kTarget, "[Resolve Callbacks] Registering default callbacks...");
  auto& m = connection_manager(app);
  m.register_callback("ResolveQuit", [&app] { on_resolve_quit(app); });
  m.register_callback("RenderStart", [&app] { on_render_start(app); });
  m.register_callback("RenderStop", [&app] { on_render_stop(app); });
  common::log::info(kTarget, "[Resolve Callbacks] All default callbacks registered successfully");
  return {};
}

error::Result<void> start_bridge_heartbeat(shell::App& app) {
  common::log::info(kTarget, "[Bridge Heartbeat] Starting...");
  auto& m = connection_manager(app);
  // A second start returns here, before callbacks are registered again.
  if (m.is_heartbeat_running()) {
    common::log::info(kTarget, "[Bridge Heartbeat] Already running, skipping start (heartbeat runs continuously)");
    return {};
  }
  common::log::info(kTarget, "[Bridge Heartbeat] Registering default callbacks (before heartbeat starts)");
  // Registration comes before start_heartbeat, so a connection found by the first beat already has
  // its handlers. A registration error ends the start with no heartbeat running.
  TAVRIN_TRY_VOID(register_default_callbacks(app));
  m.on_connection_change([&app](bool connected) { handle_bridge_connection_change(app, connected); });
  m.start_heartbeat();
  common::log::info(kTarget, "[Bridge Heartbeat] Started successfully");
  return {};
}

void stop_bridge_heartbeat(shell::App& app) {
  common::log::info(kTarget, "[Bridge Heartbeat] Stopping...");
  connection_manager(app).stop_heartbeat();
}

void emit_audio_export_progress(shell::App& app, std::string_view phase, std::string_view message, bool cancellable,
                                float progress) {
  app.emit(kAudioExportProgressEvent,
           AudioExportProgress{std::string(phase), progress, std::string(message), cancellable});
}

// Creates the two shared states that the code looks up by type: the connection status, written on
// heartbeat changes, and the render batch, used by the audio export.
void manage_live_states(shell::App& app) {
  app.manage(std::make_shared<BridgeStatusState>());
  app.manage(std::make_shared<render_event::state::RenderEventState>());
}

}  // namespace tavrin_app_lib::resolve
