// The drama pipeline's commands and its start-up step.
#pragma once

namespace tavrin_app_lib::shell {
class App;
class CommandTable;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::drama {

// Adds the 40 drama_ commands to the command table.
void register_drama_commands(shell::CommandTable& table);

// Start-up, once the application database is managed: repairs the video tasks an exit interrupted and
// writes the built-in skill templates. Never fails the start; does nothing without a managed pool.
void startup(shell::App& app);

}  // namespace tavrin_app_lib::drama
