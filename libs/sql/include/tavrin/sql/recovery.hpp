// Opening the application database, bringing it to the schema this build knows, and moving an
// unusable database out of the way.
#pragma once

#include "common/result.hpp"
#include "tavrin/sql/sql.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace tavrin_app_lib::sql {

using Checksum = std::array<std::byte, 48>;  // SHA-384

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
  Checksum checksum;
};

// The migrations embedded in this build, in ascending version order.
std::span<const Migration> embedded_migrations();
// The embedded schema script (migration 1), byte for byte as committed.
std::string_view schema_sql();

// The ledger of applied migrations.
inline constexpr std::string_view kMigrationsTable = "_migrations";

class MigrateError {
public:
  enum class Kind {
    Execute,           // opening, the pool or the ledger failed
    Dirty,             // a ledger row marks a partially applied migration
    VersionMissing,    // the ledger holds a version this build does not know
    VersionMismatch,   // a known version was applied with another checksum
    ExecuteMigration,  // a statement of a migration script failed
  };
  MigrateError(Kind kind, std::int64_t version, std::optional<SqlError> cause)
      : kind_(kind), version_(version), cause_(std::move(cause)) {}
  // A failure of the SQL layer outside any migration script.
  explicit MigrateError(SqlError cause) : MigrateError(Kind::Execute, 0, std::move(cause)) {}

  Kind kind() const { return kind_; }
  std::int64_t version() const { return version_; }
  const std::optional<SqlError>& cause() const { return cause_; }
  std::string message() const;

private:
  Kind kind_;
  std::int64_t version_;
  std::optional<SqlError> cause_;
};

// Opens the pool on `database_path` (created when missing, private to the user), switches the file to
// write-ahead logging and runs the embedded migrations. On failure every connection is closed before
// the error is returned.
common::Expected<Pool, MigrateError> run_migrations(const std::filesystem::path& database_path, PoolOptions options = {});
// Same, with a caller-supplied list of migrations (tests, tools).
common::Expected<Pool, MigrateError> run_migrations(const std::filesystem::path& database_path, std::span<const Migration> migrations,
                                                 PoolOptions options = {});

// The display form of the database address that the start-up log shows.
std::string connection_text(const std::filesystem::path& database_path);

// Renames the database and its "-wal" and "-shm" siblings to "{name}{suffix}.backup-{unix seconds}.bak"
// in the same folder, after folding the write-ahead log into the database file when it is readable.
// Returns the new path of the database file.
common::Expected<std::filesystem::path, std::error_code> backup_existing_db(const std::filesystem::path& database_path);
// As above with a given time stamp (seconds since 1970).
common::Expected<std::filesystem::path, std::error_code> backup_existing_db(const std::filesystem::path& database_path,
                                                                         std::int64_t unix_seconds);

// Invalid-input errors of backup_existing_db; their message() is "db path has no parent" and
// "db path has no file name".
enum class BackupErrc { no_parent = 1, no_file_name = 2 };
const std::error_category& backup_category();
std::error_code make_error_code(BackupErrc e);

}  // namespace tavrin_app_lib::sql
