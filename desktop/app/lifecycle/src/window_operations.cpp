// The operations of windows, their web views, their saved state and dialogs. In the window form the
// windows' state answers what it records (shown, minimised, the title) and the desktop front end the
// rest (a dialog, a window's place and size); in the browser form the shell has no window, and these
// are refused with that reason.
#include "tavrin/config/app_config.hpp"
#include "tavrin/lifecycle/run.hpp"
#include "tavrin/lifecycle/shell_operations.hpp"
#include "tavrin/lifecycle/window.hpp"
#include "tavrin/shell/app.hpp"

namespace tavrin_app_lib::run {

namespace {

using common::json::Value;
namespace args = operation_args;
using operation_args::refusal;

constexpr std::string_view kWindowStateFile = ".window-state.json";

std::string in_browser(const OperationCall& call) {
  return std::string(call.name) +
         ": a window operation, and the interface is shown in a browser here, where the shell has no window of its own";
}

// The window an operation is for: its `label` argument, else the calling window.
std::string target(const OperationCall& call) {
  // A `label` that is not a string is ignored like a missing one, and the calling window is used.
  if (const auto* l = call.args.is_object() ? call.args.find("label") : nullptr; l && l->is_string()) return l->as_string();
  return std::string(call.window_label);
}

// The front end's own answer, else `fallback` (the window state's), else a refusal naming why.
OperationAnswer native_or(const OperationCall& call, const std::function<std::optional<OperationAnswer>(window::Windows&)>& fallback,
                          std::string_view not_here = "not done by the windows on Linux") {
  // Without a WindowForm the shell runs in the browser form, and the refusal says so before
  // anything else is tried.
  auto form = call.app.state<WindowForm>();
  if (!form) return std::unexpected(in_browser(call));
  // An answer from the front end wins, and an error it reports is an answer too; just an empty
  // optional goes on to the recorded state.
  if (auto native = form->call(call.name, call.args, call.window_label)) return *native;
  auto windows = call.app.state<window::Windows>();
  if (windows && fallback) {
    // The window is looked for before the fallback runs, so fallbacks that ignore the record, such
    // as is_decorated, still refuse an unknown label.
    if (!windows->exists(target(call))) return std::unexpected(std::string(call.name) + ": there is no window " + target(call));
    // An empty result here means the window was closed after the check above; the general refusal
    // below then answers.
    if (auto answered = fallback(*windows)) return *answered;
  }
  return std::unexpected(std::string(call.name) + ": " + std::string(not_here));
}

OperationHandler native(std::string_view not_here = "not done by the windows on Linux") {
  // The handler is stored and called later, so it owns a string copy and does not keep the view it
  // was given. The null fallback means the recorded state is not consulted.
  return [not_here = std::string(not_here)](const OperationCall& call) { return native_or(call, nullptr, not_here); };
}

// Reads a field of the window's recorded state.
OperationHandler recorded(std::function<Value(const window::WindowChrome&)> field) {
  // `field` is copied into the handler, which outlives this call. The inner lambda may capture by
  // reference, because native_or runs it before returning.
  return [field](const OperationCall& call) {
    return native_or(call, [&](window::Windows& w) -> std::optional<OperationAnswer> {
      // get returns a copy, so `field` reads it without holding the windows' lock.
      auto chrome = w.get(target(call));
      if (!chrome) return std::nullopt;
      return args::json_text(field(*chrome));
    });
  };
}

// Changes the window's recorded state, which the front end draws.
OperationHandler change(std::function<void(window::WindowChrome&)> fn) {
  return [fn](const OperationCall& call) {
    return native_or(call, [&](window::Windows& w) -> std::optional<OperationAnswer> {
      // update runs fn under the windows' lock and then notifies the observer, which is how the
      // change reaches the front end.
      if (!w.update(target(call), fn)) return std::nullopt;
      // The answer is JSON text; "null" stands for an operation that returns no value.
      return std::string("null");
    });
  };
}


std::vector<std::string_view> window_labels(shell::App& app) {
  std::vector<std::string_view> out;
  // Just the two labels the configuration names are looked for, main first, so a window created
  // under another label would not be listed.
  if (auto w = app.state<window::Windows>())
    for (std::string_view label : {config::kMainWindowLabel, config::kMetadataWindowLabel})
      if (w->exists(label)) out.push_back(label);
  return out;
}

OperationAnswer all_windows(const OperationCall& call) {
  // The form's presence is enough: the list comes from the recorded state and the front end is not
  // asked.
  if (!call.app.state<WindowForm>()) return std::unexpected(in_browser(call));
  Value labels = Value::array();
  for (auto label : window_labels(call.app)) labels.push(Value(label));
  return args::json_text(labels);
}

OperationAnswer all_webviews(const OperationCall& call) {
  if (!call.app.state<WindowForm>()) return std::unexpected(in_browser(call));
  Value out = Value::array();
  // A window and its web view share one label, so the same value fills both fields.
  for (auto label : window_labels(call.app)) {
    Value v = Value::object();
    v.set("label", Value(label));
    v.set("windowLabel", Value(label));
    out.push(std::move(v));
  }
  return args::json_text(out);
}

OperationAnswer dialog(const OperationCall& call) {
  auto form = call.app.state<WindowForm>();
  if (!form) {
    // The browser form gives two reasons, because a page can show a message itself but needs a
    // typed path in place of a file dialog.
    if (args::operation(call) == "message")
      return std::unexpected(std::string(call.name) + ": a message box needs the application's window; in the browser "
                                                      "the page shows its messages itself");
    return std::unexpected(std::string(call.name) + ": file dialogs need the application's window (tavrin run with a "
                                                    "display); in the browser form type the file's path instead");
  }
  // No recorded state can stand in for a dialog, so an empty answer from the front end becomes a
  // refusal.
  if (auto native = form->call(call.name, call.args, call.window_label)) return *native;
  return std::unexpected(std::string(call.name) + ": the window cannot show a dialog now");
}

}  // namespace

void add_window_operations(ShellOperations& t) {
  // Builds the full operation name: w("show") is "plugin:window|show".
  auto w = [](const char* op) { return std::string("plugin:window|") + op; };
  // show and set_focus share this handler, so focusing a hidden or minimised window also brings it
  // on screen. If the window were left recorded as hidden, a later change could hide it again.
  const auto present = change([](window::WindowChrome& c) {
    c.visible = true;
    c.minimized = false;
    c.focused = true;
    ++c.presents;
  });
  t.add(w("show"), present);
  t.add(w("set_focus"), present);
  // `visible` is left alone: a minimised window still answers true to is_visible if it was shown
  // before.
  t.add(w("minimize"), change([](window::WindowChrome& c) {
          c.minimized = true;
          c.focused = false;
        }));
  t.add(w("is_visible"), recorded([](const window::WindowChrome& c) { return Value(c.visible); }));
  t.add(w("is_minimized"), recorded([](const window::WindowChrome& c) { return Value(c.minimized); }));
  t.add(w("is_focused"), recorded([](const window::WindowChrome& c) { return Value(c.focused); }));
  t.add(w("is_always_on_top"), recorded([](const window::WindowChrome& c) { return Value(c.always_on_top); }));
  t.add(w("title"), recorded([](const window::WindowChrome& c) { return Value(c.title); }));
  // These constants are the fallback, so the front end can still answer otherwise.
  t.add(w("is_decorated"), recorded([](const window::WindowChrome&) { return Value(true); }));
  t.add(w("is_enabled"), recorded([](const window::WindowChrome&) { return Value(true); }));
  // The indexes 0, 1 and 2 are the close, minimise and maximise buttons. set_traffic_lights_hidden
  // sets the three together, so hiding them makes these answers false.
  t.add(w("is_closable"), recorded([](const window::WindowChrome& c) { return Value(!c.buttons_hidden[0]); }));
  t.add(w("is_minimizable"), recorded([](const window::WindowChrome& c) { return Value(!c.buttons_hidden[1]); }));
  t.add(w("is_maximizable"), recorded([](const window::WindowChrome& c) { return Value(!c.buttons_hidden[2]); }));
  t.add(w("get_all_windows"), all_windows);
  // The recorded state has no fallback for these, so they are refused when the front end gives no
  // answer. A new operation that the record can answer belongs with `recorded` or `change` above.
  for (const char* op : {"available_monitors", "current_monitor", "primary_monitor", "monitor_from_point", "cursor_position",
                         "inner_position", "outer_position", "inner_size", "outer_size", "scale_factor", "is_maximized",
                         "is_fullscreen", "is_resizable", "maximize", "toggle_maximize", "internal_toggle_maximize",
                         "set_position", "theme", "set_theme", "close", "destroy", "start_dragging"})
    t.add(w(op), native());
  t.add(w("create"), refusal("the shell's windows are main and timeline-item-metadata, opened by the application itself "
                             "(open_timeline_item_metadata_window)"));
  t.add(w("activity_name"), refusal("an Android activity's name: there is none on Linux"));
  t.add(w("scene_identifier"), refusal("an iOS scene's identifier: there is none on Linux"));

  t.add("plugin:webview|get_all_webviews", all_webviews);
  t.add("plugin:webview|webview_position", native());
  t.add("plugin:webview|webview_size", native());
  t.add("plugin:webview|create_webview_window",
        refusal("the shell's windows are main and timeline-item-metadata, opened by the application itself"));
  t.add("plugin:webview|internal_toggle_devtools", refusal("the web inspector is not part of the program's windows"));

  // This handler does not go through native_or, so it answers in the browser form as well.
  t.add("plugin:window-state|filename", [](const OperationCall&) -> OperationAnswer {
    return args::json_text(Value(kWindowStateFile));
  });
  t.add("plugin:window-state|save_window_state", native());
  t.add("plugin:window-state|restore_state", native());

  // One handler serves the three; it reads the operation's name from the call to choose its
  // refusal.
  for (const char* op : {"message", "open", "save"}) t.add(std::string("plugin:dialog|") + op, dialog);
}

}  // namespace tavrin_app_lib::run
