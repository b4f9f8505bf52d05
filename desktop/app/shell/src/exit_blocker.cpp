/*
 * Keeps a process-wide registry of reasons against exiting, keyed by id. Commands add and remove
 * entries, and check_exit_allowed turns a non-empty registry into a warning, an event and a
 * refusal. Each access takes the guard from lock_blockers(), which holds the mutex as long as the
 * guard lives.
 */
#include "tavrin/exit_blocker.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/result.hpp"
#include "tavrin/shell/commands.hpp"

namespace tavrin_app_lib::exit_blocker {
namespace {
constexpr std::string_view kExitBlockerTarget = "tavrin_app_lib::exit_blocker";
std::mutex g_mutex;
std::map<std::string, std::string> g_blockers;
}  // namespace

// std::mutex cannot be poisoned: a thread that fails while holding the guard releases it on unwinding
// and leaves the map as it was, which is the recovery the registry wants.
Guard lock_blockers() { return Guard(std::unique_lock(g_mutex), g_blockers); }

std::vector<ExitBlocker> get_blockers() {
  auto g = lock_blockers();
  std::vector<ExitBlocker> out;
  // Copied under the lock, in the order of the ids, as the map is sorted.
  for (const auto& [id, reason] : *g) out.push_back({id, reason});
  return out;
}

void register_exit_blocker(const std::string& id, const std::string& reason) {
  // Registering an id again replaces its reason, so one unregister is enough afterwards.
  auto g = lock_blockers();
  (*g)[id] = reason;
  common::log::info(kExitBlockerTarget, "[ExitBlocker] Registered blocker '{}': {}", id, reason);
}

void unregister_exit_blocker(const std::string& id) {
  auto g = lock_blockers();
  // An unknown id is ignored without a log line.
  if (g->erase(id) > 0) common::log::info(kExitBlockerTarget, "[ExitBlocker] Unregistered blocker '{}'", id);
}

void force_exit(shell::App& app) {
  common::log::warn(kExitBlockerTarget, "[ExitBlocker] Force exit requested, terminating application");
  // Cleared before the exit request, so the old blockers no longer count. The temporary guard ends
  // with this statement, and the request runs without the lock.
  lock_blockers()->clear();
  app.request_exit(0);
}

bool check_exit_allowed(shell::App& app, std::string_view target, std::string_view warning) {
  // The guard must be gone before get_blockers() locks again: std::mutex is not recursive.
  std::size_t count = lock_blockers()->size();
  if (count == 0) return true;
  auto snapshot = get_blockers();
  // The warning is a format string known only at run time; its one argument is the number of
  // blockers.
  common::log::warn(target, "{}", fmt::format(fmt::runtime(warning), snapshot.size()));
  app.emit(kExitBlockedEvent, ExitBlockedEvent{std::move(snapshot)});
  return false;
}

void register_commands(shell::CommandTable& t) {
  using error::Error;
  t.add("register_exit_blocker", shell::without_settings(shell::Mode::Sync), {"id", "reason"},
        [](std::string id, std::string reason) -> error::Result<void> {
          register_exit_blocker(id, reason);
          return {};
        },
        " 注册退出阻止器");
  t.add("unregister_exit_blocker", shell::without_settings(shell::Mode::Sync), {"id"},
        [](std::string id) -> error::Result<void> {
          unregister_exit_blocker(id);
          return {};
        },
        "");
  t.add("force_exit", shell::without_settings(shell::Mode::Sync), {}, [](shell::App& app) { force_exit(app); }, " 强制退出应用（跳过退出检查）");
}

}  // namespace tavrin_app_lib::exit_blocker
