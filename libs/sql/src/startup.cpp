#include "tavrin/sql/startup.hpp"

#include "tavrin/sql/recovery.hpp"

#include "log.hpp"
#include "common/file.hpp"
#include "common/home.hpp"
#include "common/start_refusal.hpp"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace tavrin_app_lib::sql {

namespace {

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

// Creates the folder and its parents, each this user's own (common::make_own_folder); the folder itself
// is private to the user, also when an earlier version left it open to others. A folder that is not
// this user's (another user's, made first or meanwhile, or a link that appeared while it was made) is
// the refusal returned; other failures are left for the database opening to report.
std::string create_private_folder(const std::filesystem::path& dir) {
  auto made = common::make_own_folder(dir);
  if (!made) {
    const common::FolderRefusal& r = made.error();
    using Why = common::FolderRefusal::Why;
    if (r.why == Why::other_user)
      return fmt::format("the folder {} belongs to {}, not to {} who runs this program: another user made it first; {}", r.where.string(),
                         common::user_name(r.owner), common::user_name(::geteuid()), common::chown_advice(r.where, true));
    if (r.why == Why::link) return fmt::format("the folder {} is a link, not a folder of its own", r.where.string());
    return {};
  }
  struct stat st{};
  if (::fstat(made->get(), &st) == 0 && (st.st_mode & 077) != 0 && ::fchmod(made->get(), st.st_mode & 0700) != 0)
    log::warn("[Migration] cannot make {} private: {}", dir.string(), std::generic_category().message(errno));
  return {};
}

// A refused start-up: in the log and on standard error, and kept for the start's box unless the user
// saw it there already (`seen`).
void tell_refusal(std::string_view reason, bool seen = false) {
  if (seen) common::tell_seen_start_refusal(log::kTarget, "Migration", reason);
  else common::tell_start_refusal(log::kTarget, "Migration", reason);
}

// What the file system says when SQLite could not open the database in `dir`: the folder that refused
// (the data folder, or the one above that could not make it) or the file that did, with the system's
// reason. Empty when nothing refuses here and the fault lies elsewhere.
std::string storage_refusal(const std::filesystem::path& dir, const std::filesystem::path& db) {
  const auto reason = [](int err) { return std::generic_category().message(err); };
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // The nearest folder that is there, and the first one below it that it would not make.
    std::filesystem::path made = dir;
    while (made.has_parent_path() && made.parent_path() != made && ::stat(made.parent_path().c_str(), &st) != 0)
      made = made.parent_path();
    if (::lstat(made.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      return fmt::format("{} is not a folder", made.string());
    if (::mkdir(made.c_str(), 0700) == 0) {
      ::rmdir(made.c_str());
      return {};
    }
    return fmt::format("the folder {} refused to make {}: {}", made.parent_path().string(), made.filename().string(), reason(errno));
  }
  // SQLite makes its journal files beside the database: a new file in the folder.
  std::string probe = (dir / ".data.db-probe-XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return fmt::format("the folder {} refused a new file: {}", dir.string(), reason(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  const int db_fd = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
  if (db_fd >= 0) {
    ::close(db_fd);
    return {};
  }
  if (errno == ENOENT) return {};
  return fmt::format("{} cannot be opened for reading and writing: {}", db.string(), reason(errno));
}

// The database, or a file SQLite keeps beside it, when it is there and no regular file: a FIFO or a
// device (a FIFO opens for reading and writing at once, and SQLite reads a journal it finds before
// anything else: it would wait there for ever), or a folder beside it. Empty when there is none; a
// folder as the database itself is left to SQLite's opening, which storage_refusal then names.
std::string not_regular(const std::filesystem::path& db) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::filesystem::path p = db;
    p += suffix;
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0 || S_ISREG(st.st_mode) || (*suffix == '\0' && S_ISDIR(st.st_mode))) continue;
    return fmt::format("{} is not a regular file", p.string());
  }
  return {};
}

// The database, or a file SQLite keeps beside it, when it is there and another user's (one who made it
// first, or a run as root): SQLite would read and write it as this user's own. The refusal names its
// owner and the way out; empty when every one is this user's.
std::string not_own(const std::filesystem::path& db) {
  const uid_t me = ::geteuid();
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::filesystem::path p = db;
    p += suffix;
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || common::owned_by_me(st)) continue;
    return fmt::format("{} belongs to {}, not to {} who runs this program; {}", p.string(), common::user_name(st.st_uid),
                       common::user_name(me), common::chown_advice(p, false));
  }
  return {};
}

// Whether the file system of `dir` has no block or no file left for this user: SQLite says so as
// SQLITE_FULL only for some writes (a shared-memory file it cannot grow is an I/O error).
bool no_room(const std::filesystem::path& dir) {
  struct statvfs fs{};
  return ::statvfs(dir.c_str(), &fs) == 0 && (fs.f_bavail == 0 || (fs.f_files != 0 && fs.f_favail == 0));
}

}  // namespace

OpenFailure classify(const MigrateError& error) {
  if (!error.cause()) return OpenFailure::Content;
  const SqlError& cause = *error.cause();
  if (cause.kind() == SqlError::Kind::PoolTimedOut || cause.kind() == SqlError::Kind::Io) return OpenFailure::Storage;
  if (cause.kind() != SqlError::Kind::Database) return OpenFailure::Content;
  switch (cause.primary_code()) {
    case SQLITE_FULL: return OpenFailure::DiskFull;
    // The file cannot be opened at all (a folder in its place, no permission, another user's file):
    // nothing was read, so nothing says that its content is at fault.
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_NOMEM:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:
    case SQLITE_NOLFS:
      return OpenFailure::Storage;
    default: return OpenFailure::Content;
  }
}

