#pragma once
// The application's life cycle: deep links, run events (window close, second instance, exit
// under blockers, clean-up), the setup step and the run loop behind `tavrin run`.
#include "tavrin/events.hpp"
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "common/result.hpp"

#include "tavrin/error.hpp"
#include "tavrin/page_operations/operations.hpp"
#include "tavrin/transport/server.hpp"

namespace tavrin_app_lib::embedded_ui {
class AssetTable;
}
namespace tavrin_app_lib::shell {
class App;
class Builder;
class CommandTable;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::run {

// ---- deep links
using events::kNewUrlEvent;
inline constexpr std::string_view kDeepLinkPrefix = "tavrin://";

// Hands a URL to the sign-in callback handler: true when it was a sign-in callback.
struct DeepLinkHandler {
  std::function<error::Result<bool>(shell::App&, const std::string&)> handle;
};

// The URL as a parser writes it back (scheme in lower case); nothing when `text` is not a URL.
std::optional<std::string> normalize_url(std::string_view text);
// The launch arguments that are URLs of the application's scheme.
std::vector<std::string> deep_links_in_args(const std::vector<std::string>& args);

void wire_deep_links(shell::App& app, const std::optional<std::vector<std::string>>& launch_urls);
void on_open_url(shell::App& app, const std::string& payload_json);
void handle_cold_start_url(shell::App& app, const std::string& url);
void handle_opened_url(shell::App& app, const std::string& url);

// The `.desktop` entry that registers the "tavrin" scheme (Exec: the program, "run", the URL);
// written into `applications_dir`.
common::Expected<std::filesystem::path, std::string> write_desktop_entry(const std::filesystem::path& applications_dir,
                                                                      const std::filesystem::path& executable);

// Makes the entry the "tavrin" scheme's handler the way Debian's openers (GIO, xdg-open) look it up:
// the default in `config_home`/mimeapps.list unless the user chose another one for the scheme, the
// icon in the hicolor theme under `data_home`, and the folder's MIME cache refreshed by
// update-desktop-database when that program exists. `entry` is the desktop entry's file.
common::Expected<void, std::string> register_scheme_handler(const std::filesystem::path& entry,
                                                                       const std::filesystem::path& config_home,
                                                                       const std::filesystem::path& data_home);

// The port asked for in TAVRIN_PORT: nothing when unset or empty, an error for anything but a whole
// number from 1 to 65535.
common::Expected<std::optional<uint16_t>, std::string> port_from_environment();

// ---- run events
enum class WindowEvent { CloseRequested, Focused, Moved, Resized, Destroyed };
// True when the event was handled here and the shell's default must not run (close prevented).
bool on_window_event(shell::App& app, std::string_view label, WindowEvent event);
void on_second_instance(shell::App& app, const std::vector<std::string>& argv, const std::string& cwd);
// The exit check; true lets the exit go ahead.
bool on_exit_requested(shell::App& app);
// The final exit: stops what other modules registered in ExitHooks.
void on_exit(shell::App& app);

// Managed state: clean-up steps of other modules (Bridge heartbeat, socket server), run on exit.
struct ExitHooks {
  std::mutex m;
  std::vector<std::pair<std::string, std::function<void()>>> hooks;
  void add(std::string name, std::function<void()> fn) {
    std::lock_guard lock(m);
    hooks.emplace_back(std::move(name), std::move(fn));
  }
};

// ---- setup: the steps of other modules, run at their place. Empty steps are skipped.
struct SetupSteps {
  std::function<void(shell::App&)> sdk_probe;        // before the window toolbar
  std::function<void(shell::App&)> manage_states;    // after deep links
  std::function<error::Result<void>(shell::App&)> database;  // migration and repair
  // The feature modules' own start-up (database, stores, ...); an exit code ends start-up.
  std::function<std::optional<int>(shell::App&)> features;
  std::function<void(shell::App&)> start_tasks;      // after the tray: background tasks, heartbeat
  std::function<void(shell::App&)> start_ipc_server; // last
};
// Fails with the error that ends the process; `exit_code` is set when a feature step asked
// for a specific exit code.
error::Result<void> setup(shell::App& app, const SetupSteps& steps,
                                        const std::optional<std::vector<std::string>>& launch_urls,
                                        std::optional<int>* exit_code = nullptr);

// ---- the application context (configuration, access tables, embedded interface)
// Builds it with `build` on a thread of its own with an 8 MiB stack and waits for it. A panic of
// `build` is recorded, one line goes to standard error and the result is the exit code 101; a thread
// that cannot be created is a panic of the caller. Nothing: the context is built.
std::optional<int> build_application_context(const std::function<void()>& build);
// The windows whose state (place, size) is saved and restored: "main" and "timeline-item-metadata".
bool window_state_filter(std::string_view label);

// ---- the run loop
// Answers one call of the interface, whatever carried it: the access check for the calling window's
// label, then the page operations or the command dispatcher.
void invoke_from_interface(shell::App& app, shell::Builder& builder, transport::InvokeRequest request);

// A native front end: the windows and the tray drawn on the desktop, the interface loaded into
// them without the loopback server. It answers the page operations that only a window can
// (window_operation: a dialog, the window's place and size).
class Desktop : public page_operations::WindowFrontEnd {
 public:
  virtual ~Desktop() = default;
  // After setup: the tray, and the main window shown.
  virtual void ready() = 0;
  // Runs the front end's loop on the calling thread (the main thread) until `quit`.
  virtual void run() = 0;
  // From any thread.
  virtual void quit() = 0;
  // Sends an event to every window's interface, or with `target` only to that window's; how many
  // windows it reached. From any thread.
  virtual std::size_t send_event(std::optional<std::string_view> target, std::string_view name,
                                 const std::string& payload_json) = 0;
};
// Makes the front end once the window state exists and before setup runs; null: there is none (no
// display), and the interface is served on loopback instead.
using DesktopFactory = std::function<std::unique_ptr<Desktop>(shell::App&, shell::Builder&, const embedded_ui::AssetTable&)>;

struct RunOptions {
  const embedded_ui::AssetTable* assets = nullptr;  // the embedded interface when null
  uint16_t port = 0;                           // 0: any free port (TAVRIN_PORT overrides)
  SetupSteps steps;
  std::ostream* out = nullptr;                 // where the address is printed (stdout when null)
  bool write_desktop_entry = true;
  // With no terminal to print to but a desktop session (a launch from the desktop entry or a
  // deep link), the address is opened in the browser with xdg-open.
  bool open_address_without_terminal = false;
  DesktopFactory desktop;
  // A command's readable help for the interface (as `tavrin help NAME`).
  std::function<std::optional<std::string>(std::string_view name)> command_help;
};

// How long a client of the instance's sockets that takes nothing of what waits for it is kept, from
// TAVRIN_WRITE_TIMEOUT_MS (milliseconds, 1 to 3600000); nothing when it is not set, or (logged) not
// such a number.
std::optional<std::chrono::milliseconds> write_timeout_from_environment();

// True when this process has no controlling terminal but runs in a desktop session (DISPLAY or
// WAYLAND_DISPLAY): whatever it prints, nobody sees.
bool printed_output_unseen();

// `tavrin run`: becomes the single instance (or hands `args` to the running one and returns 0),
// runs setup, then opens the windows of the desktop front end, or serves the interface and prints its
// address, and runs until an exit is allowed.
// Returns the exit code.
int run_application(shell::App& app, shell::Builder& builder, const std::vector<std::string>& args,
                    RunOptions options = {});

// Commands of this module: export_diagnostics, relaunch_app, set_traffic_light_visible.
void register_lifecycle_commands(shell::CommandTable& table);

}  // namespace tavrin_app_lib::run
