/*
 * Describes the tray icon and turns its menu picks and mouse clicks into showing the main window
 * or quitting. create_tray puts the description into a TrayState managed by the App, and
 * set_tray_shown records there whether the icon is on screen; both take the state's mutex.
 * Quitting asks the exit blockers first: with none it requests an exit, otherwise it shows the
 * window and emits the list of blockers.
 */
#include "tavrin/lifecycle/tray.hpp"
#include "common/result.hpp"

#include <array>

#include "common/log.hpp"
#include "tavrin/config/app_config.hpp"
#include "tavrin/exit_blocker.hpp"
#include "tavrin/lifecycle/window.hpp"
#include "tavrin/shell/app.hpp"

namespace tavrin_app_lib::tray {

namespace {
constexpr const char* kTrayTarget = "tavrin_app_lib::tray";

// A plain mark in the product's colour until the icon set is embedded.
const std::array<unsigned char, 32 * 32 * 4>& icon_pixels() {
  static const auto pixels = [] {
    std::array<unsigned char, 32 * 32 * 4> p{};
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        unsigned char* px = &p[static_cast<size_t>((y * 32 + x) * 4)];
        // The centre lies between pixels 15 and 16. Pixel (15, 2) gives 0.25 + 182.25 = 182.5,
        // within 196, so it is opaque; corner (0, 0) gives 480.5 and stays transparent.
        bool inside = (x - 15.5) * (x - 15.5) + (y - 15.5) * (y - 15.5) <= 14.0 * 14.0;
        px[0] = 0x26;
        px[1] = 0x32;
        px[2] = 0x38;
        px[3] = inside ? 0xFF : 0x00;
      }
    return p;
  }();
  return pixels;
}
}  // namespace

std::span<const unsigned char> default_window_icon() { return icon_pixels(); }

error::Result<void> create_tray(shell::App& app) {
  TrayIcon t;
  t.menu = {MenuItem{"show", "显示主窗口"}, MenuItem{"", "", true}, MenuItem{"quit", "退出"}};
  t.icon = default_window_icon();
  t.icon_as_template = true;
  t.tooltip = std::string(config::identity().product_name);
  t.menu_on_left_click = true;
  auto state = app.state<TrayState>();
  // A second call reuses the managed state, so its `shown` flag and the pointers others hold to it
  // stay good.
  if (!state) {
    state = std::make_shared<TrayState>();
    app.manage(state);
  }
  {
    std::lock_guard lock(state->m);
    state->icon = std::move(t);
  }
  // The front end that draws the icon logs its creation once a status-notifier host has it.
  return {};
}

void on_tray_menu_event(shell::App& app, std::string_view id) {
  if (id == "show") show_main_window(app);
  else if (id == "quit") quit_app(app);
}

void on_tray_mouse_event(shell::App& app, const MouseEvent& e) {
  if (e.kind == MouseEventKind::Click && e.button == MouseButton::Left && e.state == ButtonState::Up)
    show_main_window(app);
}

void show_main_window(shell::App& app) { window::show(app, config::kMainWindowLabel); }

void quit_app(shell::App& app) {
  // The object lock_blockers returns is a temporary that ends with this statement, so it is not
  // held while the window is shown or the blockers are read again.
  std::size_t count = exit_blocker::lock_blockers()->size();
  if (count == 0) {
    common::log::info(kTrayTarget, "[Tray] Quit requested, exiting");
    app.request_exit(0);
    return;
  }
  show_main_window(app);
  auto snapshot = exit_blocker::get_blockers();
  common::log::warn(kTrayTarget, "[Tray] Quit blocked: {} blocker(s) active", snapshot.size());
  app.emit(exit_blocker::kExitBlockedEvent, exit_blocker::ExitBlockedEvent{std::move(snapshot)});
}

bool close_to_tray_enabled(shell::App& app) {
  auto v = app.settings().get("closeToTray");
  // Just a JSON true turns this on: a missing key, the string "true" or the number 1 count as off.
  return v && v->is_bool() && v->as_bool();
}

bool tray_shown(shell::App& app) {
  auto state = app.state<TrayState>();
  if (!state) return false;
  std::lock_guard lock(state->m);
  return state->icon && state->shown;
}

void set_tray_shown(shell::App& app, bool shown) {
  if (auto state = app.state<TrayState>()) {
    std::lock_guard lock(state->m);
    state->shown = shown;
  }
}

}  // namespace tavrin_app_lib::tray
