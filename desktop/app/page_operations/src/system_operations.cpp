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
#include "groups.hpp"
#include "tavrin/config/app_config.hpp"
#include "tavrin/lifecycle/opener.hpp"
#include "tavrin/lifecycle/updater.hpp"
#include "tavrin/page_operations/operations.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/paths.hpp"

namespace tavrin_app_lib::page_operations {

namespace {

namespace fs = std::filesystem;
using common::json::Value;

// The page's own records in the application's log.
constexpr std::string_view kPageLogTarget = "tavrin_app_lib::interface";

// Why the plugins whose objects the shell keeps to itself are refused.
constexpr std::string_view kAppListeners = "the application's listeners (the back button) exist only on Android";
constexpr std::string_view kImages =
    "images are made for the icons of menus, the tray and windows, which the shell draws itself on Linux";
constexpr std::string_view kMenus =
    "menus are the macOS application menu's; the windows on Linux have a header bar without a menu";
constexpr std::string_view kMenuBar = "a menu of the macOS menu bar: there is none on Linux";
// A theme asked of the windows; the browser draws its page in the browser's own.
constexpr std::string_view kThemeInBrowser = "the interface is shown in a browser, which draws it in its own theme";
constexpr std::string_view kThemeNotNow = "the windows cannot change their theme now";
constexpr std::string_view kTray =
    "the tray icon is the shell's own (a status-notifier item with the entries 显示主窗口 and 退出), not made or changed "
    "by the page";

std::string text(std::string_view s) { return args::json_text(Value(s)); }

// ---- os

std::string machine() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  std::string m = u.machine;
  if (m == "arm64") return "aarch64";
  if (m == "i686" || m == "i586" || m == "i386") return "x86";
  return m;
}

// The system's version as /etc/os-release gives it (Debian 12: "12"), else the kernel's release.
std::string os_version() {
  std::ifstream in("/etc/os-release");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("VERSION_ID=")) continue;
    std::string v = line.substr(11);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
    if (!v.empty()) return v;
  }
  struct utsname u {};
  return ::uname(&u) == 0 ? std::string(u.release) : std::string("unknown");
}

// The user's locale as a language tag ("zh_CN.UTF-8" is "zh-CN"); null for the C locale.
std::string locale_tag() {
  const char* v = nullptr;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* e = std::getenv(name); e && *e) {
      v = e;
      break;
    }
  if (!v) return "null";
  std::string tag(v);
  tag = tag.substr(0, tag.find_first_of(".@"));
  if (tag.empty() || tag == "C" || tag == "POSIX") return "null";
  for (auto& c : tag)
    if (c == '_') c = '-';
  return text(tag);
}

OperationAnswer os_arch(const OperationCall&) { return text(machine()); }
OperationAnswer os_release(const OperationCall&) { return text(os_version()); }
OperationAnswer os_locale(const OperationCall&) { return locale_tag(); }

// ---- path

// The home the application's own folders are under (the program does not start without one).
fs::path home_dir() { return common::home_dir().value_or(fs::path()); }

fs::path xdg_dir(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable); v && *v == '/') return v;
  return home_dir() / fallback;
}

// The page's paths travel as the texts that lead back to their bytes (common::path_text), which may
// name folders whose names are not UTF-8.
std::string path_answer(const fs::path& p) { return text(common::path_text(p.native())); }
fs::path page_path(std::string_view s) { return fs::path(common::path_bytes(s)); }

common::Expected<fs::path, std::string> base_directory(shell::App& app, std::int64_t id) {
  const std::string bundle(config::identity().bundle_identifier);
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
      if (const char* b = std::getenv("XDG_BIN_HOME"); b && *b == '/') return fs::path(b);
      return xdg_dir("XDG_DATA_HOME", ".local/share").parent_path() / "bin";
    case 20: return xdg_dir("XDG_DATA_HOME", ".local/share") / "fonts";
    case 21: return home_dir();
    case 22:
      if (app.paths().runtime.empty()) return std::unexpected(std::string("XDG_RUNTIME_DIR is not set: there is no runtime folder"));
      return app.paths().runtime;
    case 23: return user("TEMPLATES", "Templates");
    default: return std::unexpected("unknown base directory " + std::to_string(id));
  }
}

