// The operations of windows, their web views, their saved state and dialogs. In the window form the
// windows' state answers what it records (shown, minimised, the title) and the desktop front end the
// rest (a dialog, a window's place and size); in the browser form the shell has no window, and these
// are refused with that reason.
#include "groups.hpp"
#include "tavrin/config/app_config.hpp"
#include "tavrin/lifecycle/window.hpp"
#include "tavrin/page_operations/operations.hpp"
#include "tavrin/shell/app.hpp"

namespace tavrin_app_lib::page_operations {

namespace {

using common::json::Value;
using Chrome = window::WindowChrome;

constexpr std::string_view kWindowStateFile = ".window-state.json";

std::string in_browser(const OperationCall& call) {
  return std::string(call.name) +
         ": a window operation, and the interface is shown in a browser here, where the shell has no window of its own";
}

// The window an operation is for: its `label` argument, else the calling window.
std::string target(const OperationCall& call) {
  if (auto label = args::given<std::string>(call, "label")) return *label;
  return std::string(call.window_label);
}

// The front end's own answer, else `fallback` (the window state's), else a refusal naming why.
OperationAnswer native_or(const OperationCall& call, const std::function<std::optional<OperationAnswer>(window::Windows&)>& fallback) {
  auto form = call.app.state<WindowForm>();
  if (!form) return std::unexpected(in_browser(call));
  if (auto native = form->call(call.name, call.args, call.window_label)) return *native;
  auto windows = call.app.state<window::Windows>();
  if (windows && fallback) {
    if (!windows->exists(target(call))) return std::unexpected(std::string(call.name) + ": there is no window " + target(call));
    if (auto answered = fallback(*windows)) return *answered;
  }
  return std::unexpected(std::string(call.name) + ": not done by the windows on Linux");
}

// What only the front end answers.
OperationAnswer native(const OperationCall& call) { return native_or(call, nullptr); }

// Reads a field of the window's recorded state.
OperationHandler recorded(std::function<Value(const Chrome&)> field) {
  return [field](const OperationCall& call) {
    return native_or(call, [&](window::Windows& w) -> std::optional<OperationAnswer> {
      auto chrome = w.get(target(call));
      if (!chrome) return std::nullopt;
      return args::json_text(field(*chrome));
    });
  };
}
template <class Field>
OperationHandler recorded(Field Chrome::*field) {
  return recorded([field](const Chrome& c) { return Value((c.*field)); });
}
// What the windows on Linux always are (decorated by a header bar, enabled).
OperationHandler recorded_as(bool always) {
  return recorded([always](const Chrome&) { return Value(always); });
}
// Whether the window shows its button `button` (close, minimise, zoom).
OperationHandler button_shown(std::size_t button) {
  return recorded([button](const Chrome& c) { return Value(!c.buttons_hidden[button]); });
}

// Changes the window's recorded state, which the front end draws.
OperationHandler change(void (*fn)(Chrome&)) {
  return [fn](const OperationCall& call) {
    return native_or(call, [&](window::Windows& w) -> std::optional<OperationAnswer> {
      if (!w.update(target(call), fn)) return std::nullopt;
      return std::string("null");
    });
  };
}

void bring_forward(Chrome& c) {
  c.visible = true;
  c.minimized = false;
  c.focused = true;
  ++c.presents;
}

void minimise(Chrome& c) {
  c.minimized = true;
  c.focused = false;
}

std::vector<std::string_view> window_labels(shell::App& app) {
  std::vector<std::string_view> out;
  if (auto w = app.state<window::Windows>())
    for (std::string_view label : {config::kMainWindowLabel, config::kMetadataWindowLabel})
      if (w->exists(label)) out.push_back(label);
  return out;
}

OperationAnswer all_windows(const OperationCall& call) {
  if (!call.app.state<WindowForm>()) return std::unexpected(in_browser(call));
  Value labels = Value::array();
  for (auto label : window_labels(call.app)) labels.push(Value(label));
  return args::json_text(labels);
}

OperationAnswer all_webviews(const OperationCall& call) {
  if (!call.app.state<WindowForm>()) return std::unexpected(in_browser(call));
  Value out = Value::array();
  for (auto label : window_labels(call.app)) {
    Value v = Value::object();
    v.set("label", Value(label));
    v.set("windowLabel", Value(label));
    out.push(std::move(v));
  }
  return args::json_text(out);
}

// Where the page has no window to show a dialog over.
constexpr std::string_view kNoMessageBox =
    "a message box needs the application's window; in the browser the page shows its messages itself";
constexpr std::string_view kNoFileDialog =
    "file dialogs need the application's window (tavrin run with a display); in the browser form type the file's path "
    "instead";
constexpr std::string_view kNoDialogNow = "the window cannot show a dialog now";

}  // namespace

OperationHandler front_end(std::string_view in_browser, std::string_view not_now) {
  return [in_browser = std::string(in_browser), not_now = std::string(not_now)](const OperationCall& call) -> OperationAnswer {
    auto form = call.app.state<WindowForm>();
    if (!form) return std::unexpected(std::string(call.name) + ": " + in_browser);
    if (auto native = form->call(call.name, call.args, call.window_label)) return *native;
    return std::unexpected(std::string(call.name) + ": " + not_now);
  };
}

void declare_window_operations(Operations& t) {
#define TAVRIN_PAGE_OPERATION(name, ...) t.add(name, __VA_ARGS__);
#define TAVRIN_WINDOW_OPERATION(name, handler, ...) t.add(name, handler);
#include "tavrin/page_operations/window.inc"
#undef TAVRIN_WINDOW_OPERATION
#undef TAVRIN_PAGE_OPERATION
}

}  // namespace tavrin_app_lib::page_operations
