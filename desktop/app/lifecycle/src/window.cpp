/*
 * Keeps a record of each window by label and tells one observer about changes. create, update and
 * close alter the map under m_, then release it before notify calls the observer with a copy of
 * the record, or with null for a closed window. The free functions find Windows through the App's
 * state and make their changes through update, so they reach the observer too.
 */
#include "tavrin/lifecycle/window.hpp"
#include "common/result.hpp"

#include "tavrin/config/app_config.hpp"
#include "tavrin/shell/app.hpp"

namespace tavrin_app_lib::window {

void Windows::create(const config::WindowConfig& c) {
  WindowChrome w;
  w.label = c.label;
  w.title = c.title;
  w.width = c.width;
  w.height = c.height;
  w.min_width = c.min_width;
  w.min_height = c.min_height;
  w.visible = c.visible;
  // A window created hidden is not recorded as focused, whatever its configuration asks.
  w.focused = c.visible && c.focus;
  w.url = c.url;
  w.center = c.center;
  w.position = c.position;
  w.always_on_top = c.always_on_top;
  // The record is moved into the map, and the observer runs after the lock is released, so it
  // needs a copy of its own.
  WindowChrome copy = w;
  {
    std::lock_guard lock(m_);
    windows_.insert_or_assign(c.label, std::move(w));
  }
  notify(copy.label, &copy);
}

bool Windows::close(std::string_view label) {
  {
    std::lock_guard lock(m_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    windows_.erase(it);
  }
  notify(label, nullptr);
  return true;
}

void Windows::set_observer(WindowObserver observer) {
  std::lock_guard lock(m_);
  // An empty function is stored as a null pointer, which notify tests before calling.
  observer_ = observer ? std::make_shared<const WindowObserver>(std::move(observer)) : nullptr;
}

void Windows::notify(std::string_view label, const WindowChrome* window) {
  std::shared_ptr<const WindowObserver> observer;
  {
    std::lock_guard lock(m_);
    // The copied pointer keeps the observer alive through the call even if set_observer replaces
    // it meanwhile.
    observer = observer_;
  }
  if (observer) (*observer)(label, window);
}

bool Windows::exists(std::string_view label) const {
  std::lock_guard lock(m_);
  return windows_.find(label) != windows_.end();
}

std::optional<WindowChrome> Windows::get(std::string_view label) const {
  std::lock_guard lock(m_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

bool Windows::update(std::string_view label, const std::function<void(WindowChrome&)>& fn) {
  WindowChrome copy;
  {
    std::lock_guard lock(m_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    // fn runs with m_ held, so it should change the record it is given and not call back into
    // Windows.
    fn(it->second);
    copy = it->second;
  }
  notify(label, &copy);
  return true;
}

void apply_invisible_toolbar(Windows& windows, std::string_view label) {
  windows.update(label, [](WindowChrome& w) {
    w.titlebar_transparent = true;
    w.title_visibility = 1;
    w.toolbar = "window_invisible_toolbar";
    w.toolbar_baseline_separator = false;
    w.toolbar_style = 4;
  });
}

void set_traffic_lights_hidden(WindowChrome& w, bool hidden) {
  for (auto& b : w.buttons_hidden) b = hidden;
  if (!hidden) w.tracking_area_updates += 2;  // the buttons' container and its parent
}

error::Result<void> set_traffic_light_visible(shell::App& app, bool visible) {
  auto windows = app.state<Windows>();
  // Having no window state, or no main window, counts as success with nothing changed.
  if (!windows) return {};
  windows->update(config::kMainWindowLabel, [&](WindowChrome& w) { set_traffic_lights_hidden(w, !visible); });
  return {};
}

void show(shell::App& app, std::string_view label) {
  if (auto windows = app.state<Windows>()) windows->update(label, [](WindowChrome& w) {
      w.visible = true;
      w.minimized = false;
      w.focused = true;
      // The counter rises on each call, so showing a window that is already visible and focused
      // still leaves a different record for the observer.
      ++w.presents;
    });
}

void unminimize_and_focus(shell::App& app, std::string_view label) {
  // Focusing a window brings it on screen, a hidden one included: the state says so, or the next change
  // of the window would hide it again.
  if (auto windows = app.state<Windows>()) windows->update(label, [](WindowChrome& w) {
      w.visible = true;
      w.minimized = false;
      w.focused = true;
      ++w.presents;
    });
}

}  // namespace tavrin_app_lib::window
