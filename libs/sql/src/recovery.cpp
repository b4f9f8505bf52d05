#include "common/result.hpp"
#include "tavrin/sql/recovery.hpp"

#include "tavrin/sql/facet_cells.hpp"
#include "tavrin/sql/watched_folder_unreadable.hpp"

#include "log.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <system_error>

namespace tavrin_app_lib::sql {

extern const unsigned char kSchemaSqlBytes[];
extern const std::size_t kSchemaSqlSize;
extern const unsigned char kSchemaSqlSha384[48];

std::string_view schema_sql() { return {reinterpret_cast<const char*>(kSchemaSqlBytes), kSchemaSqlSize}; }

std::span<const Migration> embedded_migrations() {
  // The checksum was computed when the script was embedded: a start loads no digest library for it.
  static const Migration migrations[] = {[] {
    Migration m{1, "schema", schema_sql(), {}};
    std::memcpy(m.checksum.data(), kSchemaSqlSha384, m.checksum.size());
    return m;
  }()};
  return migrations;
}

std::string MigrateError::message() const {
  const std::string cause = cause_ ? cause_->message() : std::string();
  switch (kind_) {
    case Kind::Execute: return fmt::format("while executing migrations: {}", cause);
    case Kind::Dirty:
      return fmt::format("migration {} is partially applied; fix and remove row from `{}` table", version_, kMigrationsTable);
    case Kind::VersionMissing:
      return fmt::format("migration {} was previously applied but is missing in the resolved migrations", version_);
    case Kind::VersionMismatch: return fmt::format("migration {} was previously applied but has been modified", version_);
    case Kind::ExecuteMigration: return fmt::format("while executing migration {}: {}", version_, cause);
  }
  return cause;
}

std::string connection_text(const std::filesystem::path& database_path) {
  std::string p = database_path.string();
  std::replace(p.begin(), p.end(), '\\', '/');
  return fmt::format("sqlite://{}?mode=rwc", p);
}

namespace {

using Kind = MigrateError::Kind;

MigrateError execute_error(SqlError e) { return MigrateError(Kind::Execute, 0, std::move(e)); }

// "data.db" holds webhook addresses and headers that may carry credentials: create it readable by
// its owner only. SQLite gives the "-wal" and "-shm" files the same mode.
common::Expected<void, SqlError> prepare_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // Let SQLite report what is wrong with the path (missing folder, permission, a directory...).
    return {};
  }
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    const int e = errno;
    log::warn("[Migration] cannot make {} private: {}", path.string(), std::generic_category().message(e));
  }
  ::close(fd);
  return {};
}

common::Expected<void, MigrateError> check_and_apply(Connection& conn, std::span<const Migration> migrations);

// Whether the ledger records each of `migrations` in order, applied whole and with the checksum this build
// has, and nothing else: the state of a database this build has migrated, told by one read, with nothing
// to create and no write lock. Anything else (no ledger yet, a migration to apply, a row the checks
// refuse, a read that fails) is left to the full checks, which tell it.
bool ledger_current(Connection& conn, std::span<const Migration> migrations) {
  static const std::string sql =
      fmt::format("SELECT version, checksum, success = false FROM {} ORDER BY version", kMigrationsTable);
  auto rows = conn.fetch_all<std::tuple<std::int64_t, std::vector<std::byte>, std::optional<std::int64_t>>>(sql);
  if (!rows || rows->size() != migrations.size()) return false;
  for (std::size_t i = 0; i < migrations.size(); ++i) {
    const auto& [version, checksum, dirty] = (*rows)[i];
    const Migration& m = migrations[i];
    if (version != m.version || (dirty && *dirty != 0) || checksum.size() != m.checksum.size() ||
        !std::equal(checksum.begin(), checksum.end(), m.checksum.begin()))
      return false;
  }
  return true;
}

