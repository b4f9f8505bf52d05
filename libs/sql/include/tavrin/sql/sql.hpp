// The SQL access layer of the application database: connections, a bounded pool, transactions and
// typed row reading. Every feature reaches "data.db" through it.
//
//   auto rows = pool.fetch_all<RenderHistory>("SELECT ... WHERE id = ?1", id);
//   auto n = pool.transaction([&](Connection& tx) -> common::Expected<int, SqlError> { ... });
//
// A record type is read from a row either as a scalar (first column), as a std::tuple (columns in
// order), or through a static `from_row(const Row&) -> common::Expected<T, SqlError>` of its own.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tavrin_app_lib::sql {

// A failure of the SQL layer. `message()` is the text shown to users and callers.
class SqlError {
public:
  enum class Kind {
    Database,        // SQLite reported an error (code holds its extended result code)
    RowNotFound,     // fetch_one found no row
    ColumnNotFound,  // a column name that the row does not have
    ColumnIndex,     // a column index past the end of the row
    ColumnDecode,    // the stored value does not read as the requested type
    PoolTimedOut,
    PoolClosed,
    Io,              // the database file could not be prepared
  };

  SqlError(Kind kind, int code, std::string text) : kind_(kind), code_(code), text_(std::move(text)) {}

  static SqlError database(int code, std::string_view sqlite_message);
  static SqlError row_not_found();
  static SqlError column_not_found(std::string_view name);
  static SqlError column_index(int index, int count);
  static SqlError column_decode(std::string_view column, std::string_view why);
  static SqlError pool_timed_out();
  static SqlError pool_closed();
  static SqlError io(std::string text);

  Kind kind() const { return kind_; }
  int code() const { return code_; }  // SQLite extended result code, 0 when not from SQLite
  const std::string& message() const { return text_; }
  // Primary SQLite result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...), 0 when not from SQLite.
  int primary_code() const { return code_ & 0xff; }

  // Becomes the caller's error when that type has a static `database(std::string)` factory, with
  // this message as its text: a failure of this layer passes up through TAVRIN_TRY unchanged.
  template <class E>
    requires(!std::same_as<E, SqlError> && requires(std::string text) {
      { E::database(std::move(text)) } -> std::same_as<E>;
    })
  operator E() const {
    return E::database(text_);
  }

private:
  Kind kind_;
  int code_;
  std::string text_;
};

template <class T>
using SqlResult = common::Expected<T, SqlError>;

struct Null {};
using Blob = std::span<const std::byte>;

// ---------------------------------------------------------------------------------------------
// Rows

// The current row of a running statement; valid until the statement steps again.
class Row {
public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int column_count() const;
  std::string_view column_name(int index) const;
  std::optional<int> index_of(std::string_view name) const;
  bool is_null(int index) const;
  // SQLite's storage class of a column's value (no conversion), and a column's text without a copy:
  // the view lasts until the statement steps again; nothing when the value is not TEXT.
  enum class Storage { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };
  Storage storage(int index) const;
  std::optional<std::string_view> text_view(int index) const;

  template <class T>
  SqlResult<T> get(int index) const;
  template <class T>
  SqlResult<T> get(std::string_view name) const {
    auto i = index_of(name);
    if (!i) return std::unexpected(SqlError::column_not_found(name));
    return get<T>(*i);
  }
  template <class T>
  SqlResult<T> get(const char* name) const { return get<T>(std::string_view(name)); }

private:
  SqlResult<std::int64_t> read_int(int index) const;
  SqlResult<double> read_double(int index) const;
  SqlResult<std::string> read_text(int index) const;
  SqlResult<std::vector<std::byte>> read_blob(int index) const;
  SqlError unexpected_null(int index) const;
  SqlResult<void> check_index(int index) const;

  sqlite3_stmt* stmt_;
};

namespace detail {
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_tuple : std::false_type {};
template <class... T> struct is_tuple<std::tuple<T...>> : std::true_type {};
}  // namespace detail

