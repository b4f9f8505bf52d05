/*
 * Opens and migrates the database at start-up and, if that fails, offers one rebuild. The order is
 * fixed: create the folder, migrate, ask, back up, migrate again; each step runs only when the one
 * before allows it. Every way out without a pool returns kDatabaseExitCode. The dialogs are passed
 * in as callbacks, so the same flow runs with windows or with a prepared answer.
 */
#include "tavrin/database/startup.hpp"

#include "tavrin/database/recovery.hpp"

#include "log.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tavrin_app_lib::database {

namespace {

// The whole text has to match after lower-casing: "YES" confirms, "yes " with a trailing space
// does not. The lambda takes unsigned char because tolower is undefined for negative values, which
// the bytes of "重建" can be as plain char.
bool is_yes(std::string_view answer) {
  std::string a(answer);
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view yes : {"yes", "y", "ok", "confirm", "rebuild", "true", "1", "重建"})
    if (a == yes) return true;
  return false;
}

std::string_view kind_name(DialogKind k) {
  switch (k) {
    case DialogKind::Info: return "info";
    case DialogKind::Warning: return "warning";
    case DialogKind::Error: return "error";
  }
  return "info";
}

// Creates the folder and its parents; the folder itself is private to the user. Failures are left
// for the database opening to report.
void create_private_folder(const std::filesystem::path& dir) {
  // The error_code overloads keep a file system fault from throwing here.
  std::error_code ec;
  if (std::filesystem::exists(dir, ec)) return;
  // mkdir makes a single level, so the parents must exist first. They get the default mode; only
  // the last folder is created with 0700.
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  ::mkdir(dir.c_str(), 0700);
}

}  // namespace

StartupDialogs headless_dialogs(std::string_view answer) {
  StartupDialogs d;
  // Decided now and captured as a bool, because the text behind `answer` may be gone when a dialog
  // is shown.
  const bool yes = is_yes(answer);
  d.confirm = [yes](std::string_view title, std::string_view message, std::string_view ok, std::string_view cancel) {
    log::info("[Dialog] {}: {} [{}/{}] -> {}", title, message, ok, cancel, yes ? ok : cancel);
    return yes;
  };
  d.message = [](DialogKind kind, std::string_view title, std::string_view message) {
    log::info("[Dialog] ({}) {}: {}", kind_name(kind), title, message);
  };
  return d;
}

StartupDialogs headless_dialogs() {
  // getenv returns null for an unset variable, and a string_view must not be built from null; an
  // empty answer stands in and declines.
  const char* env = std::getenv("TAVRIN_DIALOG_ANSWER");
  return headless_dialogs(env ? std::string_view(env) : std::string_view());
}

std::expected<Pool, int> open_at_startup(const std::filesystem::path& app_data_dir, const StartupDialogs& dialogs) {
  create_private_folder(app_data_dir);
  const auto db_path = app_data_dir / "data.db";
  log::info("[Migration] Connecting to database: {} ({})", connection_text(db_path), "production");

  // The result type differs from this function's, so the pool is moved out of it explicitly on
  // success.
  auto first = run_migrations(db_path);
  if (first) {
    log::info("[Migration] Migrations completed successfully");
    return std::move(*first);
  }
  log::error("[Migration] First attempt failed: {}", first.error().message());

  // An unset confirm callback counts as a refusal; calling an empty std::function would throw.
  const bool rebuild = dialogs.confirm && dialogs.confirm("本地数据库需要重建",
                                                          "现有的数据库与当前版本不匹配，需要重建。\n\n现有数据会先备份到原目录，然后清空。",
                                                          "重建", "退出");
  if (!rebuild) {
    log::info("[Migration] User chose to exit");
    return std::unexpected(kDatabaseExitCode);
  }

  // The backup has to succeed before anything is rebuilt; without it the flow stops and the user
  // is told which file to deal with.
  auto backup = backup_existing_db(db_path);
  if (!backup) {
    const std::string why = backup.error().message();
    log::error("[Migration] Backup failed: {}", why);
    if (dialogs.message)
      dialogs.message(DialogKind::Error, "严重错误", fmt::format("备份失败：{}\n\n请手动处理 {} 后再启动应用。", why, db_path.string()));
    return std::unexpected(kDatabaseExitCode);
  }
  log::info("[Migration] Backed up existing db to {}", backup->string());

  // With the old file set aside, the same call builds a new database. A second failure is final:
  // no further question is asked, and the message names the backup so the data can be found.
  auto second = run_migrations(db_path);
  if (!second) {
    const std::string why = second.error().message();
    log::error("[Migration] Rebuild failed: {}", why);
    if (dialogs.message)
      dialogs.message(DialogKind::Error, "严重错误",
                      fmt::format("重建失败：{}\n\n原数据已备份至：\n{}\n\n请联系支持。", why, backup->string()));
    return std::unexpected(kDatabaseExitCode);
  }
  log::info("[Migration] Rebuild succeeded");
  if (dialogs.message)
    dialogs.message(DialogKind::Info, "操作完成", fmt::format("数据库已重建，原文件已备份：\n{}\n\n应用将继续启动。", backup->string()));
  return std::move(*second);
}

}  // namespace tavrin_app_lib::database
