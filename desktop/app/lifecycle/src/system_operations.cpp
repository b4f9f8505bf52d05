// The operations of the application, the system, paths, the log, events, the opener and the updater,
// and the refusals of the plugins whose objects the shell keeps to itself on Linux (menus, the tray,
// images as icons).
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "common/home.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "tavrin/config/app_config.hpp"
#include "tavrin/lifecycle/opener.hpp"
#include "tavrin/lifecycle/shell_operations.hpp"
#include "tavrin/lifecycle/updater.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/shell/paths.hpp"

namespace tavrin_app_lib::run {

namespace {

namespace fs = std::filesystem;
using common::json::Value;
namespace args = operation_args;
using operation_args::refusal;

// Log target for the records `log` writes on behalf of the page, which keeps them apart from the
// back end's own targets.
constexpr std::string_view kPageLogTarget = "tavrin_app_lib::interface";

// Turns plain text into a JSON string literal, quotes and escapes included. An OperationAnswer
// here is JSON text, so text("linux") gives "linux" in quotes, whereas bare words such as null,
// true and false must be returned without this wrapper.
std::string text(std::string_view s) { return args::json_text(Value(s)); }

// Makes a handler that ignores its call and returns the same JSON each time. The argument must
// already be JSON, and it is worked out once, at registration, so use this for values that cannot
// change while the program runs.
OperationHandler answer(std::string json) {
  return [json = std::move(json)](const OperationCall&) -> OperationAnswer { return json; };
}

// ---- os

std::string machine() {
  // The kernel's machine name is mapped to the spelling used in the answer: arm64 becomes aarch64,
  // and i386, i586 and i686 become x86. Other names, such as x86_64, pass through unchanged.
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  std::string m = u.machine;
  if (m == "arm64") return "aarch64";
  if (m == "i686" || m == "i586" || m == "i386") return "x86";
  return m;
}

// The system's version as /etc/os-release gives it (Debian 12: "12"), else the kernel's release.
std::string os_version() {
  // If the file cannot be opened, the loop body does not run and the kernel's release below is the
  // answer.
  std::ifstream in("/etc/os-release");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("VERSION_ID=")) continue;
    // "VERSION_ID=" is 11 characters long, so VERSION_ID="12" leaves the quoted value of four
    // characters, and the next line drops the first and last of them to give 12. The size check
    // keeps a lone quote from being cut as if it were a pair.
    std::string v = line.substr(11);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
    if (!v.empty()) return v;
  }
  struct utsname u {};
  return ::uname(&u) == 0 ? std::string(u.release) : std::string("unknown");
}

// The user's locale as a language tag ("zh_CN.UTF-8" is "zh-CN"); null for the C locale.
std::string locale_tag() {
  // The first variable that is set and not empty wins, in this order: LC_ALL overrides
  // LC_MESSAGES, which overrides LANG. An empty variable counts as unset, so LC_ALL="" still lets
  // LANG decide.
  const char* v = nullptr;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* e = std::getenv(name); e && *e) {
      v = e;
      break;
    }
  if (!v) return "null";
  std::string tag(v);
  // Drops the encoding and the modifier: "de_DE@euro" becomes "de_DE". This has to come before the
  // test below, because "C.UTF-8" is recognised as the C locale only once it has been cut to "C".
  tag = tag.substr(0, tag.find_first_of(".@"));
  if (tag.empty() || tag == "C" || tag == "POSIX") return "null";
  for (auto& c : tag)
    if (c == '_') c = '-';
  // The tag is returned as JSON here, not as plain text, because the other exits return a bare
  // null. The caller must not wrap the result in text() again.
  return text(tag);
}

// ---- path

// The home the application's own folders are under (the program does not start without one).
fs::path home_dir() { return common::home_dir().value_or(fs::path()); }

// Looks up one XDG base folder. A variable that is unset, empty or relative is ignored in favour
// of the fallback under the home folder: XDG_CACHE_HOME=cache still gives ~/.cache.
fs::path xdg_dir(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable); v && *v == '/') return v;
  return home_dir() / fallback;
}