template <class T>
SqlResult<T> Row::get(int index) const {
  if constexpr (detail::is_optional<T>::value) {
    TAVRIN_TRY_VOID(check_index(index));
    if (is_null(index)) return T{};
    auto v = TAVRIN_TRY(get<typename T::value_type>(index));
    return T{std::move(v)};
  } else if constexpr (std::is_same_v<T, bool>) {
    auto v = TAVRIN_TRY(read_int(index));
    return v != 0;
  } else if constexpr (std::is_integral_v<T>) {
    auto v = TAVRIN_TRY(read_int(index));
    return static_cast<T>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    auto v = TAVRIN_TRY(read_double(index));
    return static_cast<T>(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_text(index);
  } else if constexpr (std::is_same_v<T, std::vector<std::byte>>) {
    return read_blob(index);
  } else {
    static_assert(sizeof(T) == 0, "Row::get: unsupported column type");
  }
}

// How a T is read from a row.
template <class T>
concept RowRecord = requires(const Row& r) {
  { T::from_row(r) } -> std::same_as<SqlResult<T>>;
};

template <class T>
SqlResult<T> read_row(const Row& row) {
  if constexpr (RowRecord<T>) {
    return T::from_row(row);
  } else if constexpr (detail::is_tuple<T>::value) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> SqlResult<T> {
      T out;
      std::optional<SqlError> err;
      (([&] {
         if (err) return;
         auto v = row.get<std::tuple_element_t<I, T>>(static_cast<int>(I));
         if (!v) err = v.error();
         else std::get<I>(out) = std::move(*v);
       }()),
       ...);
      if (err) return std::unexpected(std::move(*err));
      return out;
    }(std::make_index_sequence<std::tuple_size_v<T>>{});
  } else {
    return row.get<T>(0);
  }
}

// ---------------------------------------------------------------------------------------------
// Statements

// A prepared statement. Parameters are numbered from 1 (?1, ?2, ...).
class Statement {
public:
  Statement() = default;
  Statement(sqlite3_stmt* stmt, bool owned) : stmt_(stmt), owned_(owned) {}
  Statement(Statement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)), owned_(o.owned_) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  SqlResult<void> bind(int index, Null);
  SqlResult<void> bind(int index, std::nullptr_t) { return bind(index, Null{}); }
  SqlResult<void> bind(int index, std::int64_t v);
  SqlResult<void> bind(int index, double v);
  SqlResult<void> bind(int index, std::string_view v);
  SqlResult<void> bind(int index, Blob v);
  SqlResult<void> bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  SqlResult<void> bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  SqlResult<void> bind(int index, const std::vector<std::byte>& v) { return bind(index, Blob(v)); }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, std::int64_t>)
  SqlResult<void> bind(int index, T v) { return bind(index, static_cast<std::int64_t>(v)); }
  SqlResult<void> bind(int index, float v) { return bind(index, static_cast<double>(v)); }
  template <class T>
  SqlResult<void> bind(int index, const std::optional<T>& v) {
    if (!v) return bind(index, Null{});
    return bind(index, *v);
  }

  template <class... P>
  SqlResult<void> bind_all(const P&... params) {
    SqlResult<void> r;
    int i = 0;
    ((r ? (r = bind(++i, params), 0) : 0), ...);
    return r;
  }

  // Advances to the next row: true with a row, false when done.
  SqlResult<bool> step();
  Row row() const { return Row(stmt_); }
  // Steps to the end, ignoring rows; returns the number of rows changed.
  SqlResult<std::uint64_t> run();
  // Ends a statement whose rows are no longer wanted. One that writes is stepped to its end first:
  // the changes of a statement with RETURNING (and, outside a transaction, their commit) happen
  // there, and only then is its answer known to be kept.
  SqlResult<void> finish();
  // Rewinds the statement; the error is the one of its last step, if any.
  SqlResult<void> reset();
  sqlite3_stmt* handle() const { return stmt_; }

private:
  SqlError error(int rc) const;
  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = true;  // false: the connection's statement cache keeps it
};

// ---------------------------------------------------------------------------------------------
// Connections

struct ConnectOptions {
  std::filesystem::path filename;  // handed to SQLite as a file name, never as a URI
  bool create_if_missing = true;
  bool read_only = false;
  std::chrono::milliseconds busy_timeout{5000};
  bool foreign_keys = true;
};

struct ExecResult {
  std::uint64_t rows_affected = 0;
  std::int64_t last_insert_rowid = 0;
};