StartupDialogs headless_dialogs(std::string_view answer) {
  StartupDialogs d;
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
  const char* env = std::getenv("TAVRIN_DIALOG_ANSWER");
  return headless_dialogs(env ? std::string_view(env) : std::string_view());
}

PoolOptions one_command_pool_options() {
  PoolOptions o;
  o.idle_timeout.reset();
  o.max_lifetime.reset();
  o.test_before_acquire = false;
  return o;
}

common::Expected<Pool, int> open_at_startup(const std::filesystem::path& app_data_dir, const StartupDialogs& dialogs,
                                            const PoolOptions& options) {
  const std::string not_made = create_private_folder(app_data_dir);
  const auto db_path = app_data_dir / "data.db";
  log::info("[Migration] Connecting to database: {} ({})", connection_text(db_path), "production");

  // A start refused for the storage: the dialog and the line on standard error; nothing is changed.
  // `named`: `why` names the folder or file that refuses.
  const auto refuse = [&](bool full, bool named, const std::string& why) -> common::Expected<Pool, int> {
    if (dialogs.message && !dialogs.windowed)
      dialogs.message(DialogKind::Error, "严重错误",
                      full ? fmt::format("磁盘空间不足，无法打开数据库：{}\n\n数据库未作任何改动：{}\n\n请释放磁盘空间后再启动应用。", why,
                                         db_path.string())
                      : !named
                          ? fmt::format("读写数据库失败：{}\n\n数据库未作任何改动：{}\n\n请检查磁盘后再启动应用。", why, db_path.string())
                          : fmt::format("读写数据库失败：{}\n\n数据库未作任何改动：{}\n\n请检查该文件夹的权限后再启动应用。", why,
                                        db_path.string()));
    tell_refusal(fmt::format("{} ({}; nothing was changed): {}", full ? "the disk is full" : "the database cannot be read or written",
                             db_path.string(), why));
    return std::unexpected(kDatabaseExitCode);
  };
  if (!not_made.empty()) return refuse(false, true, not_made);
  if (const std::string odd = not_regular(db_path); !odd.empty()) return refuse(false, true, odd);
  if (const std::string theirs = not_own(db_path); !theirs.empty()) return refuse(false, true, theirs);

  auto first = run_migrations(db_path, options);
  if (first) {
    log::info("[Migration] Migrations completed successfully");
    return std::move(*first);
  }
  log::error("[Migration] First attempt failed: {}", first.error().message());

  // A rebuild would move a database that may be perfectly sound out of the way, and the new one
  // could not be written either: say what is wrong and leave the files alone.
  if (const auto failure = classify(first.error()); failure != OpenFailure::Content) {
    const bool full = failure == OpenFailure::DiskFull || no_room(app_data_dir);
    // A folder or file that refuses is named with the system's reason; SQLite's own text follows.
    const std::string refused = full ? std::string() : storage_refusal(app_data_dir, db_path);
    return refuse(full, !refused.empty(), refused.empty() ? first.error().message() : refused + " (" + first.error().message() + ")");
  }

  const bool rebuild = dialogs.confirm && dialogs.confirm("本地数据库需要重建",
                                                          "现有的数据库与当前版本不匹配，需要重建。\n\n现有数据会先备份到原目录，然后清空。",
                                                          "重建", "退出");
  const auto seen = [&] { return dialogs.seen && dialogs.seen(); };
  if (!rebuild) {
    log::info("[Migration] User chose to exit");
    if (seen())
      tell_refusal(fmt::format("the database {} does not match this version and was not rebuilt ({}): 退出 was chosen; "
                               "a start where 重建 is chosen backs it up and rebuilds it",
                               db_path.string(), first.error().message()),
                   true);
    else
      tell_refusal(fmt::format("the database {} does not match this version and was not rebuilt ({}); "
                               "TAVRIN_DIALOG_ANSWER=rebuild backs it up and rebuilds it",
                               db_path.string(), first.error().message()));
    return std::unexpected(kDatabaseExitCode);
  }

  auto backup = backup_existing_db(db_path);
  if (!backup) {
    const std::string why = backup.error().message();
    log::error("[Migration] Backup failed: {}", why);
    if (dialogs.message)
      dialogs.message(DialogKind::Error, "严重错误", fmt::format("备份失败：{}\n\n请手动处理 {} 后再启动应用。", why, db_path.string()));
    tell_refusal(fmt::format("backing up the database {} failed: {}", db_path.string(), why), seen());
    return std::unexpected(kDatabaseExitCode);
  }
  log::info("[Migration] Backed up existing db to {}", backup->string());

  auto second = run_migrations(db_path, options);
  if (!second) {
    const std::string why = second.error().message();
    log::error("[Migration] Rebuild failed: {}", why);
    if (dialogs.message)
      dialogs.message(DialogKind::Error, "严重错误",
                      fmt::format("重建失败：{}\n\n原数据已备份至：\n{}\n\n请联系支持。", why, backup->string()));
    tell_refusal(fmt::format("rebuilding the database failed: {}; the old database is kept at {}", why, backup->string()), seen());
    return std::unexpected(kDatabaseExitCode);
  }
  log::info("[Migration] Rebuild succeeded");
  if (dialogs.message)
    dialogs.message(DialogKind::Info, "操作完成", fmt::format("数据库已重建，原文件已备份：\n{}\n\n应用将继续启动。", backup->string()));
  return std::move(*second);
}

}  // namespace tavrin_app_lib::sql
