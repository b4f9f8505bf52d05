#pragma once
// The access table for the page operations ("plugin:<plugin>|<op>")
// and the per-call check. Application commands (names without "plugin:") are not in it.
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tavrin_app_lib::config {

// A small tree of scope values, enough for the scopes of this table.
struct ScopeEntry {
  std::map<std::string, std::string> values;  // e.g. {"url": "https://*"}
  friend bool operator==(const ScopeEntry&, const ScopeEntry&) = default;
};

struct Scopes {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
};

enum class ExecutionContext { Local, Remote };

struct CallOrigin {
  std::string_view window_label;
  std::string_view webview_label;
  ExecutionContext context = ExecutionContext::Local;
};

struct Granted {
  Scopes command_scope;  // scopes of the matching entries
  Scopes global_scope;   // the plugin's global scope
};

enum class CallKind { AppCommand, ChannelFetch, PageOperation };

CallKind classify_call(std::string_view wire_name);

// The check a call goes through before its operation runs. Application commands and
// the channel-data fetch pass with empty scopes; a refused call yields
// "Command <name> not allowed by ACL".
common::Expected<Granted, std::string> check_call(std::string_view wire_name, const CallOrigin& origin);

// Granted operations, as wire names, for inspection.
std::vector<std::string> granted_operations();

// Glob matching as used for window labels and scope values ("*" any run, "?" one char).
bool glob_match(std::string_view pattern, std::string_view text);

// Applies a scope to a value of the given key: allowed when some allow entry matches
// and no deny entry does.
bool scope_allows(const Scopes& scopes, std::string_view key, std::string_view value);

}  // namespace tavrin_app_lib::config
