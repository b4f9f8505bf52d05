#include "tavrin/lifecycle/run.hpp"
#include "common/result.hpp"

#include <charconv>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/start_refusal.hpp"
#include "tavrin/embedded_ui/table.hpp"
#include "tavrin/config/access.hpp"
#include "tavrin/config/app_config.hpp"
#include "tavrin/exit_blocker.hpp"
#include "tavrin/lifecycle/diagnostics.hpp"
#include "tavrin/lifecycle/opener.hpp"
#include "tavrin/lifecycle/relaunch.hpp"
#include "tavrin/lifecycle/single_instance.hpp"
#include "tavrin/lifecycle/tray.hpp"
#include "tavrin/lifecycle/window.hpp"
#include "tavrin/shell/builder.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/shell/panic.hpp"
#include "tavrin/transport/server.hpp"

namespace tavrin_app_lib::run {

namespace fs = std::filesystem;
namespace {
constexpr const char* kRunTarget = "tavrin_app_lib";

std::string debug_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += common::json::dump(common::json::Value(v[i]));
  }
  return out + "]";
}

std::string json_string(std::string_view s) { return common::json::dump(common::json::Value(s)); }

}  // namespace

// ---------------------------------------------------------------- run events

bool on_window_event(shell::App& app, std::string_view label, WindowEvent event) {
  if (event != WindowEvent::CloseRequested || label != config::kMainWindowLabel) return false;
  if (!tray::close_to_tray_enabled(app)) return false;
  auto windows = app.state<window::Windows>();
  if (!tray::tray_shown(app)) {
    // Hidden with no icon to bring it back from, the window would be out of reach: it is minimised.
    common::log::info(kRunTarget, "[Tray] No tray icon is shown; minimizing the main window instead of hiding it");
    if (windows)
      windows->update(label, [](window::WindowChrome& w) {
        w.minimized = true;
        w.focused = false;
      });
    return true;
  }
  common::log::info(kRunTarget, "[Tray] Minimizing to tray instead of closing");
  if (windows)
    windows->update(label, [](window::WindowChrome& w) {
      w.visible = false;
      w.focused = false;
    });
  return true;
}

void on_second_instance(shell::App& app, const std::vector<std::string>& argv, const std::string&) {
  // A deep link's query may hold a one-time authorisation code: logged without it.
  std::vector<std::string> shown;
  for (const auto& a : argv) {
    auto q = a.find('?');
    shown.push_back(a.find("://") != std::string::npos && q != std::string::npos ? a.substr(0, q) + "?…" : a);
  }
  common::log::info(kRunTarget, "[SingleInstance] New instance with argv: {}", debug_list(shown));
  window::unminimize_and_focus(app, config::kMainWindowLabel);
}

bool on_exit_requested(shell::App& app) {
  if (exit_blocker::lock_blockers()->empty()) {
    common::log::info(kRunTarget, "[App Event] Exit requested, no blockers, allowing exit");
    return true;
  }
  return exit_blocker::check_exit_allowed(app, kRunTarget, "[App Event] Exit blocked: {} blocker(s) active");
}

void on_exit(shell::App& app) {
  common::log::info(kRunTarget, "[App Event] Application exiting, stopping bridge heartbeat");
  if (auto hooks = app.state<ExitHooks>()) {
    std::vector<std::pair<std::string, std::function<void()>>> copy;
    {
      std::lock_guard lock(hooks->m);
      copy = hooks->hooks;
    }
    for (auto& [name, fn] : copy)
      if (fn) fn();
  }
}

// ---------------------------------------------------------------- setup

