// A GTK window's own answers to the window operations: sizes and places in physical pixels (GTK's
// logical ones times the window's scale), the monitors, maximising, the theme GTK draws.
#define G_DISABLE_CAST_CHECKS 1
#include <cmath>

#include "common/glib_api.hpp"
#include "gtk_api.hpp"
#include "native_operations.hpp"

namespace tavrin_app_lib::window {

namespace {

using common::json::Value;

Value xy(double x, double y) {
  Value v = Value::object();
  v.set("x", Value(std::lround(x)));
  v.set("y", Value(std::lround(y)));
  return v;
}
Value size(double w, double h) {
  Value v = Value::object();
  v.set("width", Value(std::lround(w)));
  v.set("height", Value(std::lround(h)));
  return v;
}

// A monitor as the shell's window API describes one, in physical pixels.
Value monitor(GdkMonitor* m) {
  if (!m) return Value();
  const auto& gdk = GdkApi::get();
  GdkRectangle area{}, work{};
  gdk.gdk_monitor_get_geometry(m, &area);
  gdk.gdk_monitor_get_workarea(m, &work);
  const double scale = std::max(1, gdk.gdk_monitor_get_scale_factor(m));
  Value v = Value::object();
  const char* model = gdk.gdk_monitor_get_model(m);
  v.set("name", model ? Value(model) : Value());
  v.set("size", size(area.width * scale, area.height * scale));
  v.set("position", xy(area.x * scale, area.y * scale));
  v.set("scaleFactor", Value(scale));
  Value work_area = Value::object();
  work_area.set("position", xy(work.x * scale, work.y * scale));
  work_area.set("size", size(work.width * scale, work.height * scale));
  v.set("workArea", std::move(work_area));
  return v;
}

// A position given as {"Physical": {x, y}}, {"Logical": {x, y}} or {"type": ..., "x", "y"}, in
// logical pixels.
std::optional<std::pair<double, double>> logical_position(const Value& args, double scale) {
  const Value* value = args.find("value");
  if (!value || !value->is_object()) return std::nullopt;
  const Value* at = value;
  bool physical = value->string_or("type") == "Physical";
  if (const auto* p = value->find("Physical")) at = p, physical = true;
  else if (const auto* l = value->find("Logical")) at = l, physical = false;
  const Value* x = at->find("x");
  const Value* y = at->find("y");
  if (!x || !y || !x->is_number() || !y->is_number()) return std::nullopt;
  const double d = physical ? scale : 1.0;
  return std::pair{x->as_double() / d, y->as_double() / d};
}

bool prefers_dark() {
  gboolean dark = FALSE;
  if (GtkSettings* s = GtkApi::get().gtk_settings_get_default())
    common::glib::GobjectApi::get().g_object_get(s, "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

}  // namespace

std::optional<run::OperationAnswer> NativeWindowOperations::answer(std::string_view name, const common::json::Value& args,
                                                                   GtkWidget* widget, GtkWidget* view) {
  const auto& gtk = GtkApi::get();
  const auto& gdk = GdkApi::get();
  if (!gtk.complete || !gdk.complete || !common::glib::GobjectApi::get().complete)
    return run::OperationAnswer(std::unexpected(std::string(name) + ": GTK cannot be loaded"));
  auto* window = reinterpret_cast<GtkWindow*>(widget);
  const double scale = std::max(1, gtk.gtk_widget_get_scale_factor(widget));
  auto json = [](const Value& v) -> std::optional<run::OperationAnswer> { return common::json::dump(v); };
  const std::string_view op = name.substr(name.find('|') + 1);
  GdkDisplay* display = gdk.gdk_display_get_default();

  if (name.starts_with("plugin:window|") || name.starts_with("plugin:webview|")) {
    if (op == "inner_size" || op == "outer_size") {
      int w = 0, h = 0;
      gtk.gtk_window_get_size(window, &w, &h);
      return json(size(w * scale, h * scale));
    }
    if (op == "webview_size") {
      GtkAllocation a{};
      gtk.gtk_widget_get_allocation(view, &a);
      return json(size(a.width * scale, a.height * scale));
    }
    if (op == "webview_position") {
      GtkAllocation a{};
      gtk.gtk_widget_get_allocation(view, &a);
      return json(xy(a.x * scale, a.y * scale));
    }
    if (op == "inner_position" || op == "outer_position") {
      int x = 0, y = 0;
      gtk.gtk_window_get_position(window, &x, &y);
      return json(xy(x * scale, y * scale));
    }
    if (op == "scale_factor") return json(Value(scale));
    if (op == "is_maximized") return json(Value(static_cast<bool>(gtk.gtk_window_is_maximized(window))));
    if (op == "is_resizable") return json(Value(static_cast<bool>(gtk.gtk_window_get_resizable(window))));
    // What the window is now, which the user may have changed since the application last did.
    if (op == "is_focused") return json(Value(static_cast<bool>(gtk.gtk_window_is_active(window))));
    if (op == "is_visible") return json(Value(static_cast<bool>(gtk.gtk_widget_get_visible(widget))));
    if (op == "is_minimized") {
      GdkWindow* g = gtk.gtk_widget_get_window(widget);
      return json(Value(g && (gdk.gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED) != 0));
    }
    if (op == "is_fullscreen") {
      GdkWindow* g = gtk.gtk_widget_get_window(widget);
      return json(Value(g && (gdk.gdk_window_get_state(g) & GDK_WINDOW_STATE_FULLSCREEN) != 0));
    }
    if (op == "maximize" || op == "toggle_maximize" || op == "internal_toggle_maximize") {
      if (op != "maximize" && gtk.gtk_window_is_maximized(window)) gtk.gtk_window_unmaximize(window);
      else gtk.gtk_window_maximize(window);
      return json(Value());
    }
    if (op == "set_position") {
      auto at = logical_position(args, scale);
      if (!at) return run::OperationAnswer(std::unexpected(std::string("invalid args `value` for command `set_position`: a position")));
      gtk.gtk_window_move(window, static_cast<int>(std::lround(at->first)), static_cast<int>(std::lround(at->second)));
      return json(Value());
    }
    if (op == "theme") return json(Value(prefers_dark() ? "dark" : "light"));
    if (op == "current_monitor") {
      GdkWindow* g = gtk.gtk_widget_get_window(widget);
      return json(display && g ? monitor(gdk.gdk_display_get_monitor_at_window(display, g)) : Value());
    }
    if (op == "primary_monitor") return json(display ? monitor(gdk.gdk_display_get_primary_monitor(display)) : Value());
    if (op == "available_monitors") {
      Value all = Value::array();
      for (int i = 0; display && i < gdk.gdk_display_get_n_monitors(display); ++i) all.push(monitor(gdk.gdk_display_get_monitor(display, i)));
      return json(all);
    }
    if (op == "monitor_from_point") {
      auto x = run::operation_args::number(name, args, "x");
      if (!x) return run::OperationAnswer(std::unexpected(x.error()));
      auto y = run::operation_args::number(name, args, "y");
      if (!y) return run::OperationAnswer(std::unexpected(y.error()));
      return json(display ? monitor(gdk.gdk_display_get_monitor_at_point(display, static_cast<int>(*x / scale),
                                                                         static_cast<int>(*y / scale)))
                          : Value());
    }
    if (op == "cursor_position") {
      GdkSeat* seat = display ? gdk.gdk_display_get_default_seat(display) : nullptr;
      GdkDevice* pointer = seat ? gdk.gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return run::OperationAnswer(std::unexpected(std::string(name) + ": the display has no pointer"));
      int x = 0, y = 0;
      gdk.gdk_device_get_position(pointer, nullptr, &x, &y);
      return json(xy(x * scale, y * scale));
    }
  }
  // The theme GTK draws the windows' own parts in (the header bar): dark, light, or null for the system's.
  if (op == "set_theme" || name == "plugin:app|set_app_theme") {
    const Value* theme = args.find(op == "set_theme" ? "value" : "theme");
    const bool dark = theme && theme->is_string() && theme->as_string() == "dark";
    if (theme && !theme->is_null() && !(theme->is_string() && (theme->as_string() == "dark" || theme->as_string() == "light")))
      return run::OperationAnswer(std::unexpected(std::string(name) + ": the theme is \"light\", \"dark\" or null"));
    if (GtkSettings* s = gtk.gtk_settings_get_default())
      common::glib::GobjectApi::get().g_object_set(s, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    return json(Value());
  }
  return std::nullopt;
}

}  // namespace tavrin_app_lib::window