class Connection {
public:
  static SqlResult<std::unique_ptr<Connection>> open(const ConnectOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A statement from the connection's cache (prepared once per SQL text).
  SqlResult<Statement> prepare(std::string_view sql);
  // A statement that is not cached (for one-off SQL).
  SqlResult<Statement> prepare_uncached(std::string_view sql);
  // Runs every statement of a script in order; stops at the first failure.
  SqlResult<void> execute_script(std::string_view sql);
  // A cheap round trip proving the connection works.
  SqlResult<void> ping();

  template <class... P>
  SqlResult<ExecResult> execute(std::string_view sql, const P&... params) {
    auto st = TAVRIN_TRY(prepare(sql));
    TAVRIN_TRY_VOID(st.bind_all(params...));
    auto n = TAVRIN_TRY(st.run());
    return ExecResult{n, last_insert_rowid()};
  }

  // Calls fn(const Row&) -> SqlResult<void> for each row.
  template <class Fn, class... P>
  SqlResult<void> for_each(std::string_view sql, Fn&& fn, const P&... params) {
    auto st = TAVRIN_TRY(prepare(sql));
    TAVRIN_TRY_VOID(st.bind_all(params...));
    for (;;) {
      auto more = TAVRIN_TRY(st.step());
      if (!more) return {};
      TAVRIN_TRY_VOID(fn(st.row()));
    }
  }

  template <class T, class... P>
  SqlResult<std::vector<T>> fetch_all(std::string_view sql, const P&... params) {
    std::vector<T> out;
    TAVRIN_TRY_VOID(for_each(
        sql,
        [&](const Row& row) -> SqlResult<void> {
          auto v = TAVRIN_TRY(read_row<T>(row));
          out.push_back(std::move(v));
          return {};
        },
        params...));
    return out;
  }

  template <class T, class... P>
  SqlResult<std::optional<T>> fetch_optional(std::string_view sql, const P&... params) {
    auto st = TAVRIN_TRY(prepare(sql));
    TAVRIN_TRY_VOID(st.bind_all(params...));
    auto more = TAVRIN_TRY(st.step());
    if (!more) {
      TAVRIN_TRY_VOID(st.reset());
      return std::optional<T>{};
    }
    auto v = read_row<T>(st.row());
    // The row counts only once the statement has ended well: for INSERT ... RETURNING outside a
    // transaction the commit happens after the row was handed out.
    TAVRIN_TRY_VOID(st.finish());
    return std::optional<T>{TAVRIN_TRY(std::move(v))};
  }

  template <class T, class... P>
  SqlResult<T> fetch_one(std::string_view sql, const P&... params) {
    auto v = TAVRIN_TRY(fetch_optional<T>(sql, params...));
    if (!v) return std::unexpected(SqlError::row_not_found());
    return std::move(*v);
  }

  // Runs fn(Connection&) -> common::Expected<T, E> in a transaction: committed when fn succeeds,
  // rolled back when it fails. Inside a transaction it nests as a savepoint. E is SqlError,
  // std::string, or a type with a static `database(std::string)` factory.
  template <class Fn>
  auto transaction(Fn&& fn) -> std::invoke_result_t<Fn, Connection&>;

  bool in_transaction() const;
  std::int64_t last_insert_rowid() const;
  sqlite3* handle() const { return db_; }

  // The `PRAGMA data_version` at which this connection last found the facet cells counting the rows
  // (the value moves only when another connection commits), or nothing.
  std::optional<std::int64_t> facet_cells_agreed;

private:
  explicit Connection(sqlite3* db);
  SqlResult<void> begin(bool nested);
  SqlResult<void> commit(bool nested);
  void rollback(bool nested);
  friend class PoolImpl;

  sqlite3* db_;
  struct Cache;
  std::unique_ptr<Cache> cache_;
  int savepoint_depth_ = 0;
};

namespace detail {
template <class E>
E convert_error(const SqlError& e) {
  if constexpr (std::is_same_v<E, SqlError>) return e;
  else if constexpr (std::is_constructible_v<E, const SqlError&>) return E(e);
  else if constexpr (std::is_same_v<E, std::string>) return e.message();
  else static_assert(sizeof(E) == 0, "transaction: no conversion from SqlError to this error type");
}
template <class R>
concept ExpectedLike = requires { typename R::value_type; typename R::error_type; };
}  // namespace detail

template <class Fn>
auto Connection::transaction(Fn&& fn) -> std::invoke_result_t<Fn, Connection&> {
  using R = std::invoke_result_t<Fn, Connection&>;
  static_assert(detail::ExpectedLike<R>, "transaction body must return std::expected");
  using E = typename R::error_type;
  const bool nested = in_transaction();
  TAVRIN_TRY_VOID_MAP(begin(nested), [&](auto&& e) { return detail::convert_error<E>(e); });
  R result = std::forward<Fn>(fn)(*this);
  if (!result) {
    rollback(nested);
    return result;
  }
  if (auto c = commit(nested); !c) {
    rollback(nested);
    return std::unexpected(detail::convert_error<E>(c.error()));
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Pool

struct PoolOptions {
  std::uint32_t max_connections = 10;
  std::uint32_t min_connections = 0;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  std::optional<std::chrono::milliseconds> idle_timeout = std::chrono::minutes(10);
  std::optional<std::chrono::milliseconds> max_lifetime = std::chrono::minutes(30);
  bool test_before_acquire = true;
  // Time source for idle and lifetime checks; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class PoolImpl;
class Pool;

// A connection lent by the pool; it goes back when this handle is destroyed.
class PooledConnection {
public:
  PooledConnection() = default;
  PooledConnection(std::shared_ptr<PoolImpl> pool, std::unique_ptr<Connection> conn, std::chrono::steady_clock::time_point created);
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& o) noexcept;
  ~PooledConnection();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }
  Connection* get() const { return conn_.get(); }
  // Drop the connection instead of returning it (after it was found broken).
  void discard();

private:
  void release();
  std::shared_ptr<PoolImpl> pool_;
  std::unique_ptr<Connection> conn_;
  std::chrono::steady_clock::time_point created_{};
};

struct PoolStatus {
  std::uint32_t size = 0;  // open connections, lent or idle
  std::uint32_t idle = 0;
  std::uint32_t waiting = 0;
  bool closed = false;
};

// A bounded pool of connections to one database file. Copies share the same pool.
class Pool {
public:
  // Creates the pool and opens its first connection.
  static SqlResult<Pool> connect(ConnectOptions connect, PoolOptions options = {});

  SqlResult<PooledConnection> acquire() const;
  // Marks the pool closed, fails all waiters and closes every connection, waiting for lent ones.
  void close() const;
  // Closes idle connections past their idle time or lifetime; the pool also does this itself.
  void reap() const;
  // Frees the pages the idle connections hold in their caches (after a run that read or wrote much:
  // each connection keeps up to its cache size until it closes). The connections stay open.
  void release_memory() const;
  PoolStatus status() const;

  template <class... P>
  SqlResult<ExecResult> execute(std::string_view sql, const P&... params) const {
    auto c = TAVRIN_TRY(acquire());
    return (c)->execute(sql, params...);
  }
  template <class T, class... P>
  SqlResult<std::vector<T>> fetch_all(std::string_view sql, const P&... params) const {
    auto c = TAVRIN_TRY(acquire());
    return (c)->template fetch_all<T>(sql, params...);
  }
  template <class T, class... P>
  SqlResult<std::optional<T>> fetch_optional(std::string_view sql, const P&... params) const {
    auto c = TAVRIN_TRY(acquire());
    return (c)->template fetch_optional<T>(sql, params...);
  }
  template <class T, class... P>
  SqlResult<T> fetch_one(std::string_view sql, const P&... params) const {
    auto c = TAVRIN_TRY(acquire());
    return (c)->template fetch_one<T>(sql, params...);
  }
  // Takes one connection for the whole transaction (see Connection::transaction).
  template <class Fn>
  auto transaction(Fn&& fn) const -> std::invoke_result_t<Fn, Connection&> {
    using R = std::invoke_result_t<Fn, Connection&>;
    auto c = TAVRIN_TRY_MAP(acquire(), [&](auto&& e) { return detail::convert_error<typename R::error_type>(e); });
    return c->transaction(std::forward<Fn>(fn));
  }

private:
  explicit Pool(std::shared_ptr<PoolImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<PoolImpl> impl_;
};

}  // namespace tavrin_app_lib::sql