// The page's paths travel as the texts that lead back to their bytes (common::path_text), which may
// name folders whose names are not UTF-8.
std::string path_answer(const fs::path& p) { return text(common::path_text(p.native())); }
// The inverse of path_answer: text from the page goes back to the bytes of the file name. Paths
// received from the page should pass through here before they reach the file system, or names that
// are not UTF-8 will not be found.
fs::path page_path(std::string_view s) { return fs::path(common::path_bytes(s)); }

// Maps the page's numeric directory id to a folder. The numbers are a contract with the page, so
// they cannot be reordered. Folders the application has already settled come from app.paths(), the
// others are worked out from the environment on each call, and an id without a folder is an error,
// not an empty path.
common::Expected<fs::path, std::string> base_directory(shell::App& app, std::int64_t id) {
  const std::string bundle(config::identity().bundle_identifier);
  // Shared lookup for the user's named folders: shell::user_dir gets the configuration folder, the
  // home folder, the name to look for and a fallback name.
  auto user = [](std::string_view name, std::string_view fallback) {
    return shell::user_dir(xdg_dir("XDG_CONFIG_HOME", ".config"), home_dir(), name, fallback);
  };
  switch (id) {
    case 1: return user("MUSIC", "Music");
    case 2: return xdg_dir("XDG_CACHE_HOME", ".cache");
    case 3: return xdg_dir("XDG_CONFIG_HOME", ".config");
    case 4:
    case 5: return xdg_dir("XDG_DATA_HOME", ".local/share");
    case 6: return app.paths().documents;
    case 7: return user("DOWNLOAD", "Downloads");
    case 8: return user("PICTURES", "Pictures");
    case 9: return user("PUBLICSHARE", "Public");
    case 10: return user("VIDEOS", "Videos");
    case 11: return std::unexpected(std::string("the interface's files are built into the program: there is no resource folder"));
    case 12: return app.paths().temp_root;
    case 13: return xdg_dir("XDG_CONFIG_HOME", ".config") / bundle;
    case 14:
    case 15: return app.paths().app_data;
    case 16: return app.paths().cache;
    case 17: return app.paths().logs;
    case 18: return user("DESKTOP", "Desktop");
    case 19:
      // Only an absolute XDG_BIN_HOME is used. Otherwise the folder is a sibling of the data
      // folder: ~/.local/share has the parent ~/.local, which gives ~/.local/bin.
      if (const char* b = std::getenv("XDG_BIN_HOME"); b && *b == '/') return fs::path(b);
      return xdg_dir("XDG_DATA_HOME", ".local/share").parent_path() / "bin";
    case 20: return xdg_dir("XDG_DATA_HOME", ".local/share") / "fonts";
    case 21: return home_dir();
    case 22:
      // There is no fallback for the runtime folder: an empty path would otherwise be returned as
      // if it were a real answer, and joining a name to it would make a relative path.
      if (app.paths().runtime.empty()) return std::unexpected(std::string("XDG_RUNTIME_DIR is not set: there is no runtime folder"));
      return app.paths().runtime;
    case 23: return user("TEMPLATES", "Templates");
    default: return std::unexpected("unknown base directory " + std::to_string(id));
  }
}

// Answers with the base folder, extended by `path` when that is a non-empty string. A `path` of
// another type is ignored, not refused. The result is normalised by its text alone, so the folder
// need not exist and links are not followed.
OperationAnswer resolve_directory(const OperationCall& call) {
  auto d = args::integer(call, "directory");
  if (!d) return std::unexpected(d.error());
  auto base = base_directory(call.app, *d);
  if (!base) return std::unexpected(base.error());
  fs::path out = *base;
  if (const auto* p = call.args.find("path"); p && p->is_string() && !p->as_string().empty()) out /= page_path(p->as_string());
  return path_answer(out.lexically_normal());
}