common::Expected<void, MigrateError> apply_migrations(Connection& conn, std::span<const Migration> migrations) {
  if (ledger_current(conn, migrations)) return {};
  const std::string create_ledger = fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n"
      "    version BIGINT PRIMARY KEY,\n"
      "    description TEXT NOT NULL,\n"
      "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
      "    success BOOLEAN NOT NULL,\n"
      "    checksum BLOB NOT NULL,\n"
      "    execution_time BIGINT NOT NULL\n"
      ");",
      kMigrationsTable);
  TAVRIN_TRY_VOID_MAP(conn.execute_script(create_ledger), execute_error);
  // Another process may be migrating the same file at this moment (two `invoke`s, or an `invoke` beside
  // a starting instance, on a fresh home): when the ledger lacks a migration, it is read again and the
  // missing ones applied under the write lock, so each is applied once and the other process finds it
  // done. A database with nothing to apply takes no write lock.
  auto versions = TAVRIN_TRY_MAP(conn.fetch_all<std::int64_t>(fmt::format("SELECT version FROM {}", kMigrationsTable)),
                                 execute_error);
  const bool pending = std::any_of(migrations.begin(), migrations.end(), [&](const Migration& m) {
    return std::find(versions.begin(), versions.end(), m.version) == versions.end();
  });
  if (!pending) return check_and_apply(conn, migrations);
  return conn.transaction([&](Connection& tx) { return check_and_apply(tx, migrations); });
}

// The ledger's checks, then each migration it lacks, in order.
common::Expected<void, MigrateError> check_and_apply(Connection& conn, std::span<const Migration> migrations) {
  auto dirty = TAVRIN_TRY_MAP(conn.fetch_optional<std::int64_t>(
                     fmt::format("SELECT version FROM {} WHERE success = false ORDER BY version LIMIT 1", kMigrationsTable)), execute_error);
  if (dirty) return std::unexpected(MigrateError(Kind::Dirty, *dirty, std::nullopt));

  auto applied = TAVRIN_TRY_MAP((conn.fetch_all<std::tuple<std::int64_t, std::vector<std::byte>>>(
                      fmt::format("SELECT version, checksum FROM {} ORDER BY version", kMigrationsTable))), execute_error);

  for (const auto& [version, checksum] : applied) {
    const bool known = std::any_of(migrations.begin(), migrations.end(), [&](const Migration& m) { return m.version == version; });
    if (!known) return std::unexpected(MigrateError(Kind::VersionMissing, version, std::nullopt));
  }

  for (const Migration& m : migrations) {
    auto it = std::find_if(applied.begin(), applied.end(), [&](const auto& row) { return std::get<0>(row) == m.version; });
    if (it != applied.end()) {
      const auto& stored = std::get<1>(*it);
      if (stored.size() != m.checksum.size() || !std::equal(stored.begin(), stored.end(), m.checksum.begin()))
        return std::unexpected(MigrateError(Kind::VersionMismatch, m.version, std::nullopt));
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    TAVRIN_TRY_VOID(conn.transaction([&](Connection& tx) -> common::Expected<void, MigrateError> {
      TAVRIN_TRY_VOID_MAP(tx.execute_script(m.sql),
                          [&](auto&& e) { return MigrateError(Kind::ExecuteMigration, m.version, e); });
      TAVRIN_TRY_VOID_MAP(tx.execute(fmt::format("INSERT INTO {} (version, description, success, checksum, execution_time) "
                                                 "VALUES (?1, ?2, TRUE, ?3, -1)",
                                                 kMigrationsTable),
                                     m.version, m.description, Blob(m.checksum)),
                          [&](auto&& e) { return MigrateError(Kind::ExecuteMigration, m.version, e); });
      return {};
    }));
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    TAVRIN_TRY_VOID_MAP(conn.execute(fmt::format("UPDATE {} SET execution_time = ?1 WHERE version = ?2", kMigrationsTable),
                                     static_cast<std::int64_t>(elapsed), m.version), execute_error);
  }
  return {};
}

// Switches the file to write-ahead logging (a mode the file keeps). Another process opening the file at
// the same moment may hold it locked while it switches it itself (the switch does not wait for a lock):
// the mode is asked again for a short while, and only a file left in another mode is told.
void use_write_ahead_log(Connection& conn) {
  constexpr std::string_view setting = "PRAGMA journal_mode=WAL;";
  auto r = conn.execute_script(setting);
  if (r) return;
  for (int tries = 0; tries < 50; ++tries) {
    auto mode = conn.fetch_one<std::string>("PRAGMA journal_mode;");
    if (mode && *mode == "wal") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r = conn.execute_script(setting);
    if (r) break;
  }
  if (auto mode = conn.fetch_one<std::string>("PRAGMA journal_mode;"); mode && *mode == "wal") return;
  if (!r) log::warn("[Migration] {} failed: {}", setting, r.error().message());
}

}  // namespace

common::Expected<Pool, MigrateError> run_migrations(const std::filesystem::path& database_path, PoolOptions options) {
  return run_migrations(database_path, embedded_migrations(), std::move(options));
}

