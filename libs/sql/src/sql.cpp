/*
 * Wraps the SQLite C interface so that failures come back as SqlError values in a result instead
 * of as raw codes. A Connection turns SQL text into a Statement, parameters are bound to it, and
 * step() moves it from row to row while Row reads the current row's columns. Statements from
 * prepare() are borrowed from a cache the connection owns, so they must be gone before the
 * connection is; those from prepare_uncached() belong to the Statement. Transactions start with an
 * immediate BEGIN and nest through numbered savepoints, whose depth the connection counts.
 */
#include "common/result.hpp"
#include "common/log.hpp"
#include "tavrin/sql/sql.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <string>
#include <unordered_map>

namespace tavrin_app_lib::sql {

// ---------------------------------------------------------------------------------------------
// Errors

SqlError SqlError::database(int code, std::string_view sqlite_message) {
  return SqlError(Kind::Database, code, fmt::format("error returned from database: (code: {}) {}", code, sqlite_message));
}
// Errors raised by this layer rather than by SQLite carry code 0.
SqlError SqlError::row_not_found() {
  return SqlError(Kind::RowNotFound, 0, "no rows returned by a query that expected to return at least one row");
}
SqlError SqlError::column_not_found(std::string_view name) {
  return SqlError(Kind::ColumnNotFound, 0, fmt::format("no column found for name: {}", name));
}
SqlError SqlError::column_index(int index, int count) {
  return SqlError(Kind::ColumnIndex, 0, fmt::format("column index out of bounds: the len is {}, but the index is {}", count, index));
}
SqlError SqlError::column_decode(std::string_view column, std::string_view why) {
  return SqlError(Kind::ColumnDecode, 0, fmt::format("error occurred while decoding column \"{}\": {}", column, why));
}
SqlError SqlError::pool_timed_out() {
  return SqlError(Kind::PoolTimedOut, 0, "pool timed out while waiting for an open connection");
}
SqlError SqlError::pool_closed() {
  return SqlError(Kind::PoolClosed, 0, "attempted to acquire a connection on a closed pool");
}
SqlError SqlError::io(std::string text) { return SqlError(Kind::Io, 0, std::move(text)); }

namespace {

// Prefers the handle's extended code, but only when its low byte agrees with rc. For rc 19
// (constraint) the handle may hold 2067 (unique constraint), and 2067 & 0xff is 19, so 2067 is
// reported. A handle whose last error belongs to something else fails the comparison, and rc is
// kept. Without a handle only the generic text for rc is available.
SqlError error_of(sqlite3* db, int rc) {
  if (db == nullptr) return SqlError::database(rc, sqlite3_errstr(rc));
  int ext = sqlite3_extended_errcode(db);
  if ((ext & 0xff) != (rc & 0xff)) ext = rc;
  return SqlError::database(ext, sqlite3_errmsg(db));
}

std::string_view storage_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Rows

int Row::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Row::column_name(int index) const {
  const char* n = sqlite3_column_name(stmt_, index);
  return n ? std::string_view(n) : std::string_view();
}

// Compares names exactly, case included, and returns the first match when two columns share a
// name.
std::optional<int> Row::index_of(std::string_view name) const {
  const int n = column_count();
  for (int i = 0; i < n; ++i)
    if (column_name(i) == name) return i;
  return std::nullopt;
}

bool Row::is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

// storage() casts SQLite's type number straight to the enum, which is right only while these
// values stay equal.
static_assert(static_cast<int>(Row::Storage::Integer) == SQLITE_INTEGER && static_cast<int>(Row::Storage::Float) == SQLITE_FLOAT &&
              static_cast<int>(Row::Storage::Text) == SQLITE_TEXT && static_cast<int>(Row::Storage::Blob) == SQLITE_BLOB &&
              static_cast<int>(Row::Storage::Null) == SQLITE_NULL);

Row::Storage Row::storage(int index) const { return static_cast<Storage>(sqlite3_column_type(stmt_, index)); }

// The view points into memory SQLite owns: it ends with the next step or reset of the statement,
// so copy what must live longer. Other storage classes, NULL included, give nullopt and are not
// converted to text. Unlike the read_ methods, this one does not check the index.
std::optional<std::string_view> Row::text_view(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // Asked after the text call, so the length is that of the UTF-8 form just returned; zero bytes
  // inside the text are kept.
  const int n = sqlite3_column_bytes(stmt_, index);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

// Columns count from 0: with three columns, 0 to 2 pass, while 3 and -1 are refused.
SqlResult<void> Row::check_index(int index) const {
  const int n = column_count();
  if (index < 0 || index >= n) return std::unexpected(SqlError::column_index(index, n));
  return {};
}

SqlError Row::unexpected_null(int index) const {
  return SqlError::column_decode(column_name(index), "unexpected null; try decoding as an optional value");
}

// Strict on the stored type: text '12' or real 3.0 is a decode error, where SQLite's own accessor
// would quietly convert it. The type is read before any value, because SQLite leaves it undefined
// after a conversion.
SqlResult<std::int64_t> Row::read_int(int index) const {
  TAVRIN_TRY_VOID(check_index(index));
  const int t = sqlite3_column_type(stmt_, index);
  if (t == SQLITE_INTEGER) return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
  if (t == SQLITE_NULL) return std::unexpected(unexpected_null(index));
  return std::unexpected(SqlError::column_decode(
      column_name(index), fmt::format("mismatched types; an integer is not compatible with SQL type {}", storage_name(t))));
}

SqlResult<double> Row::read_double(int index) const {
  TAVRIN_TRY_VOID(check_index(index));
  const int t = sqlite3_column_type(stmt_, index);
  // Integers are accepted too, since an expression such as SELECT 1 yields INTEGER; beyond 2^53
  // the conversion to double may round.
  if (t == SQLITE_FLOAT || t == SQLITE_INTEGER) return sqlite3_column_double(stmt_, index);
  if (t == SQLITE_NULL) return std::unexpected(unexpected_null(index));
  return std::unexpected(SqlError::column_decode(
      column_name(index), fmt::format("mismatched types; a real number is not compatible with SQL type {}", storage_name(t))));
}

SqlResult<std::string> Row::read_text(int index) const {
  TAVRIN_TRY_VOID(check_index(index));
  const int t = sqlite3_column_type(stmt_, index);
  if (t == SQLITE_TEXT) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    const int n = sqlite3_column_bytes(stmt_, index);
    return std::string(p ? p : "", static_cast<std::size_t>(n));
  }
  if (t == SQLITE_NULL) return std::unexpected(unexpected_null(index));
  return std::unexpected(SqlError::column_decode(
      column_name(index), fmt::format("mismatched types; a text is not compatible with SQL type {}", storage_name(t))));
}

SqlResult<std::vector<std::byte>> Row::read_blob(int index) const {
  TAVRIN_TRY_VOID(check_index(index));
  const int t = sqlite3_column_type(stmt_, index);
  // Text is accepted as its raw bytes. A zero-length blob comes back as a null pointer with length
  // 0, which makes an empty vector.
  if (t == SQLITE_BLOB || t == SQLITE_TEXT) {
    const auto* p = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, index));
    const int n = sqlite3_column_bytes(stmt_, index);
    return std::vector<std::byte>(p, p + n);
  }
  if (t == SQLITE_NULL) return std::unexpected(unexpected_null(index));
  return std::unexpected(SqlError::column_decode(
      column_name(index), fmt::format("mismatched types; a blob is not compatible with SQL type {}", storage_name(t))));
}

