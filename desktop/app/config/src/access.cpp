#include "tavrin/config/access.hpp"

#include <array>
#include <initializer_list>
#include <unordered_map>

namespace tavrin_app_lib::config {
namespace {

struct PluginOps {
  std::string_view plugin;
  std::initializer_list<std::string_view> ops;
};

// Operations granted to the windows "main" and "timeline-item-metadata" (local content only).
const std::array<PluginOps, 15> kGranted = {{
    {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "set_app_theme",
             "supports_multiple_windows", "version", "shell_version"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"log", {"log"}},
    {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
              "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
              "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
              "set_text", "text"}},
    {"notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                      "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                      "register_action_types", "register_listener", "remove_active", "request_permission", "show"}},
    {"opener", {"open_path", "open_url", "reveal_item_in_dir"}},
    {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
              "resolve_directory"}},
    {"resources", {"close"}},
    {"store", {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset",
               "save", "set", "values"}},
    {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
              "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
              "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview", {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position",
                 "webview_size"}},
}};

const std::array<PluginOps, 2> kGrantedMore = {{
    {"window", {"activity_name", "available_monitors", "close", "create", "current_monitor", "cursor_position",
                "destroy", "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
                "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
                "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
                "maximize", "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
                "scale_factor", "scene_identifier", "set_focus", "set_position", "set_theme", "show",
                "start_dragging", "theme", "title", "toggle_maximize"}},
    {"window-state", {"filename", "restore_state", "save_window_state"}},
}};

constexpr std::array<std::string_view, 2> kWindowPatterns = {"main", "timeline-item-metadata"};
constexpr std::string_view kChannelFetch = "plugin:__CHANNEL__|fetch";

struct Entry {
  bool local = true;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  int scope_id = 0;  // 0: none
};

struct Table {
  std::unordered_map<std::string, std::vector<Entry>> allowed;
  std::unordered_map<std::string, std::vector<Entry>> denied;
  std::unordered_map<int, Scopes> command_scopes;
  std::unordered_map<std::string, Scopes> global_scopes;
};

const Table& table() {
  static const Table t = [] {
    Table t;
    auto add = [&](const PluginOps& p) {
      for (auto op : p.ops) {
        Entry e;
        e.windows.assign(kWindowPatterns.begin(), kWindowPatterns.end());
        if (p.plugin == "opener" && op == "open_path") e.scope_id = 1;
        t.allowed[std::string("plugin:") + std::string(p.plugin) + "|" + std::string(op)].push_back(e);
      }
    };
    for (const auto& p : kGranted) add(p);
    for (const auto& p : kGrantedMore) add(p);
    t.command_scopes[1].allow.push_back(ScopeEntry{{{"path", "**"}}});
    auto& opener = t.global_scopes["opener"];
    for (auto u : {"mailto:*", "tel:*", "http://*", "https://*"}) opener.allow.push_back(ScopeEntry{{{"url", u}}});
    return t;
  }();
  return t;
}

bool entry_matches(const Entry& e, const CallOrigin& o) {
  if ((o.context == ExecutionContext::Local) != e.local) return false;
  for (const auto& w : e.webviews)
    if (glob_match(w, o.webview_label)) return true;
  for (const auto& w : e.windows)
    if (glob_match(w, o.window_label)) return true;
  return false;
}

}  // namespace

bool glob_match(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      star = pi;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

CallKind classify_call(std::string_view name) {
  if (!name.starts_with("plugin:")) return CallKind::AppCommand;
  if (name == kChannelFetch) return CallKind::ChannelFetch;
  return CallKind::PluginOperation;
}

common::Expected<Granted, std::string> check_call(std::string_view name, const CallOrigin& origin) {
  if (classify_call(name) != CallKind::PluginOperation) return Granted{};
  const Table& t = table();
  const std::string key(name);
  auto refuse = [&] { return std::unexpected("Command " + key + " not allowed by ACL"); };
  if (auto d = t.denied.find(key); d != t.denied.end())
    for (const auto& e : d->second)
      if (entry_matches(e, origin)) return refuse();
  auto a = t.allowed.find(key);
  if (a == t.allowed.end()) return refuse();
  Granted g;
  bool any = false;
  for (const auto& e : a->second) {
    if (!entry_matches(e, origin)) continue;
    any = true;
    if (e.scope_id != 0) {
      const auto& s = t.command_scopes.at(e.scope_id);
      g.command_scope.allow.insert(g.command_scope.allow.end(), s.allow.begin(), s.allow.end());
      g.command_scope.deny.insert(g.command_scope.deny.end(), s.deny.begin(), s.deny.end());
    }
  }
  if (!any) return refuse();
  auto plugin = name.substr(7, name.find('|') == std::string_view::npos ? std::string_view::npos : name.find('|') - 7);
  if (auto gs = t.global_scopes.find(std::string(plugin)); gs != t.global_scopes.end()) g.global_scope = gs->second;
  return g;
}

std::vector<std::string> granted_operations() {
  std::vector<std::string> out;
  for (const auto& [k, _] : table().allowed) out.push_back(k);
  return out;
}

bool scope_allows(const Scopes& scopes, std::string_view key, std::string_view value) {
  auto match = [&](const ScopeEntry& e) {
    auto it = e.values.find(std::string(key));
    return it != e.values.end() && glob_match(it->second, value);
  };
  for (const auto& d : scopes.deny)
    if (match(d)) return false;
  for (const auto& a : scopes.allow)
    if (match(a)) return true;
  return false;
}

}  // namespace tavrin_app_lib::config