common::Expected<Pool, MigrateError> run_migrations(const std::filesystem::path& database_path, std::span<const Migration> migrations,
                                                 PoolOptions options) {
  (void)prepare_private_file(database_path);  // never fails: SQLite reports what is wrong with the path
  ConnectOptions connect;
  connect.filename = database_path;
  auto pool = TAVRIN_TRY_MAP(Pool::connect(connect, std::move(options)), execute_error);

  // One connection for the opening's steps. (Every connection waits for a busy database by itself:
  // Connection::open sets its busy timeout.)
  common::Expected<void, MigrateError> result;
  {
    auto conn = pool.acquire();
    if (!conn) {
      result = std::unexpected(execute_error(conn.error()));
    } else {
      use_write_ahead_log(**conn);
      result = apply_migrations(**conn, migrations);
    }
    // The facet cells are counts derived from the media assets, kept beside the migrated schema: a
    // database that lacks them gets them here, and a failure leaves the facets read from the rows.
    // Whether their counts still agree with the rows is asked where they are read, not at each open.
    if (result && conn)
      if (auto made = ensure_facet_cells_beside_assets(**conn); !made)
        log::warn("[Migration] {} failed: {}", kFacetCellsTable, made.error().message());
    // The watched folders' unreadable sub-folders, also beside the schema (see its header).
    if (result && conn)
      if (auto made = ensure_watched_folder_unreadable(**conn); !made)
        log::warn("[Migration] {} failed: {}", kWatchedFolderUnreadableTable, made.error().message());
  }
  if (!result) {
    pool.close();
    return std::unexpected(result.error());
  }
  return pool;
}

// ---------------------------------------------------------------------------------------------
// Backup

namespace {
class BackupCategory : public std::error_category {
public:
  const char* name() const noexcept override { return "tavrin.database.backup"; }
  std::string message(int c) const override {
    switch (static_cast<BackupErrc>(c)) {
      case BackupErrc::no_parent: return "db path has no parent";
      case BackupErrc::no_file_name: return "db path has no file name";
    }
    return "invalid input";
  }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::invalid_argument);
  }
};

// Folds committed pages of the write-ahead log into the database file, so that renaming the log away
// loses nothing. A file that is not a readable database is left as it is.
bool has_sqlite_header(const std::filesystem::path& path) {
  static constexpr char kMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  char head[16] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto n = ::read(fd, head, sizeof head);
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof head) && std::memcmp(head, kMagic, sizeof head) == 0;
}

void checkpoint_if_database(const std::filesystem::path& path) {
  // Never let SQLite open something else: closing it could remove the siblings being backed up.
  if (!has_sqlite_header(path)) return;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    const int rc = sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) log::warn("[Migration] checkpoint before backup failed: {}", sqlite3_errmsg(db));
  }
  sqlite3_close_v2(db);
}
}  // namespace

const std::error_category& backup_category() {
  static const BackupCategory cat;
  return cat;
}
std::error_code make_error_code(BackupErrc e) { return {static_cast<int>(e), backup_category()}; }

common::Expected<std::filesystem::path, std::error_code> backup_existing_db(const std::filesystem::path& database_path) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return backup_existing_db(database_path, std::max<std::int64_t>(0, now));
}

common::Expected<std::filesystem::path, std::error_code> backup_existing_db(const std::filesystem::path& database_path,
                                                                         std::int64_t unix_seconds) {
  const auto folder = database_path.parent_path();
  if (folder.empty()) return std::unexpected(make_error_code(BackupErrc::no_parent));
  if (!database_path.has_filename()) return std::unexpected(make_error_code(BackupErrc::no_file_name));
  const std::string name = database_path.filename().string();
  auto backup_name = [&](std::string_view suffix) { return folder / fmt::format("{}{}.backup-{}.bak", name, suffix, unix_seconds); };

  std::error_code ec;
  if (std::filesystem::is_regular_file(database_path, ec)) checkpoint_if_database(database_path);

  for (std::string_view suffix : {"-wal", "-shm"}) {
    const auto sibling = folder / (name + std::string(suffix));
    if (std::filesystem::exists(std::filesystem::symlink_status(sibling, ec))) {
      std::filesystem::rename(sibling, backup_name(suffix), ec);
      if (ec) return std::unexpected(ec);
    }
  }
  const auto target = backup_name("");
  std::filesystem::rename(database_path, target, ec);
  if (ec) return std::unexpected(ec);
  return target;
}

}  // namespace tavrin_app_lib::sql