// ---------------------------------------------------------------------------------------------
// Statements

Statement& Statement::operator=(Statement&& o) noexcept {
  // The statement held so far is finalized or handed back before the new one is taken, and o is
  // left null so that its destructor does nothing.
  if (this != &o) {
    this->~Statement();
    stmt_ = std::exchange(o.stmt_, nullptr);
    owned_ = o.owned_;
  }
  return *this;
}

Statement::~Statement() {
  if (!stmt_) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    // A borrowed statement stays in the connection's cache. The reset ends its run, so that it is
    // no longer busy, and clearing the bindings keeps this user's values from reaching the next
    // one, who starts with NULL in each parameter.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  stmt_ = nullptr;
}

SqlError Statement::error(int rc) const { return error_of(sqlite3_db_handle(stmt_), rc); }

namespace {
// The result of one bind call: SQLITE_OK, or the statement's connection's error.
SqlResult<void> bind_status(sqlite3_stmt* stmt, int rc) {
  if (rc != SQLITE_OK) return std::unexpected(error_of(sqlite3_db_handle(stmt), rc));
  return {};
}
}  // namespace

// Parameters count from 1, unlike columns. SQLite refuses a bind on a statement that has been
// stepped and not reset.
SqlResult<void> Statement::bind(int index, Null) { return bind_status(stmt_, sqlite3_bind_null(stmt_, index)); }
SqlResult<void> Statement::bind(int index, std::int64_t v) { return bind_status(stmt_, sqlite3_bind_int64(stmt_, index, v)); }
SqlResult<void> Statement::bind(int index, double v) { return bind_status(stmt_, sqlite3_bind_double(stmt_, index, v)); }
SqlResult<void> Statement::bind(int index, std::string_view v) {
  // A null pointer would bind SQL NULL, so an empty view without data is given "" and stays an
  // empty text. SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after the
  // call.
  return bind_status(stmt_, sqlite3_bind_text64(stmt_, index, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
SqlResult<void> Statement::bind(int index, Blob v) {
  static const std::byte empty{};
  // Any non-null address does for length 0: it makes a zero-length blob rather than NULL.
  return bind_status(stmt_, sqlite3_bind_blob64(stmt_, index, v.empty() ? &empty : v.data(), v.size(), SQLITE_TRANSIENT));
}

// True means a row is ready to read, false that the statement is done.
SqlResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is captured while the handle still describes this step; the reset then leaves the
  // statement ready to be used again.
  auto err = error(rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(err));
}

// Runs to the end and discards any rows. SQLite's change count is that of the connection's latest
// INSERT, UPDATE or DELETE, so the result has meaning only after one of these.
SqlResult<std::uint64_t> Statement::run() {
  for (;;) {
    auto more = TAVRIN_TRY(step());
    if (!more) break;
  }
  const auto changes = static_cast<std::uint64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
  TAVRIN_TRY_VOID(reset());
  return changes;
}

// For a caller that stops before the last row. A writing statement, such as an INSERT with
// RETURNING, is stepped to its end so that a late error is still reported; a read-only one can be
// dropped midway. Call it before step() has returned false: stepping a finished statement starts
// it over, which would write again.
SqlResult<void> Statement::finish() {
  if (sqlite3_stmt_readonly(stmt_) == 0) {
    for (;;) {
      auto more = TAVRIN_TRY(step());
      if (!more) break;
    }
  }
  return reset();
}

// Bindings survive a reset. sqlite3_reset repeats the error of a failed last step, but step() has
// already reset after its own failures, so such an error is not told twice.
SqlResult<void> Statement::reset() {
  const int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Connections

struct Connection::Cache {
  // Nothing is evicted: once 100 texts are held, a new one is compiled at each use.
  static constexpr std::size_t kCapacity = 100;
  std::unordered_map<std::string, sqlite3_stmt*> statements;
  ~Cache() {
    for (auto& [sql, st] : statements) sqlite3_finalize(st);
  }
};

SqlResult<std::unique_ptr<Connection>> Connection::open(const ConnectOptions& options) {
  // SQLite takes no lock of its own on this connection, so two threads must not use it at once.
  int flags = SQLITE_OPEN_NOMUTEX;
  if (options.read_only) flags |= SQLITE_OPEN_READONLY;
  // A database written to is never one a link in its place leads to.
  else flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | (options.create_if_missing ? SQLITE_OPEN_CREATE : 0);

  sqlite3* db = nullptr;
  const std::string name = options.filename.string();
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when the open fails. The message is read from it
    // first, then it is closed.
    auto err = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Connection> conn(new Connection(db));
  sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  if (options.foreign_keys) {
    // SQLite keeps this setting per connection, not in the file, so it is made at each open.
    TAVRIN_TRY_VOID(conn->execute_script("PRAGMA foreign_keys = ON;"));
  }
  return conn;
}

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<Cache>()) {}

Connection::~Connection() {
  // The cached statements are finalized first; sqlite3_close_v2 keeps the connection alive behind
  // the scenes while any statement remains.
  cache_.reset();
  sqlite3_close_v2(db_);
}

// Compiles the first statement in the text and ignores what follows it; execute_script is the one
// that runs several.
SqlResult<Statement> Connection::prepare_uncached(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  // Blank or comment-only text compiles without an error but gives no statement.
  if (st == nullptr) return std::unexpected(SqlError::database(SQLITE_MISUSE, "empty statement"));
  return Statement(st, true);
}

// The cache key is the exact text, so values belong in parameters: SQL with values written into it
// would fill the cache with entries used once.
SqlResult<Statement> Connection::prepare(std::string_view sql) {
  auto& map = cache_->statements;
  auto it = map.find(std::string(sql));
  if (it != map.end()) {
    // A statement still running (the same SQL nested in its own row loop) is not shared.
    if (sqlite3_stmt_busy(it->second)) return prepare_uncached(sql);
    return Statement(it->second, false);
  }
  if (map.size() >= Cache::kCapacity) return prepare_uncached(sql);
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  if (st == nullptr) return std::unexpected(SqlError::database(SQLITE_MISUSE, "empty statement"));
  map.emplace(std::string(sql), st);
  return Statement(st, false);
}

// Compiles and runs one statement at a time, because a later one may need a table an earlier one
// creates. Rows are discarded. The first failure stops the script and what ran before it stays,
// unless the caller holds a transaction to roll back.
SqlResult<void> Connection::execute_script(std::string_view sql) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &st, &tail);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    // Each turn must move forward, or the loop would not end.
    if (tail == nullptr || tail <= p) tail = end;
    p = tail;
    if (st == nullptr) continue;  // white space or a comment
    Statement s(st, true);
    TAVRIN_TRY_VOID(s.run());
  }
  return {};
}

