// The database steps of application start-up: open and migrate "data.db", and when that fails ask
// whether to back it up and rebuild it.
#pragma once

#include "tavrin/database/sql.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tavrin_app_lib::database {

enum class DialogKind { Info, Warning, Error };

// The modal dialogs of the rebuild flow.
struct StartupDialogs {
  // A question with a confirming and a cancelling button; true when the user confirmed.
  std::function<bool(std::string_view title, std::string_view message, std::string_view ok_label,
                     std::string_view cancel_label)>
      confirm;
  // A message with one button; returns when it was closed.
  std::function<void(DialogKind kind, std::string_view title, std::string_view message)> message;
};

// Dialogs answered without a window: the answer comes from TAVRIN_DIALOG_ANSWER. Only an explicit
// yes ("yes", "ok", "confirm", "rebuild", "true", "1", "重建") confirms; anything else, or nothing,
// is the safe answer (decline). Messages go to the log.
StartupDialogs headless_dialogs();
StartupDialogs headless_dialogs(std::string_view answer);

// Exit code of the process when the database cannot be made usable.
inline constexpr int kDatabaseExitCode = 1;

// Creates the application data folder (mode 0700) when missing, opens and migrates "data.db" in it,
// and runs the rebuild flow on failure. Yields the pool, or the exit code the process must end with.
std::expected<Pool, int> open_at_startup(const std::filesystem::path& app_data_dir, const StartupDialogs& dialogs);

}  // namespace tavrin_app_lib::database
