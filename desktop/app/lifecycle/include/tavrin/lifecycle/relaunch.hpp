#pragma once
// Relaunch: the successor is started only when the exit can go ahead, and waits (bounded) for
// its predecessor's single-instance lock.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class App;
}

namespace tavrin_app_lib::relaunch {

// Environment variable telling a successor how long to wait for the lock, in milliseconds.
inline constexpr const char* kWaitEnv = "TAVRIN_RELAUNCH_WAIT_MS";

// The running executable and its arguments after the first.
std::optional<std::filesystem::path> current_executable();
std::vector<std::string> current_arguments();
// The arguments a successor is started with: the current ones less the deep links. Those were this
// instance's to handle; a sign-in link's one-time code would otherwise stand in the successor's command
// line, which every local user can read, and be handed to the cloud again.
std::vector<std::string> successor_arguments();

// Starts `exe` with `args` (after argv[0], which is `exe` itself) and the current environment
// plus the successor's wait; arguments holding a NUL byte are left out. The new pid, or nothing.
std::optional<pid_t> respawn(const std::filesystem::path& exe, const std::vector<std::string>& args);

// Managed state: present while `tavrin run` serves the application, the one a relaunch replaces.
struct RunningApplication {};
// Command `relaunch_app`; it always answers null. Without a running application (a command run
// in-process) it does nothing: there is nothing to replace.
void relaunch_app(shell::App& app);

}  // namespace tavrin_app_lib::relaunch
