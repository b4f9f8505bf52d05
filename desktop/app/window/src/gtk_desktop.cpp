// The GTK front end. Every GTK, WebKit and indicator object is touched on the main thread only, inside
// the GLib main loop that `run` drives; other threads hand work over with g_idle_add and return.
#define G_DISABLE_CAST_CHECKS 1
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/glib_api.hpp"
#include "common/log.hpp"
#include "common/session_bus.hpp"
#include "common/shared_library.hpp"
#include "tavrin/config/app_config.hpp"
#include "tavrin/embedded_ui/serve.hpp"
#include "tavrin/lifecycle/opener.hpp"
#include "tavrin/lifecycle/tray.hpp"
#include "tavrin/lifecycle/window.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/builder.hpp"
#include "tavrin/shell/logging.hpp"
#include "tavrin/transport/frames.hpp"
#include "tavrin/transport/server.hpp"
#include "tavrin/window/desktop.hpp"
#include "gtk_api.hpp"
#include "page_operations.hpp"
#include "webview_files.hpp"

namespace {
// GLib's tables are common/glib_api.hpp's, GTK's and GDK's gtk_api.hpp's; WebKit, JavaScriptCore,
// libsoup and the indicator are used here only.
using common::glib::GioApi;
using common::glib::GlibApi;
using common::glib::GobjectApi;
#define WEBKIT_FUNCTIONS(X)                                                                                \
  X(webkit_web_view_get_type) X(webkit_web_context_register_uri_scheme)                                    \
  X(webkit_web_context_get_security_manager) X(webkit_security_manager_register_uri_scheme_as_secure)      \
  X(webkit_security_manager_register_uri_scheme_as_cors_enabled) X(webkit_user_content_manager_new)        \
  X(webkit_user_content_manager_register_script_message_handler) X(webkit_user_content_manager_add_script) \
  X(webkit_user_script_new) X(webkit_user_script_unref) X(webkit_web_view_load_uri) X(webkit_web_view_get_uri) \
  X(webkit_web_view_evaluate_javascript) X(webkit_web_view_evaluate_javascript_finish) X(webkit_uri_scheme_request_get_uri)                              \
  X(webkit_uri_scheme_request_get_web_view) X(webkit_uri_scheme_request_finish_with_response)              \
  X(webkit_uri_scheme_response_new) X(webkit_uri_scheme_response_set_content_type)                         \
  X(webkit_uri_scheme_response_set_status) X(webkit_uri_scheme_response_set_http_headers)                  \
  X(webkit_javascript_result_get_js_value) X(webkit_navigation_policy_decision_get_navigation_action)      \
  X(webkit_navigation_action_get_request) X(webkit_uri_request_get_uri) X(webkit_policy_decision_ignore)   \
  X(webkit_policy_decision_use) X(webkit_web_view_load_html)                                                \
  X(webkit_website_data_manager_get_type) X(webkit_website_data_manager_new_ephemeral)                     \
  X(webkit_web_context_new_with_website_data_manager)
TAVRIN_LAZY_API(WebkitApi, "libwebkit2gtk-4.1.so.0", "libwebkit2gtk-4.1-0", WEBKIT_FUNCTIONS)
#define JSC_FUNCTIONS(X) X(jsc_value_to_string) X(jsc_value_is_string)
TAVRIN_LAZY_API(JscApi, "libjavascriptcoregtk-4.1.so.0", "libjavascriptcoregtk-4.1-0", JSC_FUNCTIONS)
#define SOUP_FUNCTIONS(X) X(soup_message_headers_new) X(soup_message_headers_append)
TAVRIN_LAZY_API(SoupApi, "libsoup-3.0.so.0", "libsoup-3.0-0", SOUP_FUNCTIONS)
#define INDICATOR_FUNCTIONS(X)                                                                             \
  X(app_indicator_new) X(app_indicator_set_status) X(app_indicator_set_menu) X(app_indicator_set_title)
TAVRIN_LAZY_API(IndicatorApi, "libayatana-appindicator3.so.1", "libayatana-appindicator3-1", INDICATOR_FUNCTIONS)
}  // namespace

namespace tavrin_app_lib::window {

namespace {

constexpr const char* kGtkDesktopTarget = "tavrin_app_lib::window";
constexpr const char* kTrayTarget = "tavrin_app_lib::tray";
constexpr std::string_view kAssetOrigin = "asset://localhost";

const GlibApi& glib() { return GlibApi::get(); }
const GobjectApi& gobj() { return GobjectApi::get(); }
const GtkApi& gtk() { return GtkApi::get(); }
const WebkitApi& wk() { return WebkitApi::get(); }

template <class F>
void connect(gpointer instance, const char* signal, F* handler, gpointer data) {
  gobj().g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler), data, nullptr,
                               static_cast<GConnectFlags>(0));
}

