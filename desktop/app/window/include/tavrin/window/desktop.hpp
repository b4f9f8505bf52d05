#pragma once
// The desktop front end of `tavrin run`: the windows "main" and "timeline-item-metadata" in GTK 3 with
// WebKitGTK, the interface served to them by the "asset" scheme and its calls carried by the "ipc"
// channel, and the tray as a status-notifier item. GTK, WebKitGTK and the indicator library are loaded
// only when a front end is made, so the other verbs of the program never load them.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "tavrin/lifecycle/run.hpp"
#include "tavrin/shell/paths.hpp"

namespace tavrin_app_lib::window {

// The factory for `run::RunOptions::desktop`: it opens the display on the calling (main) thread and
// gives null, with the reason in the log, when that or loading the libraries fails.
// `help`: a command's readable help for the page (as `tavrin help NAME`).
run::DesktopFactory gtk_desktop(std::function<std::optional<std::string>(std::string_view)> help = {});

// The primary monitor of the open display: its size in physical pixels and its scale. Nothing
// before a front end has opened the display.
struct Monitor {
  double width = 0, height = 0, scale = 1;
};
std::optional<Monitor> primary_monitor();

// Whether the environment names a display (WAYLAND_DISPLAY or DISPLAY, not empty).
bool display_available();

// WebKit draws a page through its DMA-BUF renderer, with the GPU's GL. Where this user can open no GPU
// render node (Xvfb, a remote X display, a virtual machine without 3D), that GL is Mesa's software one,
// and the page process composites every frame on the CPU: about a core's worth while the page loads and
// a steady share of one while it sits idle, taken from the instance's own work (a scan). There the pages
// are drawn without that renderer (WEBKIT_DISABLE_DMABUF_RENDERER=1); an environment that sets the
// variable either way wins. True when it was set here. Call before any thread starts.
bool draw_pages_without_gpu_renderer();

// GTK reaches the session bus on its own, with no time limit, as it makes a window's page: a bus that
// takes the connection and never answers would hold the windows' start for ever. The bus is reached
// first here, within common::glib::kSessionBusLimit; where it does not answer, the program and the
// processes it starts go on without one (common::glib::forgo_silent_session_bus). The reason when it
// did not answer. Call before any thread starts.
std::optional<std::string> reach_session_bus_first();

// The web view's folders for its website data and its cache (shell::Paths::webview_data and
// webview_cache), made before WebKit starts: each a real folder of this user's, 0700, with every folder
// and file in it closed to other users (the web view's processes keep them so, see webview_files.hpp).
// An earlier version's folder (Paths::earlier_webview_data and earlier_webview_cache) is moved into place
// where the new one is not there yet, so that the page's local storage is kept; where it cannot be, it
// is closed to other users where it is. A link or another user's folder in either place is neither
// followed nor changed. The failure names the folder that cannot be used, and why.
struct WebViewFolders {
  std::filesystem::path data, cache;
};
common::Expected<WebViewFolders, std::string> prepare_webview_folders(const shell::Paths& paths);

// A start that cannot go on, told in a message box where there is a display and GTK can be loaded
// (the line is in the log and on standard error already); its text can be selected and copied. Returns
// once the user closes it; false when it could not be shown. On the main thread, while no front end
// runs: before one is made or once it is gone.
bool show_start_failure(const std::string& text);

// The questions and messages of the start (the database's rebuild), in the same kind of box where
// there is a display and GTK can be loaded, on the main thread while no front end's loop runs. A
// question has a confirming and a cancelling button, the cancelling one the default (Enter, Escape and
// closing the box answer it); true when the user confirmed, none when it could not be shown. A message
// has one button; false when it could not be shown.
enum class StartBoxKind { Info, Warning, Error };
std::optional<bool> ask_at_start(StartBoxKind kind, const std::string& title, const std::string& text, const std::string& confirm,
                                 const std::string& cancel);
bool tell_at_start(StartBoxKind kind, const std::string& title, const std::string& text);

// Saved place and size of a window.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
};
// The file of saved window geometry in the application data folder.
inline constexpr std::string_view kWindowStateFile = ".window-state.json";
// Reads the entry of `label`; nothing when the file or the entry is missing or malformed, or when the
// size is not positive.
std::optional<Geometry> load_geometry(const std::filesystem::path& file, std::string_view label);
// Replaces the entry of `label`, keeping the others (through a temporary file and a rename).
bool save_geometry(const std::filesystem::path& file, std::string_view label, const Geometry& geometry);

// The script given to each page before its own scripts: `window.__TAVRIN_IPC__` with `send(text)` and
// `listen(fn)` over the window's "ipc" message handler.
std::string_view ipc_bridge_script();

}  // namespace tavrin_app_lib::window
