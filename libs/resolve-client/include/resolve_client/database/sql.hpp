#pragma once
// Read-only access to Resolve's project libraries: a pool of SQLite connections on one file and a
// pool of PostgreSQL connections on one server, both fetching whole result sets into rows.
//
// SQLite files are opened with SQLITE_OPEN_READONLY (no URI handling, never created), with
// `PRAGMA query_only` and a busy timeout, since Resolve may be writing at the same time.
// PostgreSQL sessions are opened with keyword arrays and run with read-only transactions.
// Parameters are always bound, never spliced into a query text.

#include <common/clock.hpp>
#include <common/uuid.hpp>
#include "common/result.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "resolve_client/database/pg_target.hpp"
#include "resolve_client/error.hpp"

namespace resolve_client::database {

struct PoolOptions {
  std::size_t max_connections = 5;
  std::size_t min_connections = 0;
  // Waiting for a free connection, and for a PostgreSQL server to answer a new connection.
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  bool test_before_acquire = true;
  // SQLite only: how long a statement waits for a lock Resolve holds.
  std::chrono::milliseconds busy_timeout{5'000};
  std::shared_ptr<common::Clock> clock;  // the system clock when null

  static PoolOptions single() {
    PoolOptions o;
    o.max_connections = 1;
    return o;
  }
};

namespace sql {

struct Cell {
  enum class Type { Null, Integer, Real, Text, Blob };
  Type type = Type::Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;     // Text and Blob
  bool is_uuid = false;  // a PostgreSQL uuid column (its text form)
};

struct Row {
  std::shared_ptr<const std::vector<std::string>> names;
  std::vector<Cell> cells;
  // Nothing when the result has no column of that name.
  const Cell* column(std::string_view name) const;
};

struct Param {
  enum class Type { Text, Uuid };
  Type type = Type::Text;
  std::string value;
  static Param text(std::string v) { return {Type::Text, std::move(v)}; }
  static Param uuid(const common::Uuid& u) { return {Type::Uuid, u.to_string()}; }
};

// Required reads: a missing column, NULL or another type fails with the Database error.
common::Expected<std::string, error::Error> get_text(const Row& r, std::string_view col);
common::Expected<std::int64_t, error::Error> get_i64(const Row& r, std::string_view col);
common::Expected<std::int32_t, error::Error> get_i32(const Row& r, std::string_view col);
common::Expected<std::uint32_t, error::Error> get_u32(const Row& r, std::string_view col);
common::Expected<float, error::Error> get_f32(const Row& r, std::string_view col);
common::Expected<common::Uuid, error::Error> get_uuid(const Row& r, std::string_view col);
// Optional bytes: NULL gives nothing; a missing column or another type fails.
common::Expected<std::optional<std::string>, error::Error> get_opt_bytes(const Row& r, std::string_view col);

}  // namespace sql

class SqlitePool {
 public:
  // Opens `file` read-only and makes the first connection at once, so a missing, unreadable or
  // foreign file fails here.
  static common::Expected<std::shared_ptr<SqlitePool>, error::Error> open(const std::filesystem::path& file,
                                                                                     PoolOptions options = {});
  ~SqlitePool();
  common::Expected<std::vector<sql::Row>, error::Error> fetch_all(std::string_view query,
                                                                             std::span<const sql::Param> params = {});
  // Ends idle connections, fails later requests, and waits until connections in use come back.
  void close();
  bool is_closed() const;
  const std::filesystem::path& path() const;

  struct Impl;

 private:
  explicit SqlitePool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class PgPool {
 public:
  // Connects once within the acquire time-out to prove the server answers.
  static common::Expected<std::shared_ptr<PgPool>, error::Error> connect(const PgTarget& target,
                                                                                    PoolOptions options = {});
  ~PgPool();
  common::Expected<std::vector<sql::Row>, error::Error> fetch_all(std::string_view query,
                                                                             std::span<const sql::Param> params = {});
  void close();
  bool is_closed() const;
  // Open connections, idle or in use.
  std::size_t size() const;

  struct Impl;

 private:
  explicit PgPool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};


}  // namespace resolve_client::database