OperationAnswer resolve_directory(const OperationCall& call, std::int64_t directory) {
  fs::path out = TAVRIN_TRY(base_directory(call.app, directory));
  if (auto p = args::given<std::string>(call, "path"); p && !p->empty()) out /= page_path(*p);
  return path_answer(out.lexically_normal());
}

// A normalised path without a trailing separator ("a/b/" is "a/b", "" is ".").
fs::path normal(const fs::path& p) {
  std::string s = p.lexically_normal().native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? fs::path(".") : fs::path(s);
}

fs::path joined(const std::vector<std::string>& parts) {
  fs::path p;
  for (const auto& part : parts) p /= page_path(part);
  return p;
}

OperationAnswer join(const OperationCall&, std::vector<std::string> parts) { return path_answer(normal(joined(parts))); }

// Against the instance's working folder, which may have been removed since it started.
OperationAnswer resolve(const OperationCall&, std::vector<std::string> parts) {
  fs::path p = joined(parts);
  if (!p.is_absolute()) {
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    if (ec) return std::unexpected("plugin:path|resolve: the working folder cannot be read: " + ec.message());
    p = here / p;
  }
  return path_answer(normal(p));
}

OperationAnswer normalize(const OperationCall&, std::string path) { return path_answer(normal(page_path(path))); }

OperationAnswer is_absolute(const OperationCall&, std::string path) {
  return std::string(page_path(path).is_absolute() ? "true" : "false");
}

OperationAnswer dirname(const OperationCall&, std::string path) {
  const fs::path trimmed = normal(page_path(path));
  if (!trimmed.has_parent_path() || trimmed == trimmed.root_path()) return std::unexpected("path " + path + " has no parent");
  return path_answer(normal(trimmed.parent_path()));
}

OperationAnswer extname(const OperationCall&, std::string path) {
  auto ext = normal(page_path(path)).extension().native();
  if (ext.size() < 2) return std::unexpected("path " + path + " has no extension");
  return path_answer(ext.substr(1));
}

