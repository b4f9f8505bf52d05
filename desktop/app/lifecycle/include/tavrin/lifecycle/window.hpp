#pragma once
// Windows as state objects: what was asked of each window (shown, hidden, minimised, focused,
// its chrome), recorded until a desktop front end draws them.
#include <array>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include "common/result.hpp"

#include "tavrin/error.hpp"

namespace tavrin_app_lib::config {
struct WindowConfig;
}
namespace tavrin_app_lib::shell {
class App;
}

namespace tavrin_app_lib::window {

struct WindowChrome {
  std::string label;
  std::string title;
  double width = 0, height = 0, min_width = 0, min_height = 0;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool titlebar_transparent = false;
  int title_visibility = 0;  // 1: hidden
  std::optional<std::string> toolbar;  // identifier of the attached toolbar
  bool toolbar_baseline_separator = true;
  int toolbar_style = 0;  // 4: unified compact
  std::array<bool, 3> buttons_hidden{};  // close, minimise, zoom
  int tracking_area_updates = 0;
  // What a native front end needs to draw the window.
  std::string url;  // the page, relative to the interface's root
  bool center = true;
  std::optional<std::pair<double, double>> position;
  bool always_on_top = false;
  // Counts the requests to bring the window to the front (show, unminimise and focus).
  unsigned presents = 0;
};

// Told of every change of a window: its state after the change, or null when it was closed.
// Called on the thread that made the change, after the lock is released.
using WindowObserver = std::function<void(std::string_view label, const WindowChrome* window)>;

// Managed state: every window by label.
class Windows {
 public:
  void create(const config::WindowConfig& config);
  bool close(std::string_view label);
  bool exists(std::string_view label) const;
  std::optional<WindowChrome> get(std::string_view label) const;
  // Runs `fn` on the window under the lock; false when there is no such window.
  bool update(std::string_view label, const std::function<void(WindowChrome&)>& fn);
  // The native front end, when there is one.
  void set_observer(WindowObserver observer);

 private:
  void notify(std::string_view label, const WindowChrome* window);
  mutable std::mutex m_;
  std::shared_ptr<const WindowObserver> observer_;
  std::map<std::string, WindowChrome, std::less<>> windows_;
};

// Transparent title bar, hidden title, an empty unified-compact toolbar.
void apply_invisible_toolbar(Windows& windows, std::string_view label);
void set_traffic_lights_hidden(WindowChrome& window, bool hidden);
// Command `set_traffic_light_visible`.
error::Result<void> set_traffic_light_visible(shell::App& app, bool visible);

// Show (or unminimise and focus) requests that never fail outward.
void show(shell::App& app, std::string_view label);
void unminimize_and_focus(shell::App& app, std::string_view label);

}  // namespace tavrin_app_lib::window
