// Where the application keeps its files, from the XDG folders of the environment.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.hpp"

namespace tavrin_app_lib::shell {

// Why there is no private runtime folder: the system's error, and a text that names the folder that
// refused, its owner where another user has it, and the way out.
struct RuntimeRefusal {
  std::error_code code;
  std::string text;
  const std::string& message() const { return text; }
};

struct Paths {
  std::filesystem::path app_data;   // $XDG_DATA_HOME/<bundle id>
  std::filesystem::path logs;       // $XDG_STATE_HOME/<bundle id>/logs
  std::filesystem::path cache;      // $XDG_CACHE_HOME/<bundle id>
  std::filesystem::path documents;  // xdg-user-dir DOCUMENTS, else ~/Documents
  std::filesystem::path temp_root;  // $TMPDIR, else /tmp
  std::filesystem::path runtime;    // $XDG_RUNTIME_DIR, else empty
  std::filesystem::path config;     // $XDG_CONFIG_HOME, else ~/.config

  // The windows' web view keeps its website data (the page's local storage among it) in "webview" in
  // the data folder, and its cache in "webview" in the cache folder.
  std::filesystem::path webview_data() const { return app_data / "webview"; }
  std::filesystem::path webview_cache() const { return cache / "webview"; }
  // Where earlier versions left them: WebKit's own places for a program named "tavrin", "tavrin" in the
  // XDG data and cache folders. Empty where the folder they would be beside is not known.
  std::filesystem::path earlier_webview_data() const { return beside(app_data, "tavrin"); }
  std::filesystem::path earlier_webview_cache() const { return beside(cache, "tavrin"); }

  // The folders of the environment, the home taken from common::home_dir; without a home the failure
  // says why, and nothing may start.
  static common::Expected<Paths, std::string> from_environment();

  // The private temporary folder: "tavrin-tmp" in the runtime folder when there is one, else a folder
  // with a random name under temp_root made once per process (mkdtemp). Mode 0700; refused when it
  // has another owner or is not a real folder.
  common::Expected<std::filesystem::path, std::error_code> private_temp() const;
  // The folder of the single-instance lock and sockets: the runtime folder, else "run" in the cache
  // folder (mode 0700), a fixed place no other user can write. One too long for the sockets' addresses
  // (a long home) stands as a short private folder of the user's in /tmp, named for it.
  common::Expected<std::filesystem::path, RuntimeRefusal> private_runtime() const;

 private:
  static std::filesystem::path beside(const std::filesystem::path& dir, const char* name) {
    return dir.has_parent_path() && dir.has_filename() ? dir.parent_path() / name : std::filesystem::path();
  }
};

// A folder of the user's as xdg-user-dir names it: XDG_<name>_DIR ("DOCUMENTS") in `config`/user-dirs.dirs,
// the last line of the name counting and "$HOME" there standing for `home`; else, and where that is the
// home itself, `fallback` ("Documents") in the home.
std::filesystem::path user_dir(const std::filesystem::path& config, const std::filesystem::path& home, std::string_view name,
                               std::string_view fallback);

// Creates a folder and the parents it lacks (each made 0700: this user's only) and gives the folder
// itself the given mode, also when it was there; a link of the user's standing there is left as it is.
// Every level it makes, and the folder itself, is refused unless it is a folder of this user's
// (common::make_own_folder): EPERM for another user's, ELOOP for a link, EEXIST or ENOTDIR for a file.
std::error_code create_private_dir(const std::filesystem::path& dir, unsigned mode = 0700);
// Makes the application's own folders, the data, cache, state, log and configuration folders, each
// level of them with common::make_own_folder, before anything is written there: why they may not be
// used, where one of them (or a folder above it that was missing) is not this user's own (another user
// made it first, where its parent is open to everyone), or lies in a folder another user can replace
// things in, with its owner and the way out. Nothing when each is the user's own, or cannot be made for
// a reason of the system's, which what needs it then reports. A link the user made there counts as what
// it leads to.
std::optional<std::string> not_own_folder(const Paths& paths);
// Closes the application's own folders to other users, as an earlier version may have left them open:
// the data folder, the cache folder, the logs' state folder and the logs folder are made 0700, and what
// lies directly in them loses its group and other bits (common::close_to_other_users); so does the web
// view's folder of an earlier version, where one is left (the windows move it into place at their start).
// Run at start-up, before anything is written there; a folder that is not there is passed over.
void close_own_folders(const Paths& paths);
// Removes, with what is in them, the private temporary folders this process made with a random name
// (Paths::private_temp without a runtime folder). Run at exit; a process that ends through _Exit
// calls it first.
void remove_private_temps();

// A user as messages name one: "user 1000 (ana)", or the number alone where the password database
// has no name for it.
std::string user_name(unsigned uid);

// Replaces a file's content through a temporary file in the same folder, synced, renamed into place,
// and the folder synced: after a success the new content survives a crash.
std::error_code write_file_atomic(const std::filesystem::path& path, std::string_view content, unsigned mode = 0600);
// The same; `in_place` tells whether the new content took the file's place, which it did also when only
// the folder's sync failed after the rename (the error is then that sync's).
std::error_code write_file_atomic(const std::filesystem::path& path, std::string_view content, unsigned mode, bool& in_place);

}  // namespace tavrin_app_lib::shell
