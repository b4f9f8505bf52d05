// Exit blockers: while one is registered the application does not exit on request.
#pragma once

#include "tavrin/events.hpp"
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/record_decl.hpp"

namespace tavrin_app_lib::shell {
class App;
class CommandTable;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::exit_blocker {

struct ExitBlocker {
  std::string id;
  std::string reason;
};
TAVRIN_RECORD(ExitBlocker, "tavrin_app_lib::exit_blocker", "退出阻止器结构体",
              TAVRIN_FIELD(id), TAVRIN_FIELD(reason));

struct ExitBlockedEvent {
  std::vector<ExitBlocker> blockers;
};
TAVRIN_RECORD(ExitBlockedEvent, "tavrin_app_lib::exit_blocker", "退出阻止事件（发送到前端）",
              TAVRIN_FIELD(blockers));

using events::kExitBlockedEvent;

// The registry's guard; the map is read or changed through it.
class Guard {
public:
  Guard(std::unique_lock<std::mutex> lock, std::map<std::string, std::string>& map) : lock_(std::move(lock)), map_(map) {}
  std::map<std::string, std::string>& operator*() { return map_; }
  std::map<std::string, std::string>* operator->() { return &map_; }

private:
  std::unique_lock<std::mutex> lock_;
  std::map<std::string, std::string>& map_;
};

Guard lock_blockers();
std::vector<ExitBlocker> get_blockers();

void register_exit_blocker(const std::string& id, const std::string& reason);
void unregister_exit_blocker(const std::string& id);
// Empties the registry and asks the application to exit with code 0.
void force_exit(shell::App& app);

// The exit check: true when no blocker stands in the way. Otherwise logs `warning` (with "{}" for
// the number of blockers), emits "exit-blocked-event" with a snapshot, and returns false.
bool check_exit_allowed(shell::App& app, std::string_view target, std::string_view warning);

void register_commands(shell::CommandTable& table);

}  // namespace tavrin_app_lib::exit_blocker