// Runs `fn` on the main loop's thread, later; safe from any thread.
void on_main(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  glib().g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// The request's path after the scheme's origin; an address elsewhere gives the empty path.
std::string asset_target(std::string_view uri) {
  if (!uri.starts_with(kAssetOrigin)) return {};
  std::string_view rest = uri.substr(kAssetOrigin.size());
  if (!rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#') return {};
  return std::string(rest);
}

bool local_page(const char* uri) { return uri && std::string_view(uri).starts_with(std::string(kAssetOrigin) + "/"); }

}  // namespace

std::string_view ipc_bridge_script() {
  return R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (!handler || window.__TAVRIN_IPC__) return;
  const listeners = [];
  Object.defineProperty(window, "__TAVRIN_IPC__", {
    value: Object.freeze({
      send: (text) => handler.postMessage(String(text)),
      listen: (fn) => { listeners.push(fn); },
      receive: (frame) => { const text = JSON.stringify(frame); for (const fn of listeners) fn(text); },
    }),
  });
})();)js";
}

namespace {

class GtkDesktop;

// What waits to be delivered to one window's page: answers, events and channel messages, in order.
// One script runs in the page at a time and carries every frame that waited (up to a bound), so a
// burst costs a few round trips to the web process rather than one each; the commands that produce
// channel messages wait while too much waits, as they do for a WebSocket client. Shared with those
// threads; the page's side is touched on the main thread only.
struct PageOutbox : std::enable_shared_from_this<PageOutbox> {
  static constexpr std::size_t kBatchBytes = 1024 * 1024;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> frames;
  std::size_t bytes = 0;  // waiting or in the script that runs
  bool flushing = false;  // a flush is scheduled or a script runs
  bool closed = false;    // the window is gone
  bool told_stalled = false;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  WebKitWebView* view = nullptr;  // main thread only; null once the window is gone

  // From any thread.
  void push(std::string frame) {
    bool schedule = false;
    {
      std::lock_guard lock(m);
      if (closed) return;
      bytes += frame.size();
      frames.push_back(std::move(frame));
      if (!flushing) {
        flushing = true;
        schedule = true;
      }
    }
    if (schedule) on_main([self = shared_from_this()] { self->flush(); });
  }
  // A channel message: past `limit`, waits until the page has taken half of it. A page that takes
  // nothing for `timeout` is not waited for: the message is dropped (said once in the log).
  bool wait_for_room(std::size_t limit, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m);
    if (bytes <= limit) return !closed;
    while (!closed && bytes > limit / 2) {
      auto idle = std::chrono::steady_clock::now() - last_progress;
      if (idle >= timeout) {
        if (!std::exchange(told_stalled, true))
          common::log::warn(kGtkDesktopTarget, "[Window] A page took nothing for {} ms; dropping its progress messages",
                            timeout.count());
        return false;
      }
      cv.wait_for(lock, timeout - idle);
    }
    return !closed;
  }
  // Main thread: the window is going.
  void close() {
    std::lock_guard lock(m);
    closed = true;
    view = nullptr;
    frames.clear();
    bytes = 0;
    cv.notify_all();
  }

 private:
  // Main thread: one script with what waits.
  void flush() {
    std::string script = "(() => { const r = window.__TAVRIN_IPC__; if (!r) return;";
    std::size_t batch = 0;
    {
      std::lock_guard lock(m);
      if (closed || !view || frames.empty()) {
        flushing = false;
        return;
      }
      // A frame is JSON, which is also a JavaScript expression.
      while (!frames.empty() && (batch == 0 || batch + frames.front().size() <= kBatchBytes)) {
        batch += frames.front().size();
        script += "r.receive(" + frames.front() + ");";
        frames.pop_front();
      }
    }
    script += "})();";
    auto* held = new std::pair<std::shared_ptr<PageOutbox>, std::size_t>(shared_from_this(), batch);
    wk().webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                             nullptr, &PageOutbox::on_ran, held);
  }
  static void on_ran(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::pair<std::shared_ptr<PageOutbox>, std::size_t>> held(
        static_cast<std::pair<std::shared_ptr<PageOutbox>, std::size_t>*>(data));
    GError* error = nullptr;
    if (JSCValue* v = wk().webkit_web_view_evaluate_javascript_finish(reinterpret_cast<WebKitWebView*>(source), result, &error))
      gobj().g_object_unref(v);
    if (error) glib().g_error_free(error);
    auto& self = *held->first;
    {
      std::lock_guard lock(self.m);
      self.bytes -= std::min(self.bytes, held->second);
      self.last_progress = std::chrono::steady_clock::now();
      self.told_stalled = false;
      self.cv.notify_all();
    }
    self.flush();
  }
};