error::Result<void> setup(shell::App& app, const SetupSteps& steps,
                                        const std::optional<std::vector<std::string>>& launch_urls,
                                        std::optional<int>* exit_code) {
  // The settings first: a store.bin that is there but cannot be read ends the start before anything is
  // done, as a database that cannot be read does, and is kept as it is: an instance on the default
  // settings would show the user's choices as gone and put new work where the user did not choose.
  // (`run` has refused already; this is for a life cycle that comes here first.)
  if (shell::refuse_start_if_unread(app.settings())) {
    if (exit_code) *exit_code = 1;
    return std::unexpected(error::Error::other("the settings file cannot be read"));
  }
  if (steps.sdk_probe) steps.sdk_probe(app);
  if (auto windows = app.state<window::Windows>(); windows && windows->exists(config::kMainWindowLabel))
    window::apply_invisible_toolbar(*windows, config::kMainWindowLabel);
  wire_deep_links(app, launch_urls);
  if (steps.manage_states) steps.manage_states(app);
  if (steps.database)
    if (auto r = steps.database(app); !r) return r;
  if (steps.features)
    if (auto code = steps.features(app)) {
      if (exit_code) *exit_code = *code;
      return std::unexpected(error::Error::other("start-up ended with exit code " + std::to_string(*code)));
    }
  // Theme: the interface follows the stored choice; nothing to apply without a native window.
  if (auto theme = app.settings().get("theme"); theme && theme->is_string())
    common::log::debug(kRunTarget, "theme: {}", theme->as_string());
  if (auto r = tray::create_tray(app); !r) return r;
  if (steps.start_tasks) steps.start_tasks(app);
  if (steps.start_ipc_server) steps.start_ipc_server(app);
  return {};
}

// ---------------------------------------------------------------- the application context

std::optional<int> build_application_context(const std::function<void()>& build) {
  struct Job {
    const std::function<void()>* build;
    bool ok = false;
  } job{&build};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = ::pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        ::pthread_setname_np(::pthread_self(), "app-context");
        j->ok = run::run_guarded("app-context", *j->build);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) run::panic(std::string("failed to create a thread with an 8 MiB stack for the application context: ") + std::strerror(rc));
  ::pthread_join(thread, nullptr);
  if (job.ok) return std::nullopt;
  const char* line = "tavrin: the generated application context panicked during creation";
  std::fprintf(stderr, "%s\n", line);
  common::keep_start_refusal(line);
  return 101;
}

bool window_state_filter(std::string_view label) {
  return label == config::kMainWindowLabel || label == config::kMetadataWindowLabel;
}

std::optional<std::chrono::milliseconds> write_timeout_from_environment() {
  // Read once for the process: both of the instance's servers take it, and a bad value is told once,
  // in the log and on the terminal that started the instance.
  static const std::optional<std::chrono::milliseconds> timeout = []() -> std::optional<std::chrono::milliseconds> {
    const char* w = std::getenv("TAVRIN_WRITE_TIMEOUT_MS");
    if (!w || !*w) return std::nullopt;
    std::string_view text(w);
    unsigned long ms = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (err == std::errc() && end == text.data() + text.size() && ms > 0 && ms <= 3'600'000)
      return std::chrono::milliseconds(ms);
    std::string why = "TAVRIN_WRITE_TIMEOUT_MS must be a number of milliseconds from 1 to 3600000, not '" +
                      std::string(text) + "'; the default is used";
    common::log::warn(kRunTarget, "{}", why);
    std::fprintf(stderr, "tavrin: %s\n", why.c_str());
    return std::nullopt;
  }();
  return timeout;
}

bool printed_output_unseen() {
  int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) {
    ::close(tty);
    return false;
  }
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// ---------------------------------------------------------------- the run loop

namespace {

struct ExitLatch {
  std::mutex m;
  std::condition_variable cv;
  std::optional<int> code;
  void set(int c) {
    std::lock_guard lock(m);
    if (!code) code = c;
    cv.notify_all();
  }
  int wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return code.has_value(); });
    return *code;
  }
};

int g_signal_pipe[2] = {-1, -1};
extern "C" void on_signal(int) {
  char c = 1;
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &c, 1);
}

}  // namespace

