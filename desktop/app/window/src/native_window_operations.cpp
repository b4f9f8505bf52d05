// A GTK window's own answers to the window operations: sizes and places in physical pixels (GTK's
// logical ones times the window's scale), the monitors, maximising, the theme GTK draws.
#define G_DISABLE_CAST_CHECKS 1
#include <cmath>
#include <map>

#include "common/glib_api.hpp"
#include "gtk_api.hpp"
#include "native_operations.hpp"

namespace tavrin_app_lib::window {

namespace {

using common::json::Value;

// Rounds to the nearest whole pixel, halves away from zero: 12.5 becomes 13 and -12.5 becomes -13.
// Callers multiply by the scale first, so nothing is rounded before this point.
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
  // GDK may have no monitor to give, for instance when no primary one is set; the page then gets
  // null instead of an object.
  if (!m) return Value();
  const auto& gdk = GdkApi::get();
  GdkRectangle area{}, work{};
  gdk.gdk_monitor_get_geometry(m, &area);
  gdk.gdk_monitor_get_workarea(m, &work);
  // The monitor's own scale, not that of the calling window, since two monitors can differ. At
  // scale 2 a geometry of 1920x1080 at x 1920 is answered as 3840x2160 at x 3840.
  const double scale = std::max(1, gdk.gdk_monitor_get_scale_factor(m));
  Value v = Value::object();
  const char* model = gdk.gdk_monitor_get_model(m);
  // The model can be unknown, and the name is then null, so a page cannot count on it to tell
  // monitors apart.
  v.set("name", model ? Value(model) : Value());
  v.set("size", size(area.width * scale, area.height * scale));
  v.set("position", xy(area.x * scale, area.y * scale));
  v.set("scaleFactor", Value(scale));
  // The part of the monitor left over by panels and docks, nested with a position and size of its
  // own and scaled like the whole.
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
  // The flat form is read first, with x and y beside "type"; any type other than "Physical", or
  // none, counts as logical. A nested "Physical" or "Logical" object then overrides it, and
  // "Physical" wins where both are there.
  bool physical = value->string_or("type") == "Physical";
  if (const auto* p = value->find("Physical")) at = p, physical = true;
  else if (const auto* l = value->find("Logical")) at = l, physical = false;
  const Value* x = at->find("x");
  const Value* y = at->find("y");
  if (!x || !y || !x->is_number() || !y->is_number()) return std::nullopt;
  // Only physical pixels are divided: {"Physical": {"x": 300, "y": 150}} at scale 2 gives 150 and
  // 75, while the same numbers under "Logical" stay 300 and 150.
  const double d = physical ? scale : 1.0;
  return std::pair{x->as_double() / d, y->as_double() / d};
}

// Reads back the setting that set_theme writes. Without default settings, as when there is no
// display, it stays false and the theme is answered as light.
bool prefers_dark() {
  gboolean dark = FALSE;
  if (GtkSettings* s = GtkApi::get().gtk_settings_get_default())
    common::glib::GobjectApi::get().g_object_get(s, "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

// What an answer of one window has at hand.
struct Native {
  std::string_view name;
  // A reference to the caller's arguments: a Native lives for one call only and must not be kept
  // by an answer.
  const Value& args;
  GtkWidget* widget;
  GtkWindow* window;
  GtkWidget* view;
  double scale;
  // May be null; the answers about monitors and the pointer check it before use.
  GdkDisplay* display;
  const GtkApi& gtk;
  const GdkApi& gdk;
};
using NativeAnswer = run::OperationAnswer (*)(const Native&);

// Wraps a value's JSON text as a successful answer; json(Value()) is the "null" of operations that
// have nothing to report.
run::OperationAnswer json(const Value& v) { return common::json::dump(v); }

// A widget has no GdkWindow until it is realised, and every state asked for is then false.
bool window_state(const Native& n, GdkWindowState state) {
  GdkWindow* g = n.gtk.gtk_widget_get_window(n.widget);
  return g && (n.gdk.gdk_window_get_state(g) & state) != 0;
}

run::OperationAnswer window_size(const Native& n) {
  int w = 0, h = 0;
  n.gtk.gtk_window_get_size(n.window, &w, &h);
  return json(size(w * n.scale, h * n.scale));
}

run::OperationAnswer window_position(const Native& n) {
  int x = 0, y = 0;
  n.gtk.gtk_window_get_position(n.window, &x, &y);
  return json(xy(x * n.scale, y * n.scale));
}

// Logical pixels, placed relative to the surrounding window and not to the screen; the callers
// apply the scale.
GtkAllocation view_allocation(const Native& n) {
  GtkAllocation a{};
  n.gtk.gtk_widget_get_allocation(n.view, &a);
  return a;
}

// `toggle`: unmaximised when it is maximised.
run::OperationAnswer maximise(const Native& n, bool toggle) {
  // GTK passes these on as requests to the window manager, so is_maximized may still give the old
  // state just after the answer.
  if (toggle && n.gtk.gtk_window_is_maximized(n.window)) n.gtk.gtk_window_unmaximize(n.window);
  else n.gtk.gtk_window_maximize(n.window);
  return json(Value());
}

run::OperationAnswer set_position(const Native& n) {
  auto at = logical_position(n.args, n.scale);
  // Refused before the window is touched, so a malformed position moves nothing.
  if (!at) return std::unexpected(std::string("invalid args `value` for command `set_position`: a position"));
  // GTK moves in whole logical pixels, so an odd physical place is rounded: 301 at scale 2 is
  // 150.5, moved to 151, which is physical 302.
  n.gtk.gtk_window_move(n.window, static_cast<int>(std::lround(at->first)), static_cast<int>(std::lround(at->second)));
  return json(Value());
}

run::OperationAnswer all_monitors(const Native& n) {
  Value all = Value::array();
  // The display is tested in the loop's condition, so without one the answer is an empty array,
  // not null.
  for (int i = 0; n.display && i < n.gdk.gdk_display_get_n_monitors(n.display); ++i)
    all.push(monitor(n.gdk.gdk_display_get_monitor(n.display, i)));
  return json(all);
}

run::OperationAnswer monitor_from_point(const Native& n) {
  const double x = TAVRIN_TRY(run::operation_args::read<double>(n.name, n.args, "x"));
  const double y = TAVRIN_TRY(run::operation_args::read<double>(n.name, n.args, "y"));
  if (!n.display) return json(Value());
  // GDK looks the point up in logical pixels, and the casts drop the fraction: 2999 at scale 2 is
  // looked up at 1499. A point outside all monitors gets the nearest one.
  return json(monitor(n.gdk.gdk_display_get_monitor_at_point(n.display, static_cast<int>(x / n.scale), static_cast<int>(y / n.scale))));
}

run::OperationAnswer cursor_position(const Native& n) {
  GdkSeat* seat = n.display ? n.gdk.gdk_display_get_default_seat(n.display) : nullptr;
  GdkDevice* pointer = seat ? n.gdk.gdk_seat_get_pointer(seat) : nullptr;
  // An error rather than null, because a made-up position could not be told from a real one.
  if (!pointer) return std::unexpected(std::string(n.name) + ": the display has no pointer");
  int x = 0, y = 0;
  n.gdk.gdk_device_get_position(pointer, nullptr, &x, &y);
  return json(xy(x * n.scale, y * n.scale));
}

// The theme GTK draws the windows' own parts in (the header bar), from the argument `key`: dark,
// light, or null for the system's.
run::OperationAnswer set_theme(const Native& n, std::string_view key) {
  const Value* theme = n.args.find(key);
  const bool dark = theme && theme->is_string() && theme->as_string() == "dark";
  // Checked before the setting is written, so any other text or type leaves the theme as it was.
  // An absent key is accepted like null, and both write FALSE, as "light" does.
  if (theme && !theme->is_null() && !(theme->is_string() && (theme->as_string() == "dark" || theme->as_string() == "light")))
    return std::unexpected(std::string(n.name) + ": the theme is \"light\", \"dark\" or null");
  // The settings belong to the whole screen, not to the calling window, so the change reaches all
  // of the application's windows.
  if (GtkSettings* s = n.gtk.gtk_settings_get_default())
    common::glib::GobjectApi::get().g_object_set(s, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  return json(Value());
}

// The operations a window answers itself, by name.
const std::map<std::string_view, NativeAnswer, std::less<>>& native_answers() {
  // Built at the first call and kept. The keys are views of string literals, which outlive the
  // map, and the lambdas must capture nothing to convert to the plain function pointer
  // NativeAnswer.
  static const std::map<std::string_view, NativeAnswer, std::less<>> answers = {
      {"plugin:window|inner_size", window_size},
      {"plugin:window|outer_size", window_size},
      {"plugin:window|inner_position", window_position},
      {"plugin:window|outer_position", window_position},
      {"plugin:webview|webview_size",
       [](const Native& n) {
         const auto a = view_allocation(n);
         return json(size(a.width * n.scale, a.height * n.scale));
       }},
      {"plugin:webview|webview_position",
       [](const Native& n) {
         const auto a = view_allocation(n);
         return json(xy(a.x * n.scale, a.y * n.scale));
       }},
      {"plugin:window|scale_factor", [](const Native& n) { return json(Value(n.scale)); }},
      {"plugin:window|is_maximized", [](const Native& n) { return json(Value(static_cast<bool>(n.gtk.gtk_window_is_maximized(n.window)))); }},
      {"plugin:window|is_resizable", [](const Native& n) { return json(Value(static_cast<bool>(n.gtk.gtk_window_get_resizable(n.window)))); }},
      // What the window is now, which the user may have changed since the application last did.
      {"plugin:window|is_focused", [](const Native& n) { return json(Value(static_cast<bool>(n.gtk.gtk_window_is_active(n.window)))); }},
      {"plugin:window|is_visible", [](const Native& n) { return json(Value(static_cast<bool>(n.gtk.gtk_widget_get_visible(n.widget)))); }},
      {"plugin:window|is_minimized", [](const Native& n) { return json(Value(window_state(n, GDK_WINDOW_STATE_ICONIFIED))); }},
      {"plugin:window|is_fullscreen", [](const Native& n) { return json(Value(window_state(n, GDK_WINDOW_STATE_FULLSCREEN))); }},
      {"plugin:window|maximize", [](const Native& n) { return maximise(n, false); }},
      {"plugin:window|toggle_maximize", [](const Native& n) { return maximise(n, true); }},
      {"plugin:window|internal_toggle_maximize", [](const Native& n) { return maximise(n, true); }},
      {"plugin:window|set_position", set_position},
      {"plugin:window|theme", [](const Native&) { return json(Value(prefers_dark() ? "dark" : "light")); }},
      {"plugin:window|current_monitor",
       [](const Native& n) {
         // Null until the window is realised, and the answer is then null too.
         GdkWindow* g = n.gtk.gtk_widget_get_window(n.widget);
         return json(n.display && g ? monitor(n.gdk.gdk_display_get_monitor_at_window(n.display, g)) : Value());
       }},
      {"plugin:window|primary_monitor",
       [](const Native& n) { return json(n.display ? monitor(n.gdk.gdk_display_get_primary_monitor(n.display)) : Value()); }},
      {"plugin:window|available_monitors", all_monitors},
      {"plugin:window|monitor_from_point", monitor_from_point},
      {"plugin:window|cursor_position", cursor_position},
      {"plugin:window|set_theme", [](const Native& n) { return set_theme(n, "value"); }},
      {"plugin:app|set_app_theme", [](const Native& n) { return set_theme(n, "theme"); }},
  };
  return answers;
}

}  // namespace

std::optional<run::OperationAnswer> NativeWindowOperations::answer(std::string_view name, const common::json::Value& args,
                                                                   GtkWidget* widget, GtkWidget* view) {
  const auto& gtk = GtkApi::get();
  const auto& gdk = GdkApi::get();
  // The answers call through these function tables without checking again, so this has to come
  // before any GTK call, the scale's included.
  if (!gtk.complete || !gdk.complete || !common::glib::GobjectApi::get().complete)
    return run::OperationAnswer(std::unexpected(std::string(name) + ": GTK cannot be loaded"));
  const auto& answers = native_answers();
  const auto it = answers.find(name);
  if (it == answers.end()) return std::nullopt;
  // Read anew for each call, since the window may have moved to a monitor with another scale; at
  // least 1, so the divisions by it hold.
  const double scale = std::max(1, gtk.gtk_widget_get_scale_factor(widget));
  // The values fill Native in the order of its fields, so a new field needs its place here too.
  // The cast to GtkWindow is unchecked: `widget` has to be a top-level window.
  return it->second({name, args, widget, reinterpret_cast<GtkWindow*>(widget), view, scale, gdk.gdk_display_get_default(), gtk, gdk});
}

}  // namespace tavrin_app_lib::window
