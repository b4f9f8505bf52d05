// The database steps of application start-up: open and migrate "data.db", and when that fails ask
// whether to back it up and rebuild it.
#pragma once

#include "common/result.hpp"
#include "tavrin/sql/recovery.hpp"
#include "tavrin/sql/sql.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tavrin_app_lib::sql {

enum class DialogKind { Info, Warning, Error };

// The modal dialogs of the rebuild flow.
struct StartupDialogs {
  // A question with a confirming and a cancelling button; true when the user confirmed.
  std::function<bool(std::string_view title, std::string_view message, std::string_view ok_label,
                     std::string_view cancel_label)>
      confirm;
  // A message with one button; returns when it was closed.
  std::function<void(DialogKind kind, std::string_view title, std::string_view message)> message;
  // The dialogs are the boxes of a start that has them (a display): a storage refusal is left to the
  // box of the start's refusals, which shows its one line.
  bool windowed = false;
  // True once a question or message was shown in a box the user saw: what the rebuild flow refuses
  // after it is told in the log and on standard error but not kept for the start's box again.
  std::function<bool()> seen;
};

// Dialogs answered without a window: the answer comes from TAVRIN_DIALOG_ANSWER. Only an explicit
// yes ("yes", "ok", "confirm", "rebuild", "true", "1", "重建") confirms; anything else, or nothing,
// is the safe answer (decline). Messages go to the log.
StartupDialogs headless_dialogs();
StartupDialogs headless_dialogs(std::string_view answer);

// Exit code of the process when the database cannot be made usable.
inline constexpr int kDatabaseExitCode = 1;

// What stands in the way of opening the database.
enum class OpenFailure {
  Content,   // the file or its schema: a rebuild can help
  DiskFull,  // no room left on the disk
  Storage,   // the disk or the system failed (I/O error, read-only medium, no memory, the file held
             // by another process), or the file cannot be opened (no permission, another user's file,
             // a folder in its place): the file itself may be sound, so it is never moved aside
};
OpenFailure classify(const MigrateError& error);

// Creates the application data folder when missing (mode 0700; an existing one is made private to
// its owner), opens and migrates "data.db" in it, and runs the rebuild flow when the database does
// not match. A full disk or an I/O error is told as such and leaves every file where it is. Every
// refusal is logged and written as one line to standard error. Yields the pool (made with `options`),
// or the exit code the process must end with.
common::Expected<Pool, int> open_at_startup(const std::filesystem::path& app_data_dir, const StartupDialogs& dialogs,
                                            const PoolOptions& options = {});

// The pool of a process that runs one command and ends with it (`tavrin invoke`): its connections are
// never left idle for the minutes after which an instance's pool closes them, so it keeps no thread to
// retire them, and none lives long enough for the test before each lending (a `SELECT 1`) to find it
// broken.
PoolOptions one_command_pool_options();

}  // namespace tavrin_app_lib::sql