void invoke_from_interface(shell::App& app, shell::Builder& builder, transport::InvokeRequest req) {
  auto checked = config::check_call(req.name, {req.window_label, "", config::ExecutionContext::Local});
  if (!checked) return req.respond(false, json_string(checked.error()));
  if (config::classify_call(req.name) == config::CallKind::PageOperation) {
    auto respond = req.respond;
    auto name = req.name;
    auto a = std::move(req.args);
    // The update check waits on the update feed, a dialog on the user: on the blocking pool, like every
    // call to a peer. A notification waits on the desktop's server under a bound of its own, holding
    // no thread of the pool.
    app.spawn_blocking([&app, respond, name, a, label = std::string(req.window_label)] {
      page_operations::Operations::served().call({app, name, a, label}, [respond](page_operations::OperationAnswer answer) {
        if (answer) respond(true, *answer);
        else respond(false, json_string(answer.error()));
      });
    });
    return;
  }
  shell::Invocation inv;
  inv.name = req.name;
  inv.args = std::move(req.args);
  auto channel = req.channel;
  inv.on_channel = [channel](const common::json::Value& ref, const std::string& msg) {
    channel(common::json::dump(ref), msg);
  };
  if (auto lines = req.channel_lines)
    inv.on_channel_lines = [lines](const common::json::Value& ref, std::string_view messages) {
      lines(common::json::dump(ref), messages);
    };
  inv.respond = req.respond;
  inv.respond_piece = req.respond_piece;
  inv.caller_present = std::move(req.caller_present);
  auto respond = req.respond;
  if (!shell::dispatch(app, builder.commands, std::move(inv)))
    respond(false, json_string(shell::unknown_command_message(req.name)));
}