struct NativeWindow {
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* header = nullptr;
  GtkWidget* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  WindowChrome applied;  // the state last drawn
  Geometry geometry;     // kept up to date from configure events
  GtkDesktop* owner = nullptr;
  // The page's calls waiting for their answers, held to the same bound as a WebSocket session's.
  std::shared_ptr<std::atomic<std::size_t>> in_flight = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<PageOutbox> outbox = std::make_shared<PageOutbox>();
  std::string page_uri;                                    // the application's page the window shows
  std::deque<std::chrono::steady_clock::time_point> page_ends;  // when its page process ended, lately
  bool closing = false;                                    // being destroyed: its page is not reloaded
};

// A page whose process ends is loaded again, up to this many times in `kPageEndWindow`; the next end
// shows the page that says so instead, so that a page that cannot run does not restart for ever.
constexpr std::size_t kPageReloads = 2;
constexpr std::chrono::seconds kPageEndWindow{60};

std::string_view termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it went over its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "it was ended on request";
  }
  return "for an unknown reason";
}

std::string html_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out.push_back(c);
  }
  return out;
}

// What a window shows once its page has stopped being reloaded: what happened and how to report it.
std::string page_ended_html(std::size_t ends, WebKitWebProcessTerminationReason reason, const std::string& page_uri,
                            const std::filesystem::path& log_file) {
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "超出了内存限制"
                    : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? "被结束"
                                                                      : "崩溃";
  return "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>页面已停止</title>"
         "<style>body{font:15px/1.6 sans-serif;margin:3em;max-width:40em}code{word-break:break-all}</style></head><body>"
         "<h1>页面已停止</h1><p>显示界面的页面进程在一分钟内结束了 " + std::to_string(ends) + " 次（最后一次" + why +
         "），因此不再自动重新加载。Tavrin 仍在运行，终端里的 <code>tavrin invoke</code> 照常可用。</p>"
         "<p>报告这个问题时，请附上日志文件 <code>" + html_text(log_file.string()) + "</code>，"
         "或用 <code>tavrin invoke export_diagnostics '{\"outputPath\":\"tavrin-diagnostics.zip\"}'</code> 导出的诊断信息，"
         "并说明当时在做什么。</p><p><a href=\"" + html_text(page_uri) + "\">重新加载页面</a>，或重新启动 Tavrin。</p>"
         "</body></html>";
}