SqlResult<void> Connection::ping() {
  TAVRIN_TRY_VOID(fetch_one<std::int64_t>("SELECT 1"));
  return {};
}

// SQLite turns autocommit off for the length of a transaction.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

SqlResult<void> Connection::begin(bool nested) {
  if (!nested) {
    // IMMEDIATE takes the write lock at the start, so a busy database is waited for under the busy
    // timeout instead of failing a later write of a read transaction.
    return execute_script("BEGIN IMMEDIATE");
  }
  // Depth names the savepoint: the first nested level is tavrin_sp_1, one inside it tavrin_sp_2.
  // If SAVEPOINT fails the depth is put back, so the count matches the savepoints that exist.
  ++savepoint_depth_;
  auto r = execute_script(fmt::format("SAVEPOINT tavrin_sp_{}", savepoint_depth_));
  if (!r) --savepoint_depth_;
  return r;
}

SqlResult<void> Connection::commit(bool nested) {
  if (!nested) return execute_script("COMMIT");
  auto r = execute_script(fmt::format("RELEASE tavrin_sp_{}", savepoint_depth_));
  // Lowered only on success: after a failed RELEASE the savepoint may still be open, and
  // rollback(true) needs the same number to undo it.
  if (r) --savepoint_depth_;
  return r;
}

void Connection::rollback(bool nested) {
  if (!nested) {
    // Some errors, such as a full disk, can make SQLite roll back by itself, and a ROLLBACK
    // without a transaction would then fail.
    if (in_transaction())
      if (auto r = execute_script("ROLLBACK"); !r)
        common::log::warn("tavrin_app_lib::database::sql", "[Sql] ROLLBACK failed: {}", r.error().message());
    return;
  }
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE must follow to remove
  // it. A failure is only logged, and the depth drops either way.
  if (auto r = execute_script(fmt::format("ROLLBACK TO tavrin_sp_{0}; RELEASE tavrin_sp_{0}", savepoint_depth_)); !r)
    common::log::warn("tavrin_app_lib::database::sql", "[Sql] ROLLBACK TO tavrin_sp_{} failed: {}", savepoint_depth_, r.error().message());
  --savepoint_depth_;
}

}  // namespace tavrin_app_lib::sql
