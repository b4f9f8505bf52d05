// The application library's entry points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/shell/app.hpp"
#include "tavrin/lifecycle/run.hpp"
#include "tavrin/shell/builder.hpp"
#include "tavrin/sql/startup.hpp"

namespace tavrin_app_lib {

// Registers every command (without describing them: what running one command needs).
void register_commands(shell::CommandTable& table);

// Registers every command, the typed events and the further exported types.
void create_builder(shell::Builder& builder);

// The setup steps that bring the features up, in their order. Returns the process exit code when
// setup cannot continue (for example 1 when the database cannot be made usable). `dialogs` ask whether
// to rebuild a database that does not match and tell how that went (headless ones by default).
std::optional<int> setup(shell::App& app);
std::optional<int> setup(shell::App& app, const sql::StartupDialogs& dialogs);

// The features of `setup` for one command run in this process, each brought up on first use. The
// process exit code when the command may not run (a store.bin that cannot be read, for a command that
// needs the settings, as its declaration says): told before anything is done. No command (a name the
// table does not know): nothing is refused.
std::optional<int> setup_on_demand(shell::App& app, const shell::CommandEntry* command);

// Puts the sign-in callback under management as the deep-link handler; before setup, so that URLs of a
// cold start find it.
void manage_sign_in(shell::App& app);

// The steps that `tavrin run` hands to the life cycle: the features' start-up, background tasks and
// the application's socket server; `dialogs` are setup's.
run::SetupSteps setup_steps(const shell::CommandTable& commands, sql::StartupDialogs dialogs = sql::headless_dialogs());

// The folder of the single-instance lock and sockets: $XDG_RUNTIME_DIR, else the cache's private "run" folder.
std::optional<std::filesystem::path> runtime_dir(const shell::Paths& paths);

// The system libraries the executable loads on their first call (libs/lazy-link), where it does: the
// program's own entry hands lazy-link's functions over (other builds link the libraries; all null).
struct FirstCallLibraries {
  // lazy_link::load_all: every library now; false with the reason in `line`.
  bool (*load_all)(char* line, std::size_t size) noexcept = nullptr;
  // lazy_link::set_failure_hook: told the line of a first call that ends the process.
  void (*set_failure_hook)(void (*hook)(const char* line) noexcept) noexcept = nullptr;
};

// `tavrin …`: the program's command line.
int main_entry(int argc, char** argv, const FirstCallLibraries& libraries = {});

}  // namespace tavrin_app_lib