// A normalised path without a trailing separator ("a/b/" is "a/b", "" is ".").
fs::path normal(const fs::path& p) {
  // The loop that follows stops at one character, so the root "/" survives. Stripping the
  // separator matters to the callers below: the file name of "a/b/" is empty, while that of "a/b"
  // is "b".
  std::string s = p.lexically_normal().native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? fs::path(".") : fs::path(s);
}

// One handler for seven operations, told apart by the operation's name. `join` and `resolve` take
// the list `paths` and the rest take a single `path`, so the first two must return before `path`
// is asked for. These work on the text of the path and do not check that it exists.
OperationAnswer path_operation(const OperationCall& call) {
  const auto op = args::operation(call);
  if (op == "join" || op == "resolve") {
    auto parts = args::strings(call, "paths");
    if (!parts) return std::unexpected(parts.error());
    fs::path p;
    // Appending an absolute part starts the path afresh: "a", "/b", "c" gives "/b/c". An empty
    // list leaves the path empty, which `join` answers as "." and `resolve` as the working folder.
    for (const auto& part : *parts) p /= page_path(part);
    if (op == "resolve" && !p.is_absolute()) {
      // Against the instance's working folder, which may have been removed since it started.
      std::error_code ec;
      // The overload with an error code reports a missing working folder as a value; the plain one
      // would throw out of the handler.
      fs::path here = fs::current_path(ec);
      if (ec) return std::unexpected("plugin:path|resolve: the working folder cannot be read: " + ec.message());
      p = here / p;
    }
    return path_answer(normal(p));
  }
  auto path = args::string(call, "path");
  if (!path) return std::unexpected(path.error());
  const fs::path p = page_path(*path);
  if (op == "normalize") return path_answer(normal(p));
  if (op == "is_absolute") return std::string(p.is_absolute() ? "true" : "false");
  const fs::path trimmed = normal(p);
  if (op == "dirname") {
    // Both tests are needed: "a" has no parent part, while "/" reports itself as its own parent.
    // "/a" passes and answers "/", and "a/b/" answers "a" because the trailing separator is
    // already gone.
    if (!trimmed.has_parent_path() || trimmed == trimmed.root_path()) return std::unexpected("path " + *path + " has no parent");
    return path_answer(normal(trimmed.parent_path()));
  }
  if (op == "extname") {
    // The extension includes its dot, so fewer than two characters means there is nothing after
    // it: "a." is refused, and so is ".bashrc", whose leading dot does not begin an extension.
    // "b.tar.gz" answers "gz".
    auto ext = trimmed.extension().native();
    if (ext.size() < 2) return std::unexpected("path " + *path + " has no extension");
    return path_answer(ext.substr(1));
  }
  // basename, with `ext` taken off its end when given
  std::string name = trimmed.filename().native();
  if (name.empty() || name == "." || name == "..") return std::unexpected("path " + *path + " has no file name");
  if (const auto* ext = call.args.find("ext"); ext && ext->is_string()) {
    std::string e = common::path_bytes(ext->as_string());
    // `ext` may come with or without its dot: "ts" and ".ts" both turn "a.ts" into "a". The name
    // must be longer than the suffix, so a file called ".ts" keeps its name and does not become
    // empty.
    if (!e.empty() && e.front() != '.') e.insert(e.begin(), '.');
    if (!e.empty() && name.size() > e.size() && name.ends_with(e)) name.resize(name.size() - e.size());
  }
  return path_answer(name);
}

// ---- log: a record of the page in the application's log