int run_application(shell::App& app, shell::Builder& builder, const std::vector<std::string>& args,
                    RunOptions options) {
  std::ostream& out = options.out ? *options.out : std::cout;
  if (auto code = build_application_context([&options] {
        if (!config::build_app_config()) run::panic("the application configuration does not parse");
        // Built here for their panics only; their values are read later.
        (void)(options.assets ? *options.assets : embedded_ui::embedded_ui());
        (void)config::granted_operations();
      }))
    return *code;
  auto port = port_from_environment();
  if (!port) {
    common::tell_start_refusal(kRunTarget, "Setup", port.error());
    return 2;
  }
  const auto& paths = app.paths();
  auto private_runtime = paths.private_runtime();
  if (!private_runtime) {
    common::tell_start_refusal(kRunTarget, "Setup", private_runtime.error().message());
    return 1;
  }
  const fs::path runtime = *private_runtime;
  fs::path instance_dir = runtime / std::string(config::identity().bundle_identifier);
  std::chrono::milliseconds wait{0};
  if (const char* w = std::getenv(relaunch::kWaitEnv)) wait = std::chrono::milliseconds(std::atoi(w));
  ::unsetenv(relaunch::kWaitEnv);
  auto instance = lifecycle::SingleInstance::acquire(instance_dir, wait);
  if (!instance) {
    common::tell_start_refusal(kRunTarget, "SingleInstance", instance.error());
    return 1;
  }
  std::error_code ec;
  std::string cwd = fs::current_path(ec).string();
  if (!(*instance)->primary()) {
    auto r = (*instance)->hand_over({args, cwd});
    if (!r) {
      common::tell_start_refusal(kRunTarget, "SingleInstance", "another instance is running but did not answer: " + r.error());
      return 1;
    }
    out << "Handed over to the running instance\n";
    if (!r->empty()) out << config::identity().product_name << " is running at " << *r << "\n";
    out << std::flush;
    // Launched again from the desktop entry: the user wants to see the application. A deep link
    // is for the running instance alone.
    if (!r->empty() && options.open_address_without_terminal && deep_links_in_args(args).empty() &&
        printed_output_unseen())
      if (auto opened = opener::open_address(*r, instance_dir); !opened)
        common::log::warn(kRunTarget, "[SingleInstance] Cannot open the interface: {}", opened.error());
    return 0;
  }
  // The settings before anything is written (the desktop entry, the windows' folders, the database): a
  // store.bin that is there but cannot be read ends the start with nothing changed (see setup).
  if (shell::refuse_start_if_unread(app.settings())) return 1;
  // The page an instance that ended without its exit left behind leads to an address that is gone.
  opener::remove_address_page(instance_dir);

  if (options.write_desktop_entry) {
    auto exe = relaunch::current_executable();
    if (exe && !paths.app_data.empty()) {
      if (auto r = write_desktop_entry(paths.app_data.parent_path() / "applications", *exe); !r) {
        common::log::warn(kRunTarget, "[DeepLink] Cannot write the desktop entry: {}", r.error());
      } else {
        if (!paths.config.empty())
          if (auto reg = register_scheme_handler(*r, paths.config, paths.app_data.parent_path()); !reg)
            common::log::warn(kRunTarget, "[DeepLink] Cannot register the tavrin scheme's handler: {}", reg.error());
      }
    }
  }

  auto windows = std::make_shared<window::Windows>();
  windows->create(config::main_window());
  app.manage(windows);
  app.manage(std::make_shared<ExitHooks>());
  app.manage(std::make_shared<relaunch::RunningApplication>());
  const embedded_ui::AssetTable& assets = options.assets ? *options.assets : embedded_ui::embedded_ui();
  // The native windows exist (hidden) before setup, as the configured window does.
  std::unique_ptr<Desktop> desktop = options.desktop ? options.desktop(app, builder, assets) : nullptr;
  auto window_form = desktop ? std::make_shared<page_operations::WindowForm>(desktop.get()) : nullptr;
  if (window_form) app.manage(window_form);

  ExitLatch latch;
  Desktop* front = desktop.get();
  app.set_exit_handler([&app, &latch, front](int code) {
    if (!on_exit_requested(app)) return;
    latch.set(code);
    if (front) front->quit();
  });
  app.set_restart_handler([&latch, front] {
    if (auto exe = relaunch::current_executable()) relaunch::respawn(*exe, relaunch::successor_arguments());
    latch.set(0);
    if (front) front->quit();
  });

  auto launch_urls = deep_links_in_args(args);
  std::optional<int> setup_code;
  auto s = setup(app, options.steps,
                 launch_urls.empty() ? std::nullopt : std::optional<std::vector<std::string>>(launch_urls),
                 &setup_code);
  if (!s && setup_code) return *setup_code;
  if (!s) {
    common::tell_start_refusal(kRunTarget, "Setup", s.error().display());
    return 1;
  }

  std::unique_ptr<transport::Server> server;
  int forward = 0;
  std::string address;
  if (desktop) {
    forward = app.carry_to_pages([front](std::optional<std::string_view> target, std::string_view event,
                                         const std::string& payload) { return front->send_event(target, event, payload); });
  } else {
    transport::ServerOptions so;
    so.assets = &assets;
    so.policy = std::string(config::kContentSecurityPolicy);
    so.asset_scope = {"**"};  // the "asset" scheme: every local path, for authenticated calls only
    so.port = options.port;
    if (*port) so.port = **port;
    // How long a client that takes nothing of what waits for it is kept, in milliseconds.
    if (auto w = write_timeout_from_environment()) so.limits.write_timeout = *w;
    transport::Handlers handlers;
    handlers.describe = [&builder] { return builder.commands_json(); };
    handlers.help = options.command_help;
    handlers.on_invoke = [&app, &builder](transport::InvokeRequest r) { invoke_from_interface(app, builder, std::move(r)); };
    auto started = transport::Server::start(so, handlers);
    if (!started) {
      common::tell_start_refusal(kRunTarget, "Setup", started.error());
      // What setup started (sockets, heartbeat) ends as on any exit: no socket file stays behind.
      on_exit(app);
      (*instance)->release();
      return 1;
    }
    server = std::move(*started);
    transport::Server* srv = server.get();
    forward = app.carry_to_pages([srv](std::optional<std::string_view> target, std::string_view event,
                                       const std::string& payload) { return srv->send_event(target, event, payload); });
    address = server->url();
  }

  // A later launch learns the address to open; with windows of our own there is none to open.
  auto served = (*instance)->serve([&app](lifecycle::LaunchMessage m) {
    on_second_instance(app, m.args, m.cwd);
    auto urls = deep_links_in_args(m.args);
    if (!urls.empty()) {
      common::json::Value arr = common::json::Value::array();
      for (auto& u : urls) arr.push(common::json::Value(u));
      app.emit_json(kNewUrlEvent, common::json::dump(arr));
    }
  }, [address] { return address; });
  if (!served) common::log::warn(kRunTarget, "[SingleInstance] Cannot serve later launches: {}", served.error());

  // SIGINT and SIGTERM are exit requests. The reader of the signal pipe lives as long as the run and
  // must answer while every pool worker is busy: a thread of its own.
  std::thread signal_thread;
  if (::pipe2(g_signal_pipe, O_CLOEXEC) == 0) {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    signal_thread = std::thread([&app] {
      char c;
      while (::read(g_signal_pipe[0], &c, 1) == 1 && c == 1) {
        // The terminal's user learns why the interrupt did not end the application.
        if (auto blockers = exit_blocker::get_blockers(); !blockers.empty()) {
          std::string why;
          for (const auto& b : blockers) why += (why.empty() ? "" : ", ") + b.id + ": " + b.reason;
          std::fprintf(stderr, "tavrin: still running, %zu task(s) block the exit (%s); to quit anyway: tavrin invoke force_exit\n",
                       blockers.size(), why.c_str());
          std::fflush(stderr);
        }
        app.request_exit(0);
      }
    });
  }

  int code = 0;
  if (desktop) {
    common::log::info(kRunTarget, "Interface shown in the application's windows");
    out << config::identity().product_name << " is running in its window\n" << std::flush;
    desktop->ready();
    desktop->run();
    code = latch.wait();
  } else {
    common::log::info(kRunTarget, "Interface served at http://127.0.0.1:{}/", server->port());
    out << config::identity().product_name << " is running at " << server->url() << "\n" << std::flush;
    if (options.open_address_without_terminal && printed_output_unseen())
      if (auto opened = opener::open_address(server->url(), instance_dir); !opened)
        common::log::warn(kRunTarget, "Cannot open the interface: {}", opened.error());
    code = latch.wait();
    // The call that ended the application (force_exit, relaunch_app, the tray's quit) still
    // gets its answer to the interface.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }

  on_exit(app);
  app.unlisten(forward);
  if (server) server->stop();
  if (window_form) window_form->detach();
  desktop.reset();
  opener::remove_address_page(instance_dir);
  (*instance)->release();
  if (signal_thread.joinable()) {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    char stop = 0;
    [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &stop, 1);
    signal_thread.join();
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);
  }
  return code;
}

// ---------------------------------------------------------------- commands

void register_lifecycle_commands(shell::CommandTable& t) {
  t.add("export_diagnostics", shell::Mode::Blocking, {shell::changed_path_arg("output_path")},
        [](shell::App& app, std::string output_path) -> error::Result<std::string> {
          return diagnostics::export_diagnostics(app, std::move(output_path));
        },
        " 导出诊断信息为 ZIP 文件");
  t.add("relaunch_app", shell::Mode::Sync, {}, [](shell::App& app) { relaunch::relaunch_app(app); }, " 重启应用");
  t.add("set_traffic_light_visible", shell::without_settings(shell::Mode::Async), {"visible"},
        [](shell::App& app, bool visible) -> error::Result<void> {
          return window::set_traffic_light_visible(app, visible);
        },
        " 设置 macOS 红绿灯按钮可见性");
}

}  // namespace tavrin_app_lib::run
