// The window form's own answers to the page operations its lists declare as its own
// (TAVRIN_WINDOW_OPERATION in desktop/app/page_operations), served from a table those lists make:
// sizes and places in physical pixels (GTK's logical ones times the window's scale), the monitors,
// maximising, the theme GTK draws, the saved window state, closing, and the dialogs.
#define G_DISABLE_CAST_CHECKS 1
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "common/glib_api.hpp"
#include "common/record.hpp"
#include "gtk_api.hpp"
#include "page_operations.hpp"
#include "tavrin/config/app_config.hpp"
#include "tavrin/window/desktop.hpp"

namespace tavrin_app_lib::window {

// The answers' own namespace: the library is compiled as one unit, beside the front end's helpers.
namespace answers {
namespace {

namespace args = page_operations::args;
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

// A point of a position, in pixels.
struct Xy {
  double x = 0, y = 0;
};
// A repeated key keeps its last value, as the other arguments do.
TAVRIN_RECORD_EX(Xy, "tavrin_app_lib::window", "", common::RecordOptions{common::Duplicates::LastWins}, TAVRIN_FIELD(x),
                 TAVRIN_FIELD(y));

// A position given as {"Physical": {x, y}}, {"Logical": {x, y}} or {"type": ..., "x", "y"}.
struct Position {
  Xy at;
  bool physical = false;
  static common::Expected<Position, std::string> read_argument(std::string_view name, const Value& arguments, std::string_view key) {
    const auto refused = [&] { return std::unexpected(args::detail::invalid(name, key, "a position")); };
    const Value* value = arguments.find(key);
    if (!value || !value->is_object()) return refused();
    const Value* at = value;
    bool physical = args::given<std::string>(*value, "type") == "Physical";
    if (const auto* p = value->find("Physical")) at = p, physical = true;
    else if (const auto* l = value->find("Logical")) at = l, physical = false;
    // A record may be read from an array of its fields; a position is an object.
    if (!at->is_object()) return refused();
    auto xy = common::from_json<Xy>(*at);
    if (!xy) return refused();
    return Position{*xy, physical};
  }
};

// The theme GTK draws the windows' own parts in (the header bar): dark, light, or null (or none) for
// the system's.
struct Theme {
  bool dark = false;
  static common::Expected<Theme, std::string> read_argument(std::string_view name, const Value& arguments, std::string_view key) {
    const Value* theme = arguments.find(key);
    if (!theme || theme->is_null()) return Theme{};
    auto text = common::from_json<std::string>(*theme);
    if (!text || (*text != "dark" && *text != "light"))
      return std::unexpected(std::string(name) + ": the theme is \"light\", \"dark\" or null");
    return Theme{*text == "dark"};
  }
};

bool prefers_dark() {
  gboolean dark = FALSE;
  if (GtkSettings* s = GtkApi::get().gtk_settings_get_default())
    common::glib::GobjectApi::get().g_object_get(s, "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

OperationAnswer json(const Value& v) { return common::json::dump(v); }
OperationAnswer null() { return json(Value()); }

const GtkApi& gtk() { return GtkApi::get(); }
const GdkApi& gdk() { return GdkApi::get(); }
GtkWindow* window_of(const WindowCall& c) { return reinterpret_cast<GtkWindow*>(c.window); }
// The window's scale: physical pixels per logical one.
double scale_of(const WindowCall& c) { return std::max(1, gtk().gtk_widget_get_scale_factor(c.window)); }
GdkDisplay* display() { return gdk().gdk_display_get_default(); }

bool window_state(const WindowCall& c, GdkWindowState state) {
  GdkWindow* g = gtk().gtk_widget_get_window(c.window);
  return g && (gdk().gdk_window_get_state(g) & state) != 0;
}

// ---- the answers, each named by its line of the lists

OperationAnswer window_size(const WindowCall& c) {
  int w = 0, h = 0;
  gtk().gtk_window_get_size(window_of(c), &w, &h);
  return json(size(w * scale_of(c), h * scale_of(c)));
}

OperationAnswer window_position(const WindowCall& c) {
  int x = 0, y = 0;
  gtk().gtk_window_get_position(window_of(c), &x, &y);
  return json(xy(x * scale_of(c), y * scale_of(c)));
}

GtkAllocation view_allocation(const WindowCall& c) {
  GtkAllocation a{};
  gtk().gtk_widget_get_allocation(c.view, &a);
  return a;
}

OperationAnswer webview_size(const WindowCall& c) {
  const auto a = view_allocation(c);
  return json(size(a.width * scale_of(c), a.height * scale_of(c)));
}

OperationAnswer webview_position(const WindowCall& c) {
  const auto a = view_allocation(c);
  return json(xy(a.x * scale_of(c), a.y * scale_of(c)));
}

OperationAnswer scale_factor(const WindowCall& c) { return json(Value(scale_of(c))); }
OperationAnswer is_maximized(const WindowCall& c) { return json(Value(static_cast<bool>(gtk().gtk_window_is_maximized(window_of(c))))); }
OperationAnswer is_resizable(const WindowCall& c) { return json(Value(static_cast<bool>(gtk().gtk_window_get_resizable(window_of(c))))); }
// What the window is now, which the user may have changed since the application last did.
OperationAnswer is_focused(const WindowCall& c) { return json(Value(static_cast<bool>(gtk().gtk_window_is_active(window_of(c))))); }
OperationAnswer is_visible(const WindowCall& c) { return json(Value(static_cast<bool>(gtk().gtk_widget_get_visible(c.window)))); }
OperationAnswer is_minimized(const WindowCall& c) { return json(Value(window_state(c, GDK_WINDOW_STATE_ICONIFIED))); }
OperationAnswer is_fullscreen(const WindowCall& c) { return json(Value(window_state(c, GDK_WINDOW_STATE_FULLSCREEN))); }

OperationAnswer maximize(const WindowCall& c) {
  gtk().gtk_window_maximize(window_of(c));
  return null();
}

// Unmaximised when it is maximised.
OperationAnswer toggle_maximize(const WindowCall& c) {
  if (gtk().gtk_window_is_maximized(window_of(c))) gtk().gtk_window_unmaximize(window_of(c));
  else gtk().gtk_window_maximize(window_of(c));
  return null();
}

OperationAnswer set_position(const WindowCall& c, Position p) {
  const double d = p.physical ? scale_of(c) : 1.0;
  gtk().gtk_window_move(window_of(c), static_cast<int>(std::lround(p.at.x / d)), static_cast<int>(std::lround(p.at.y / d)));
  return null();
}

OperationAnswer available_monitors(const WindowCall&) {
  Value all = Value::array();
  GdkDisplay* d = display();
  for (int i = 0; d && i < gdk().gdk_display_get_n_monitors(d); ++i) all.push(monitor(gdk().gdk_display_get_monitor(d, i)));
  return json(all);
}

OperationAnswer current_monitor(const WindowCall& c) {
  GdkWindow* g = gtk().gtk_widget_get_window(c.window);
  return json(display() && g ? monitor(gdk().gdk_display_get_monitor_at_window(display(), g)) : Value());
}

OperationAnswer primary_monitor(const WindowCall&) {
  return json(display() ? monitor(gdk().gdk_display_get_primary_monitor(display())) : Value());
}

OperationAnswer monitor_from_point(const WindowCall& c, double x, double y) {
  if (!display()) return null();
  const double s = scale_of(c);
  return json(monitor(gdk().gdk_display_get_monitor_at_point(display(), static_cast<int>(x / s), static_cast<int>(y / s))));
}

OperationAnswer cursor_position(const WindowCall& c) {
  GdkSeat* seat = display() ? gdk().gdk_display_get_default_seat(display()) : nullptr;
  GdkDevice* pointer = seat ? gdk().gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::unexpected(std::string(c.name) + ": the display has no pointer");
  int x = 0, y = 0;
  gdk().gdk_device_get_position(pointer, nullptr, &x, &y);
  return json(xy(x * scale_of(c), y * scale_of(c)));
}

OperationAnswer theme(const WindowCall&) { return json(Value(prefers_dark() ? "dark" : "light")); }

OperationAnswer set_theme(const WindowCall&, Theme t) {
  if (GtkSettings* s = gtk().gtk_settings_get_default())
    common::glib::GobjectApi::get().g_object_set(s, "gtk-application-prefer-dark-theme", t.dark ? TRUE : FALSE, nullptr);
  return null();
}
OperationAnswer set_app_theme(const WindowCall& c, Theme t) { return set_theme(c, t); }

// As the window's close button: the main window follows "closeToTray" and the exit blockers.
OperationAnswer close(const WindowCall& c) {
  gtk().gtk_window_close(window_of(c));
  return null();
}

OperationAnswer destroy(const WindowCall& c) {
  if (c.label == config::kMainWindowLabel)
    return std::unexpected(std::string(c.name) + ": the main window goes only with the application (close asks for that)");
  c.host.close_window(c.label);
  return null();
}

OperationAnswer start_dragging(const WindowCall& c) {
  return std::unexpected(std::string(c.name) + ": the window is moved by its header bar, which GTK draws");
}

// Of every window, whichever called.
OperationAnswer save_window_state(WindowHost& host) {
  host.save_all();
  return null();
}

OperationAnswer restore_state(const WindowCall& c) {
  if (auto saved = load_geometry(c.host.state_file(), c.label)) {
    gtk().gtk_window_resize(window_of(c), saved->width, saved->height);
    gtk().gtk_window_move(window_of(c), saved->x, saved->y);
    if (saved->maximized) gtk().gtk_window_maximize(window_of(c));
  }
  return null();
}

OperationAnswer message(const WindowCall& c, std::string text) { return NativeDialogs::message(c.args, text, c.window); }
OperationAnswer open_file(const WindowCall& c) { return NativeDialogs::choose_file(false, c.args, c.window); }
OperationAnswer save_file(const WindowCall& c) { return NativeDialogs::choose_file(true, c.args, c.window); }

// ---- the table the lists make: each TAVRIN_WINDOW_OPERATION line names its answer above. A line whose
// answer is not defined here does not build, and an answer no line names is an unused function, which
// the warnings name (and a build with TAVRIN_WERROR, as the tests' is, refuses).

class Answers {
 public:
  using Answer = std::function<OperationAnswer(const WindowCall&)>;
  struct Entry {
    Answer answer;
    OperationAnswer (*of_every_window)(WindowHost&) = nullptr;  // answered whichever window there is
  };

  static const Answers& served() {
    static const Answers table = [] {
      Answers t;
#define TAVRIN_PAGE_OPERATION(name, ...)
#define TAVRIN_WINDOW_OPERATION(name, handler, ...) t.add(name, __VA_ARGS__);
#include "tavrin/page_operations/declared.inc"
#undef TAVRIN_WINDOW_OPERATION
#undef TAVRIN_PAGE_OPERATION
      return t;
    }();
    return table;
  }

  const Entry* find(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
  }

 private:
  void add(std::string_view name, OperationAnswer (*fn)(const WindowCall&)) { add(name, Entry{fn}); }
  void add(std::string_view name, OperationAnswer (*fn)(WindowHost&)) { add(name, Entry{nullptr, fn}); }
  template <class F>
  void add(std::string_view name, std::initializer_list<std::string_view> keys, F fn) {
    add(name, Entry{page_operations::with_arguments<WindowCall>(name, keys, fn)});
  }
  void add(std::string_view name, Entry entry) {
    if (!entries_.emplace(name, std::move(entry)).second) shell::detail::registration_error(name, "declared twice");
  }
  std::map<std::string_view, Entry, std::less<>> entries_;
};

}  // namespace
}  // namespace answers

std::optional<OperationAnswer> answer_page_operation(std::string_view name, const common::json::Value& args, std::string_view label,
                                                     GtkWidget* window, GtkWidget* view, WindowHost& host) {
  const auto* entry = answers::Answers::served().find(name);
  if (!entry) return std::nullopt;
  if (entry->of_every_window) return entry->of_every_window(host);
  if (!window) return OperationAnswer(std::unexpected(std::string(name) + ": there is no window " + std::string(label)));
  if (!GtkApi::get().complete || !GdkApi::get().complete || !common::glib::GobjectApi::get().complete ||
      !common::glib::GlibApi::get().complete)
    return OperationAnswer(std::unexpected(std::string(name) + ": GTK cannot be loaded"));
  return entry->answer({name, args, label, window, view, host});
}

}  // namespace tavrin_app_lib::window