// The windows' web context: the web view's website data and cache in the application's own folders
// (prepare_webview_folders); where those cannot be used, in memory only.
WebKitWebContext* new_web_context(const shell::Paths& paths) {
  WebKitWebsiteDataManager* data = nullptr;
  if (auto folders = prepare_webview_folders(paths)) {
    data = static_cast<WebKitWebsiteDataManager*>(gobj().g_object_new(
        wk().webkit_website_data_manager_get_type(), "base-data-directory", folders->data.c_str(), "base-cache-directory",
        folders->cache.c_str(), nullptr));
  } else {
    common::log::warn(kGtkDesktopTarget, "[Window] {}; the web view keeps its website data in memory only", folders.error());
    data = wk().webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = wk().webkit_web_context_new_with_website_data_manager(data);
  gobj().g_object_unref(data);
  return context;
}

class GtkDesktop final : public run::Desktop, WindowHost {
 public:
  GtkDesktop(shell::App& app, shell::Builder& builder, const embedded_ui::AssetTable& assets)
      : app_(app), builder_(builder), assets_(assets) {
    state_file_ = app.paths().app_data / std::string(kWindowStateFile);
    loop_ = glib().g_main_loop_new(nullptr, FALSE);
    // The web view's processes start from this thread, with a private umask (webview_files.hpp).
    own_umask();
    context_ = new_web_context(app.paths());
    wk().webkit_web_context_register_uri_scheme(context_, "asset", &GtkDesktop::serve_asset, this, nullptr);
    WebKitSecurityManager* security = wk().webkit_web_context_get_security_manager(context_);
    wk().webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
    wk().webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "asset");
    handlers_.describe = [this] { return builder_.commands_json(); };
    handlers_.on_invoke = [this](transport::InvokeRequest r) { run::invoke_from_interface(app_, builder_, std::move(r)); };
    windows_ = app.state<Windows>();
    if (windows_) {
      windows_->set_observer([this](std::string_view label, const WindowChrome* w) {
        std::optional<WindowChrome> copy;
        if (w) copy = *w;
        while_here([label = std::string(label), copy](GtkDesktop& self) { self.apply(label, copy ? &*copy : nullptr); });
      });
      for (std::string_view label : {config::kMainWindowLabel, config::kMetadataWindowLabel})
        if (auto w = windows_->get(label)) apply(std::string(label), &*w);
    }
  }

  ~GtkDesktop() override {
    if (windows_) windows_->set_observer(nullptr);
    if (bus_) {
      GioApi::get().g_dbus_connection_remove_filter(bus_, activate_filter_);
      gobj().g_object_unref(bus_);
    }
    for (auto& [label, native] : natives_) {
      save(*native);
      native->closing = true;
      native->outbox->close();
      gtk().gtk_widget_destroy(native->window);
    }
    natives_.clear();
    {
      std::lock_guard lock(outboxes_m_);
      outboxes_.clear();
    }
    glib().g_main_loop_unref(loop_);
  }

  void set_help(std::function<std::optional<std::string>(std::string_view)> help) { handlers_.help = std::move(help); }

  void ready() override {
    create_tray();
    // Setup has run: the configured window becomes visible.
    window::show(app_, config::kMainWindowLabel);
  }

  void run() override {
    // An exit asked for before the loop runs (during setup) ends it at once.
    if (!quit_requested_) glib().g_main_loop_run(loop_);
    for (auto& [label, native] : natives_) save(*native);
  }

  void quit() override {
    quit_requested_ = true;
    glib().g_main_loop_quit(loop_);
    // Also from inside the loop, for a request that came between the check in `run` and the loop.
    // A dialog the page opened runs a loop of its own inside this one: it ends first.
    while_here([](GtkDesktop& self) {
      NativeDialogs::cancel_all();
      glib().g_main_loop_quit(self.loop_);
    });
  }

  std::optional<OperationAnswer> window_operation(std::string_view name, const common::json::Value& args,
                                                 std::string_view window_label) override {
    auto answer = std::make_shared<std::promise<std::optional<OperationAnswer>>>();
    auto done = answer->get_future();
    while_here([answer, name = std::string(name), args, label = std::string(window_label)](GtkDesktop& self) {
      answer->set_value(self.native_on_main(name, args, label));
    }, [answer, name = std::string(name)] {
      answer->set_value(OperationAnswer(std::unexpected(name + ": the application's windows are gone")));
    });
    // A dialog waits for the user; the application's end does not wait for the dialog.
    while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
      if (quit_requested_) return OperationAnswer(std::unexpected(std::string(name) + ": the application is ending"));
    return done.get();
  }

  // From any thread, without waiting for the main loop: a page event comes from a call on the blocking
  // pool, an event of the back end from any thread, the main thread's own (the tray's) among them.
  std::size_t send_event(std::optional<std::string_view> target, std::string_view name,
                         const std::string& payload_json) override {
    const std::string frame = transport::event_frame(name, payload_json);
    std::lock_guard lock(outboxes_m_);
    std::size_t n = 0;
    for (auto& [label, outbox] : outboxes_)
      if (!target || label == *target) {
        outbox->push(frame);
        ++n;
      }
    return n;
  }

 private:
  // Work for the main loop from any thread that the desktop's end cancels: a start refused after the
  // windows were made shows its message box once they are gone, and that box's loop runs what was
  // left queued. `gone` (optional) runs instead when the desktop has ended by then.
  void while_here(std::function<void(GtkDesktop&)> fn, std::function<void()> gone = {}) {
    on_main([alive = std::weak_ptr<GtkDesktop*>(self_), fn = std::move(fn), gone = std::move(gone)] {
      // On the main thread, as the destructor is: the desktop cannot end while this runs.
      if (auto self = alive.lock()) fn(**self);
      else if (gone) gone();
    });
  }

  // ---- the page operations the window form answers itself, on the main thread (page_operations.cpp)

  std::optional<OperationAnswer> native_on_main(const std::string& name, const common::json::Value& args,
                                                const std::string& caller) {
    const std::string label = page_operations::args::given<std::string>(args, "label").value_or(caller);
    auto it = natives_.find(label);
    NativeWindow* n = it == natives_.end() ? nullptr : it->second.get();
    return answer_page_operation(name, args, label, n ? n->window : nullptr, n ? n->view : nullptr, *this);
  }

  void save_all() override {
    for (auto& [_, native] : natives_) save(*native);
  }
  const std::filesystem::path& state_file() const override { return state_file_; }
  void close_window(std::string_view label) override {
    if (windows_) windows_->close(label);
  }

  // ---- windows

  void apply(const std::string& label, const WindowChrome* want) {
    auto it = natives_.find(label);
    if (!want) {
      if (it != natives_.end()) {
        auto native = std::move(it->second);
        natives_.erase(it);
        {
          std::lock_guard lock(outboxes_m_);
          outboxes_.erase(label);
        }
        save(*native);
        native->closing = true;
        native->outbox->close();
        gtk().gtk_widget_destroy(native->window);
      }
      return;
    }
    NativeWindow* n = it != natives_.end() ? it->second.get() : create(*want);
    const auto& g = gtk();
    auto* window = reinterpret_cast<GtkWindow*>(n->window);
    if (want->buttons_hidden[0] != n->applied.buttons_hidden[0] || !n->applied.label.size())
      g.gtk_header_bar_set_show_close_button(reinterpret_cast<GtkHeaderBar*>(n->header), !want->buttons_hidden[0]);
    if (want->presents != n->applied.presents || (want->visible && !g.gtk_widget_get_visible(n->window))) {
      g.gtk_window_present(window);
    } else if (!want->visible && g.gtk_widget_get_visible(n->window)) {
      save(*n);
      g.gtk_widget_hide(n->window);
    }
    if (want->minimized && !n->applied.minimized) g.gtk_window_iconify(window);
    n->applied = *want;
  }

  NativeWindow* create(const WindowChrome& want) {
    const auto& g = gtk();
    auto native = std::make_unique<NativeWindow>();
    NativeWindow* n = native.get();
    n->label = want.label;
    n->owner = this;
    n->window = g.gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* window = reinterpret_cast<GtkWindow*>(n->window);
    g.gtk_window_set_icon_name(window, std::string(config::identity().bundle_identifier).c_str());
    if (want.min_width > 0 || want.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = static_cast<int>(want.min_width);
      hints.min_height = static_cast<int>(want.min_height);
      g.gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    g.gtk_window_set_default_size(window, static_cast<int>(want.width), static_cast<int>(want.height));
    if (auto saved = load_geometry(state_file_, want.label)) {
      g.gtk_window_resize(window, saved->width, saved->height);
      g.gtk_window_move(window, saved->x, saved->y);
      if (saved->maximized) g.gtk_window_maximize(window);
      n->geometry = *saved;
    } else if (want.position) {
      g.gtk_window_move(window, static_cast<int>(want.position->first), static_cast<int>(want.position->second));
    } else if (want.center) {
      g.gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    if (want.always_on_top) g.gtk_window_set_keep_above(window, TRUE);

    // The header bar carries the window buttons and no title; the interface draws everything else.
    n->header = g.gtk_header_bar_new();
    g.gtk_header_bar_set_custom_title(reinterpret_cast<GtkHeaderBar*>(n->header), g.gtk_label_new(""));
    g.gtk_header_bar_set_show_close_button(reinterpret_cast<GtkHeaderBar*>(n->header), TRUE);
    g.gtk_widget_show(n->header);
    g.gtk_window_set_titlebar(window, n->header);
    // After the header bar: setting one resets the title that the window manager is given.
    g.gtk_window_set_title(window, want.title.c_str());

    n->content = wk().webkit_user_content_manager_new();
    WebKitUserScript* bridge = wk().webkit_user_script_new(
        std::string(ipc_bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    wk().webkit_user_content_manager_add_script(n->content, bridge);
    wk().webkit_user_script_unref(bridge);
    connect(n->content, "script-message-received::ipc", &GtkDesktop::on_ipc_message, n);
    wk().webkit_user_content_manager_register_script_message_handler(n->content, "ipc");
    {
      const PrivateUmask launching;  // the first view starts the network process
      n->view = static_cast<GtkWidget*>(gobj().g_object_new(wk().webkit_web_view_get_type(), "web-context", context_,
                                                            "user-content-manager", n->content, nullptr));
    }
    n->outbox->view = reinterpret_cast<WebKitWebView*>(n->view);
    connect(n->view, "decide-policy", &GtkDesktop::on_decide_policy, n);
    connect(n->view, "load-changed", &GtkDesktop::on_load_changed, n);
    connect(n->view, "web-process-terminated", &GtkDesktop::on_page_process_ended, n);
    g.gtk_widget_show(n->view);
    g.gtk_container_add(reinterpret_cast<GtkContainer*>(n->window), n->view);

    connect(n->window, "delete-event", &GtkDesktop::on_delete, n);
    connect(n->window, "configure-event", &GtkDesktop::on_configure, n);
    connect(n->window, "window-state-event", &GtkDesktop::on_window_state, n);

    std::string page = want.url;
    while (!page.empty() && page.front() == '/') page.erase(page.begin());
    n->page_uri = std::string(kAssetOrigin) + "/" + page;
    {
      const PrivateUmask launching;  // the page's process
      wk().webkit_web_view_load_uri(reinterpret_cast<WebKitWebView*>(n->view), n->page_uri.c_str());
    }
    common::log::info(kGtkDesktopTarget, "[Window] Created window {} ({})", want.label, want.title);
    {
      std::lock_guard lock(outboxes_m_);
      outboxes_.insert_or_assign(want.label, n->outbox);
    }
    natives_.emplace(want.label, std::move(native));
    return n;
  }

  void save(const NativeWindow& n) {
    if (!run::window_state_filter(n.label) || n.geometry.width <= 0) return;
    if (!save_geometry(state_file_, n.label, n.geometry))
      common::log::warn(kGtkDesktopTarget, "[Window] Cannot save the state of window {}", n.label);
  }

  static gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* n = static_cast<NativeWindow*>(data);
    auto* window = reinterpret_cast<GtkWindow*>(widget);
    const auto& g = gtk();
    n->geometry.maximized = g.gtk_window_is_maximized(window);
    if (!n->geometry.maximized) {
      // The place of the window itself (its header bar included), which is what gtk_window_move sets.
      if (GdkWindow* gdk = g.gtk_widget_get_window(widget)) GdkApi::get().gdk_window_get_origin(gdk, &n->geometry.x, &n->geometry.y);
      g.gtk_window_get_size(window, &n->geometry.width, &n->geometry.height);
    }
    return FALSE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* n = static_cast<NativeWindow*>(data);
    const bool minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    n->geometry.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if (minimized != n->applied.minimized && n->owner->windows_) {
      n->applied.minimized = minimized;
      n->owner->windows_->update(n->label, [minimized](WindowChrome& w) {
        w.minimized = minimized;
        if (minimized) w.focused = false;
      });
    }
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* n = static_cast<NativeWindow*>(data);
    GtkDesktop* self = n->owner;
    if (n->label != config::kMainWindowLabel) {
      // Any other window simply closes; the state object goes with it.
      std::string label = n->label;
      self->while_here([label](GtkDesktop& desktop) {
        if (desktop.windows_) desktop.windows_->close(label);
      });
      self->save(*n);
      return TRUE;
    }
    if (run::on_window_event(self->app_, n->label, run::WindowEvent::CloseRequested)) return TRUE;
    // Closing the main window ends the application, under the exit check.
    self->save(*n);
    self->app_.request_exit(0);
    return TRUE;
  }

  // ---- the interface

  static void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    const auto& w = wk();
    std::string target = asset_target(w.webkit_uri_scheme_request_get_uri(request));
    embedded_ui::AssetResponse r = embedded_ui::serve(self->assets_, target, config::kContentSecurityPolicy);
    GBytes* bytes = glib().g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = GioApi::get().g_memory_input_stream_new_from_bytes(bytes);
    glib().g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = w.webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    gobj().g_object_unref(stream);
    w.webkit_uri_scheme_response_set_status(response, r.status, nullptr);
    w.webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    const auto& soup = SoupApi::get();
    SoupMessageHeaders* headers = soup.soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup.soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAssetOrigin).c_str());
    if (!r.csp.empty()) soup.soup_message_headers_append(headers, "Content-Security-Policy", r.csp.c_str());
    w.webkit_uri_scheme_response_set_http_headers(response, headers);
    w.webkit_uri_scheme_request_finish_with_response(request, response);
    gobj().g_object_unref(response);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    const auto& w = wk();
    WebKitNavigationAction* action = w.webkit_navigation_policy_decision_get_navigation_action(
        reinterpret_cast<WebKitNavigationPolicyDecision*>(decision));
    const char* uri = w.webkit_uri_request_get_uri(w.webkit_navigation_action_get_request(action));
    std::string_view u = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (u.starts_with(kAssetOrigin) || u == "about:blank")) {
      w.webkit_policy_decision_use(decision);
      return TRUE;
    }
    // The windows show only the application's own pages: web addresses go to the user's browser.
    w.webkit_policy_decision_ignore(decision);
    if (u.starts_with("https://") || u.starts_with("http://"))
      if (auto opened = opener::open_url(std::string(u)); !opened)
        common::log::warn(kGtkDesktopTarget, "[Window] Cannot open {}: {}", std::string(u), opened.error());
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED)
      common::log::info(kGtkDesktopTarget, "[Window] Page loaded in window {}", static_cast<NativeWindow*>(data)->label);
  }

  // The page's process ended (a crash, the out-of-memory killer, a fault of the graphics driver): the
  // view is blank until it loads a page again, in a new process.
  static void on_page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* n = static_cast<NativeWindow*>(data);
    if (n->closing) return;
    const auto now = std::chrono::steady_clock::now();
    while (!n->page_ends.empty() && now - n->page_ends.front() > kPageEndWindow) n->page_ends.pop_front();
    n->page_ends.push_back(now);
    const PrivateUmask launching;  // either page is shown by a new page process
    if (n->page_ends.size() <= kPageReloads) {
      common::log::warn(kGtkDesktopTarget, "[Window] The page process of window {} ended ({}); reloading the page", n->label,
                        termination_reason(reason));
      wk().webkit_web_view_load_uri(view, n->page_uri.c_str());
      return;
    }
    common::log::error(kGtkDesktopTarget,
                       "[Window] The page process of window {} ended ({}), {} times in {} s; no longer reloading the page",
                       n->label, termination_reason(reason), n->page_ends.size(), kPageEndWindow.count());
    const std::string html = page_ended_html(n->page_ends.size(), reason, n->page_uri,
                                             run::current_log_file(n->owner->app_.paths().logs));
    wk().webkit_web_view_load_html(view, html.c_str(), nullptr);
  }

  static void on_ipc_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* n = static_cast<NativeWindow*>(data);
    GtkDesktop* self = n->owner;
    // Only the application's own pages reach the commands.
    if (!local_page(wk().webkit_web_view_get_uri(reinterpret_cast<WebKitWebView*>(n->view)))) {
      common::log::warn(kGtkDesktopTarget, "[Window] Dropped a call from a page that is not the application's");
      return;
    }
    JSCValue* value = wk().webkit_javascript_result_get_js_value(result);
    const auto& jsc = JscApi::get();
    if (!value || !jsc.jsc_value_is_string(value)) return;
    char* text = jsc.jsc_value_to_string(value);
    std::string message = text ? text : "";
    glib().g_free(text);
    std::string label = n->label;
    const transport::CallBound bound{n->in_flight, transport::ServerLimits{}.max_calls_in_flight};
    const std::thread::id main_thread = std::this_thread::get_id();
    transport::handle_frame(
        message, label, self->handlers_, [outbox = n->outbox](std::string frame) { outbox->push(std::move(frame)); },
        [outbox = n->outbox, main_thread](std::string frame) {
          // Never on the main thread, which runs the scripts that take the frames.
          const transport::ServerLimits limits;
          if (std::this_thread::get_id() != main_thread &&
              !outbox->wait_for_room(limits.max_queued_channel_bytes, limits.write_timeout))
            return;
          outbox->push(std::move(frame));
        },
        &bound);
  }

  // ---- the tray

  // Whether a status-notifier watcher owns its name on `bus` now.
  static bool watcher_present(GDBusConnection* bus) {
    const auto& gio = GioApi::get();
    GError* error = nullptr;
    GVariant* reply = gio.g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        glib().g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), reinterpret_cast<const GVariantType*>("(b)"), G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, &error);
    gboolean owned = FALSE;
    if (reply) {
      glib().g_variant_get(reply, "(b)", &owned);
      glib().g_variant_unref(reply);
    } else if (error) {
      glib().g_error_free(error);
    }
    return owned;
  }

  void create_tray() {
    auto state = app_.state<tray::TrayState>();
    if (!state) return;
    std::vector<tray::MenuItem> items;
    std::string tooltip;
    {
      std::lock_guard lock(state->m);
      if (!state->icon) return;
      items = state->icon->menu;
      tooltip = state->icon->tooltip;
    }
    const auto& indicator = IndicatorApi::get();
    if (!indicator.complete) {
      common::log::warn(kTrayTarget, "[Tray] No tray: {}", indicator.error);
      return;
    }
    auto bus = common::glib::session_bus();
    if (!bus) {
      common::log::warn(kTrayTarget, "[Tray] No tray: no session bus ({})", bus.error());
      return;
    }
    bus_ = *bus;
    // At a login the panel that hosts the icons may start after the application: the item is made
    // all the same, and the indicator library registers it when a watcher appears ("connection-changed").
    if (!watcher_present(bus_))
      common::log::warn(kTrayTarget,
                        "[Tray] No status-notifier host on the session bus yet; the tray icon appears once one starts");
    // The indicator library answers no "Activate", the host's call for a left click: it is taken off
    // the bus before the library sees it. The indicator uses this same shared connection.
    activate_filter_ = GioApi::get().g_dbus_connection_add_filter(bus_, &GtkDesktop::on_bus_message, &app_, nullptr);
    const auto& g = gtk();
    GtkWidget* menu = g.gtk_menu_new();
    for (const auto& item : items) {
      GtkWidget* w = item.separator ? g.gtk_separator_menu_item_new() : g.gtk_menu_item_new_with_label(item.text.c_str());
      if (!item.separator) {
        menu_ids_.push_back(std::make_unique<MenuId>(MenuId{this, item.id}));
        connect(w, "activate", &GtkDesktop::on_menu_item, menu_ids_.back().get());
      }
      g.gtk_widget_show(w);
      g.gtk_menu_shell_append(reinterpret_cast<GtkMenuShell*>(menu), w);
    }
    indicator_ = indicator.app_indicator_new(std::string(config::identity().bundle_identifier).c_str(),
                                             std::string(config::identity().bundle_identifier).c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    indicator.app_indicator_set_title(indicator_, tooltip.c_str());
    indicator.app_indicator_set_menu(indicator_, reinterpret_cast<GtkMenu*>(menu));
    connect(indicator_, "connection-changed", &GtkDesktop::on_tray_connection, this);
    // Registers the item with the watcher; the answer comes later, as "connection-changed".
    indicator.app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  static void on_tray_connection(AppIndicator*, gboolean connected, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    tray::set_tray_shown(self->app_, connected);
    if (connected && !self->tray_registered_) {
      common::log::info(kTrayTarget, "[Tray] System tray created");
    } else if (!connected && self->tray_registered_) {
      common::log::warn(kTrayTarget, "[Tray] The status-notifier host went away; the tray icon is gone until it comes back");
      // A main window hidden to the tray would be out of reach: it comes back, minimised.
      if (auto w = self->windows_ ? self->windows_->get(config::kMainWindowLabel) : std::nullopt; w && !w->visible) {
        common::log::info(kTrayTarget, "[Tray] The main window hidden to the tray is minimized instead");
        self->windows_->update(config::kMainWindowLabel, [](WindowChrome& c) {
          c.visible = true;
          c.minimized = true;
        });
      }
    }
    self->tray_registered_ = connected;
  }

  // Runs on the bus's own thread: an "Activate" of the tray item (the left click) is answered on the
  // main thread and goes no further; every other message passes.
  static GDBusMessage* on_bus_message(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
    const auto& gio = GioApi::get();
    if (!incoming || gio.g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const char* interface = gio.g_dbus_message_get_interface(message);
    const char* member = gio.g_dbus_message_get_member(message);
    if (!interface || !member || std::string_view(interface) != "org.kde.StatusNotifierItem" ||
        std::string_view(member) != "Activate")
      return message;
    auto* app = static_cast<shell::App*>(data);
    (gobj().g_object_ref)(bus);  // parenthesised: GLib also defines g_object_ref as a macro
    on_main([app, bus, message] {
      const auto& gio = GioApi::get();
      tray::on_tray_mouse_event(*app, {tray::MouseEventKind::Click, tray::MouseButton::Left, tray::ButtonState::Up});
      if (!(gio.g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)) {
        GDBusMessage* reply = gio.g_dbus_message_new_method_reply(message);
        gio.g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        gobj().g_object_unref(reply);
      }
      gobj().g_object_unref(message);
      gobj().g_object_unref(bus);
    });
    return nullptr;
  }

  struct MenuId {
    GtkDesktop* self;
    std::string id;
  };
  static void on_menu_item(GtkMenuItem*, gpointer data) {
    auto* m = static_cast<MenuId*>(data);
    tray::on_tray_menu_event(m->self->app_, m->id);
  }

  shell::App& app_;
  shell::Builder& builder_;
  const embedded_ui::AssetTable& assets_;
  std::shared_ptr<Windows> windows_;
  std::filesystem::path state_file_;
  transport::Handlers handlers_;
  GMainLoop* loop_ = nullptr;
  // What while_here's work holds on to, gone with the desktop (its work runs on the main thread only
  // once the destructor has run, which runs no main loop).
  std::shared_ptr<GtkDesktop*> self_ = std::make_shared<GtkDesktop*>(this);
  std::atomic<bool> quit_requested_{false};
  WebKitWebContext* context_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  bool tray_registered_ = false;
  GDBusConnection* bus_ = nullptr;  // held while the tray's filter is on it
  guint activate_filter_ = 0;
  std::vector<std::unique_ptr<MenuId>> menu_ids_;
  std::map<std::string, std::unique_ptr<NativeWindow>, std::less<>> natives_;
  // The windows' outboxes by label, for events sent from any thread (natives_ is the main thread's).
  std::mutex outboxes_m_;
  std::map<std::string, std::shared_ptr<PageOutbox>, std::less<>> outboxes_;
};

// Loads the libraries and opens the display; the reason for a failure, else nothing.
std::optional<std::string> open_display() {
  for (const std::string* error : {&GlibApi::get().error, &GobjectApi::get().error, &GioApi::get().error,
                                   &GdkApi::get().error, &GtkApi::get().error, &WebkitApi::get().error,
                                   &JscApi::get().error, &SoupApi::get().error})
    if (!error->empty()) return *error;
  glib().g_set_prgname("tavrin");
  glib().g_set_application_name(std::string(config::identity().product_name).c_str());
  GdkApi::get().gdk_set_program_class(std::string(config::identity().product_name).c_str());
  if (!gtk().gtk_init_check(nullptr, nullptr)) return std::string("cannot open the display");
  return std::nullopt;
}

}  // namespace

std::optional<Monitor> primary_monitor() {
  const auto& gdk = GdkApi::get();
  if (!gdk.complete) return std::nullopt;
  GdkDisplay* display = gdk.gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk.gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk.gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk.gdk_monitor_get_geometry(monitor, &area);
  const int scale = std::max(1, gdk.gdk_monitor_get_scale_factor(monitor));
  return Monitor{static_cast<double>(area.width) * scale, static_cast<double>(area.height) * scale,
                 static_cast<double>(scale)};
}

std::optional<std::string> reach_session_bus_first() { return common::glib::forgo_silent_session_bus(); }

run::DesktopFactory gtk_desktop(std::function<std::optional<std::string>(std::string_view)> help) {
  return [help](shell::App& app, shell::Builder& builder,
                const embedded_ui::AssetTable& assets) -> std::unique_ptr<run::Desktop> {
    if (auto failed = open_display()) {
      common::log::warn(kGtkDesktopTarget, "[Window] No desktop windows ({}); serving the interface on loopback", *failed);
      return nullptr;
    }
    auto desktop = std::make_unique<GtkDesktop>(app, builder, assets);
    desktop->set_help(help);
    return desktop;
  };
}

}  // namespace tavrin_app_lib::window