// The page's text on one line of the log: a line break or another control character is written as
// its escape ("\n", "\x1b"), so that the page cannot add records of its own to the log nor send
// codes to the terminal that shows it.
std::string one_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Reading the bytes as unsigned keeps those of 0x80 and above out of the control-character test,
  // where a negative char would count as less than 0x20. UTF-8 text therefore passes through
  // unchanged.
  for (unsigned char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

OperationAnswer log(const OperationCall& call) {
  auto message = args::string(call, "message");
  if (!message) return std::unexpected(message.error());
  // Info is the level when `level` is missing, is not an integer or is a number without a case
  // below, so an odd level does not lose the record.
  common::log::Level level = common::log::Level::Info;
  if (const auto* l = call.args.find("level"); l && l->is_integer()) {
    switch (l->as_int()) {
      case 1: level = common::log::Level::Trace; break;
      case 2: level = common::log::Level::Debug; break;
      case 4: level = common::log::Level::Warn; break;
      case 5: level = common::log::Level::Error; break;
      default: break;
    }
  }
  // Both texts that the page supplies, the message here and the location below, go through
  // one_line. Text added to this record later needs the same treatment to keep it on one line.
  std::string line = "[Page " + std::string(call.window_label) + "] " + one_line(*message);
  if (const auto* where = call.args.find("location"); where && where->is_string() && !where->as_string().empty())
    line += " (" + one_line(where->as_string()) + ")";
  common::log::write(level, kPageLogTarget, line);
  return std::string("null");
}

// ---- event: an event reaches every page (or the pages of its target window), which keeps its own
// listeners

std::atomic<std::int64_t> g_next_listener{1};

// An event's name as the event plugin takes it: letters, digits, '-', '/', ':' and '_'.
bool event_name_allowed(std::string_view name) {
  // The empty name needs its own test, since all_of is true for an empty range. Taking unsigned
  // char matters as well: isalnum is undefined for negative values, which bytes outside ASCII
  // could have as plain char.
  return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// The window an event is sent to: a label, or {kind, label} as the event plugin names targets
// ("Any": every page). Nothing: every page.
common::Expected<std::optional<std::string>, std::string> event_target(const OperationCall& call) {
  // There are two levels of result: an error means the target was unusable, while a success
  // holding nullopt means every page. A missing `target` is an error, so a forgotten argument does
  // not turn into a broadcast.
  const auto* target = call.args.find("target");
  if (!target) return std::unexpected(shell::detail::missing_key(args::operation(call), "target"));
  if (target->is_string()) return std::optional<std::string>(target->as_string());
  const auto* kind = target->is_object() ? target->find("kind") : nullptr;
  if (kind && kind->is_string() && kind->as_string() == "Any") return std::optional<std::string>();
  const auto* label = target->is_object() ? target->find("label") : nullptr;
  // Other kinds are reduced to their label: {kind: "Window", label: "main"} is sent to "main".
  // Kind "App" is refused even with a label.
  if (kind && kind->is_string() && kind->as_string() != "App" && label && label->is_string())
    return std::optional<std::string>(label->as_string());
  return std::unexpected("plugin:event|emit_to: the target " + args::json_text(*target) +
                         " names no window; a page's events go to a window's label or to every page");
}

// Shared by emit and emit_to; a target of nullopt means every page. The name is checked before
// anything is sent, and a payload the page left out goes as null.
OperationAnswer send_event(const OperationCall& call, const std::optional<std::string>& target) {
  auto event = args::string(call, "event");
  if (!event) return std::unexpected(event.error());
  if (!event_name_allowed(*event))
    return std::unexpected("the event name " + args::json_text(Value(*event)) +
                           " is not allowed: it is made of letters, digits, '-', '/', ':' and '_'");
  const auto* payload = call.args.find("payload");
  const std::size_t reached = call.app.emit_to_pages(*event, payload ? args::json_text(*payload) : std::string("null"),
                                                     target ? std::optional<std::string_view>(*target) : std::nullopt);
  // An event that reached nobody is reported as a failure, so the sender can tell it from one that
  // was delivered.
  if (reached == 0)
    return std::unexpected(target ? "no page of the window " + *target + " is open to receive the event " + *event
                                  : "no page is open to receive the event " + *event);
  return std::string("null");
}

OperationAnswer emit(const OperationCall& call) { return send_event(call, std::nullopt); }

OperationAnswer emit_to(const OperationCall& call) {
  // The first dereference below takes the target out of the Expected; what is passed on is still
  // an optional, and may be empty for "Any".
  auto target = event_target(call);
  if (!target) return std::unexpected(target.error());
  return send_event(call, *target);
}

// ---- opener and updater

OperationAnswer open_url(const OperationCall& call) {
  auto url = args::string(call, "url");
  if (!url) return std::unexpected(url.error());
  if (auto opened = opener::open_url(*url); !opened) return std::unexpected(opened.error());
  return std::string("null");
}

OperationAnswer open_path(const OperationCall& call) {
  auto path = args::string(call, "path");
  if (!path) return std::unexpected(path.error());
  // A named program is refused outright, not ignored, so the page is not told that a file was
  // opened in a program that was never started. An empty `with` counts as none.
  if (const auto* with = call.args.find("with"); with && with->is_string() && !with->as_string().empty())
    return std::unexpected("plugin:opener|open_path: opening with a named program (" + with->as_string() +
                           ") is not done on Linux; the desktop's handler opens the file");
  if (!fs::path(*path).is_absolute()) return std::unexpected("plugin:opener|open_path: " + *path + " is not an absolute path");
  if (auto opened = opener::open_path(page_path(*path)); !opened) return std::unexpected(opened.error());
  return std::string("null");
}

OperationAnswer reveal_item_in_dir(const OperationCall& call) {
  std::vector<std::string> items;
  // Accepts a single `path` or a list `paths`, with `path` taking precedence. When neither is
  // there, the error is the one about `path`; when `paths` is present but unusable, it is the one
  // about `paths`.
  if (auto one = args::string(call, "path")) {
    items.push_back(*one);
  } else if (!call.args.find("paths")) {
    return std::unexpected(one.error());
  } else if (auto many = args::strings(call, "paths")) {
    items = *many;
  } else {
    return std::unexpected(many.error());
  }
  // Items are checked and shown one at a time, so a bad entry stops the loop after the earlier
  // ones have already been shown. An empty list succeeds without showing anything.
  for (const auto& item : items) {
    if (!fs::path(item).is_absolute()) return std::unexpected("plugin:opener|reveal_item_in_dir: " + item + " is not an absolute path");
    if (auto shown = opener::show_item(page_path(item)); !shown) return std::unexpected(shown.error());
  }
  return std::string("null");
}

OperationAnswer update_check(const OperationCall&) {
  // Three outcomes: the check failed (an error), it succeeded without an offer (null), or it found
  // one (an object). The object is put together by hand, so its fields must go through text():
  // quotes or line breaks in the notes would otherwise break the JSON.
  auto offer = updater::check(config::updater_endpoint(), config::identity().version);
  if (!offer) return std::unexpected(offer.error());
  if (!*offer) return std::string("null");
  return "{\"version\":" + text((*offer)->version) + ",\"notes\":" + text((*offer)->notes) + ",\"date\":" +
         text((*offer)->pub_date) + "}";
}

// A theme asked of the windows; the browser draws its page in the browser's own.
OperationAnswer set_app_theme(const OperationCall& call) {
  // The window form is absent when the interface runs in a browser. When it is present, its call
  // may still give no answer, which is the last error below; an answer it does give is passed on
  // as it is, including a failure.
  auto form = call.app.state<WindowForm>();
  if (!form) return std::unexpected(std::string(call.name) + ": the interface is shown in a browser, which draws it in its own theme");
  if (auto native = form->call(call.name, call.args, call.window_label)) return *native;
  return std::unexpected(std::string(call.name) + ": the windows cannot change their theme now");
}

}  // namespace

// Registers the handlers under "plugin:<plugin>|<operation>", the name a handler later reads back
// through args::operation. Operations that Linux does not offer are registered too, so that the
// page gets a reason for the refusal.
void add_system_operations(ShellOperations& t) {
  const auto& id = config::identity();
  t.add("plugin:app|version", answer(text(id.version)));
  t.add("plugin:app|shell_version", answer(text(id.version)));
  t.add("plugin:app|name", answer(text(id.product_name)));
  t.add("plugin:app|identifier", answer(text(id.bundle_identifier)));
  // Built from source, not installed from a package of a known format.
  t.add("plugin:app|bundle_type", answer("null"));
  t.add("plugin:app|supports_multiple_windows", answer("true"));
  t.add("plugin:app|set_app_theme", set_app_theme);
  for (const char* op : {"register_listener", "remove_listener"})
    t.add(std::string("plugin:app|") + op, refusal("the application's listeners (the back button) exist only on Android"));

  t.add("plugin:os|platform", answer(text("linux")));
  t.add("plugin:os|os_type", answer(text("linux")));
  t.add("plugin:os|family", answer(text("unix")));
  t.add("plugin:os|exe_extension", answer(text("")));
  // These three are lambdas, not answer(), so the system and the environment are read at the time
  // of the call. locale_tag goes unwrapped because it already returns JSON.
  t.add("plugin:os|arch", [](const OperationCall&) -> OperationAnswer { return text(machine()); });
  t.add("plugin:os|version", [](const OperationCall&) -> OperationAnswer { return text(os_version()); });
  t.add("plugin:os|locale", [](const OperationCall&) -> OperationAnswer { return locale_tag(); });

  t.add("plugin:path|resolve_directory", resolve_directory);
  // A name added to this list also needs a branch in path_operation; without one it would fall
  // through to the basename code at the end.
  for (const char* op : {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve"})
    t.add(std::string("plugin:path|") + op, path_operation);

  t.add("plugin:log|log", log);

  t.add("plugin:event|listen", [](const OperationCall& call) -> OperationAnswer {
    // The listener's id is just the next number, and the counter is atomic so that simultaneous
    // calls get different ones. No listener is recorded on this side, which is why `unlisten` can
    // answer null without looking at its arguments.
    if (auto event = args::string(call, "event"); !event) return std::unexpected(event.error());
    return std::to_string(g_next_listener++);
  });
  t.add("plugin:event|unlisten", answer("null"));
  t.add("plugin:event|emit", emit);
  t.add("plugin:event|emit_to", emit_to);

  t.add("plugin:opener|open_url", open_url);
  t.add("plugin:opener|open_path", open_path);
  t.add("plugin:opener|reveal_item_in_dir", reveal_item_in_dir);

  t.add("plugin:updater|check", update_check);
  // `check` above can still report an offer, but these steps refuse, so on Linux the page can
  // announce a new version without being able to install it.
  for (const char* op : {"install", "download", "download_and_install"})
    t.add(std::string("plugin:updater|") + op, [](const OperationCall&) -> OperationAnswer {
      return std::unexpected(std::string("installing updates is not supported on Linux"));
    });

  // The resources the page holds (the store's) stay with the back end, which owns them.
  t.add("plugin:resources|close", answer("null"));

  for (const char* op : {"from_bytes", "from_path", "new", "rgba", "size"})
    t.add(std::string("plugin:image|") + op,
          refusal("images are made for the icons of menus, the tray and windows, which the shell draws itself on Linux"));
  for (const char* op : {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                         "prepend", "remove", "remove_at", "set_accelerator", "set_checked", "set_enabled", "set_icon",
                         "set_text", "text"})
    t.add(std::string("plugin:menu|") + op,
          refusal("menus are the macOS application menu's; the windows on Linux have a header bar without a menu"));
  for (const char* op : {"set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp"})
    t.add(std::string("plugin:menu|") + op, refusal("a menu of the macOS menu bar: there is none on Linux"));
  for (const char* op : {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                         "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"})
    t.add(std::string("plugin:tray|") + op,
          refusal("the tray icon is the shell's own (a status-notifier item with the entries 显示主窗口 and 退出), "
                  "not made or changed by the page"));
}

}  // namespace tavrin_app_lib::run