// The file name, with `ext` taken off its end when given.
OperationAnswer basename(const OperationCall& call, std::string path) {
  std::string name = normal(page_path(path)).filename().native();
  if (name.empty() || name == "." || name == "..") return std::unexpected("path " + path + " has no file name");
  if (auto ext = args::given<std::string>(call, "ext")) {
    std::string e = common::path_bytes(*ext);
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
  for (unsigned char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

OperationAnswer page_log(const OperationCall& call, std::string message) {
  common::log::Level level = common::log::Level::Info;
  switch (args::given<std::int64_t>(call, "level").value_or(0)) {
    case 1: level = common::log::Level::Trace; break;
    case 2: level = common::log::Level::Debug; break;
    case 4: level = common::log::Level::Warn; break;
    case 5: level = common::log::Level::Error; break;
    default: break;
  }
  std::string line = "[Page " + std::string(call.window_label) + "] " + one_line(message);
  if (auto where = args::given<std::string>(call, "location"); where && !where->empty()) line += " (" + one_line(*where) + ")";
  common::log::write(level, kPageLogTarget, line);
  return std::string("null");
}

// ---- event: an event reaches every page (or the pages of its target window), which keeps its own
// listeners

std::atomic<std::int64_t> g_next_listener{1};

OperationAnswer listen(const OperationCall&, std::string /*event*/) { return std::to_string(g_next_listener++); }

// An event's name as the event plugin takes it: letters, digits, '-', '/', ':' and '_'.
bool event_name_allowed(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// The window an event is sent to: a label, or {kind, label} as the event plugin names targets
// ("Any": every page).
struct EventTarget {
  std::optional<std::string> window;  // nothing: every page

  static common::Expected<EventTarget, std::string> read_argument(std::string_view name, const Value& arguments,
                                                                  std::string_view key) {
    const Value target = TAVRIN_TRY(args::read<Value>(name, arguments, key));
    if (target.is_string()) return EventTarget{target.as_string()};
    const auto* kind = target.is_object() ? target.find("kind") : nullptr;
    if (kind && kind->is_string() && kind->as_string() == "Any") return EventTarget{};
    const auto* label = target.is_object() ? target.find("label") : nullptr;
    if (kind && kind->is_string() && kind->as_string() != "App" && label && label->is_string())
      return EventTarget{label->as_string()};
    return std::unexpected("plugin:event|emit_to: the target " + args::json_text(target) +
                           " names no window; a page's events go to a window's label or to every page");
  }
};

OperationAnswer send_event(const OperationCall& call, const std::string& event, const EventTarget& target) {
  if (!event_name_allowed(event))
    return std::unexpected("the event name " + args::json_text(Value(event)) +
                           " is not allowed: it is made of letters, digits, '-', '/', ':' and '_'");
  const auto* payload = call.args.find("payload");
  const auto& window = target.window;
  const std::size_t reached = call.app.emit_to_pages(event, payload ? args::json_text(*payload) : std::string("null"),
                                                     window ? std::optional<std::string_view>(*window) : std::nullopt);
  if (reached == 0)
    return std::unexpected(window ? "no page of the window " + *window + " is open to receive the event " + event
                                  : "no page is open to receive the event " + event);
  return std::string("null");
}

OperationAnswer emit(const OperationCall& call, std::string event) { return send_event(call, event, EventTarget{}); }

OperationAnswer emit_to(const OperationCall& call, EventTarget target, std::string event) {
  return send_event(call, event, target);
}

// ---- opener and updater

OperationAnswer open_url(const OperationCall&, std::string url) {
  TAVRIN_TRY_VOID(opener::open_url(url));
  return std::string("null");
}

OperationAnswer open_path(const OperationCall& call, std::string path) {
  if (auto with = args::given<std::string>(call, "with"); with && !with->empty())
    return std::unexpected("plugin:opener|open_path: opening with a named program (" + *with +
                           ") is not done on Linux; the desktop's handler opens the file");
  if (!fs::path(path).is_absolute()) return std::unexpected("plugin:opener|open_path: " + path + " is not an absolute path");
  TAVRIN_TRY_VOID(opener::open_path(page_path(path)));
  return std::string("null");
}

// The items to show: `path`, or `paths` when the page gives those instead.
struct RevealedItems {
  std::vector<std::string> paths;

  static common::Expected<RevealedItems, std::string> read_argument(std::string_view name, const Value& arguments,
                                                                    std::string_view key) {
    auto one = args::read<std::string>(name, arguments, key);
    if (one || !arguments.find("paths")) return RevealedItems{{TAVRIN_TRY(std::move(one))}};
    return RevealedItems{TAVRIN_TRY(args::read<std::vector<std::string>>(name, arguments, "paths"))};
  }
};

OperationAnswer reveal_item_in_dir(const OperationCall&, RevealedItems items) {
  for (const auto& item : items.paths) {
    if (!fs::path(item).is_absolute()) return std::unexpected("plugin:opener|reveal_item_in_dir: " + item + " is not an absolute path");
    TAVRIN_TRY_VOID(opener::show_item(page_path(item)));
  }
  return std::string("null");
}

OperationAnswer update_check(const OperationCall&) {
  const auto offer = TAVRIN_TRY(updater::check(config::updater_endpoint(), config::identity().version));
  if (!offer) return std::string("null");
  return "{\"version\":" + text(offer->version) + ",\"notes\":" + text(offer->notes) + ",\"date\":" + text(offer->pub_date) +
         "}";
}

OperationAnswer no_installing(const OperationCall&) {
  return std::unexpected(std::string("installing updates is not supported on Linux"));
}

}  // namespace

void declare_system_operations(Operations& t) {
#define TAVRIN_PAGE_OPERATION(name, ...) t.add(name, __VA_ARGS__);
#define TAVRIN_WINDOW_OPERATION(name, handler, ...) t.add(name, handler);
#include "tavrin/page_operations/system.inc"
#undef TAVRIN_WINDOW_OPERATION
#undef TAVRIN_PAGE_OPERATION
}

}  // namespace tavrin_app_lib::page_operations
