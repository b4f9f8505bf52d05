/*
 * Decides whether a call from a page may run and which scopes come with it. The table is built on
 * first use from the declared operation list and is only read afterwards. check_call lets
 * application commands and the channel fetch through, looks up other names with denials first, and
 * returns the scopes it collected. It does not test any argument against them: that is left to the
 * caller, through scope_allows. Window labels and scope values share the same glob matching.
 */
#include "tavrin/config/access.hpp"

#include <array>
#include <unordered_map>

namespace tavrin_app_lib::config {
namespace {

// The page's operations as their lists declare them (desktop/app/page_operations): every one is
// granted to the windows "main" and "timeline-item-metadata" (local content only).
constexpr std::string_view kGranted[] = {
#define TAVRIN_PAGE_OPERATION(name, ...) name,
#define TAVRIN_WINDOW_OPERATION(name, ...) name,
#include "tavrin/page_operations/declared.inc"
#undef TAVRIN_WINDOW_OPERATION
#undef TAVRIN_PAGE_OPERATION
};

// These are matched as globs, but without a wildcard they fit only the exact label, so "main-2" is
// refused.
constexpr std::array<std::string_view, 2> kWindowPatterns = {"main", "timeline-item-metadata"};
constexpr std::string_view kChannelFetch = "plugin:__CHANNEL__|fetch";

struct Entry {
  bool local = true;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  int scope_id = 0;  // 0: none
};

// The first two maps are keyed by the full wire name, command_scopes by Entry::scope_id, and
// global_scopes by the bare plugin name, such as "opener".
struct Table {
  std::unordered_map<std::string, std::vector<Entry>> allowed;
  std::unordered_map<std::string, std::vector<Entry>> denied;
  std::unordered_map<int, Scopes> command_scopes;
  std::unordered_map<std::string, Scopes> global_scopes;
};

// A function-local static is initialised once even when several threads arrive together, and being
// const it needs no lock afterwards.
const Table& table() {
  static const Table t = [] {
    Table t;
    for (std::string_view name : kGranted) {
      Entry e;
      e.windows.assign(kWindowPatterns.begin(), kWindowPatterns.end());
      if (name == "plugin:opener|open_path") e.scope_id = 1;
      t.allowed[std::string(name)].push_back(e);
    }
    t.command_scopes[1].allow.push_back(ScopeEntry{{{"path", "**"}}});
    auto& opener = t.global_scopes["opener"];
    for (auto u : {"mailto:*", "tel:*", "http://*", "https://*"}) opener.allow.push_back(ScopeEntry{{{"url", u}}});
    return t;
  }();
  return t;
}

// The context has to agree first. After that one matching label is enough, webview or window, and
// an entry without patterns matches nothing.
bool entry_matches(const Entry& e, const CallOrigin& o) {
  if ((o.context == ExecutionContext::Local) != e.local) return false;
  for (const auto& w : e.webviews)
    if (glob_match(w, o.webview_label)) return true;
  for (const auto& w : e.windows)
    if (glob_match(w, o.window_label)) return true;
  return false;
}

}  // namespace

// Matches greedily and returns to the last star on a mismatch, without recursion. With "*ab" and
// "aab", the star first takes nothing, "b" fails against the second "a", the star then takes one
// character and the rest fits. A star also runs across "/", and several in a row act as one.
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
      // Lets the last star take one more character and retries the pattern from just behind it.
      // Earlier stars need no second try.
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
  return CallKind::PageOperation;
}

common::Expected<Granted, std::string> check_call(std::string_view name, const CallOrigin& origin) {
  if (classify_call(name) != CallKind::PageOperation) return Granted{};
  const Table& t = table();
  const std::string key(name);
  auto refuse = [&] { return std::unexpected("Command " + key + " not allowed by ACL"); };
  // Denials are checked before grants, so one matching denial outweighs any number of allowed
  // entries.
  if (auto d = t.denied.find(key); d != t.denied.end())
    for (const auto& e : d->second)
      if (entry_matches(e, origin)) return refuse();
  auto a = t.allowed.find(key);
  if (a == t.allowed.end()) return refuse();
  Granted g;
  // Kept apart from the scopes because an entry without a scope id also grants the call.
  bool any = false;
  for (const auto& e : a->second) {
    if (!entry_matches(e, origin)) continue;
    any = true;
    if (e.scope_id != 0) {
      // at() throws for an unknown id, so each non-zero scope_id given out in table() needs its
      // command_scopes entry there.
      const auto& s = t.command_scopes.at(e.scope_id);
      g.command_scope.allow.insert(g.command_scope.allow.end(), s.allow.begin(), s.allow.end());
      g.command_scope.deny.insert(g.command_scope.deny.end(), s.deny.begin(), s.deny.end());
    }
  }
  if (!any) return refuse();
  // 7 is the length of "plugin:". In "plugin:opener|open_url" the bar is at 13, so 13 - 7 = 6
  // characters give "opener".
  auto plugin = name.substr(7, name.find('|') == std::string_view::npos ? std::string_view::npos : name.find('|') - 7);
  if (auto gs = t.global_scopes.find(std::string(plugin)); gs != t.global_scopes.end()) g.global_scope = gs->second;
  return g;
}

// The names come from an unordered map, so their sequence is unspecified; sort them before
// comparing or showing them.
std::vector<std::string> granted_operations() {
  std::vector<std::string> out;
  for (const auto& [k, _] : table().allowed) out.push_back(k);
  return out;
}

// Empty scopes allow nothing, and an entry that lacks the key never matches. A deny entry wins
// over any allow entry.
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
