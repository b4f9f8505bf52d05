#pragma once
// The tray as a state object: its icon, tooltip and menu, and the actions of its items.
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "common/result.hpp"

#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class App;
}

namespace tavrin_app_lib::tray {

struct MenuItem {
  std::string id;  // empty for the separator
  std::string text;
  bool separator = false;
  bool enabled = true;
};

struct TrayIcon {
  std::vector<MenuItem> menu;
  std::string tooltip;
  std::span<const unsigned char> icon;  // RGBA, 32 x 32
  bool icon_as_template = false;
  bool menu_on_left_click = false;
};

// Managed state: the tray once it exists.
struct TrayState {
  mutable std::mutex m;
  std::optional<TrayIcon> icon;
  // Whether a status-notifier host shows the icon now (the desktop front end keeps it up to date):
  // only then can a window hidden to the tray be brought back from it.
  bool shown = false;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
enum class MouseEventKind { Click, DoubleClick, Enter, Move, Leave };
struct MouseEvent {
  MouseEventKind kind = MouseEventKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

// The application's default window icon (32 x 32 RGBA).
std::span<const unsigned char> default_window_icon();

error::Result<void> create_tray(shell::App& app);
void on_tray_menu_event(shell::App& app, std::string_view id);
void on_tray_mouse_event(shell::App& app, const MouseEvent& event);
void show_main_window(shell::App& app);
void quit_app(shell::App& app);
bool close_to_tray_enabled(shell::App& app);
// Whether a host shows the tray's icon now.
bool tray_shown(shell::App& app);
void set_tray_shown(shell::App& app, bool shown);

}  // namespace tavrin_app_lib::tray
